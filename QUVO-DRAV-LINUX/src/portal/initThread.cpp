/*
 * Runs the portal start-up on one thread, which in turn starts the member threads for login, lists
 * and heartbeat. Both ways of ending set m_stop before they wait, so run() starts nothing more
 * once it has read the flag.
 */
#include "initThread.h"

#include "HttpClient.h"
#include "config.h"
#include "portalProtocol.h"
#include "util.h"

CInitThread::~CInitThread() {
    m_stop = true;
    m_heartBeat.requestStop();
    waitForAll();
}

void CInitThread::run() {
    Config::getInstance();
    const bool ok = util::checkNetstate();
    getVersionInfo();  // sent whatever the probe said
    if (ok && !m_stop) {
        m_login.start();
        m_getPage.start();
        m_serviceList.start();
        m_channelList.start();
        m_recommendAppList.start();
    }
    // Started even after a failed probe; only a stop request holds it back.
    if (!m_stop) m_heartBeat.start();
    // State 2 reports a successful probe, 1 a failed one.
    updateNetState(ok ? 2 : 1);
}

QString CInitThread::getVersionInfo() {
    CHttpClient client;
    std::string resp;
    client.HttpPost(portal::serverUrl(NET_UPDATE_PATH), portal::formBody(), resp, portal::kRequestTimeout);
    return QString::fromStdString(resp);
}

void CInitThread::updateNetState(int state) { emit signalUpdateNetState(state); }

void CInitThread::stopAndWait() {
    m_stop = true;
    g_HttpHeartBeatLoop = 0;
    m_heartBeat.requestStop();
    waitForAll();
}

void CInitThread::waitForAll() {
    wait();  // first: it may still start the others
    m_heartBeat.wait();
    m_heartBeat.m_getMsg.wait();
    m_login.wait();
    m_getPage.wait();
    m_serviceList.wait();
    m_channelList.wait();
    m_recommendAppList.wait();
}
