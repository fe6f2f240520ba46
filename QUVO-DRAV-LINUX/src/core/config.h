// Read-only view of the program's INI configuration, one per process.
#pragma once

#include <QSettings>
#include <QString>
#include <QVariant>

#include <memory>

class Config {
public:
    static constexpr const char* kDefaultPath = "/etc/QUVO-DRAV/QUVO-DRAV.ini";

    explicit Config(const QString& cfgPath = QString::fromLatin1(kDefaultPath));
    virtual ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // The singleton, created and loaded on first use; never null.
    static Config* getInstance();
    // Destroys the singleton; the next getInstance loads the file again.
    static void Release();
    // File the next created singleton reads (tests point it elsewhere).
    static void setConfigPath(const QString& path);

    // 0 loaded (a missing file gives empty values); -1 when the path is a directory.
    int loadCfgFromFile();
    QVariant Get(const QString& group, const QString& key) const;
    void Set(const QString& group, const QString& key, const QVariant& value);
    // "http://<INTERFACEIP>:<INTERFACEPORT>/"
    QString getInterfaceUrl() const;

    // Bounds of the local service's connections from the optional group
    // LOCALSERVICE; 0 where the file sets no whole number above 0.
    struct ServiceLimits {
        int maxConnections = 0;    // MaxConnections
        int requestTimeoutMs = 0;  // RequestTimeoutMs
        int idleTimeoutMs = 0;     // IdleTimeoutMs
    };
    ServiceLimits serviceLimits() const;

    QString m_strProjectId;
    QString m_strInterfaceIp;
    QString m_strInterfacePort;
    QString m_strDelayIp;
    QString m_strDelayPort;
    QString m_strEnableDelayDays;

private:
    QString text(const QString& group, const QString& key) const;
    int positiveNumber(const QString& group, const QString& key) const;

    QString m_strCfgPath;
    std::unique_ptr<QSettings> m_pSettings;

    static Config* m_pInstance;
};
