/*
 * Small helpers that keep two things beyond a call: the directory setting, shared by the whole
 * process behind a mutex, and the lock descriptor that checkOnly leaves open. Failures are told by
 * false, a negative code or an empty string. The hardware address is found in two steps:
 * getFirstMacAddress collects the system's interfaces and firstMacAddress chooses among them, so
 * the choice can also run on a prepared list.
 */
#include "util.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "HttpClient.h"
#include "config.h"

bool util::checkOnly(const char* lockPath) {
    int fd = ::open(lockPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror("open lockfile/n");
        return false;
    }
    // F_TLOCK fails at once instead of waiting when another process holds the lock, so a second
    // instance gets false rather than hanging. Closing any descriptor of this file within the
    // process would drop the lock.
    if (::lockf(fd, F_TLOCK, 0) != 0) {
        std::perror("lock file error/n");
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the lock lasts until the process ends
}

bool util::checkNetstate() {
    const std::string url = Config::getInstance()->getInterfaceUrl().toUtf8().toStdString();
    CHttpClient client;
    if (client.HttpState(url, 1)) return true;
    return client.HttpState(url, 2);
}

namespace {
struct TmpDir {
    QMutex mutex;
    QString path = QString::fromLatin1(util::kTmpDir);
};
TmpDir& tmpDirSetting() {
    // Built on first use, so a call made during another file's static initialization still finds
    // it ready.
    static TmpDir setting;
    return setting;
}
}  // namespace

QString util::tmpDir() {
    TmpDir& s = tmpDirSetting();
    QMutexLocker lock(&s.mutex);
    return s.path;
}

void util::setTmpDir(const QString& dir) {
    TmpDir& s = tmpDirSetting();
    QMutexLocker lock(&s.mutex);
    s.path = dir;
}

bool util::isDirExist(const QString& path) {
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0) {
        if (errno != ENOENT) return false;
        // Another thread may create it at the same moment.
        if (::mkdir(p.constData(), 0700) != 0 && errno != EEXIST) return false;
        // Looked at again so that the type and owner checks below also cover a directory that
        // someone else created first.
        if (::lstat(p.constData(), &st) != 0) return false;
    }
    // Not through a link, and not a directory someone else could fill.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

int util::parseResponse(const QString& text, QHash<QString, QString>& out) {
    if (text.isEmpty()) return -1;
    const QStringList parts = text.split('&', Qt::KeepEmptyParts);
    // Nothing is decoded and out is not cleared: "a=1&b=x=y&c&a=2" leaves a as "2" and b as "x=y",
    // and skips c, which has no '='.
    for (const QString& part : parts) {
        const int eq = part.indexOf('=');
        if (eq < 0) continue;
        out.insert(part.left(eq), part.mid(eq + 1));
    }
    return 0;
}

int util::getResponseValue(const QHash<QString, QString>& table, const QString& key, QString& out) {
    auto it = table.constFind(key);
    if (it != table.constEnd()) out = it.value();
    return 0;
}

QString util::firstMacAddress(const QList<NetIf>& interfaces) {
    for (const NetIf& nif : interfaces) {
        const auto f = nif.flags;
        // The first match ends the search, even if its address is empty.
        if (f.testFlag(QNetworkInterface::IsUp) && f.testFlag(QNetworkInterface::IsRunning) &&
            !f.testFlag(QNetworkInterface::IsLoopBack))
            return nif.hardwareAddress;
    }
    return QString();
}

QString util::getFirstMacAddress() {
    QList<NetIf> list;
    for (const QNetworkInterface& nif : QNetworkInterface::allInterfaces())
        list.append(NetIf{nif.hardwareAddress(), nif.flags()});
    return firstMacAddress(list);
}

int util::QUVOLog(const QString& message, const QString& path) {
    if (message.isEmpty()) return -1;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) return -2;
    QTextStream out(&file);
    out << QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss.zzz") << ' ' << message << "\r\n";
    out.flush();
    file.close();
    return 0;
}
