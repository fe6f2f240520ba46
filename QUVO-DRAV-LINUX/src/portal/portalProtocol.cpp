/*
 * Builds the addresses and form bodies of portal requests, decodes the replies, keeps the session
 * cookie and writes files by replacement. A login sends the current cookie and stores the session
 * id that comes back, which later posts then send. The cookie lives in g_AppContext and is read
 * and written here under mutexLogin, so requests on different threads can share it.
 */
#include "portalProtocol.h"

#include <QFile>
#include <QMutexLocker>
#include <QTextCodec>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "HttpClient.h"
#include "appContext.h"
#include "config.h"
#include "httpLogin.h"
#include "util.h"

namespace portal {

std::string serverUrl(const std::string& path) {
    const Config* cfg = Config::getInstance();
    return "http://" + cfg->m_strInterfaceIp.toStdString() + ":" + cfg->m_strInterfacePort.toStdString() + path;
}

std::string projectId() { return Config::getInstance()->m_strProjectId.toStdString(); }

std::string formBody(const std::string& pairs) {
    const std::string last = "projectid=" + projectId();
    // With project id 7, "channelID=1" becomes "channelID=1&projectid=7".
    return pairs.empty() ? last : pairs + "&" + last;
}

Reply parseReply(const std::string& body) {
    Reply reply;
    if (body.empty()) return reply;
    // Looked up once and kept. Without a GBK codec the bytes are read as Latin-1, which leaves
    // ASCII keys and values intact.
    static QTextCodec* const gbk = QTextCodec::codecForName("GBK");
    const QByteArray bytes = QByteArray::fromStdString(body);
    util::parseResponse(gbk ? gbk->toUnicode(bytes) : QString::fromLatin1(bytes), reply);
    return reply;
}

QString replyValue(const Reply& reply, const QString& key) {
    QString value;
    util::getResponseValue(reply, key, value);
    return value;
}

int listResultCode(const Reply& reply) { return replyValue(reply, "resultCode").toInt(nullptr, 10); }

bool sessionIdFromCookieLine(const std::string& cookieLine, std::string& id) {
    const QStringList fields =
        QString::fromUtf8(cookieLine.data(), static_cast<int>(cookieLine.size())).split('\t', Qt::KeepEmptyParts);
    const int at = fields.indexOf("JSESSIONID");
    // The id must follow the name: in a seven-field line the name is at index 5 and the id at 6. A
    // name in the last field has no id.
    if (at < 0 || at + 1 >= fields.size()) return false;
    id = fields.at(at + 1).toStdString();
    return true;
}

bool applySessionCookie(const std::string& cookieLine) {
    std::string id;
    if (!sessionIdFromCookieLine(cookieLine, id)) return false;
    QMutexLocker lock(&mutexLogin);
    g_AppContext.m_strCookie = "JSESSIONID=" + id;
    return true;
}

std::string sessionCookie() {
    QMutexLocker lock(&mutexLogin);
    return g_AppContext.m_strCookie;
}

void login(int timeout) {
    const std::string body = "userid=" + util::getFirstMacAddress().toStdString() + "&" + formBody();
    CHttpClient client;
    std::string resp;
    std::string cookieLine;
    // sessionCookie() returns a copy and releases mutexLogin before the post begins, so no lock is
    // held during network traffic.
    client.HttpPostWithCookie(serverUrl(NET_LOGIN_PATH), body, resp, timeout, sessionCookie(), cookieLine);
    if (!cookieLine.empty()) applySessionCookie(cookieLine);
}

bool postWithSession(const std::string& path, const std::string& body) {
    CHttpClient client;
    std::string resp;
    std::string cookieLine;
    return client.HttpPostWithCookie(serverUrl(path), body, resp, kRequestTimeout, sessionCookie(), cookieLine);
}

namespace {
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // write may take fewer bytes than asked, say 4 of 10, and the next round then offers the
        // remaining 6. An interrupted call is repeated.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

bool saveTmpFile(const QString& name, const QByteArray& data) {
    const QString dir = util::tmpDir();
    if (!util::isDirExist(dir)) return false;
    const QByteArray target = QFile::encodeName(dir + "/" + name);
    // The temporary file shares the target's directory because rename cannot cross file systems.
    // mkostemp replaces the X's in this buffer, which then holds the real name for rename and
    // unlink.
    QByteArray temp = QFile::encodeName(dir + "/." + name + ".XXXXXX");
    Fd file{::mkostemp(temp.data(), O_CLOEXEC)};  // O_EXCL, mode 0600
    if (file.fd < 0) return false;
    const bool ok = writeAll(file.fd, data.constData(), static_cast<size_t>(data.size())) && ::close(file.fd) == 0;
    file.fd = -1;
    if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    return true;
}

}  // namespace portal
