// The business services offered by the portal (channel 3000).
#pragma once

#include <QThread>

constexpr const char NET_GET_SERVICE_PATH[] = "/quvoPLV/getServiceList";
constexpr const char BUSINESS_CHANNEL_ID[] = "3000";

class CHttpGetServiceList : public QThread {
public:
    CHttpGetServiceList() = default;
    ~CHttpGetServiceList() override;

    // Appends the services to the context's m_listService; 0 when read.
    int getOneServiceList();

protected:
    void run() override;
};
