// Enrolment: a new key pair and PKCS#10 request (in the key or in software),
// and writing the issued certificates and the encryption key pair back (into
// the key, or into PKCS#12 files beside the drivers).
#include "CertificateCollectionX.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "EnrolKeys.h"
#include "Pkcs10Request.h"
#include "SkfGuards.h"
#include "util.h"

using motru::Bytes;
using motru::PKeyPtr;
using motru::X509Ptr;

// The issued bundles of one WriteToDev call, decoded.
struct CertificateCollectionX::EnrolInput {
    // Each bundle is kept as decoded bytes together with the serial text that came behind its
    // separator; chooseCertificates uses that text to pick the certificate.
    std::string signDer;
    std::string signSerial;
    std::string encDer;
    std::string encSerial;
    bool dual = false;  // an encryption certificate and key pair come too
    // Both are empty until chooseCertificates has run, and encCert stays empty when dual is false.
    X509Ptr signCert;
    X509Ptr encCert;
};

namespace {

// Compared without regard to case in encryptForDevice; a match moves the cipher step from software
// into the key.
constexpr const char* kHaiTaiProvider = "HaiTai Cryptographic Service Provider 20485";
// Like the provider list, relative to the working directory of the process.
constexpr const char* kKeyFileDir = "../drivers/";

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first call only measures and the second one writes. i2d_X509 advances the pointer it is
// given, so it gets a copy and not the start of the buffer. An empty result means failure, and the
// callers test for it.
Bytes certDer(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return Bytes();
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// RC4 under the session key, PKCS#5 padding removed; false when it does not unpad.
bool rc4Decrypt(const unsigned char* key, size_t klen, const std::string& in, Bytes& out) {
    unsigned int n = 0;
    auto data = reinterpret_cast<const unsigned char*>(in.data());
    unsigned int len = static_cast<unsigned int>(in.size());
    // A null output only asks for the size; n is then set again by the second call to the bytes
    // really written.
    if (RC4_ECBDecrypt(key, static_cast<unsigned int>(klen), data, len, nullptr, &n, true) != 0) return false;
    // At least one byte is allocated so that the output pointer is not null, which would turn the
    // second call into another size query.
    out.assign(n ? n : 1, 0);
    if (RC4_ECBDecrypt(key, static_cast<unsigned int>(klen), data, len, out.data(), &n, true) != 0) return false;
    out.resize(n);
    return true;
}

// Holds a reference and wipes the buffer on every way out of a function, early returns included.
// Declare it after the buffer it watches: locals are destroyed in reverse order, so the wipe runs
// while the buffer still exists.
struct Cleansed {
    Bytes& b;
    ~Cleansed() {
        if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
    }
};

// Joins the Base64 request and the container name as "request!!!container". The caller needs the
// name again, since WriteToDev finds the container or names the key files by it. An empty encoding
// counts as failure.
std::string requestOutput(CertificateCollectionX& self, const Bytes& request, const std::string& container) {
    std::string b64 = b64Encode(request.data(), request.size());
    if (b64.empty()) {
        self.fail(ERR_CERTIFICATECOLLECTIONX_BASE64ENCODE);
        return std::string();
    }
    std::string out = b64 + "!!!" + container;
    // The request carries the default PIN as its challengePassword: its length only.
    std::fprintf(stderr, "outstr----->>>>>%zu\n", out.size());
    return out;
}

// A session key in a buffer wiped when it goes out of scope.
struct SessionKey {
    unsigned char key[260] = {};
    // Starts as the room available, because the driver's decrypt call reads it as the limit and
    // overwrites it with the length of the key.
    ULONG len = sizeof key;
    SessionKey() = default;
    // A copy would put the key into a second buffer.
    SessionKey(const SessionKey&) = delete;
    SessionKey& operator=(const SessionKey&) = delete;
    ~SessionKey() { OPENSSL_cleanse(key, sizeof key); }
};

// Encrypts the private key under the session key for the device: by the key
// itself with SM1 for the provider that expects it, else with SM4 in
// software. 0, IMPORTKEY or SM4ENCRYPT; alg receives the algorithm to import with.
int encryptForDevice(const _st_csp_property& csp, DEVHANDLE dev, const SessionKey& session, Bytes& plain, Bytes& enc,
                     ULONG& alg) {
    const gm_func_t& f = csp.gm_func;
    if (strcasecmp(csp.cspname, kHaiTaiProvider) == 0) {
        alg = SGD_SM1_ECB;
        motru::SkfKey key(f);
        // Only the pointer is passed, so the device takes as many bytes as the algorithm needs,
        // whatever session.len says.
        if (!key.set(dev, const_cast<BYTE*>(session.key), SGD_SM1_ECB)) return ERR_CERTIFICATECOLLECTIONX_IMPORTKEY;
        BLOCKCIPHERPARAM param = {};
        param.IVLen = 32;
        // Type 1 is PKCS#5 padding, so the encrypted key comes out longer than the plain one and
        // its size has to be asked for first.
        param.PaddingType = 1;
        ULONG len = 0;
        ULONG n = static_cast<ULONG>(plain.size());
        // The entries are tested before they are called, in one chain that stops at the first
        // failure; the second Encrypt below relies on these tests.
        if (!f.GM_SKF_EncryptInit || !f.GM_SKF_Encrypt || f.GM_SKF_EncryptInit(key.get(), param) != 0 ||
            f.GM_SKF_Encrypt(key.get(), plain.data(), n, nullptr, &len) != 0)
            return ERR_CERTIFICATECOLLECTIONX_SM4ENCRYPT;
        // Never an empty buffer: its pointer could be null, and the driver would take that as
        // another question for the size.
        enc.assign(len ? len : 1, 0);
        // A length beyond the buffer is an error; without the test the resize below would append
        // zeros and pass them off as ciphertext.
        if (f.GM_SKF_Encrypt(key.get(), plain.data(), n, enc.data(), &len) != 0 || len > enc.size())
            return ERR_CERTIFICATECOLLECTIONX_SM4ENCRYPT;
        enc.resize(len);
        return 0;
    }
    // The caller hands this identifier to the import, so it must name the cipher really used, or
    // the device would decrypt the private key with the wrong one.
    alg = SGD_SMS4_ECB;
    unsigned int len = 0;
    unsigned int n = static_cast<unsigned int>(plain.size());
    // SM4 keys have 16 bytes, so the pointer alone is enough here too.
    if (openssl_SMS4ECBEncrypt(nullptr, session.key, plain.data(), n, nullptr, &len, true) != 0)
        return ERR_CERTIFICATECOLLECTIONX_SM4ENCRYPT;
    enc.assign(len ? len : 1, 0);
    if (openssl_SMS4ECBEncrypt(nullptr, session.key, plain.data(), n, enc.data(), &len, true) != 0 || len > enc.size())
        return ERR_CERTIFICATECOLLECTIONX_SM4ENCRYPT;
    enc.resize(len);
    return 0;
}

// The RSA encryption key text "session!!!private", each part Base64: the
// wrapped session key and the RC4-encrypted private key, decoded. 0,
// INVALIDVARTYPE or BASE64DECODE (recorded).
int splitRsaKeyText(CertificateCollectionX& self, const std::string& encKey, std::string& wrapped,
                    std::string& encPrivate) {
    std::string sessionB64, privateB64;
    std::tie(sessionB64, privateB64) = motru::splitAtBang(encKey);
    // Both parts are required; the callers go on to treat each as data of at least one byte.
    if (sessionB64.empty() || privateB64.empty()) return self.fail(ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
    if (!b64Decode(privateB64, encPrivate)) return self.fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
    if (!b64Decode(sessionB64, wrapped)) return self.fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
    return 0;
}

// The RSA encryption key pair: session key unwrapped by the container's
// signature key, private key out of RC4 and into the device's cipher.
int importRsaKeyPair(CertificateCollectionX& self, const _st_csp_property& csp, DEVHANDLE dev, HCONTAINER con,
                     const std::string& encKey) {
    const gm_func_t& f = csp.gm_func;
    std::string wrapped, encPrivate;
    if (int rc = splitRsaKeyText(self, encKey, wrapped, encPrivate)) return rc;

    SessionKey session;
    // The wrapped session key is used twice, for the decryption here and unchanged for the import
    // at the end, so wrapped must not be modified in between.
    auto in = reinterpret_cast<BYTE*>(&wrapped[0]);
    ULONG inLen = static_cast<ULONG>(wrapped.size());
    ULONG rc;
    // Drivers offer one of two entries for raw RSA decryption. GM_RSADecrypt_S is preferred when
    // both exist, and having neither gets a code of its own.
    if (f.GM_RSADecrypt_S)
        rc = f.GM_RSADecrypt_S(con, in, inLen, session.key, &session.len);
    else if (f.GM_RSAPriKeyDecryptEx)
        rc = f.GM_RSAPriKeyDecryptEx(con, in, inLen, session.key, &session.len, 2);
    else
        return self.fail(ERR_CERTIFICATECOLLECTIONX_NOFUNCRSADECRYPTS);
    // rc4Decrypt reads session.len bytes of the buffer, so a length of zero or beyond the buffer
    // is refused even if the driver reports success.
    if (rc != 0 || session.len == 0 || session.len > sizeof session.key)
        return self.fail(ERR_CERTIFICATECOLLECTIONX_RSADECRYPT);

    Bytes plain;
    Cleansed wipePlain{plain};
    // The private key arrives under RC4, while the import expects a block cipher of the device. It
    // is therefore in the clear for a short time, between this step and encryptForDevice.
    if (!rc4Decrypt(session.key, session.len, encPrivate, plain))
        return self.fail(ERR_CERTIFICATECOLLECTIONX_RC4DECRYPT);
    Bytes enc;
    ULONG alg = 0;
    if (int code = encryptForDevice(csp, dev, session, plain, enc, alg)) return self.fail(code);
    // The device gets the session key still wrapped and unwraps it itself with the container's
    // signature key, then decrypts enc with alg.
    if (!f.GM_SKF_ImportRSAKeyPair ||
        f.GM_SKF_ImportRSAKeyPair(con, alg, in, inLen, enc.data(), static_cast<ULONG>(enc.size())) != 0)
        return self.fail(ERR_CERTIFICATECOLLECTIONX_IMPORTKEYPAIR);
    return 0;
}

// True when the container's imported encryption key is the public key of
// the encryption certificate: a certificate of another key would be written
// beside a key that cannot use it. RSA keys are compared by their modulus
// alone: drivers differ in the byte order of the exponent's field.
bool exchangeKeyIs(const gm_func_t& f, HCONTAINER con, X509* cert) {
    // The certificate keeps ownership of this key, so it must not be freed. A driver that cannot
    // export the public key counts as a mismatch, because the pair cannot be confirmed.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (!key || !f.GM_SKF_ExportPublicKey) return false;
    if (EVP_PKEY_is_a(key, "RSA")) {
        RSAPUBLICKEYBLOB blob = {};
        ULONG len = sizeof blob;
        // FALSE selects the encryption key of the container; TRUE would export the signature key.
        if (f.GM_SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&blob), &len) != 0) return false;
        // The modulus is right-aligned in its field.
        const Bytes n = motru::rsaModulus(key);
        if (n.empty() || n.size() > sizeof blob.Modulus) return false;
        // For example, a modulus of 128 bytes in a field of 256 starts at offset 128.
        const unsigned char* field = blob.Modulus + sizeof blob.Modulus - n.size();
        // The bytes in front must be zero, or a longer modulus that merely ends in the same bytes
        // would pass as equal.
        const bool leadingZeros =
            std::all_of(static_cast<const unsigned char*>(blob.Modulus), field, [](unsigned char b) { return b == 0; });
        return leadingZeros && std::equal(n.begin(), n.end(), field);
    }
    ECCPUBLICKEYBLOB blob = {};
    ULONG len = sizeof blob;
    unsigned char x[32], y[32];
    if (f.GM_SKF_ExportPublicKey(con, FALSE, reinterpret_cast<BYTE*>(&blob), &len) != 0 ||
        !motru::publicPoint(key, x, y))
        return false;
    // The coordinates have 32 bytes and stand right-aligned in fields of 64, so the comparison
    // starts 32 bytes in.
    return std::memcmp(blob.XCoordinate + 32, x, 32) == 0 && std::memcmp(blob.YCoordinate + 32, y, 32) == 0;
}

// The SM2 encryption key pair: the envelope as the device's blob.
int importSm2KeyPair(CertificateCollectionX& self, const gm_func_t& f, HCONTAINER con, const std::string& encKey,
                     X509* encCert) {
    std::string der;
    // In contrast to the RSA path nothing is unwrapped here: the session key and the private key
    // stay encrypted, and the device opens both with its signature key during the import.
    if (!b64Decode(encKey, der)) return self.fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
    motru::Sm2EnvelopePtr env = motru::parseSm2Envelope(der);
    if (!env) return self.fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);
    Bytes blob;
    if (!motru::buildEnvelopedKeyBlob(env.get(), encCert, blob))
        return self.fail(ERR_CERTIFICATECOLLECTIONX_IMPORTKEYPAIR);
    // Only a view of blob, which has to stay alive and unchanged until the import returns.
    auto envelope = reinterpret_cast<ENVELOPEDKEYBLOB*>(blob.data());
    if (!f.GM_SKF_ImportECCKeyPair || f.GM_SKF_ImportECCKeyPair(con, envelope) != 0)
        return self.fail(ERR_CERTIFICATECOLLECTIONX_IMPORTKEYPAIR);
    return 0;
}

// Software RSA: the encryption key out of the envelope, unwrapped with the software key.
int softRsaExchangeKey(CertificateCollectionX& self, EVP_PKEY* signKey, size_t modulusBytes, const std::string& encKey,
                       PKeyPtr& out) {
    std::string wrapped, encPrivate;
    if (int rc = splitRsaKeyText(self, encKey, wrapped, encPrivate)) return rc;

    Bytes session;
    Cleansed wipeSession{session};
    // RSA cannot carry more plain bytes than its modulus has, 128 for RSA1024 and 256 for RSA2048.
    // An empty session key is refused as well, since RC4 could not be keyed with it.
    if (!motru::rsaDecrypt(signKey, toBytes(wrapped), session) || session.empty() || session.size() > modulusBytes)
        return self.fail(ERR_CERTIFICATECOLLECTIONX_RSADECRYPT);
    Bytes plain;
    Cleansed wipePlain{plain};
    if (!rc4Decrypt(session.data(), session.size(), encPrivate, plain))
        return self.fail(ERR_CERTIFICATECOLLECTIONX_RC4DECRYPT);

    // The decoder advances the pointer it is given, so it gets a copy and plain.data() stays
    // usable for the wipe.
    const unsigned char* p = plain.data();
    motru::Pkcs8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(plain.size())));
    if (!p8) return self.fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);
    // The new key does not depend on p8, which is freed at the end of this function.
    out.reset(EVP_PKCS82PKEY(p8.get()));
    if (!out) return self.fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);
    return 0;
}

// Software SM2: the session key unwrapped in software, the private key
// decrypted with SM1 by the first provider's key.
int softSm2ExchangeKey(CertificateCollectionX& self, EVP_PKEY* signKey, const std::string& encKey, X509* encCert,
                       PKeyPtr& out) {
    if (encKey.empty()) return self.fail(ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
    std::string der;
    if (!b64Decode(encKey, der)) return self.fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
    motru::Sm2EnvelopePtr env = motru::parseSm2Envelope(der);
    if (!env) return self.fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);
    // The blob is wanted here for its fixed layout: the encrypted private key and the public
    // coordinates are read from it by offset below, and no device imports it.
    Bytes blob;
    if (!motru::buildEnvelopedKeyBlob(env.get(), encCert, blob)) return self.fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);

    Bytes session;
    Cleansed wipeSession{session};
    // The session key is unwrapped with the software signature key, as the device never held that
    // key; only the SM1 step further down needs hardware.
    if (!motru::sm2Decrypt(signKey, motru::sm2CipherDer(env.get()), session) || session.empty())
        return self.fail(ERR_CERTIFICATECOLLECTIONX_SOFTSM2DECRYPTFAIL);
    SessionKey key;  // the device reads 16 bytes whatever the length
    // Limited to the buffer. The buffer starts zeroed, so after a session key shorter than 16
    // bytes the device reads zeros and not leftovers of the stack.
    key.len = static_cast<ULONG>(std::min(session.size(), sizeof key.key));
    std::memcpy(key.key, session.data(), key.len);

    // SM1 comes only with the key hardware, so a software enrolment with an encryption key needs a
    // connected device too. The call also changes the collection's provider and device lists.
    if (int rc = self.LoadProviderDevices(CertificateCollectionX::BindForm::First)) return rc;
    const std::vector<_st_device_property>& devs = self.devices();
    const std::vector<_st_csp_property>& csps = self.providers();
    if (devs.empty() || devs[0].cspindex >= csps.size()) return self.fail(ERR_CERTIFICATECOLLECTIONX_NOTANYDEVICE);
    const gm_func_t& f = csps[devs[0].cspindex].gm_func;
    motru::SkfDevice dev(f);
    if (!dev.connect(devs[0].devname)) return self.fail(ERR_CERTIFICATECOLLECTIONX_CONNECTDEV);
    motru::SkfKey hKey(f);
    if (!hKey.set(dev.get(), key.key, SGD_SM1_ECB)) return self.fail(ERR_CERTIFICATECOLLECTIONX_IMPORTKEY);
    // Zeroed means no IV and no padding: the 64 bytes are exactly four blocks of 16.
    BLOCKCIPHERPARAM param = {};
    if (!f.GM_SKF_DecryptInit || f.GM_SKF_DecryptInit(hKey.get(), param) != 0)
        return self.fail(ERR_CERTIFICATECOLLECTIONX_DECRYPTINIT);
    // Three 4-byte fields, version, algorithm and bit length, stand before it: 3 * 4 = 12.
    constexpr size_t kEncPriKey = 12;  // cbEncryptedPriKey in the blob
    ULONG len = 0;
    if (!f.GM_SKF_Decrypt || f.GM_SKF_Decrypt(hKey.get(), blob.data() + kEncPriKey, 64, nullptr, &len) != 0)
        return self.fail(ERR_CERTIFICATECOLLECTIONX_SM1DECRYPT);
    Bytes plain(len ? len : 1, 0);
    Cleansed wipePlain{plain};
    // Fewer than 64 bytes are refused because the private key is taken from bytes 32 to 63 below.
    if (f.GM_SKF_Decrypt(hKey.get(), blob.data() + kEncPriKey, 64, plain.data(), &len) != 0 || len < 64 ||
        len > plain.size())
        return self.fail(ERR_CERTIFICATECOLLECTIONX_SM1DECRYPT);

    // The encrypted key ends at 12 + 64 = 76, where the public key starts with a 4-byte bit
    // length, so X is at 80; X fills 64 bytes, so Y is at 144.
    constexpr size_t kPubX = 80, kPubY = 144;  // PubKey coordinates in the blob
    // All three numbers are right-aligned in 64-byte fields, so their 32 significant bytes start
    // 32 in; X, for example, is read from offset 112 to 143.
    out = motru::sm2KeyFromParts(plain.data() + 32, blob.data() + kPubX + 32, blob.data() + kPubY + 32);
    // Decryption without padding cannot fail on a wrong session key, it only yields other bytes.
    // Checking the private key against the public coordinates is what catches that.
    if (!out || !motru::checkKeyPair(out.get())) return self.fail(ERR_CERTIFICATECOLLECTIONX_INVALIDKEYPAIR);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key pair and request

std::string CertificateCollectionX::CreatePKCS10Req(const std::string& /*authCode*/, const std::string& cspName,
                                                    const std::string& appName, const std::string& alg, int flag) {
    clearErr();
    // Has an effect beyond this call: with the container list empty, writeIntoDevice enumerates
    // again and so finds the container created here.
    clearVec();
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // Flag 0 creates the key pair in the device and flag 1 in memory. WriteToDev uses the same
    // values, and its flag has to match the one of the request.
    if (flag == 0) return requestOnDevice(cspName, appName, alg);
    if (flag == 1) return requestInSoftware(alg);
    fail(ERR_CERTIFICATECOLLECTIONX_INVALIDFLAG);
    return std::string();
}

std::string CertificateCollectionX::requestOnDevice(const std::string& cspName, const std::string& appName,
                                                    const std::string& alg) {
    // Creates a new container, lets the device generate the key pair in it and puts the public key
    // into a request template. The application name and the algorithm are remembered, because
    // WriteToDev does not receive them and depends on this object still holding them.
    if (LoadProviderDevices(BindForm::Named, cspName) != 0) return std::string();
    if (m_devs.empty() || m_devs[0].cspindex >= m_csps.size()) {
        fail(ERR_CERTIFICATECOLLECTIONX_NOTANYDEVICE);
        return std::string();
    }
    const gm_func_t& f = m_csps[m_devs[0].cspindex].gm_func;
    // The guards are declared in the order device, application, container, so each return closes
    // them the other way round, the container first and the device last.
    motru::SkfDevice dev(f);
    if (!dev.connect(m_devs[0].devname)) {
        fail(ERR_CERTIFICATECOLLECTIONX_CONNECTDEV);
        return std::string();
    }
    m_appName = appName;
    motru::SkfApplication app(f);
    if (!app.open(dev.get(), appName.c_str())) {
        fail(ERR_CERTIFICATECOLLECTIONX_OPENAPP);
        return std::string();
    }
    if (verifyCollectionPin(f, app.get()) != 0) return std::string();

    // The driver wants a writable text. The same buffer is returned with the request, so the
    // caller gets exactly the name that the device was given.
    char name[kNameField] = {};
    copyName(name, motru::newContainerName().c_str());
    motru::SkfContainer con(f);
    HCONTAINER created = nullptr;
    if (!f.GM_SKF_CreateContainer || f.GM_SKF_CreateContainer(app.get(), name, &created) != 0) {
        fail(ERR_CERTIFICATECOLLECTIONX_CREATECONTAINER);
        return std::string();
    }
    // From here the guard owns the handle and closes it on every return.
    con.adopt(created);
    // writeIntoDevice and writeKeyFiles later choose between their RSA and SM2 branches by this
    // text.
    m_keyAlg = alg;

    motru::RequestKind kind;
    if (!motru::requestKindOf(alg, kind)) {
        fail(ERR_CERTIFICATECOLLECTIONX_UNSUPPORTALG);
        return std::string();
    }
    Bytes request;
    if (!motru::requestTemplate(kind, request)) {
        fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
        return std::string();
    }
    if (kind == motru::RequestKind::Sm2) {
        ECCPUBLICKEYBLOB blob = {};
        // The private key stays in the container; the blob brings out only the public point.
        if (!f.GM_SKF_GenECCKeyPair || f.GM_SKF_GenECCKeyPair(con.get(), SGD_SM2_1, &blob) != 0) {
            fail(ERR_CERTIFICATECOLLECTIONX_GENKEYPAIR);
            return std::string();
        }
        // The device right-aligns the 32-byte coordinates in 64-byte fields, so the first 32 bytes
        // are skipped.
        motru::patchSm2Point(request, blob.XCoordinate + 32, blob.YCoordinate + 32);
    } else {
        size_t len = motru::rsaModulusBytes(kind);
        RSAPUBLICKEYBLOB blob = {};
        // The driver counts in bits and the template in bytes: 128 bytes are asked for as 1024.
        if (!f.GM_SKF_GenRSAKeyPair || f.GM_SKF_GenRSAKeyPair(con.get(), static_cast<ULONG>(len * 8), &blob) != 0) {
            fail(ERR_CERTIFICATECOLLECTIONX_GENKEYPAIR);
            return std::string();
        }
        // The modulus is right-aligned in its field; a clear top bit does not fit the template.
        if (!motru::patchRsaModulus(kind, request, blob.Modulus + sizeof blob.Modulus - len, len)) {
            fail(ERR_CERTIFICATECOLLECTIONX_INVALIDKEYPAIR);
            return std::string();
        }
    }
    return requestOutput(*this, request, name);
}

// The key pair stays in this object only, in m_softSm2Key or m_softRsaKey, until writeKeyFiles
// puts it into a file. The same object must therefore live from the request to the certificate,
// and a new request of the same kind replaces the key of the one before.
std::string CertificateCollectionX::requestInSoftware(const std::string& alg) {
    // No container is created for this name; it only links the request to the key files written
    // later.
    std::string name = motru::newContainerName();
    m_keyAlg = alg;
    motru::RequestKind kind;
    if (!motru::requestKindOf(alg, kind)) {
        fail(ERR_CERTIFICATECOLLECTIONX_UNSUPPORTALG);
        return std::string();
    }
    Bytes request;
    if (kind == motru::RequestKind::Sm2) {
        PKeyPtr key = motru::generateSm2Key();
        if (!key) {
            fail(ERR_CERTIFICATECOLLECTIONX_INVALIDKEYPAIR);
            return std::string();
        }
        // Stored before it is checked, so the previous SM2 key is gone even when one of the
        // following steps fails.
        m_softSm2Key = std::move(key);
        unsigned char x[32], y[32];
        if (!motru::checkKeyPair(m_softSm2Key.get()) || !motru::publicPoint(m_softSm2Key.get(), x, y)) {
            fail(ERR_CERTIFICATECOLLECTIONX_INVALIDKEYPAIR);
            return std::string();
        }
        if (!motru::requestTemplate(kind, request)) {
            fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
            return std::string();
        }
        motru::patchSm2Point(request, x, y);
    } else {
        size_t len = motru::rsaModulusBytes(kind);
        PKeyPtr key = motru::generateRsaKey(static_cast<unsigned>(len * 8));
        if (!key) {
            fail(ERR_CERTIFICATECOLLECTIONX_INVALIDKEYPAIR);
            return std::string();
        }
        m_softRsaKey = std::move(key);
        if (!motru::checkKeyPair(m_softRsaKey.get())) {
            fail(ERR_CERTIFICATECOLLECTIONX_INVALIDKEYPAIR);
            return std::string();
        }
        if (!motru::requestTemplate(kind, request)) {
            fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
            return std::string();
        }
        Bytes modulus = motru::rsaModulus(m_softRsaKey.get());
        // The modulus comes without padding, so its real size is passed along, and one that does
        // not fit the template is reported as an invalid key pair.
        if (!motru::patchRsaModulus(kind, request, modulus.data(), modulus.size())) {
            fail(ERR_CERTIFICATECOLLECTIONX_INVALIDKEYPAIR);
            return std::string();
        }
    }
    return requestOutput(*this, request, name);
}

// ---------------------------------------------------------------------------
// Writing issued certificates and keys

int CertificateCollectionX::WriteToDev(const std::string& /*authCode*/, const std::string& containerName,
                                       const std::string& signP7b, const std::string& encP7b, const std::string& encKey,
                                       int flag) {
    // Splits and decodes all arguments before a device or a file is touched, so malformed input
    // fails without side effects. Each bundle text is Base64 followed by the separator and the
    // serial of the wanted certificate.
    clearErr();
    EnrolInput in;
    std::string signB64, encB64;
    std::tie(signB64, in.signSerial) = motru::splitAtBang(signP7b);
    // A non-empty encP7b alone decides that an encryption certificate and key come too. encKey is
    // then required; without encP7b it is ignored.
    in.dual = !encP7b.empty();
    if (in.dual) {
        std::tie(encB64, in.encSerial) = motru::splitAtBang(encP7b);
        if (encKey.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
    }
    if (signB64.empty() || containerName.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
    if (in.dual && encB64.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
    if (!b64Decode(signB64, in.signDer)) return fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
    if (in.dual && !b64Decode(encB64, in.encDer)) return fail(ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
    if (flag == 0) return writeIntoDevice(in, containerName, encKey);
    if (flag == 1) return writeKeyFiles(in, containerName, encKey);
    return fail(ERR_CERTIFICATECOLLECTIONX_INVALIDFLAG);
}

int CertificateCollectionX::chooseCertificates(EnrolInput& in) {
    using motru::BundleResult;
    // Every result except Found, whatever the reason, becomes the one code for that bundle, so the
    // code tells which of the two bundles failed.
    if (motru::certificateFromBundle(in.signDer, in.signSerial, in.signCert) != BundleResult::Found)
        return fail(ERR_CERTIFICATECOLLECTIONX_NOSIGNP7B);
    if (in.dual && motru::certificateFromBundle(in.encDer, in.encSerial, in.encCert) != BundleResult::Found)
        return fail(ERR_CERTIFICATECOLLECTIONX_NOTRANP7B);
    return 0;
}

int CertificateCollectionX::writeIntoDevice(EnrolInput& in, const std::string& containerName,
                                            const std::string& encKey) {
    // True after CreatePKCS10Req, which empties the container list, so the new container is looked
    // up on the device and not in an old list.
    if (m_csps.empty() || m_cons.empty()) {
        m_cryptoInterface = 1;
        // The enumeration runs with Quiet set; the caller's value is saved first and put back
        // afterwards.
        int quiet = m_err.Quiet;
        m_err.Quiet = 1;
        // The result is not examined here: if the enumeration fails, the container is not found
        // below and OPENCONTAINER is returned.
        Load();
        m_err.Quiet = quiet;
    }
    const _st_container_property* rec = nullptr;
    for (const _st_container_property& c : m_cons)
        if (containerName == c.conname) rec = &c;  // the last of that name counts
    // The positions were stored during enumeration, so they are checked against the present lists
    // before use.
    if (!rec || rec->cspindex >= m_csps.size() || rec->devindex >= m_devs.size())
        return fail(ERR_CERTIFICATECOLLECTIONX_OPENCONTAINER);
    // csp, f and rec point into the collection's lists until the end of the function. Nothing
    // below may reload or clear the lists, the PIN callback included.
    const _st_csp_property& csp = m_csps[rec->cspindex];
    const gm_func_t& f = csp.gm_func;

    motru::SkfDevice dev(f);
    if (!dev.connect(m_devs[rec->devindex].devname)) return fail(ERR_CERTIFICATECOLLECTIONX_CONNECTDEV);
    motru::SkfApplication app(f);
    // The application named in the last request or PIN operation, not one looked up through the
    // container record.
    if (!app.open(dev.get(), m_appName.c_str())) return fail(ERR_CERTIFICATECOLLECTIONX_OPENAPP);
    if (int rc = verifyCollectionPin(f, app.get())) return rc;
    motru::SkfContainer con(f);
    if (!con.open(app.get(), containerName.c_str())) return fail(ERR_CERTIFICATECOLLECTIONX_OPENCONTAINER);

    // Done before the first import, so a bundle without the wanted certificate leaves the
    // container as it was.
    if (int rc = chooseCertificates(in)) return rc;
    // The algorithm is the one remembered from the request. An object that made no request has
    // none and ends in UNSUPPORTALG, even when only a signature certificate is to be written.
    if (m_keyAlg == "RSA1024" || m_keyAlg == "RSA2048") {
        if (in.dual)
            if (int rc = importRsaKeyPair(*this, csp, dev.get(), con.get(), encKey)) return rc;
    } else if (m_keyAlg == "SM2") {
        if (in.dual)
            if (int rc = importSm2KeyPair(*this, f, con.get(), encKey, in.encCert.get())) return rc;
    } else {
        return fail(ERR_CERTIFICATECOLLECTIONX_UNSUPPORTALG);
    }
    // Has to stand between the import of the key and the certificates: the device can only be
    // asked for the key after the import, and a mismatch must stop before a certificate is stored.
    if (in.dual && !exchangeKeyIs(f, con.get(), in.encCert.get()))
        return fail(ERR_CERTIFICATECOLLECTIONX_IMPORTKEYPAIR);

    if (!f.GM_SKF_ImportCertificate) return fail(ERR_CERTIFICATECOLLECTIONX_IMPORTCERT);
    Bytes sign = certDer(in.signCert.get());
    // TRUE stores it as the signature certificate, FALSE below as the encryption certificate;
    // swapped flags would pair each certificate with the other key.
    if (sign.empty() || f.GM_SKF_ImportCertificate(con.get(), TRUE, sign.data(), static_cast<ULONG>(sign.size())) != 0)
        return fail(ERR_CERTIFICATECOLLECTIONX_IMPORTCERT);
    if (in.dual) {
        Bytes enc = certDer(in.encCert.get());
        if (enc.empty() ||
            f.GM_SKF_ImportCertificate(con.get(), FALSE, enc.data(), static_cast<ULONG>(enc.size())) != 0)
            return fail(ERR_CERTIFICATECOLLECTIONX_IMPORTCERT);
    }
    return 0;
}

int CertificateCollectionX::writeKeyFiles(EnrolInput& in, const std::string& containerName, const std::string& encKey) {
    // Key file names come only from container names of the library's own form.
    if (!motru::isContainerName(containerName)) return fail(ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
    if (int rc = chooseCertificates(in)) return rc;
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    // The files are protected with the default PIN from the settings, not with the cached PIN, so
    // setPin does not change their password.
    const std::string& password = m_settings.defaultUserPin;

    // Both files are built in memory first; a failure with the encryption key therefore leaves no
    // signature file behind.
    Bytes signP12, exchP12;
    if (m_keyAlg == "SM2") {
        // The key exists only if this object made the request with flag 1; one made in the device
        // cannot be completed here.
        if (!m_softSm2Key) return fail(ERR_CERTIFICATECOLLECTIONX_INVALIDKEYPAIR);
        // KEY_SIG marks the key in the file as a signature key and KEY_EX further down marks the
        // other as an exchange key, which importing programs use to tell them apart.
        signP12 = motru::makePkcs12(m_softSm2Key.get(), in.signCert.get(), password, KEY_SIG);
        if (signP12.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);
        if (in.dual) {
            PKeyPtr exch;
            if (int rc = softSm2ExchangeKey(*this, m_softSm2Key.get(), encKey, in.encCert.get(), exch)) return rc;
            exchP12 = motru::makePkcs12(exch.get(), in.encCert.get(), password, KEY_EX);
            if (exchP12.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);
        }
    } else if (m_keyAlg == "RSA1024" || m_keyAlg == "RSA2048") {
        if (!m_softRsaKey) return fail(ERR_CERTIFICATECOLLECTIONX_INVALIDKEYPAIR);
        signP12 = motru::makePkcs12(m_softRsaKey.get(), in.signCert.get(), password, KEY_SIG);
        if (signP12.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);
        if (in.dual) {
            PKeyPtr exch;
            // 1024 / 8 = 128 and 2048 / 8 = 256, the longest session key that an RSA decryption
            // with this key can yield.
            size_t modulusBytes = m_keyAlg == "RSA1024" ? 128 : 256;
            if (int rc = softRsaExchangeKey(*this, m_softRsaKey.get(), modulusBytes, encKey, exch)) return rc;
            exchP12 = motru::makePkcs12(exch.get(), in.encCert.get(), password, KEY_EX);
            if (exchP12.empty()) return fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);
        }
    } else {
        return fail(ERR_CERTIFICATECOLLECTIONX_UNSUPPORTCI);
    }

    // The container name has passed isContainerName, so it can be joined to the directory; a
    // container C gives "../drivers/C_sign.p12" and, with an encryption key,
    // "../drivers/C_exch.p12".
    std::string base = std::string(kKeyFileDir) + containerName;
    if (!motru::writeKeyFile(base + "_sign.p12", signP12)) return fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);
    if (in.dual && !motru::writeKeyFile(base + "_exch.p12", exchP12)) return fail(ERR_CERTIFICATECOLLECTIONX_TRANSFORM);
    return 0;
}
