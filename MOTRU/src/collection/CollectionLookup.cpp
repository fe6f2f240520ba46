// Certificate lookups, certificate factories and the device tree.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>

#include "CertificateCollectionX.h"
#include "CertificateX.h"
#include "CollectionNames.h"
#include "OpensslPtr.h"
#include "util.h"

namespace {

using motru::BnPtr;
using motru::Pkcs12Ptr;
using motru::PKeyPtr;
using motru::X509Ptr;

// d2i_X509 moves the pointer it is given past what it has read, so it gets the copy p. A length of
// zero gives null without a call to OpenSSL.
X509Ptr parseDer(const unsigned char* der, size_t len) {
    const unsigned char* p = der;
    return X509Ptr(len ? d2i_X509(nullptr, &p, static_cast<long>(len)) : nullptr);
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Goes through a BIGNUM, so the text is the number in upper-case hexadecimal with whole bytes: a
// serial of 10 reads "0A". A failed conversion gives an empty text.
std::string serialHex(X509* cert) {
    BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!bn) return std::string();
    motru::OpensslTextPtr hex(BN_bn2hex(bn.get()));
    return hex ? std::string(hex.get()) : std::string();
}

// Both bits of 0x30 must be set for "encrypt": a usage of 0xB0 gives "signencrypt", while 0x20
// alone gives an empty text. OpenSSL reports a certificate without the key usage extension as all
// bits set, so that one also reads "signencrypt".
std::string certType(X509* cert) {
    uint32_t ku = X509_get_key_usage(cert);
    std::string t;
    if (ku & 0x80) t += "sign";
    if ((ku & 0x30) == 0x30) t += "encrypt";
    return t;
}

}  // namespace

// Turns a certificate record into a new object by copying the names its four indexes lead to. The
// indexes are used here as list positions, whereas buildDevInfoJson compares them with the index
// field of the entries, so both agree only while an entry's index equals its position. Nothing
// here keeps the pointer; the caller has to release it.
CertificateX* CertificateCollectionX::makeDeviceCertificate(const _st_cert_property& rec) const {
    // operator[] does no range check, so all four indexes are tested before the first use. A
    // record that fails gives null, and no error code is set here.
    if (rec.cspindex >= m_csps.size() || rec.devindex >= m_devs.size() || rec.appindex >= m_apps.size() ||
        rec.conindex >= m_cons.size() || !rec.cert) {
        return nullptr;
    }
    const _st_csp_property& csp = m_csps[rec.cspindex];
    _st_provandcert loc;
    copyName(loc.cspname, csp.cspname);
    copyName(loc.SKFSOPath, csp.SKFSOPath);
    copyName(loc.devname, m_devs[rec.devindex].devname);
    copyName(loc.appname, m_apps[rec.appindex].appname);
    copyName(loc.conname, m_cons[rec.conindex].conname);
    loc.gm_func = csp.gm_func;
    // The certificate is never changed after it is parsed: the new object
    // shares it by reference instead of parsing a copy, and keeps it when the
    // collection is freed or loaded again.
    loc.cert = motru::shareX509(rec.cert.get());
    if (!loc.cert) return nullptr;
    return new CertificateX(std::move(loc), m_pinCallback, m_pinUserData);
}

// The empty list is tested first, so any index into an empty collection reports NOTANYCERTS and
// OUTOFRANGE is left for lists that have entries. With three certificates, 0 to 2 are accepted.
CertificateX* CertificateCollectionX::GetAt(int index) {
    clearErr();
    if (m_certs.empty()) {
        fail(ERR_CERTIFICATECOLLECTIONX_NOTANYCERTS);
        return nullptr;
    }
    if (index < 0 || static_cast<size_t>(index) >= m_certs.size()) {
        fail(ERR_CERTIFICATECOLLECTIONX_OUTOFRANGE);
        return nullptr;
    }
    return makeDeviceCertificate(m_certs[static_cast<size_t>(index)]);
}

// The length of the thumbprint text picks the digest, and each certificate is then hashed with it
// until one matches, ignoring letter case. The first match in list order wins; no match returns
// null without an error code.
CertificateX* CertificateCollectionX::Find(const std::string& thumbprint) {
    clearErr();
    if (m_certs.empty()) {
        fail(ERR_CERTIFICATECOLLECTIONX_NOTANYCERTS);
        return nullptr;
    }
    const EVP_MD* md = get_thumbevpmd_by_thumblength(thumbprint.size());
    for (const _st_cert_property& rec : m_certs) {
        std::string thumb = get_Thumb(md, rec.cert.get());
        // An empty thumb is skipped because it would otherwise equal an empty search text.
        if (!thumb.empty() && strcasecmp(thumb.c_str(), thumbprint.c_str()) == 0) return makeDeviceCertificate(rec);
    }
    return nullptr;
}

// Compares serials as numbers, not as texts, so leading zeros and letter case do not matter:
// "00a1" and "A1" find the same certificate. An unusable serial and a missing one both return null
// without an error code.
CertificateX* CertificateCollectionX::FindByCertId(const std::string& serial) {
    clearErr();
    if (m_certs.empty()) {
        fail(ERR_CERTIFICATECOLLECTIONX_NOTANYCERTS);
        return nullptr;
    }
    // Has to start as null: BN_hex2bn then allocates the number itself, and wanted takes it over
    // once the parse has succeeded.
    BIGNUM* raw = nullptr;
    if (serial.empty() || BN_hex2bn(&raw, serial.c_str()) == 0) return nullptr;
    BnPtr wanted(raw);
    for (const _st_cert_property& rec : m_certs) {
        BnPtr sn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(rec.cert.get()), nullptr));
        if (sn && BN_cmp(sn.get(), wanted.get()) == 0) return makeDeviceCertificate(rec);
    }
    return nullptr;
}

CertificateX* CertificateCollectionX::CreateCertificateBase64(const std::string& base64Der) {
    clearErr();
    if (m_certs.empty()) {
        fail(ERR_CERTIFICATECOLLECTIONX_NOTANYCERTS);
        return nullptr;
    }
    std::string der;
    if (!b64Decode(base64Der, der)) {
        fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
        return nullptr;
    }
    // An empty decoded text reaches parseDer with length zero and is reported as CREATECERT, not
    // as a Base64 error.
    X509Ptr cert = parseDer(reinterpret_cast<const unsigned char*>(der.data()), der.size());
    if (!cert) {
        fail(ERR_CERTIFICATECOLLECTIONX_CREATECERT);
        return nullptr;
    }
    // The null key marks the difference from makeDeviceCertificate: this object gets a certificate
    // alone, with no device location.
    return new CertificateX(nullptr, std::move(cert), m_pinCallback, m_pinUserData);
}

CertificateX* CertificateCollectionX::CreateCertificateFile(const std::string& path) {
    clearErr();
    if (path.empty()) {
        fail(ERR_CERTIFICATECOLLECTIONX_FILESELECT);
        return nullptr;
    }
    // The match is case-sensitive, so "a.CER" is turned away like any other ending, with null and
    // no error code.
    if (!endsWith(path, ".cer") && !endsWith(path, ".crt")) return nullptr;
    int size = 0;
    // The first read passes no buffer and only asks for the size. It is checked against
    // kMaxCertificate, 1048576 bytes, before anything is allocated.
    if (!read_bytes_from_file(path.c_str(), nullptr, &size) || size <= 0 ||
        static_cast<unsigned long>(size) > motru::kMaxCertificate) {
        fail(ERR_CERTIFICATECOLLECTIONX_FILESELECT);
        return nullptr;
    }
    std::vector<unsigned char> buf(static_cast<size_t>(size) + 1, 0);
    int got = size;
    if (!read_bytes_from_file(path.c_str(), buf.data(), &got) || got <= 0) {
        fail(ERR_CERTIFICATECOLLECTIONX_FILESELECT);
        return nullptr;
    }
    // The file can change between the two reads. Taking the smaller count keeps the parser within
    // the bytes that were both sized and read.
    X509Ptr cert = parseDer(buf.data(), static_cast<size_t>(std::min(got, size)));
    if (!cert) {
        fail(ERR_CERTIFICATECOLLECTIONX_CREATECERT);
        return nullptr;
    }
    return new CertificateX(nullptr, std::move(cert), m_pinCallback, m_pinUserData);
}

// Builds an object that has the private key as well as the certificate. The result of parsing the
// DER is looked at only after the password, so an empty password reports VERIFYPIN even when the
// bundle is malformed.
CertificateX* CertificateCollectionX::CreatePfxBase64(const std::string& pfxBase64, const std::string& password) {
    std::string der;
    if (!b64Decode(pfxBase64, der)) {
        fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
        return nullptr;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(der.size())));
    if (password.empty()) {
        fail(ERR_CERTIFICATECOLLECTIONX_VERIFYPIN);
        return nullptr;
    }
    // Must come before PKCS12_parse: bundles such as those of makePkcs12 use 40-bit RC2, which
    // OpenSSL 3 offers only through its legacy provider.
    ensureLegacyProviders();
    EVP_PKEY* rawKey = nullptr;
    X509* rawCert = nullptr;
    if (!p12 || !PKCS12_parse(p12.get(), password.c_str(), &rawKey, &rawCert, nullptr)) {
        fail(ERR_CERTIFICATECOLLECTIONX_CREATECERT);
        return nullptr;
    }
    // Both results get an owner before the certificate is tested, so a bundle with a key but no
    // certificate does not leak the key. The opposite case, a certificate without a key, is
    // accepted and passes a null key on.
    PKeyPtr key(rawKey);
    X509Ptr cert(rawCert);
    if (!cert) {
        fail(ERR_CERTIFICATECOLLECTIONX_CREATECERT);
        return nullptr;
    }
    return new CertificateX(std::move(key), std::move(cert), m_pinCallback, m_pinUserData);
}

// Nests devices, applications, containers and certificates by scanning the whole child list for
// each parent and keeping the entries that carry the parent's index. Order follows the lists, an
// entry whose parent is absent does not appear, and no devices at all gives "[]".
std::string CertificateCollectionX::buildDevInfoJson() const {
    std::string out = "[";
    bool firstDev = true;
    for (const _st_device_property& dev : m_devs) {
        if (!firstDev) out += ',';
        firstDev = false;
        out += "{\"devname\":\"";
        motru::appendJsonEscaped(out, dev.devname);
        out += "\",\"children\":[";
        // Starts anew for each device; kept outside the loop, it would put a comma before the
        // first application of the second device.
        bool firstApp = true;
        for (const _st_application_property& app : m_apps) {
            if (app.devindex != dev.index) continue;
            if (!firstApp) out += ',';
            firstApp = false;
            out += "{\"appname\":\"";
            motru::appendJsonEscaped(out, app.appname);
            out += "\",\"children\":[";
            bool firstCon = true;
            for (const _st_container_property& con : m_cons) {
                if (con.appindex != app.index) continue;
                if (!firstCon) out += ',';
                firstCon = false;
                out += "{\"conname\":\"";
                motru::appendJsonEscaped(out, con.conname);
                out += "\",\"children\":[";
                bool firstCert = true;
                for (const _st_cert_property& rec : m_certs) {
                    if (rec.conindex != con.index) continue;
                    if (!firstCert) out += ',';
                    firstCert = false;
                    // Neither text needs escaping: serialHex gives hexadecimal digits, at most
                    // with a minus sign, and certType gives fixed words.
                    out += "{\"certsn\":\"" + serialHex(rec.cert.get()) + "\",\"certtype\":\"" +
                           certType(rec.cert.get()) + "\"}";
                }
                out += "]}";
            }
            out += "]}";
        }
        out += "]}";
    }
    out += "]";
    return out;
}

std::string CertificateCollectionX::get_DevInfoJson() {
    clearErr();
    return buildDevInfoJson();
}

// The tree is built from the lists alone, so its exact length is known before
// the export runs the operation: no device is touched.
int CertificateCollectionX::devInfoJsonBound() const {
    // One byte more than the text, so an empty tree, "[]", gives 3. The text is built in full just
    // to measure it.
    size_t n = buildDevInfoJson().size() + 1;
    return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(n);
}
