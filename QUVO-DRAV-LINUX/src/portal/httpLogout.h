// Portal logout at exit, with the session cookie.
#pragma once

#include <QThread>

constexpr const char NET_LOGOUT_PATH[] = "/quvoPLV/uniclientLogout";

class CHttpLogout : public QThread {
    Q_OBJECT
public:
    CHttpLogout() = default;
    ~CHttpLogout() override;

    void doLogout();

protected:
    void run() override;
};
