// Download of the portal's notice page into the program's private directory.
#pragma once

#include <QThread>

constexpr const char NET_NTY_PATH[] = "/quvoPLVData/client/notice/notice.html";
constexpr const char NET_NTY_PATH_1[] = "/quvoPLVData/client/notice/";
constexpr const char NET_NTY_PATH_2[] = "/notice.html";

class CHttpGetPage : public QThread {
    Q_OBJECT
public:
    CHttpGetPage() = default;
    ~CHttpGetPage() override;

    // True when the page was downloaded and saved as notice.html.
    bool getNotificationPage();

protected:
    void run() override;
};
