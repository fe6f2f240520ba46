// The channels (pages) offered by the portal.
#pragma once

#include <QThread>

constexpr const char NET_GET_CHANNEL_PATH[] = "/quvoPLV/getChannelList";

class CHttpGetChannelList : public QThread {
public:
    CHttpGetChannelList() = default;
    ~CHttpGetChannelList() override;

    // Appends the channels to the context's m_listChannel; 0 when read.
    int getChannelList();

protected:
    void run() override;
};
