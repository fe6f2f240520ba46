/*
 * Reads certificates from the inserted key through the library's function table and turns them
 * into labelled text rows for display. readKeyCertificates drives it: one Collection is loaded
 * first for signature and then for encryption certificates, a CertificateSet adopts the objects it
 * hands out, and the two kinds are paired by container name before certRows builds the rows. Rows
 * carry a bare handle in a last hidden row, usable only while the set that owns it lives. The
 * collection is freed when the read ends; the certificates stay with the result.
 */
#include "certRows.h"

#include <algorithm>
#include <utility>

#include "libraryText.h"
#include "loadMOTRU.h"

namespace certview {

const char* const kHandleRow = "hcx";
const char* const kProviderRow = "UKEY";

namespace {

QString utf8(const QByteArray& b) { return QString::fromUtf8(b); }

// Identity codes: the label, its extension and the older extension read when the first has no value.
struct IdentityCode {
    const char* label;
    const char* oid;
    const char* fallbackOid;
};
const IdentityCode kIdentityCodes[] = {
    {"组织机构代码", "1.2.156.10260.4.1.4", "1.2.86.11.7.3"}, {"身份证号", "1.2.156.10260.4.1.1", "1.2.86.11.7.1"},
    {"社会保险号", "1.2.156.10260.4.1.2", "1.2.86.11.7.2"},   {"工商注册号", "1.2.156.10260.4.1.3", "1.2.86.11.7.4"},
    {"企业税号", "1.2.156.10260.4.1.5", "1.2.86.11.7.5"},
};

}  // namespace

QByteArray readText(TextExport fn, void* handle) {
    return motruText::read([&](char** buf, int* len) { return fn(handle, buf, len); });
}

QByteArray readExtension(const loadMOTRU& api, void* cert, const char* oid) {
    return motruText::read(
        [&](char** buf, int* len) { return api.CertificateX_GetExtensionString(cert, oid, 0, buf, len); });
}

CertRows certRows(const loadMOTRU& api, void* cert, QString* notAfter) {
    CertRows rows;
    auto add = [&rows, cert](const QString& name, const QString& value) { rows.append({name, value, nullptr}); };
    auto text = [&](TextExport fn) { return utf8(readText(fn, cert)); };

    add(kProviderRow, text(api.CertificateX_get_ProviderName));
    add("用户名", text(api.CertificateX_get_FriendlyName));
    add("证书主题", text(api.CertificateX_get_Subject));
    for (const IdentityCode& code : kIdentityCodes) {
        QByteArray value = readExtension(api, cert, code.oid);
        // The older extension is asked only when the first yields nothing. When both are empty the
        // row is left out, so a row's position varies between certificates and lookups have to go
        // by label.
        if (value.isEmpty()) value = readExtension(api, cert, code.fallbackOid);
        if (!value.isEmpty()) add(QString::fromUtf8(code.label), utf8(value));
    }
    // Tries the ten extensions whose last number is 0 to 9; one that is present gets a row
    // labelled with the identifier itself.
    for (int k = 0; k <= 9; ++k) {
        const QByteArray oid = "2.4.16.11.7." + QByteArray::number(k);
        const QByteArray value = readExtension(api, cert, oid.constData());
        if (!value.isEmpty()) add(QString::fromLatin1(oid), utf8(value));
    }
    add("证书生效时间", text(api.CertificateX_get_NotBeforeSystemTime));
    const QString expiry = text(api.CertificateX_get_NotAfterSystemTime);
    add("证书过期时间", expiry);
    if (notAfter) *notAfter = expiry;
    add("证书序列号", text(api.CertificateX_get_SerialNumber));
    add("证书签名算法", text(api.CertificateX_get_Algorithm));
    add("颁发者", text(api.CertificateX_get_Issuer));
    // Added last and with an empty value: rowHandle finds the certificate through it. The row does
    // not own the handle.
    rows.append({kHandleRow, QString(), cert});
    return rows;
}

QString rowValue(const CertRows& rows, const QString& label) {
    for (const _tabledata& row : rows)
        if (row.m_strName == label) return row.m_strValue;
    return QString();
}

void* rowHandle(const CertRows& rows) {
    for (const _tabledata& row : rows)
        if (row.m_strName == QLatin1String(kHandleRow)) return row.m_pCert;
    return nullptr;
}

Collection::Collection(const loadMOTRU* api) : m_api(api) {
    if (m_api) m_api->CertificateCollectionX_new(&m_handle);
}

Collection::~Collection() {
    // A handle can only have come from m_api, so no separate test of the table is needed.
    if (m_handle) m_api->CertificateCollectionX_free(m_handle);
}

int Collection::load(int keyUsage) const {
    if (!m_handle) return 0;
    // The filter has to be set before the load it applies to, and the size read after it; n stays
    // 0 if the library writes none.
    m_api->CertificateCollectionX_set_CF_KeyUsage(m_handle, keyUsage);
    m_api->CertificateCollectionX_Load(m_handle);
    int n = 0;
    m_api->CertificateCollectionX_get_Size(m_handle, &n);
    return n;
}

void* Collection::at(int i) const {
    void* cert = nullptr;
    if (m_handle) m_api->CertificateCollectionX_GetAt(m_handle, i, &cert);
    return cert;
}

QString Collection::onlyKeySerial(int* code) const {
    if (code) *code = -1;
    if (!m_handle) return QString();
    const QByteArray serial = readText(m_api->CertificateCollectionX_GetOnlyKeySN, m_handle);
    // An empty serial does not say why, so the library's last error is fetched right after the
    // read, before another call on the collection; if that fails too, the code is -1.
    if (code && m_api->CertificateCollectionX_get_LastError(m_handle, code) != 0) *code = -1;
    return QString::fromLocal8Bit(serial);
}

CertificateSet::~CertificateSet() { releaseAll(); }

CertificateSet::CertificateSet(CertificateSet&& other) noexcept
    : m_api(other.m_api), m_handles(std::move(other.m_handles)) {
    // The source must end up without handles, or both destructors would free the same
    // certificates.
    other.m_handles.clear();
}

CertificateSet& CertificateSet::operator=(CertificateSet&& other) noexcept {
    if (this != &other) {
        // The objects held so far are freed through the table they came from, so this comes before
        // m_api is replaced.
        releaseAll();
        m_api = other.m_api;
        m_handles = std::move(other.m_handles);
        other.m_handles.clear();
    }
    return *this;
}

void CertificateSet::adopt(void* cert) {
    if (cert) m_handles.push_back(cert);
}

void CertificateSet::releaseExcept(const std::vector<void*>& keep) {
    std::vector<void*> kept;
    for (void* h : m_handles) {
        // Duplicates in keep do no harm, and a handle in keep that was never adopted is not taken
        // over.
        if (std::find(keep.begin(), keep.end(), h) != keep.end()) {
            kept.push_back(h);
        } else if (m_api) {
            m_api->CertificateX_free(h);
        }
    }
    m_handles = std::move(kept);
}

void CertificateSet::releaseAll() {
    if (m_api)
        for (void* h : m_handles) m_api->CertificateX_free(h);
    m_handles.clear();
}

KeyCertificates readKeyCertificates(const loadMOTRU* api) {
    // The result starts at -1 and becomes 0 only after the pairing, so an early return before the
    // encryption load reports that no signature certificate was found.
    KeyCertificates out;
    if (!api) return out;
    out.handles = CertificateSet(api);
    Collection coll(api);
    if (!coll.handle()) return out;

    const int n = coll.load(MOTRU_KEYUSAGE_SIGNATURE);
    std::vector<QByteArray> signContainers;
    for (int i = 0; i < n; ++i) {
        void* cert = coll.at(i);
        if (!cert) continue;
        out.handles.adopt(cert);
        QString notAfter;
        // Overwritten on each pass, so the last signature certificate supplies both lastSignRows
        // and notAfter.
        out.lastSignRows = certRows(*api, cert, &notAfter);
        out.notAfter = notAfter;
        out.haveNotAfter = true;
        signContainers.push_back(readText(api->CertificateX_get_ContainerName, cert));
        out.signCerts.append(out.lastSignRows);
    }
    if (out.signCerts.isEmpty()) return out;

    const int m = coll.load(MOTRU_KEYUSAGE_ENCRYPTION);
    if (m <= 0) {
        // The signature rows and their handles are still returned, while encCerts stays empty.
        out.result = -2;
        return out;
    }
    // Each encryption certificate is taken once; the last one of a container wins.
    std::vector<void*> encCerts;
    std::vector<QByteArray> encContainers;
    for (int k = 0; k < m; ++k) {
        void* cert = coll.at(k);
        if (!cert) continue;
        out.handles.adopt(cert);
        encCerts.push_back(cert);
        encContainers.push_back(readText(api->CertificateX_get_ContainerName, cert));
    }
    std::vector<void*> used;
    // The signature handles must be in this list too, or releaseExcept would free certificates
    // whose rows are being returned.
    for (const CertRows& sign : out.signCerts) used.push_back(rowHandle(sign));
    for (size_t j = 0; j < signContainers.size(); ++j) {
        void* match = nullptr;
        // There is no break on a match: with signature containers A, B and encryption containers
        // B, A, A, the entry for A takes k = 2 and B takes k = 0, and the object at k = 1 is freed
        // below.
        for (size_t k = 0; k < encCerts.size(); ++k)
            if (encContainers[k] == signContainers[j]) match = encCerts[k];
        CertRows entry;
        if (match) {
            out.lastEncRows = certRows(*api, match);
            entry = out.lastEncRows;
            used.push_back(match);
        }
        // Appended even when empty, because encCerts must keep the same index as signCerts: the
        // view pages both with one number.
        out.encCerts.append(entry);
    }
    out.handles.releaseExcept(used);
    out.result = 0;
    return out;
}

int daysUntil(const QString& notAfter, const QDateTime& now) {
    const QDateTime when = QDateTime::fromString(notAfter, "yyyy-MM-dd hh:mm:ss");
    if (!when.isValid()) return 0;
    // Only the calendar dates count: from 23:59 to 00:01 the next day is 1, and a date already
    // past gives a negative number.
    return static_cast<int>(now.date().daysTo(when.date()));
}

int delayLimit(const QString& enableDelayDays) {
    bool ok = false;
    const int v = enableDelayDays.toInt(&ok, 10);
    return ok ? v : 0;
}

}  // namespace certview
