// Tells the portal which service the user opened (only while online).
#pragma once

#include <QThread>

#include <string>

constexpr const char NET_CALL_SERVICE_PATH[] = "/quvoPLV/callService";

class CHttpCallService : public QThread {
public:
    CHttpCallService() = default;
    ~CHttpCallService() override;

    void doClickService();

protected:
    void run() override;

private:
    std::string m_strBody;  // "serviceCode=<code>"
};
