// Portal start-up: one probe, the version request, the first session and list
// requests, then the heartbeat.
#pragma once

#include <QString>
#include <QThread>

#include <atomic>

#include "httpGetChannelList.h"
#include "httpGetPage.h"
#include "httpGetServiceList.h"
#include "httpHeartBeat.h"
#include "httpLogin.h"
#include "httpRecommendAppList.h"

constexpr const char NET_UPDATE_PATH[] = "/quvoPLV/getVersion";

class CInitThread : public QThread {
    Q_OBJECT
public:
    CInitThread() = default;
    ~CInitThread() override;

    // The version request; its reply (UTF-8) is not used.
    QString getVersionInfo();
    void updateNetState(int state);

    // Clears g_HttpHeartBeatLoop and waits for this thread and every member
    // thread, the heartbeat's poll included. No new request starts afterwards.
    void stopAndWait();

    CHttpHeartBeat m_heartBeat;
    CHttpLogin m_login;
    CHttpGetPage m_getPage;
    CHttpGetServiceList m_serviceList;
    CHttpGetChannelList m_channelList;
    CHttpRecommendAppList m_recommendAppList;

signals:
    void signalUpdateNetState(int state);

protected:
    void run() override;

private:
    void waitForAll();

    std::atomic<bool> m_stop{false};
};
