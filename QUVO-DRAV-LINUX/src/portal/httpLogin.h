// Portal login: the machine's MAC address and the project id; keeps the session id.
#pragma once

#include <QThread>

constexpr const char NET_LOGIN_PATH[] = "/quvoPLV/uniclientAuth";

class CHttpLogin : public QThread {
    Q_OBJECT
public:
    CHttpLogin() = default;
    ~CHttpLogin() override;

    void doLogin();

protected:
    void run() override;
};
