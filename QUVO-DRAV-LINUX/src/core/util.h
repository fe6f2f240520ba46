// Static helpers of the program: single-instance lock, portal reachability,
// reply parsing, machine identity, directories, text log.
#pragma once

#include <QHash>
#include <QList>
#include <QNetworkInterface>
#include <QString>

class util {
public:
    static constexpr const char* kLockFile = "/tmp/lockfile";
    static constexpr const char* kLogFile = "/var/log/QUVO-DRAV.log";
    static constexpr const char* kTmpDir = "/tmp/QUVO-DRAV";

    util() {}

    // True when this process now holds the lock on lockPath (kept until exit).
    static bool checkOnly(const char* lockPath = kLockFile);
    // True when the portal server answers at all (1 s, then 2 s).
    static bool checkNetstate();
    // The program's private directory for downloaded files (tests point it elsewhere).
    static QString tmpDir();
    static void setTmpDir(const QString& dir);

    // True when path is a directory of this user, or was just created (mode 0700).
    static bool isDirExist(const QString& path);
    // "k=v&k=v" into out; -1 for an empty text, else 0.
    static int parseResponse(const QString& text, QHash<QString, QString>& out);
    // out = table[key] when present, else unchanged; always 0.
    static int getResponseValue(const QHash<QString, QString>& table, const QString& key, QString& out);

    // Hardware address of the first interface that is up, running and not loopback.
    static QString getFirstMacAddress();
    struct NetIf {
        QString hardwareAddress;
        QNetworkInterface::InterfaceFlags flags;
    };
    static QString firstMacAddress(const QList<NetIf>& interfaces);

    // Appends "yyyy-MM-dd hh:mm:ss.zzz message\r\n"; 0, -1 empty message, -2 not opened.
    static int QUVOLog(const QString& message, const QString& path = QString::fromLatin1(kLogFile));
};
