/*
 * Loads the INI settings into a process-wide object that getInstance builds under g_Mutex. Loading
 * copies some values into public fields, while Get and serviceLimits read the QSettings object at
 * each call. A path given to setConfigPath takes effect only when the singleton is next created,
 * so it must be set before the first getInstance or be followed by Release.
 */
#include "config.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

Config* Config::m_pInstance = nullptr;

namespace {
QMutex g_Mutex;
// Built on first use, so it doesn't depend on the order of static initialisation; callers hold
// g_Mutex.
QString& configPath() {
    static QString path = QString::fromLatin1(Config::kDefaultPath);
    return path;
}
}  // namespace

Config::Config(const QString& cfgPath) : m_strCfgPath(cfgPath) {}

Config::~Config() = default;

Config* Config::getInstance() {
    QMutexLocker lock(&g_Mutex);
    if (!m_pInstance) {
        m_pInstance = new Config(configPath());
        m_pInstance->loadCfgFromFile();
    }
    return m_pInstance;
}

// Pointers handed out earlier by getInstance dangle after this.
void Config::Release() {
    QMutexLocker lock(&g_Mutex);
    delete m_pInstance;
    m_pInstance = nullptr;
}

void Config::setConfigPath(const QString& path) {
    QMutexLocker lock(&g_Mutex);
    configPath() = path;
}

int Config::loadCfgFromFile() {
    if (QFileInfo(m_strCfgPath).isDir()) return -1;
    m_pSettings = std::make_unique<QSettings>(m_strCfgPath, QSettings::IniFormat);
    // The codec has to be set before the first value is read.
    m_pSettings->setIniCodec("UTF-8");
    m_strProjectId = text("QUVO-DRAV", "ProjectID");
    m_strInterfaceIp = text("SERVER", "INTERFACEIP");
    m_strInterfacePort = text("SERVER", "INTERFACEPORT");
    m_strDelayIp = text("SERVER", "DELAYIP");
    m_strDelayPort = text("SERVER", "DELAYPORT");
    m_strEnableDelayDays = text("QUVO-DRAV", "EnableDelayDays");
    return 0;
}

QVariant Config::Get(const QString& group, const QString& key) const {
    if (!m_pSettings) return QVariant();
    return m_pSettings->value(QString("/%1/%2").arg(group, key));
}

// The fields filled at load keep their old text, so getInterfaceUrl, for one, doesn't see the
// change.
void Config::Set(const QString& group, const QString& key, const QVariant& value) {
    if (!m_pSettings) return;
    m_pSettings->setValue(QString("/%1/%2").arg(group, key), value);
}

QString Config::getInterfaceUrl() const { return "http://" + m_strInterfaceIp + ":" + m_strInterfacePort + "/"; }

Config::ServiceLimits Config::serviceLimits() const {
    ServiceLimits limits;
    limits.maxConnections = positiveNumber("LOCALSERVICE", "MaxConnections");
    limits.requestTimeoutMs = positiveNumber("LOCALSERVICE", "RequestTimeoutMs");
    limits.idleTimeoutMs = positiveNumber("LOCALSERVICE", "IdleTimeoutMs");
    return limits;
}

// The INI reader splits an unquoted value at commas; keep the text as written.
QString Config::text(const QString& group, const QString& key) const {
    const QVariant v = Get(group, key);
    if (v.type() == QVariant::StringList) return v.toStringList().join(',');
    return v.toString();
}

int Config::positiveNumber(const QString& group, const QString& key) const {
    bool ok = false;
    // "20" gives 20; "0", "-3", "1.5", "20,30" or a number too large for int give 0.
    const int n = text(group, key).trimmed().toInt(&ok, 10);
    return ok && n > 0 ? n : 0;
}
