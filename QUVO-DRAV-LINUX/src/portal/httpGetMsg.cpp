/*
 * Makes one event poll per thread start: it posts the request, stores a cookie that came back,
 * then acts on the reply. The result code is checked before the event type, so an expired session
 * leads to a new login and no message. An urgent message is signalled only when its id is not yet
 * in the context's list.
 */
#include "httpGetMsg.h"

#include "HttpClient.h"
#include "appContext.h"
#include "httpHeartBeat.h"
#include "portalProtocol.h"

const QString SESSION_TIMEOUT = QStringLiteral("1004");
const QString URGENT_MSG_TYPE = QStringLiteral("1");

namespace {
std::atomic<int> s_reLoginDelayMs{200};
}

void CHttpGetMsg::setReLoginDelayMs(int ms) { s_reLoginDelayMs = ms; }
int CHttpGetMsg::reLoginDelayMs() { return s_reLoginDelayMs; }

CHttpGetMsg::~CHttpGetMsg() { wait(); }

void CHttpGetMsg::startPoll(bool online) {
    if (isRunning()) return;
    m_onlineAtStart = online ? 1 : 0;
    start();
}

void CHttpGetMsg::run() {
    // Taken and reset in one step: startPoll(false) leaves 0, so this run does nothing, while a
    // plain start() finds -1 and uses the context's flag as it is now.
    const int given = m_onlineAtStart.exchange(-1);
    const bool online = given < 0 ? g_AppContext.m_bOnline.load() : given == 1;
    if (online) doGetMsgEvent();
}

int CHttpGetMsg::doGetMsgEvent() {
    CHttpClient client;
    std::string resp;
    std::string cookieLine;
    if (!client.HttpPostWithCookie(portal::serverUrl(NET_GET_EVENT_PATH), portal::formBody(), resp,
                                   portal::kRequestTimeout, portal::sessionCookie(), cookieLine))
        return 1;
    // Done before the empty-body return, so a reply that carries only a cookie still updates the
    // session.
    if (!cookieLine.empty()) portal::applySessionCookie(cookieLine);
    if (resp.empty()) return 0;

    const portal::Reply reply = portal::parseReply(resp);
    if (portal::replyValue(reply, "resultCode") == SESSION_TIMEOUT) {
        QThread::msleep(static_cast<unsigned long>(s_reLoginDelayMs.load()));
        if (g_HttpHeartBeatLoop) doReLogin();  // no new request once the portal client stops
        return 0;
    }
    if (portal::replyValue(reply, "eventType") != URGENT_MSG_TYPE) return 0;

    const QString id = portal::replyValue(reply, "id");
    if (g_AppContext.m_listMsgId.contains(id)) return 0;
    g_AppContext.m_listMsgId.append(id);
    updateNoticeInf(portal::replyValue(reply, "title"), portal::replyValue(reply, "content"),
                    portal::replyValue(reply, "URL"));
    return 0;
}

void CHttpGetMsg::doReLogin() { portal::login(portal::kReLoginTimeout); }

void CHttpGetMsg::updateNoticeInf(const QString& title, const QString& content, const QString& url) {
    emit signalUpdateNoticeInf(title, content, url);
}
