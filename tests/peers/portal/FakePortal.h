// A fake portal server over HTTP/1.1 on 127.0.0.1: the requests of the desktop
// program's portal client with GBK key=value replies, the XML lists, the notice
// page, the pages and icons the lists point at, login sessions and a scripted
// event poll. Every request is recorded by the underlying FakeHttpServer.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FakeHttpServer.h"

namespace peers {

// Texts are UTF-8; "{base}" in a URL stands for the server's own http://127.0.0.1:<port>.
struct PortalService {
    std::string code, name, url, picUrl;
};
struct PortalChannel {
    std::string id, name, seq, url, display;
};

class FakePortal {
public:
    static constexpr const char* kVersionPath = "/quvoPLV/getVersion";
    static constexpr const char* kLoginPath = "/quvoPLV/uniclientAuth";
    static constexpr const char* kLogoutPath = "/quvoPLV/uniclientLogout";
    static constexpr const char* kEventPath = "/quvoPLV/getEventMsg";
    static constexpr const char* kServiceListPath = "/quvoPLV/getServiceList";
    static constexpr const char* kChannelListPath = "/quvoPLV/getChannelList";
    static constexpr const char* kCallChannelPath = "/quvoPLV/callChannel";
    static constexpr const char* kCallServicePath = "/quvoPLV/callService";

    // Serves the notice page of this project id; empty lists until scripted.
    explicit FakePortal(const std::string& projectId = std::string());
    ~FakePortal();
    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    bool start(uint16_t port = 0);
    void stop();
    uint16_t port() const { return m_http.port(); }
    std::string baseUrl() const { return m_http.baseUrl(); }
    // Recording, and replies that override the script for one path.
    FakeHttpServer& http() { return m_http; }

    // Project id whose notice page is served ("" = the page without a project).
    void setProjectId(std::string projectId);

    // Business services, recommended applications and channels of a plausible portal,
    // their pages and icons, and a notice page.
    void loadDefaultScript();

    void setServices(std::vector<PortalService> services);
    void setRecommendedApps(std::vector<PortalService> apps);
    void setChannels(std::vector<PortalChannel> channels);
    // The notice page's bytes as served.
    void setNoticePage(std::string page);
    // An HTML page (UTF-8) or a PNG image at path.
    void setPage(const std::string& path, std::string html);
    void setImage(const std::string& path, std::string png);

    // False: the server root (the reachability probe) hangs up without answering.
    void setReachable(bool reachable);
    // Event poll: queued replies are served once each, then the standing reply
    // ("" = an empty body). Texts are key=value text in UTF-8, sent as GBK.
    void setEventReply(std::string text);
    void queueEventReply(std::string text);
    // With a required session, a poll without a live session id gets "resultCode=1004".
    void setRequireSession(bool require);
    // Forgets every session (the next poll that needs one gets "1004").
    void expireSessions();
    // Session id handed out by the next login (else a fresh random one).
    void setNextSessionId(std::string id);
    std::string lastSessionId() const;

    // Every reply waits this long before it is sent (a slow portal).
    void setDelayMs(int ms);

    // Logs one line per request ("METHOD target body") to this sink.
    void setLog(std::function<void(const std::string&)> log);

    // Requests recorded for path (without query), in order.
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    size_t countOf(const std::string& path) const;
    // Waits until at least n requests to path were recorded; false on time-out.
    bool waitFor(const std::string& path, size_t n, int timeoutMs = 30000) const;

    // Wire helpers: UTF-8 to GBK; key=value reply; the two XML lists.
    static std::string toGbk(const std::string& utf8);
    static ScriptedReply gbkReply(const std::string& utf8Text,
                                  std::vector<std::pair<std::string, std::string>> headers = {});
    static std::string serviceListXml(const std::vector<PortalService>& services);
    static std::string channelListXml(const std::vector<PortalChannel>& channels);
    // A square PNG icon (RGBA) of one colour with a light disc in the middle.
    static std::string pngIcon(uint32_t rgb, int size = 64);

private:
    ScriptedReply handle(const RecordedRequest& req);
    ScriptedReply route(const RecordedRequest& req);
    ScriptedReply onLogin();
    ScriptedReply onEvent(const RecordedRequest& req);
    ScriptedReply onServiceList(const RecordedRequest& req);
    std::string expand(const std::string& text) const;
    std::string noticePath() const;

    FakeHttpServer m_http;
    std::string m_projectId;

    mutable std::mutex m_mutex;
    std::vector<PortalService> m_services, m_apps;
    std::vector<PortalChannel> m_channels;
    std::string m_notice;
    bool m_hasNotice = false;
    std::map<std::string, std::pair<std::string, std::string>> m_files;  // path -> content type, bytes
    bool m_reachable = true;
    int m_delayMs = 0;
    std::string m_eventReply;
    std::deque<std::string> m_eventQueue;
    bool m_requireSession = false;
    std::set<std::string> m_sessions;
    std::string m_nextSessionId, m_lastSessionId;
    std::function<void(const std::string&)> m_log;
};

}  // namespace peers
