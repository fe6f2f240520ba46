// Read-only properties of the certificate, its extensions, the key location
// names and the serial number of the USB key.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "CertificateX.h"
#include "OpensslPtr.h"
#include "util.h"

namespace {

using motru::AkidPtr;
using motru::BioPtr;
using motru::BnPtr;
using motru::OpensslBytesPtr;
using motru::OpensslTextPtr;

// Separator "," without space, RFC 2253 quoting, UTF-8 left as is, stored order.
constexpr unsigned long kNameFlags = 0x1031B;

// SM2 signature algorithm names (GM/T 0006 OIDs) that OpenSSL names otherwise or not at all.
struct AlgName {
    // Dotted form, compared as text with the result of oidText.
    const char* oid;
    const char* name;
};
constexpr AlgName kSignatureNames[] = {
    {"1.2.156.10197.1.501", "sm2sign-with-sm3"},
    {"1.2.156.10197.1.502", "sm2sign-with-sha1"},
    {"1.2.156.10197.1.503", "sm2sign-with-sha256"},
};

// Gives the dotted form even for OIDs that OpenSSL has a name for, and an empty string if the
// conversion fails.
std::string oidText(const ASN1_OBJECT* obj) {
    char buf[128] = {};
    int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0) return "";
    // OBJ_obj2txt returns the full length even when it had to cut the text. A text of 150
    // characters leaves 127 in the buffer, and without the minimum the copy would read past its
    // end.
    return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// Content of a DER element whose header this reads as the library always did
// (short form, 0x81 and 0x82 long forms); cut at the value's end and at the first NUL.
std::string elementContentText(const unsigned char* p, size_t size) {
    if (size < 2) return "";
    // In the short form the second byte is itself the length: 0C 03 41 42 43 has a 2-byte header
    // and gives "ABC".
    size_t len = p[1];
    size_t hdr = 2;
    if (p[1] == 0x81) {
        if (size < 3) return "";
        len = p[2];
        hdr = 3;
    } else if (p[1] == 0x82) {
        if (size < 4) return "";
        // The two length bytes are big-endian, so 82 01 00 means 256 bytes of content after a
        // 4-byte header.
        len = static_cast<size_t>(p[2]) << 8 | p[3];
        hdr = 4;
    }
    // The size checks above guarantee that size is at least hdr, so this cannot wrap around.
    size_t avail = size - hdr;
    if (len > avail) len = avail;
    const char* text = reinterpret_cast<const char*>(p + hdr);
    const void* nul = std::memchr(text, 0, len);
    return std::string(text, nul ? static_cast<const char*>(nul) - text : len);
}

}  // namespace

// The pointer is borrowed from m_loc and must not be freed. On null the error is already recorded,
// so callers return their empty value without setting one.
X509* CertificateX::certOrFail() {
    if (!m_loc.cert) fail(ERR_CERTIFICATEX_NOTANYCERTS);
    return m_loc.cert.get();
}

std::string CertificateX::printName(X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !name) return "";
    if (X509_NAME_print_ex(bio.get(), name, 0, kNameFlags) < 0) return "";
    char* data = nullptr;
    // data points into the memory BIO, so the text is copied out before bio is destroyed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 && data ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string CertificateX::get_Subject() {
    X509* c = certOrFail();
    if (!c) return "";
    // The text is printed on the first call and kept, even if it came out empty. The cached value
    // holds only as long as m_loc.cert is not replaced.
    if (!m_subjectText) m_subjectText = printName(X509_get_subject_name(c));
    return *m_subjectText;
}

std::string CertificateX::get_Issuer() {
    X509* c = certOrFail();
    if (!c) return "";
    if (!m_issuerText) m_issuerText = printName(X509_get_issuer_name(c));
    return *m_issuerText;
}

std::string CertificateX::get_ThumbPrintSHA1() {
    X509* c = certOrFail();
    return c ? get_Thumb(EVP_sha1(), c) : "";
}

std::string CertificateX::get_ThumbPrintMD5() {
    X509* c = certOrFail();
    return c ? get_Thumb(EVP_md5(), c) : "";
}

std::string CertificateX::get_FriendlyName() {
    std::string value = commonName();
    std::fprintf(stderr, "out----->%s\n", value.c_str());
    return value;
}

std::string CertificateX::commonName() {
    X509* c = certOrFail();
    if (!c) return "";
    X509_NAME* subject = X509_get_subject_name(c);
    // Starting from -1 finds the first common name in stored order; later ones are ignored.
    int pos = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    std::string value;
    if (pos >= 0) {
        const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, pos));
        // The bytes are copied as stored, without conversion from the ASN.1 string type. A subject
        // without a common name gives an empty string and no error.
        if (s && ASN1_STRING_length(s) > 0)
            value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                         static_cast<size_t>(ASN1_STRING_length(s)));
    }
    return value;
}

std::string CertificateX::get_Content() {
    X509* c = certOrFail();
    if (!c) return "";
    // With raw null, i2d_X509 allocates the buffer and der takes it over, so the early return
    // frees it too.
    unsigned char* raw = nullptr;
    int n = i2d_X509(c, &raw);
    OpensslBytesPtr der(raw);
    if (n <= 0) return "";
    return b64Encode(der.get(), static_cast<size_t>(n));
}

std::string CertificateX::get_SerialNumber() {
    clearErr();
    X509* c = certOrFail();
    if (!c) return "";
    BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr));
    if (!bn) return "";
    // BN_bn2hex writes whole bytes in upper case, so serial number 10 reads "0A".
    OpensslTextPtr hex(BN_bn2hex(bn.get()));
    return hex ? std::string(hex.get()) : "";
}

int CertificateX::get_Version() {
    X509* c = certOrFail();
    // X.509 counts versions from zero: a v3 certificate gives 2. The value 0 means v1 or, with the
    // error set, no certificate.
    return c ? static_cast<int>(X509_get_version(c)) : 0;
}

std::string CertificateX::get_SignatureAlgorithm() {
    X509* c = certOrFail();
    if (!c) return "";
    const X509_ALGOR* alg = nullptr;
    // Both alg and the object taken from it belong to the certificate and are not freed here.
    X509_get0_signature(nullptr, &alg, c);
    if (!alg) return "";
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    if (!obj) return "";
    std::string oid = oidText(obj);
    // The table is searched before OpenSSL is asked, so its names win where OpenSSL has one of its
    // own.
    for (const AlgName& a : kSignatureNames)
        if (oid == a.oid) return a.name;
    int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) {
        if (const char* ln = OBJ_nid2ln(nid)) return ln;
    }
    // An algorithm that neither source can name is returned as its dotted OID.
    return oid;
}

int CertificateX::validitySeconds(bool notAfter) {
    X509* c = certOrFail();
    if (!c) return 0;
    const ASN1_TIME* t = notAfter ? X509_get0_notAfter(c) : X509_get0_notBefore(c);
    std::string text;
    long seconds = 0;
    ASN1_UTCTIME_get(const_cast<ASN1_TIME*>(t), text, seconds);
    // The low 32 bits as a signed int.
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(seconds)));
}

std::string CertificateX::validityText(bool notAfter) {
    X509* c = certOrFail();
    if (!c) return "";
    const ASN1_TIME* t = notAfter ? X509_get0_notAfter(c) : X509_get0_notBefore(c);
    std::string text;
    long seconds = 0;
    ASN1_UTCTIME_get(const_cast<ASN1_TIME*>(t), text, seconds);
    return text;
}

int CertificateX::get_NotBeforeTimestamp() { return validitySeconds(false); }
int CertificateX::get_NotAfterTimestamp() { return validitySeconds(true); }
std::string CertificateX::get_NotBeforeSystemTime() { return validityText(false); }
std::string CertificateX::get_NotAfterSystemTime() { return validityText(true); }

std::string CertificateX::get_IssuerUniqueIdHexString() {
    X509* c = certOrFail();
    if (!c) return "";
    // The decoded extension is a new object that AkidPtr frees. An absent extension and one that
    // cannot be decoded both give null and end in the same error.
    AkidPtr akid(static_cast<AUTHORITY_KEYID*>(X509_get_ext_d2i(c, NID_authority_key_identifier, nullptr, nullptr)));
    // The extension may hold only issuer name and serial number, so keyid needs its own test.
    if (!akid || !akid->keyid || ASN1_STRING_length(akid->keyid) <= 0) {
        fail(ERR_CERTIFICATEX_GETISSUERUNIQUEID);
        return "";
    }
    return hexUpper(ASN1_STRING_get0_data(akid->keyid), static_cast<size_t>(ASN1_STRING_length(akid->keyid)));
}

std::string CertificateX::get_SubjectUniqueIdHexString() {
    X509* c = certOrFail();
    if (!c) return "";
    // Unlike the authority key identifier above, this pointer belongs to the certificate and must
    // not be freed.
    const ASN1_OCTET_STRING* skid = X509_get0_subject_key_id(c);
    if (!skid || ASN1_STRING_length(skid) <= 0) {
        fail(ERR_CERTIFICATEX_GETSUBJECTUNIQUEID);
        return "";
    }
    return hexUpper(ASN1_STRING_get0_data(skid), static_cast<size_t>(ASN1_STRING_length(skid)));
}

std::string CertificateX::get_SubjectUniqueIdPrintable() { return get_SubjectUniqueIdHexString(); }
std::string CertificateX::get_IssuerUniqueIdPrintable() { return get_IssuerUniqueIdHexString(); }

std::string CertificateX::get_DeviceName() { return m_loc.devname; }
std::string CertificateX::get_ApplicationName() { return m_loc.appname; }
std::string CertificateX::get_ContainerName() { return m_loc.conname; }
std::string CertificateX::get_ProviderName() { return m_loc.cspname; }
std::string CertificateX::get_CryptoInterfaceName() { return "SKF"; }

bool CertificateX::get_IsPrivateKeyAccessible() {
    clearErr();
    // No device is contacted: a loaded connect function or a software key is enough for true.
    return m_loc.gm_func.GM_SKF_ConnectDev != nullptr || m_is_soft == 1;
}

int CertificateX::get_KeyBits() {
    X509* c = certOrFail();
    if (!c) return 0;
    EVP_PKEY* pk = X509_get0_pubkey(c);
    return pk ? EVP_PKEY_get_bits(pk) : 0;
}

int CertificateX::get_KeyUsage() {
    clearErr();
    X509* c = certOrFail();
    // Here the return value is an error code and not a usage mask, so the error state tells the
    // two apart.
    if (!c) return ERR_CERTIFICATEX_NOTANYCERTS;
    // All bits when the certificate has no keyUsage extension.
    uint32_t ku = X509_get_key_usage(c);
    int usage = 0;
    if (ku & KU_DIGITAL_SIGNATURE) usage |= 1;
    // Bit 2 needs both encipherment usages. Digital signature with key encipherment alone gives 1,
    // while a certificate without the extension gives 3.
    if ((ku & KU_KEY_ENCIPHERMENT) && (ku & KU_DATA_ENCIPHERMENT)) usage |= 2;
    return usage;
}

std::string CertificateX::get_Algorithm() {
    // Methods that call this lose any earlier error code, so they must act on previous failures
    // first.
    clearErr();
    X509* c = certOrFail();
    if (!c) return "";
    EVP_PKEY* pk = X509_get0_pubkey(c);
    if (pk && EVP_PKEY_is_a(pk, "RSA")) return "RSA";
    // Every elliptic-curve key counts as SM2, whatever its curve.
    if (pk && (EVP_PKEY_is_a(pk, "SM2") || EVP_PKEY_is_a(pk, "EC"))) return "SM2";
    fail(ERR_CERTIFICATEX_UNSUPPORTALGID);
    return "";
}

std::string CertificateX::GetExtensionString(const std::string& oid, int flag) {
    X509* c = certOrFail();
    if (!c) return "";
    int len = 0;
    // The null buffer asks only for the length. An absent extension and an empty one are reported
    // alike, and value[0] below relies on at least one byte.
    if (!x509_get_ext_by_oid(c, oid.c_str(), nullptr, &len) || len <= 0) {
        fail(ERR_CERTIFICATEX_OUTOFRANGE);
        return "";
    }
    std::vector<unsigned char> value(static_cast<size_t>(len));
    // Passed in as the buffer's capacity and read back as the number of bytes written.
    int got = len;
    if (!x509_get_ext_by_oid(c, oid.c_str(), value.data(), &got) || got != len) {
        fail(ERR_CERTIFICATEX_OUTOFRANGE);
        return "";
    }
    // Flag 1 returns the whole value in hex, header included. Flag 0 goes on to the text forms,
    // and other flags give an empty string without an error.
    if (flag == 1) return hexUpper(value.data(), value.size());
    if (flag != 0) return "";
    // 0x31 is the DER tag of a SET.
    if (value[0] == 0x31) {
        // Identity-code form: the first field inside the [0] element of the SET.
        std::vector<char> field(value.size() + 1, '\0');
        char* out = field.data();
        int olen = 0;
        if (!getIdentifyCodeHandle(0, value.data(), static_cast<unsigned int>(value.size()), &out, &olen)) return "";
        // The buffer is one byte longer than the value, and this keeps it terminated even if the
        // field fills it.
        field.back() = '\0';
        return std::string(field.data());
    }
    return elementContentText(value.data(), value.size());
}

std::string CertificateX::get_KeySeriNo() {
    clearErr();
    const gm_func_t& fn = m_loc.gm_func;
    if (m_loc.devname[0] == '\0' || !fn.GM_SKF_ConnectDev) {
        fail(ERR_CERTIFICATEX_UNSUPPORTINTERFACE);
        return "";
    }
    DEVHANDLE dev = nullptr;
    if (fn.GM_SKF_ConnectDev(m_loc.devname, &dev) != 0) {
        fail(ERR_CERTIFICATEX_CONNECTDEV);
        return "";
    }
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    // A missing GetDevInfo counts as a failed call, so the open handle still reaches the
    // disconnect below.
    ULONG rv = fn.GM_SKF_GetDevInfo ? fn.GM_SKF_GetDevInfo(dev, &info) : 1;
    // Disconnecting comes before rv is tested, so the handle is released on success and failure
    // alike.
    if (fn.GM_SKF_DisConnectDev) fn.GM_SKF_DisConnectDev(dev);
    if (rv != 0) {
        fail(ERR_CERTIFICATEX_GETDEVINFO);
        return "";
    }
    const char* sn = info.SerialNumber;
    // The field has a fixed size and may be full with no closing zero, so the search is bounded by
    // the field and not left to strlen.
    const void* nul = std::memchr(sn, 0, sizeof info.SerialNumber);
    std::string serial(sn, nul ? static_cast<const char*>(nul) - sn : sizeof info.SerialNumber);
    if (serial.empty()) {
        fail(ERR_CERTIFICATEX_NOKEYSN);
        return "";
    }
    return serial;
}
