// One certificate and the means to use its private key (software key, a key
// in a USB key through its SKF driver, or none).
#pragma once

#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "Errors.h"
#include "MOTRU.h"
#include "OpensslPtr.h"
#include "Records.h"

class DeviceSession;

class CertificateX {
public:
    CertificateX();
    // A software object: key (may be null) and cert are the object's own.
    CertificateX(motru::PKeyPtr key, motru::X509Ptr cert, void (*callback)(char*, void*), void* user);
    CertificateX(_st_provandcert location, void (*callback)(char*, void*), void* user);
    ~CertificateX();
    CertificateX(const CertificateX&) = delete;
    CertificateX& operator=(const CertificateX&) = delete;

    // ---- object, errors, PIN and settings ----
    void clearErr() { m_err.clear(); }
    // Records code with this family's message; returns code.
    int fail(int code) { return m_err.record(motru::ErrFamily::Certificate, code); }
    int get_LastError() const { return m_err.LastError; }
    std::string get_ErrorString() const { return m_err.ErrorString; }
    int get_Debug();
    int put_Debug(int v);
    int get_Quiet();
    int put_Quiet(int v);
    int put_UserPIN(const std::string& pin);
    std::string get_DefaultCipher();
    std::string get_DefaultP1Digest();
    std::string get_DefaultP7Digest();
    int put_DefaultCipher(const std::string& name);
    int put_DefaultP1Digest(const std::string& name);
    int put_DefaultP7Digest(const std::string& name);

    // ---- PKCS#1 ----
    std::string PKCS1String(const std::string& text);
    std::string PKCS1Base64(const std::string& base64Data);
    std::string PKCS1Digest(const std::string& a, const std::string& b);
    int PKCS1Verify(const std::string& signatureB64, const std::string& text);
    int PKCS1VerifyFile(const std::string& a, const std::string& b);
    int PKCS1VerifyDigest(const std::string& a, const std::string& b);

    // ---- PKCS#7 signedData ----
    std::string PKCS7String(const std::string& text, int flag);
    std::string PKCS7Base64(const std::string& data, int flag);
    int PKCS7Verify(const std::string& text, const std::string& p7B64);
    std::string GetCertFromP7SignedData(const std::string& p7B64);
    std::string GetPlainTextFromP7SignedData(const std::string& p7B64);
    std::string GetIssuerFromP7SignedData(const std::string& p7B64);
    std::string GetSeriNoFromP7SignedData(const std::string& p7B64);
    std::string GetP1FromP7SignedData(const std::string& p7B64);

    // ---- public-key encryption, envelopes, sealed files ----
    std::string PublicEncrypt(const std::string& text);
    std::string PrivateDecrypt(const std::string& cipherBase64);
    std::string EnvSeal(const std::string& text);
    std::string EnvOpen(const std::string& envelopeBase64);
    int EnvSealFile(const std::string& inPath, const std::string& outPath);
    int ExtSealFile(const std::string& inPath, const std::string& outPath);
    int EnvOpenFile(const std::string& inPath, const std::string& outPath);
    int ExtOpenFile(const std::string& inPath, const std::string& outPath);

    // ---- digests and random values ----
    std::string GenRandom();
    unsigned long DigestInit(const std::string& alg);
    int DigestUpdate(unsigned long handle, const std::string& dataB64);
    std::string DigestFinal(unsigned long handle);

    // ---- properties ----
    std::string GetExtensionString(const std::string& oid, int flag);
    std::string get_Subject();
    std::string get_ThumbPrintSHA1();
    std::string get_ThumbPrintMD5();
    std::string get_FriendlyName();
    std::string get_Content();
    std::string get_SerialNumber();
    std::string get_Issuer();
    int get_Version();
    std::string get_SignatureAlgorithm();
    int get_NotBeforeTimestamp();
    int get_NotAfterTimestamp();
    std::string get_NotBeforeSystemTime();
    std::string get_NotAfterSystemTime();
    std::string get_IssuerUniqueIdHexString();
    std::string get_SubjectUniqueIdHexString();
    std::string get_SubjectUniqueIdPrintable();
    std::string get_IssuerUniqueIdPrintable();
    std::string get_DeviceName();
    std::string get_ApplicationName();
    std::string get_ContainerName();
    std::string get_ProviderName();
    bool get_IsPrivateKeyAccessible();
    int get_KeyBits();
    std::string get_CryptoInterfaceName();
    int get_KeyUsage();
    std::string get_Algorithm();
    std::string get_KeySeriNo();

    // Bounds for the text-out hints that grow with the object (no device calls).
    int contentHintBound() const;
    // Runs a getter for its text alone: the error state stays as it was and
    // nothing reaches the debug log.
    template <class Getter>
    std::string quietly(Getter&& getter) {
        const motru::ErrorState saved = m_err;
        m_err.Debug = 0;
        std::string text;
        try {
            text = getter();
        } catch (...) {
            text.clear();
        }
        m_err = saved;
        return text;
    }
    // get_FriendlyName's text without its line on standard error.
    std::string commonName();

    // Read-only views.
    X509* cert() const { return m_loc.cert.get(); }
    EVP_PKEY* softKey() const { return m_soft_key.get(); }
    bool isSoft() const { return m_is_soft != 0; }
    int certDerLength() const;
    const _st_provandcert& location() const { return m_loc; }
    const char* cachedPin() const { return UserPIN; }

private:
    friend class DeviceSession;

    void (*m_pin_callback)(char*, void*) = nullptr;
    void* m_pin_user_data = nullptr;
    std::string DefaultCipher = "aes256";
    std::string DefaultP1Digest = "sha1";
    std::string DefaultP7Digest = "sha1";
    motru::ErrorState m_err;
    int CryptoInterface = 1;
    _st_provandcert m_loc;
    motru::PKeyPtr m_soft_key;
    uint8_t m_is_soft = 0;
    char UserPIN[MOTRU_PIN_BUFFER_SIZE] = {};  // emptied when the key refuses it
    // Subject and issuer as printed once: the certificate of an object never changes.
    std::optional<std::string> m_subjectText, m_issuerText;

    // Helpers of the operations live below this line; each group adds its own.
    // ---- PKCS#1 helpers ----
public:
    // Signing core shared with the signedData builder: signs data with the
    // object's key (software or device). 0 and the raw signature, or the
    // code recorded on the object. Does not clear the error state.
    int signRaw(const unsigned char* data, size_t n, std::string& signature);
    // Verifies a raw signature over msg with the certificate's public key:
    // 0 when valid, else the code recorded (CREATEINSTANCE, DIGESTINIT, RSASIGN,
    // UNSUPPORTINTERFACE, VERIFY).
    int verifyRaw(const std::string& signature, const std::string& msg);

private:
    int signSoft(const std::string& alg, const unsigned char* data, size_t n, std::string& signature);
    int signDeviceRsa(const unsigned char* data, size_t n, std::string& signature);
    int signDeviceSm2(const unsigned char* data, size_t n, std::string& signature);
    // e = SM3(Z || data) with the certificate's key and the default user ID.
    bool sm2Digest(const unsigned char* data, size_t n, unsigned char e[32]);
    // ---- PKCS#7 helpers ----
    // Signs text for a signedData with the digest the message declares
    // (DefaultP7Digest): 0 and the raw signature, or the code recorded.
    int signForP7(const std::string& text, std::string& signature);
    // ---- encryption and envelope helpers ----
    // Seals n bytes for the certificate with DefaultCipher: 0 and the DER
    // envelopedData, or the code recorded.
    int sealEnvelope(const unsigned char* in, size_t n, std::string& der);
    // Opens a DER envelopedData with the key in the device: 0 and the
    // plaintext, or the code recorded. fileRecord: a sealed-file record,
    // whose key transport rules differ slightly from those in memory.
    int openEnvelope(const unsigned char* der, size_t n, bool fileRecord, std::string& plain);
    // ---- digest helpers ----
public:
    // Declared for PDF, OFD and digest-by-certificate work; not implemented.
    std::string PDFPKCS7Digest(const std::string& a);
    int PDFPKCS7VerifyDigest(const std::string& a, const std::string& b);
    std::string PDFAddTimeStamp(const std::string& a, const std::string& b);
    int PKCS1VerifyDigestByCert(const std::string& a, const std::string& b, const std::string& c);
    int OFDSign(const std::string& a, unsigned char* b, int blen, unsigned char* c, int clen, unsigned char* d,
                int dlen);
    int OFDVerify(const std::string& a, unsigned char* b, int blen, unsigned char* c, int clen, unsigned char* d,
                  int dlen, unsigned char* e, int elen);

private:
    // ---- property helpers ----
    // The certificate, or null after recording NOTANYCERTS.
    X509* certOrFail();
    std::string printName(X509_NAME* name);
    std::string validityText(bool notAfter);
    int validitySeconds(bool notAfter);
};
