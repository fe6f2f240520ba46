/*
 * Plays the portal's web server on top of FakeHttpServer, whose default handler passes requests to
 * handle() and on to route(), which picks the answer by path. Protocol answers are "key=value"
 * text converted to GBK, while pages, images and the notice are served as stored. Tests change the
 * script through the setters while server threads read it, so both sides take m_mutex. Stored URLs
 * carry a "{base}" mark that is replaced only when a reply is built, so a script can be loaded
 * before the port is known.
 */
#include "FakePortal.h"

#include <iconv.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <sstream>

namespace peers {

namespace {

const char* const kRootPath = "/";
const char* const kNoticeDir = "/quvoPLVData/client/notice/";

// CDATA lets URLs keep a literal "&" without escaping. The text must not contain the closing mark
// itself.
std::string cdata(const std::string& text) { return "<![CDATA[" + text + "]]>"; }

std::string element(const char* name, const std::string& text) {
    return std::string("<") + name + ">" + cdata(text) + "</" + name + ">";
}

// Value of name=... in a Cookie header, or "" when absent.
std::string cookieValue(const std::string& header, const std::string& name) {
    // In "a=1; JSESSIONID=X" the second part is " JSESSIONID=X"; the leading space is dropped and
    // "X" returned. Comparing the "=" as well keeps a longer name with the same beginning from
    // matching.
    std::istringstream in(header);
    std::string part;
    while (std::getline(in, part, ';')) {
        const size_t start = part.find_first_not_of(' ');
        if (start == std::string::npos) continue;
        part.erase(0, start);
        if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
    }
    return std::string();
}

// Value of key in a form body "k=v&k=v" (no decoding, as the client sends it).
std::string formValue(const std::string& body, const std::string& key) {
    // "channelID=3000&x=1" gives "3000" for channelID; the first match wins.
    std::istringstream in(body);
    std::string pair;
    while (std::getline(in, pair, '&'))
        if (pair.compare(0, key.size() + 1, key + "=") == 0) return pair.substr(key.size() + 1);
    return std::string();
}

std::string randomId() {
    // One generator serves all callers, and logins may run on several server threads at once, so
    // each id is drawn under the lock.
    static std::mutex mutex;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(mutex);
    static const char hex[] = "0123456789ABCDEF";
    std::string id;
    for (int i = 0; i < 32; ++i) id += hex[rng() & 15];
    return id;
}

// Most significant byte first, as PNG requires: 64 becomes 00 00 00 40.
void put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void pngChunk(std::string& out, const char* type, const std::string& data) {
    // The length counts the data alone, whereas the checksum below covers type and data but not
    // the length.
    put32(out, static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
}

std::string page(const std::string& title, const std::string& body) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title + "</title></head>\n<body><h1>" +
           title + "</h1>\n" + body + "\n</body></html>\n";
}

}  // namespace

FakePortal::FakePortal(const std::string& projectId) : m_projectId(projectId) {
    m_http.setDefaultHandler([this](const RecordedRequest& req) { return handle(req); });
}

// The handler installed by the constructor holds this, so the server is stopped while the members
// it uses still exist.
FakePortal::~FakePortal() { stop(); }

bool FakePortal::start(uint16_t port) { return m_http.start(port); }

void FakePortal::stop() { m_http.stop(); }

void FakePortal::setProjectId(std::string projectId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_projectId = std::move(projectId);
}

void FakePortal::setServices(std::vector<PortalService> services) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_services = std::move(services);
}

void FakePortal::setRecommendedApps(std::vector<PortalService> apps) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_apps = std::move(apps);
}

void FakePortal::setChannels(std::vector<PortalChannel> channels) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_channels = std::move(channels);
}

void FakePortal::setNoticePage(std::string page) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notice = std::move(page);
    // Kept apart from the text so that even an empty notice page is served with status 200.
    m_hasNotice = true;
}

void FakePortal::setPage(const std::string& path, std::string html) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Pages and images share one map keyed by path, so a later call for the same path replaces the
    // earlier entry, type included.
    m_files[path] = {"text/html; charset=utf-8", std::move(html)};
}

void FakePortal::setImage(const std::string& path, std::string png) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files[path] = {"image/png", std::move(png)};
}

// Affects the root path only; login, events and the other paths go on answering.
void FakePortal::setReachable(bool reachable) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reachable = reachable;
}

void FakePortal::setEventReply(std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eventReply = std::move(text);
}

// Each queued text answers one event, oldest first; once the queue is empty, the reply from
// setEventReply() applies again.
void FakePortal::queueEventReply(std::string text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eventQueue.push_back(std::move(text));
}

void FakePortal::setRequireSession(bool require) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requireSession = require;
}

// Clients notice this only while a session is required: their next event then gets resultCode=1004
// until they log in again.
void FakePortal::expireSessions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.clear();
}

// Used by the next login only; later ones get random ids again.
void FakePortal::setNextSessionId(std::string id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextSessionId = std::move(id);
}

std::string FakePortal::lastSessionId() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastSessionId;
}

void FakePortal::setLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log = std::move(log);
}

std::vector<RecordedRequest> FakePortal::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : m_http.requests())
        if (r.path == path) out.push_back(r);
    return out;
}

size_t FakePortal::countOf(const std::string& path) const { return requestsTo(path).size(); }

bool FakePortal::waitFor(const std::string& path, size_t n, int timeoutMs) const {
    // Counts this path alone and includes requests recorded before the call, so with n = 2 and one
    // earlier request a single new one is enough.
    return m_http.waitUntil(
        [&](const std::vector<RecordedRequest>& all) {
            return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                     [&](const RecordedRequest& r) { return r.path == path; })) >= n;
        },
        timeoutMs);
}

// Takes no lock, because route() calls it with m_mutex held and a std::mutex cannot be locked
// twice by one thread. With project id "P1" the result ends in "notice/P1/notice.html", without
// one in "notice/notice.html".
std::string FakePortal::noticePath() const {
    return m_projectId.empty() ? std::string(kNoticeDir) + "notice.html"
                               : std::string(kNoticeDir) + m_projectId + "/notice.html";
}

std::string FakePortal::expand(const std::string& text) const {
    static const std::string key = "{base}";
    std::string out = text;
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at)) {
        out.replace(at, key.size(), baseUrl());
        at += baseUrl().size();
    }
    return out;
}

void FakePortal::setDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delayMs = ms;
}

ScriptedReply FakePortal::handle(const RecordedRequest& req) {
    // route() locks m_mutex itself, so it has to return before the lock is taken here. The delay
    // then applies to whatever reply it chose, error replies included.
    ScriptedReply reply = route(req);
    std::lock_guard<std::mutex> lock(m_mutex);
    reply.delayMs = m_delayMs;
    return reply;
}

ScriptedReply FakePortal::route(const RecordedRequest& req) {
    std::function<void(const std::string&)> log;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Copied under the lock but called outside it, so the callback may use this object's
        // locking methods without a deadlock.
        log = m_log;
    }
    if (log) log(req.method + " " + req.target + (req.body.empty() ? "" : " " + req.body));

    const std::string& path = req.path;
    if (path == kRootPath) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The last field is hangUp: the connection is closed without an answer, so the status 0 is
        // never sent.
        if (!m_reachable) return ScriptedReply{0, "", {}, 0, true};
        return ScriptedReply{200, "portal\n", {}, 0};
    }
    if (path == kLoginPath) return onLogin();
    if (path == kEventPath) return onEvent(req);
    if (path == kServiceListPath) return onServiceList(req);
    if (path == kLogoutPath) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A missing or unknown cookie removes nothing, and the client still gets resultCode=0.
            m_sessions.erase(cookieValue(req.header("Cookie"), "JSESSIONID"));
        }
        return gbkReply("resultCode=0");
    }
    if (path == kChannelListPath) {
        // Works on a copy: the stored URLs keep their "{base}" mark, and the XML is built without
        // holding the lock.
        std::vector<PortalChannel> channels;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            channels = m_channels;
        }
        for (PortalChannel& c : channels) c.url = expand(c.url);
        return gbkReply("resultCode=0&channelList=" + channelListXml(channels));
    }
    if (path == kVersionPath) return gbkReply("resultCode=0&version=1.0.0");
    if (path == kCallChannelPath || path == kCallServicePath) return gbkReply("resultCode=0");

    // Held to the end, since the notice and the map entry are read while the reply is built. The
    // branches above return earlier because they do their own locking.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (req.method == "GET" && m_hasNotice && path == noticePath())
        return ScriptedReply{200, m_notice, {{"Content-Type", "text/html; charset=utf-8"}}, 0};
    // The notice was tried first, so it wins over a page stored under the same path. Methods other
    // than GET fall through to the 404 even when the path exists.
    auto file = m_files.find(path);
    if (req.method == "GET" && file != m_files.end())
        return ScriptedReply{200, file->second.second, {{"Content-Type", file->second.first}}, 0};
    return ScriptedReply{404, "", {}, 0};
}

ScriptedReply FakePortal::onLogin() {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        id = m_nextSessionId.empty() ? randomId() : m_nextSessionId;
        m_nextSessionId.clear();
        // Registered before the reply goes out, so a client that sends an event right after login
        // finds its session known.
        m_sessions.insert(id);
        m_lastSessionId = id;
    }
    return gbkReply("resultCode=0", {{"Set-Cookie", "JSESSIONID=" + id + "; Path=/"}});
}

ScriptedReply FakePortal::onEvent(const RecordedRequest& req) {
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked before the queue, so a refused event consumes no queued reply and the text waits
        // for the next accepted one.
        if (m_requireSession && !m_sessions.count(cookieValue(req.header("Cookie"), "JSESSIONID"))) {
            text = "resultCode=1004";
        } else if (!m_eventQueue.empty()) {
            text = m_eventQueue.front();
            m_eventQueue.pop_front();
        } else {
            text = m_eventReply;
        }
    }
    return gbkReply(text);
}

ScriptedReply FakePortal::onServiceList(const RecordedRequest& req) {
    const std::string channel = formValue(req.body, "channelID");
    std::vector<PortalService> list;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Any other channel, or a body without channelID, leaves the list empty; the reply is
        // still resultCode=0 with an empty SERVICELIST.
        if (channel == "3000")
            list = m_services;
        else if (channel == "1")
            list = m_apps;
    }
    for (PortalService& s : list) {
        s.url = expand(s.url);
        s.picUrl = expand(s.picUrl);
    }
    return gbkReply("resultCode=0&serviceList=" + serviceListXml(list));
}

std::string FakePortal::toGbk(const std::string& utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    // Without a GBK converter the text goes out unconverted.
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8;
    // GBK needs at most two bytes per character and a replaced byte needs one, so this buffer
    // holds any result.
    std::string out(utf8.size() * 2 + 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* dst = &out[0];
    size_t outLeft = out.size();
    while (inLeft > 0) {
        if (iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1)) break;
        // EINVAL means a sequence cut off at the end of the text and is handled like an invalid
        // one. Any other error keeps what has been converted so far.
        if (errno != EILSEQ && errno != EINVAL) break;
        // Not representable in GBK: one "?" for the byte.
        ++in;
        --inLeft;
        if (outLeft == 0) break;
        *dst++ = '?';
        --outLeft;
    }
    iconv_close(cd);
    // outLeft is the unused tail, so this cuts the buffer down to the bytes written.
    out.resize(out.size() - outLeft);
    return out;
}

ScriptedReply FakePortal::gbkReply(const std::string& utf8Text,
                                   std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Content-Type", "text/plain; charset=GBK");
    return ScriptedReply{200, toGbk(utf8Text), std::move(headers), 0};
}

std::string FakePortal::serviceListXml(const std::vector<PortalService>& services) {
    std::string xml = "<SERVICELIST>";
    for (const PortalService& s : services)
        xml += "<SERVICE>" + element("SERVICEURL", s.url) + element("SERVICEPICURL", s.picUrl) +
               element("SERVICENAME", s.name) + element("SERVICECODE", s.code) + "</SERVICE>";
    return xml + "</SERVICELIST>";
}

std::string FakePortal::channelListXml(const std::vector<PortalChannel>& channels) {
    std::string xml = "<CHANNELLIST>";
    for (const PortalChannel& c : channels)
        xml += "<CHANNEL>" + element("CHANNELID", c.id) + element("CHANNELNAME", c.name) +
               element("CHANNELSEQ", c.seq) + element("CHANNELURL", c.url) + element("DISPLAY", c.display) +
               "</CHANNEL>";
    return xml + "</CHANNELLIST>";
}

// Builds the image by hand: rows of RGBA pixels are compressed into one IDAT chunk and framed by
// IHDR and IEND.
std::string FakePortal::pngIcon(uint32_t rgb, int size) {
    const uint8_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    std::string raw;
    // Lengths are in pixels from the centre. Size 64 gives a centre of 31.5, a disc radius of
    // 14.08 and a corner radius of 11.52.
    const double c = (size - 1) / 2.0, disc = size * 0.22, corner = size * 0.18;
    for (int y = 0; y < size; ++y) {
        // PNG expects this byte in front of every row, so size 64 yields 64 * (1 + 64 * 4) = 16448
        // raw bytes.
        raw += '\0';  // filter: none
        for (int x = 0; x < size; ++x) {
            // Rounded square of the colour, a white disc in the middle.
            const double dx = std::max(std::abs(x - c) - (c - corner), 0.0);
            const double dy = std::max(std::abs(y - c) - (c - corner), 0.0);
            // dx and dy are zero except near an edge, so only the corners get rounded. At size 64,
            // pixel (0,0) has dx = dy = 11.52; the squares add up to about 265, above 133, so it
            // lies outside.
            const bool inside = dx * dx + dy * dy <= corner * corner;
            const bool inDisc = (x - c) * (x - c) + (y - c) * (y - c) <= disc * disc;
            raw += static_cast<char>(inDisc ? 0xFF : r);
            raw += static_cast<char>(inDisc ? 0xFF : g);
            raw += static_cast<char>(inDisc ? 0xFF : b);
            // Pixels outside the rounded square keep their colour but become fully transparent.
            raw += static_cast<char>(inside ? 0xFF : 0x00);
        }
    }
    // Room for the worst case; compress2 replaces packedSize with the real length, to which the
    // string is then cut.
    uLongf packedSize = compressBound(raw.size());
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
              Z_BEST_COMPRESSION);
    packed.resize(packedSize);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put32(header, static_cast<uint32_t>(size));
    put32(header, static_cast<uint32_t>(size));
    // The explicit length is needed because the literal contains zero bytes, which would otherwise
    // end the string early.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter, no interlace
    pngChunk(png, "IHDR", header);
    pngChunk(png, "IDAT", packed);
    pngChunk(png, "IEND", std::string());
    return png;
}

// Works through the public setters, each of which locks m_mutex, so it must be called without that
// lock. It replaces the lists, the notice and the event reply, but pages stored under other paths
// stay.
void FakePortal::loadDefaultScript() {
    struct Item {
        const char* code;
        const char* name;
        uint32_t colour;
    };
    const Item services[] = {{"S1001", "证书更新", 0x2E7D32},  {"S1002", "证书查询", 0x1565C0},
                             {"S1003", "电子签章", 0xC62828},  {"S1004", "网上办税", 0xEF6C00},
                             {"S1005", "社保申报", 0x6A1B9A},  {"S1006", "招标投标", 0x00838F},
                             {"S1007", "公积金业务", 0x4E342E}};
    const Item apps[] = {{"A2001", "电子发票", 0xAD1457},
                         {"A2002", "政务服务", 0x283593},
                         {"A2003", "证书助手", 0x558B2F},
                         {"A2004", "在线客服", 0xF9A825}};
    // Registers the files and returns the entries that point to them, so both always agree:
    // "S1001" stores /quvoPLVData/service/S1001.html and /quvoPLVData/icons/S1001.png and lists
    // the same paths behind "{base}".
    auto build = [this](const Item* items, size_t n) {
        std::vector<PortalService> list;
        for (size_t i = 0; i < n; ++i) {
            const std::string code = items[i].code;
            const std::string pagePath = "/quvoPLVData/service/" + code + ".html";
            const std::string iconPath = "/quvoPLVData/icons/" + code + ".png";
            setPage(pagePath, page(items[i].name, "<p>" + std::string(items[i].name) + " (" + code + ")</p>"));
            setImage(iconPath, pngIcon(items[i].colour));
            list.push_back({code, items[i].name, "{base}" + pagePath, "{base}" + iconPath});
        }
        return list;
    };
    // The element count comes from the array size, so entries can be added above without touching
    // this call.
    setServices(build(services, sizeof services / sizeof *services));
    setRecommendedApps(build(apps, sizeof apps / sizeof *apps));

    setPage("/quvoPLVData/channel/userservice.html",
            page("用户服务", "<ul><li>证书办理指南</li><li>常见问题</li><li>服务热线 400-000-0000</li></ul>"));
    setPage("/quvoPLVData/channel/diagnose.html", page("环境检测", "<p>检测证书驱动与浏览器环境。</p>"));
    // Id "3000" is the one onServiceList() answers with the services, so the two must change
    // together. Each URL here needs a page stored under the same path, or the client gets a 404.
    setChannels({{"1000", "证书管理", "1", "{base}/quvoPLVData/channel/ukey.html", "1"},
                 {"2000", "环境检测", "2", "{base}/quvoPLVData/channel/diagnose.html", "1"},
                 {"3000", "业务服务", "3", "{base}/quvoPLVData/channel/business.html", "1"},
                 {"5000", "用户服务", "4", "{base}/quvoPLVData/channel/userservice.html", "1"}});
    setPage("/quvoPLVData/channel/ukey.html", page("证书管理", "<p>证书管理</p>"));
    setPage("/quvoPLVData/channel/business.html", page("业务服务", "<p>业务服务</p>"));

    // Stored without a path: route() compares with noticePath() on each request, so a project id
    // set later still leads to this page.
    setNoticePage(page("最新公告",
                       "<ul><li>关于数字证书更新服务的通知</li>"
                       "<li>系统将于周六凌晨进行例行维护</li></ul>"));
    setEventReply(std::string());
}

}  // namespace peers
