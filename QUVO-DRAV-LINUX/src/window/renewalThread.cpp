/*
 * Renews the signature certificates of the single inserted key on a worker thread. RenewalRun::run
 * loads the collection, lists the targets and the container tree, then hands the targets one by
 * one to renew. That asks the server about the certificate, gets an authorisation code, makes a
 * key pair and request in the key, sends it, writes the answer, reads it back and only then
 * deletes the old container. The steps share one collection, whose filter changes with each load,
 * and one authorisation code. Progress and closing leave through two callbacks that become Qt
 * signals.
 */
#include "renewalThread.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HttpClient.h"
#include "config.h"
#include "libraryText.h"
#include "loadMOTRU.h"
#include "refusedPins.h"
#include "renewalKeys.h"

namespace {

// Atomic because it can be set on one thread while the worker reads it.
std::atomic<int> g_pauseMs{3000};
QMutex g_caMutex;
QString g_caFile;

constexpr int kTimeoutSeconds = 120;

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

// Containers of the device tree, with the device and application seen last.
struct DevTree {
    QString device;
    QString application;
    QStringList used;   // holding at least one listed certificate
    QStringList empty;  // holding none
};

// Every certificate, of either kind, is listed under this filter.
constexpr int kAnyCertificate = MOTRU_KEYUSAGE_SIGNATURE | MOTRU_KEYUSAGE_ENCRYPTION;

// Malformed JSON yields an empty tree. The containers of all devices and applications are gathered
// into the same two lists, although only one device and one application name are kept.
DevTree walkDevTree(const QByteArray& json) {
    DevTree tree;
    const QJsonArray devices = QJsonDocument::fromJson(json).array();
    for (const QJsonValue& dev : devices) {
        tree.device = dev.toObject().value(QStringLiteral("devname")).toString();
        for (const QJsonValue& app : dev.toObject().value(QStringLiteral("children")).toArray()) {
            tree.application = app.toObject().value(QStringLiteral("appname")).toString();
            for (const QJsonValue& con : app.toObject().value(QStringLiteral("children")).toArray()) {
                const QString name = con.toObject().value(QStringLiteral("conname")).toString();
                // A missing children member reads as an empty array too, so such a container lands
                // in empty and will be deleted by renew.
                if (con.toObject().value(QStringLiteral("children")).toArray().isEmpty())
                    tree.empty << name;
                else
                    tree.used << name;
            }
        }
    }
    return tree;
}

// A signature certificate to renew, as read before the first pass.
struct Target {
    QString serial;
    QString algorithm;
    QString provider;
    QString container;
    int bits = 0;
};

// Key algorithm text of the new key pair; empty when the key cannot be renewed.
QString requestAlgorithm(const Target& t) {
    // RSA needs an exact size: 2048 gives RSA2048, while 3072, or the 0 left by a failed read,
    // falls through to the empty text and renew makes no request.
    if (t.algorithm == QLatin1String("SM2")) return QStringLiteral("SM2");
    if (t.algorithm == QLatin1String("RSA") && t.bits == 1024) return QStringLiteral("RSA1024");
    if (t.algorithm == QLatin1String("RSA") && t.bits == 2048) return QStringLiteral("RSA2048");
    return QString();
}

// Whether a certificate read back from the new container is for the key of
// the request made there.
bool issuedForRequest(const QByteArray& certDer, const QByteArray& requestDer) {
    // An unreadable request has an empty key. Without the isEmpty test it would equal the empty
    // key of an unreadable certificate and pass as a match.
    const QByteArray requestKey = renewalKeys::requestKey(requestDer);
    return !requestKey.isEmpty() && renewalKeys::certificateKey(certDer) == requestKey;
}

std::string json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Indented).toStdString(); }

// One renewal run on the worker thread.
class RenewalRun {
public:
    RenewalRun(std::function<void(QString, int)> report, std::function<void()> close)
        : m_report(std::move(report)), m_close(std::move(close)) {}
    // Either pointer may still be null when run stopped early. Certificates are freed where they
    // are fetched, so only the collection is left to release, also when an exception unwinds the
    // run.
    ~RenewalRun() {
        if (m_lib && m_collection) m_lib->CertificateCollectionX_free(m_collection);
    }

    void run();

private:
    enum class Action { Query, Auth, Renew };

    void pause() const { QThread::msleep(static_cast<unsigned long>(renewalThread::pauseMs())); }
    // Reports at 0 percent and sleeps, so the text is not replaced at once by the next report. It
    // does not end anything: the caller decides whether to return.
    void fail(const QString& text) {
        m_report(text, 0);
        pause();
    }
    // For failures that end the whole run. It closes the dialog but cannot leave run itself, so
    // the caller must return right after it.
    void stopWith(const QString& text) {
        fail(text);
        m_close();
    }

    // Adapts a getter from the library's function table to the callback motruText::read expects,
    // so one helper serves serial, algorithm, provider, container and content.
    QByteArray certText(void* cert, int (*fn)(void*, char**, int*)) const {
        return motruText::read([&](char** p, int* len) { return fn(cert, p, len); });
    }

    bool load(int keyUsage = MOTRU_KEYUSAGE_SIGNATURE);
    std::vector<Target> readTargets();
    bool exchange(Action action, const std::string& body, QJsonObject* reply);
    void renew(const Target& target);
    // The DER of the certificate container holds under serial, among those
    // listed under keyUsage; empty when there is none. False when the
    // collection cannot be loaded.
    bool findWritten(int keyUsage, const QString& container, const QString& serial, QByteArray* der);
    // Removes a new container whose certificates cannot be used.
    void removeNewContainer(const QByteArray& name);
    // Remembers a refused PIN for this key.
    void noteResult(int code) const {
        if (code == ERR_CERTIFICATECOLLECTIONX_VERIFYPIN) refusedPins::note(m_keySN);
    }
    int deleteContainer(const QByteArray& name);

    std::function<void(QString, int)> m_report;
    std::function<void()> m_close;
    loadMOTRU* m_lib = nullptr;
    void* m_collection = nullptr;
    std::unique_ptr<CHttpClient> m_http;
    QString m_serverBase;
    QString m_keySN;
    // Replaced by each target's Auth exchange; the deletions, the new key pair and the write that
    // follow all present it.
    QByteArray m_authCode;
    DevTree m_tree;
    bool m_emptyContainersDone = false;
};

// The filter is set before the load so that it applies to it. It stays on the shared collection,
// so code that needs one kind of certificate must load with that kind first.
bool RenewalRun::load(int keyUsage) {
    return m_lib->CertificateCollectionX_set_CF_KeyUsage(m_collection, keyUsage) == 0 &&
           m_lib->CertificateCollectionX_Load(m_collection) == 0;
}

// Copies the texts and frees each certificate at once, because renew reloads the same collection
// under other filters and positions or handles from this pass could not be relied on.
std::vector<Target> RenewalRun::readTargets() {
    int n = 0;
    // A failed count is treated as no certificates, which run reports as nothing to renew.
    if (m_lib->CertificateCollectionX_get_Size(m_collection, &n) != 0) n = 0;
    std::vector<Target> out;
    for (int i = 0; i < n; ++i) {
        void* cert = nullptr;
        Target t;
        if (m_lib->CertificateCollectionX_GetAt(m_collection, i, &cert) == 0 && cert) {
            t.serial = QString::fromLocal8Bit(certText(cert, m_lib->CertificateX_get_SerialNumber));
            t.algorithm = QString::fromLocal8Bit(certText(cert, m_lib->CertificateX_get_Algorithm));
            t.provider = QString::fromLocal8Bit(certText(cert, m_lib->CertificateX_get_ProviderName));
            t.container = QString::fromLocal8Bit(certText(cert, m_lib->CertificateX_get_ContainerName));
            if (m_lib->CertificateX_get_KeyBits(cert, &t.bits) != 0) t.bits = 0;
            m_lib->CertificateX_free(cert);
        }
        out.push_back(t);
    }
    return out;
}

// Posts one action and parses the answer into reply. It reports its own failures, so callers just
// return on false.
bool RenewalRun::exchange(Action action, const std::string& body, QJsonObject* reply) {
    // Indexed by the value of Action, so both must keep the same order: Auth is 1 and picks
    // ADM_GetAuthData.
    static const char* const names[] = {"ADM_GetInfoByCertSN", "ADM_GetAuthData", "ADM_DelayCertByCertSN"};
    const std::string url =
        (m_serverBase + QStringLiteral("/rbq/wzn?action=") + QLatin1String(names[static_cast<int>(action)]))
            .toStdString();
    std::string resp;
    if (!m_http->HttpPostJson(url, body, resp, kTimeoutSeconds)) {
        fail(u("延期失败 ") + QString::fromUtf8(m_http->m_strError.c_str()));
        return false;
    }
    *reply = QJsonDocument::fromJson(QByteArray::fromStdString(resp)).object();
    // Only the string "0" is success. A numeric 0, a missing member or an answer that is not JSON
    // reads as an empty string and fails.
    if (reply->value(QStringLiteral("result")).toString() != QLatin1String("0")) {
        fail(u("延期失败 ") + reply->value(QStringLiteral("resultDesc")).toString());
        return false;
    }
    return true;
}

// Gives 0 only when both the call and the result it hands back are 0. A result is also passed to
// noteResult, so a PIN refused during a deletion blocks the later targets. Needs the authorisation
// code and the device name from the tree.
int RenewalRun::deleteContainer(const QByteArray& name) {
    int result = -1;
    if (m_lib->CertificateCollectionX_DeleteDevStruct(m_collection, m_authCode.constData(),
                                                      m_tree.device.toLocal8Bit().constData(), "con", name.constData(),
                                                      &result) != 0)
        return -1;
    noteResult(result);
    return result;
}

// Leaves the collection loaded under keyUsage. True with an empty der means that no listed
// certificate matched or that its content could not be decoded, so callers must test der as well.
bool RenewalRun::findWritten(int keyUsage, const QString& container, const QString& serial, QByteArray* der) {
    der->clear();
    if (!load(keyUsage)) return false;
    int n = 0;
    if (m_lib->CertificateCollectionX_get_Size(m_collection, &n) != 0) return false;
    for (int i = 0; i < n && der->isEmpty(); ++i) {
        void* cert = nullptr;
        if (m_lib->CertificateCollectionX_GetAt(m_collection, i, &cert) != 0 || !cert) continue;
        // The container name must match exactly, but the serial is compared without regard to
        // case: 0a1b from the server finds 0A1B in the key.
        const bool match = QString::fromLocal8Bit(certText(cert, m_lib->CertificateX_get_ContainerName)) == container &&
                           QString::fromLocal8Bit(certText(cert, m_lib->CertificateX_get_SerialNumber))
                                   .compare(serial, Qt::CaseInsensitive) == 0;
        if (match) {
            // Strict decoding: one invalid character leaves der empty, where the default mode
            // would skip it and return altered bytes.
            const auto decoded = QByteArray::fromBase64Encoding(certText(cert, m_lib->CertificateX_get_Content),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (decoded) *der = decoded.decoded;
        }
        m_lib->CertificateX_free(cert);
    }
    return true;
}

// Reloads with the signature filter before deleting. A failure is only reported, and renew goes on
// to its own message.
void RenewalRun::removeNewContainer(const QByteArray& name) {
    if (!load() || deleteContainer(name) != 0) fail(u("删除容器失败 容器名:") + QString::fromLocal8Bit(name));
}

// Handles one certificate from query to clean-up. Each early return comes before the last
// statement, the one that deletes the target's old container, so a failed renewal leaves it in
// place.
void RenewalRun::renew(const Target& target) {
    // Also catches a PIN refused while an earlier target of this run was handled, so the remaining
    // targets do not present it again.
    if (refusedPins::contains(m_keySN)) {
        fail(u("延期失败 生成P10请求失败"));
        return;
    }
    m_report(u("正在获取证书类型..."), 30);

    m_report(u("正在向服务器核对证书信息..."), 40);
    QJsonObject reply;
    QJsonObject query{{QStringLiteral("certSN"), target.serial}, {QStringLiteral("ukeySN"), m_keySN}};
    if (!exchange(Action::Query, json(query), &reply)) return;
    // Taken out now because the next exchange overwrites reply. The renewal below is requested for
    // this serial, not for the one read from the key.
    const QString serverSerial = reply.value(QStringLiteral("certSN")).toString();

    m_report(u("正在验证数据.."), 50);
    if (!exchange(Action::Auth, std::string(), &reply)) return;
    m_authCode = reply.value(QStringLiteral("authCode")).toString().toLocal8Bit();

    // Empty containers go once, before the first new key pair is made.
    if (!m_emptyContainersDone) {
        // Set before the loop, so a container that cannot be deleted is not tried again for the
        // next target. The clean-up sits here because deleting needs the authorisation code; if
        // the first target fails earlier, the next one does it.
        m_emptyContainersDone = true;
        for (const QString& name : m_tree.empty) {
            if (deleteContainer(name.toLocal8Bit()) != 0) fail(u("删除空容器失败 容器名:") + name);
        }
    }

    m_report(u("正在创建P10请求.."), 60);
    const QString algorithm = requestAlgorithm(target);
    QByteArray output;
    // For an unsupported key the library is not called; output stays empty and the check below
    // ends the renewal.
    if (!algorithm.isEmpty()) {
        const QByteArray provider = target.provider.toLocal8Bit();
        const QByteArray application = m_tree.application.toLocal8Bit();
        const QByteArray alg = algorithm.toLatin1();
        output = motruText::read([&](char** p, int* len) {
            return m_lib->CertificateCollectionX_CreatePKCS10Req(m_collection, m_authCode.constData(),
                                                                 provider.constData(), application.constData(),
                                                                 alg.constData(), 0, p, len);
        });
    }
    // The request, "!!!" and the new container's name.
    const int bang = output.indexOf('!');
    // The request is Base64, which has no '!', so the first one ends it: in AB==!!!c1 bang is 4,
    // the request is AB== and the name starts at 7, giving c1.
    const QByteArray request = bang < 0 ? QByteArray() : output.left(bang);
    const QByteArray container = bang < 0 ? QByteArray() : output.mid(bang + 3);
    if (request.isEmpty() || container.isEmpty()) {
        int code = 0;
        // The request call returns text and no result code, so a refused PIN has to be fetched
        // from the library's last error.
        if (m_lib->CertificateCollectionX_get_LastError(m_collection, &code) == 0) noteResult(code);
        fail(u("延期失败 生成P10请求失败"));
        return;
    }

    m_report(u("正在向服务器发送延期请求.."), 70);
    QJsonObject renewal{{QStringLiteral("P10"), QString::fromLatin1(request)},
                        {QStringLiteral("certSN"), serverSerial},
                        {QStringLiteral("container"), QString::fromLocal8Bit(container)},
                        {QStringLiteral("ukeyCSP"), target.provider},
                        {QStringLiteral("ukeySN"), m_keySN}};
    if (!exchange(Action::Renew, json(renewal), &reply)) return;
    QByteArray texts[6];
    // The code below picks these by position: 0 and 1 form the signature text, 2 and 3 the
    // encryption text, and 5 is the private key, so the order must stay.
    const char* const members[6] = {
        "signP7b", "certSn", "doubleP7b", "doubleSn", "doubleEncryptedSessionKey", "doubleEncryptedPrivateKey"};
    for (int i = 0; i < 6; ++i) {
        texts[i] = reply.value(QLatin1String(members[i])).toString().toLocal8Bit();
        // A missing or non-string member also reads as empty, and the renewal stops before
        // anything is written to the key.
        if (texts[i].isEmpty()) {
            fail(u("延期失败 延期时部分服务端返回部分参数为空"));
            return;
        }
    }

    const QByteArray sign = texts[0] + "!!!" + texts[1];
    const QByteArray enc = texts[2] + "!!!" + texts[3];
    const QString newContainer = QString::fromLocal8Bit(container);
    int result = -1;
    // The call can succeed and still hand back a nonzero result, so both are tested; result starts
    // at -1 so that an untouched value does not count as success.
    if (m_lib->CertificateCollectionX_WriteToDev(m_collection, m_authCode.constData(), container.constData(),
                                                 sign.constData(), enc.constData(), texts[5].constData(), 0,
                                                 &result) != 0 ||
        result != 0) {
        noteResult(result);
        // What a failed write put into the new container stays there, unless
        // its signature certificate is not the request's key: then the
        // container holds nothing usable.
        QByteArray written;
        // Removal needs proof: if the collection cannot be loaded or no certificate is found under
        // the new serial, the container is left alone.
        if (findWritten(MOTRU_KEYUSAGE_SIGNATURE, newContainer, QString::fromLocal8Bit(texts[1]), &written) &&
            !written.isEmpty() && !issuedForRequest(written, QByteArray::fromBase64(request)))
            removeNewContainer(container);
        fail(u("延期失败 写Key失败"));
        return;
    }

    // The old container goes only once the new certificates are found in the
    // key and the signature certificate is the request's key. The encryption
    // key pair is checked against its certificate by the library as it writes them.
    QByteArray signDer, encDer;
    // A true return only says the collection was searched, so both DER buffers are tested for
    // content too.
    if (!findWritten(MOTRU_KEYUSAGE_ENCRYPTION, newContainer, QString::fromLocal8Bit(texts[3]), &encDer) ||
        !findWritten(MOTRU_KEYUSAGE_SIGNATURE, newContainer, QString::fromLocal8Bit(texts[1]), &signDer) ||
        signDer.isEmpty() || encDer.isEmpty()) {
        fail(u("删除容器前 读取证书集失败"));
        return;
    }
    // The written certificate belongs to another key, so the new container is dropped and the old
    // one kept.
    if (!issuedForRequest(signDer, QByteArray::fromBase64(request))) {
        removeNewContainer(container);
        fail(u("延期失败 写Key失败"));
        return;
    }
    // An empty name means the container could not be read, so there is nothing to delete. A failed
    // deletion is only reported, since the new certificates are already in the key.
    if (!target.container.isEmpty() && deleteContainer(target.container.toLocal8Bit()) != 0)
        fail(u("删除容器失败 容器名:") + target.container);
}

// Failures before the loop end the run through stopWith. Inside it renew reports its own and the
// next target still gets its turn, so the closing message at 100 percent also appears after failed
// renewals.
void RenewalRun::run() {
    m_report(u("延期操作将会花费几分钟时间 在此期间请不要拔出UKey"), 0);
    pause();

    m_lib = loadMOTRU::getInstance();
    // The order of the tests matters: load uses both the library and the collection, so it comes
    // last.
    if (!m_lib || m_lib->CertificateCollectionX_new(&m_collection) != 0 || !m_collection || !load()) {
        stopWith(u("延期失败 读取证书集失败"));
        return;
    }
    m_keySN = QString::fromLocal8Bit(motruText::read(
        [&](char** p, int* len) { return m_lib->CertificateCollectionX_GetOnlyKeySN(m_collection, p, len); }));
    // The serial is sent to the server and is the key for refusedPins, so the run cannot go on
    // without it.
    if (m_keySN.isEmpty()) {
        stopWith(u("延期失败 请仅插入一把UKey"));
        return;
    }

    m_report(u("正在查询Ukey..."), 20);
    // Must run while the signature filter of the first load is in force; after the wider load
    // below, encryption certificates would become targets too.
    const std::vector<Target> targets = readTargets();
    if (targets.empty()) {
        stopWith(u("延期失败 UKEY内没有找到证书"));
        return;
    }
    // A container is empty when it holds no certificate of either kind: the
    // tree lists the certificates the collection holds.
    if (!load(kAnyCertificate)) {
        stopWith(u("延期失败 读取证书集失败"));
        return;
    }
    m_tree = walkDevTree(motruText::read(
        [&](char** p, int* len) { return m_lib->CertificateCollectionX_get_DevInfoJson(m_collection, p, len); }));

    Config* config = Config::getInstance();
    m_serverBase = QStringLiteral("https://") + config->m_strDelayIp + QStringLiteral(":") + config->m_strDelayPort;
    // The CA path is read once here, so a later setCaFile takes effect with the next run.
    m_http = std::make_unique<CHttpClient>(renewalThread::caFile().toStdString());
    for (const Target& target : targets) renew(target);

    m_report(u("延期结束 请重新插拔一下UKey 稍后窗口将自动关闭"), 100);
    pause();
    m_close();
}

}  // namespace

renewalThread::renewalThread() {}

// The callbacks in run capture this, so the object must outlive the worker. The destructor
// therefore blocks until a running renewal has ended.
renewalThread::~renewalThread() { wait(); }

// msleep takes an unsigned value, so a negative pause would turn into a huge one; it is stored as
// 0.
void renewalThread::setPauseMs(int ms) { g_pauseMs = ms < 0 ? 0 : ms; }
int renewalThread::pauseMs() { return g_pauseMs; }

void renewalThread::setCaFile(const QString& path) {
    QMutexLocker lock(&g_caMutex);
    g_caFile = path;
}

QString renewalThread::caFile() {
    // The copy is made under the lock, so a concurrent setCaFile cannot change the string halfway.
    QMutexLocker lock(&g_caMutex);
    return g_caFile;
}

void renewalThread::updatePrograss(QString text, int percent) { emit signalsUptdatePrograss(text, percent); }

void renewalThread::closeDlg() { emit signalsCloseDlg(); }

void renewalThread::run() {
    try {
        // The run is a temporary: if it throws, its destructor frees the collection before the
        // handler closes the dialog.
        RenewalRun([this](QString text, int percent) { updatePrograss(text, percent); }, [this] { closeDlg(); }).run();
    } catch (...) {
        // Nothing may escape the thread; the dialog must still close.
        closeDlg();
    }
}
