// Fixed lookups from the library's algorithm texts, and the certificate thumbprint.
#include "util.h"

#include <openssl/crypto.h>

#include <cstring>
#include <memory>

// Answers fixed questions about algorithm texts: key and block sizes, cipher texts, hash headers,
// object identifiers and EVP digests, plus a certificate's thumbprint as hex. The functions share
// no mutable state, and most are a chain of exact comparisons where the first match wins. An
// unknown or null text drops to the last return, and that default differs between functions: 0,
// nullptr, an empty text, or a real algorithm. The texts and arrays returned are static, so
// callers must not free them.
const unsigned char TofSHA1[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const unsigned char TofSHA256[19] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char TofMD5[18] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

namespace {

// Case matters, and a null text matches nothing, so callers reach their default without a null
// check of their own.
bool is(const char* text, const char* name) { return text != nullptr && std::strcmp(text, name) == 0; }
bool contains(const char* text, const char* part) { return text != nullptr && std::strstr(text, part) != nullptr; }

const char kOidSha1[] = "1.3.14.3.2.26";
const char kOidSha256[] = "2.16.840.1.101.3.4.2.1";
const char kOidMd5[] = "1.2.840.113549.2.5";
const char kOidSm3[] = "1.2.156.10197.1.401";
const char kOidSm2Sign[] = "1.2.156.10197.1.501";
const char kOidSm2Enc[] = "1.2.156.10197.1.301.3";
// This is a prefix of kOidRsaEnc and is searched for with contains, so "1.2.840.113549.1.1.11"
// counts as RSA as well.
const char kOidPkcs1[] = "1.2.840.113549.1.1";
const char kOidRsaEnc[] = "1.2.840.113549.1.1.1";

}  // namespace

// Knows the same four texts as get_blocklen_by_alg and get_symmalgstr_by_alg; a new cipher has to
// be added to all three. The size is in bytes, and 0 means unknown.
int get_keylen_by_alg(const char* alg) {
    if (is(alg, "3des")) return 24;
    if (is(alg, "aes256")) return 32;
    if (is(alg, "sm1")) return 16;
    if (is(alg, "sm4")) return 16;
    return 0;
}

int get_blocklen_by_alg(const char* alg) {
    if (is(alg, "3des")) return 8;
    if (is(alg, "aes256")) return 16;
    if (is(alg, "sm1")) return 16;
    if (is(alg, "sm4")) return 16;
    return 0;
}

// The result is a cipher name for two of the texts and a dotted identifier for the other two, so a
// consumer must accept both forms.
const char* get_symmalgstr_by_alg(const char* alg) {
    if (is(alg, "3des")) return "des-ede3-cbc";
    if (is(alg, "aes256")) return "aes-256-cbc";
    if (is(alg, "sm1")) return "1.2.156.10197.1.102";
    if (is(alg, "sm4")) return "1.2.156.10197.1.104";
    return nullptr;
}

// Gives the byte count of the array get_hashheader_by_hashalgstr returns for the same text. An
// unknown text gives 0 here and nullptr there.
int get_hashheaderlength_by_hashalgstr(const char* alg) {
    if (is(alg, "sha1")) return sizeof(TofSHA1);
    if (is(alg, "sha256")) return sizeof(TofSHA256);
    if (is(alg, "md5")) return sizeof(TofMD5);
    return 0;
}

const unsigned char* get_hashheader_by_hashalgstr(const char* alg) {
    if (is(alg, "sha1")) return TofSHA1;
    if (is(alg, "sha256")) return TofSHA256;
    if (is(alg, "md5")) return TofMD5;
    return nullptr;
}

unsigned int get_sgdalg_by_algstr(const char* alg) {
    if (is(alg, "sha1")) return 2;
    if (is(alg, "sha256")) return 4;
    if (is(alg, "md5")) return 2;
    return 1;
}

// There is no failure value: an unknown or null text gets the SM3 identifier.
const char* get_hashoid_by_algstr(const char* alg) {
    if (is(alg, "sha1")) return kOidSha1;
    if (is(alg, "sha256")) return kOidSha256;
    if (is(alg, "md5")) return kOidMd5;
    if (is(alg, "ecdsa-sm2-with-sm3")) return kOidSha1;
    return kOidSm3;
}

// Recognises each identifier get_hashoid_by_algstr can return; anything else gives nullptr, which
// get_Thumb answers with an empty text.
const EVP_MD* get_hashevpmd_by_oid(const char* oid) {
    if (is(oid, kOidSha1)) return EVP_sha1();
    if (is(oid, kOidSha256)) return EVP_sha256();
    if (is(oid, kOidMd5)) return EVP_md5();
    if (is(oid, kOidSm3)) return EVP_sm3();
    return nullptr;
}

// The length counts hex digits, two per byte: 64 digits are 32 bytes, hence SHA-256. Every length
// other than 64 and 32 selects SHA-1, whose own thumbprint has 40.
const EVP_MD* get_thumbevpmd_by_thumblength(unsigned long hexLength) {
    if (hexLength == 64) return EVP_sha256();
    if (hexLength == 32) return EVP_md5();
    return EVP_sha1();
}

std::string get_Thumb(const EVP_MD* md, X509* cert) {
    if (md == nullptr || cert == nullptr) return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (X509_digest(cert, md, digest, &n) != 1) return std::string();
    return hexUpper(digest, n);
}

// Expects upper-case names, whereas get_asymmoidstr_by_alg expects lower-case ones.
const char* get_asymmalgoid_by_algstr(const char* keyAlg) {
    if (is(keyAlg, "SM2")) return kOidSm2Enc;
    if (is(keyAlg, "RSA")) return kOidRsaEnc;
    return nullptr;
}

const char* get_asymmalgstr_by_alg(const char* oid) {
    if (is(oid, kOidSm2Sign)) return kOidSm2Enc;
    if (contains(oid, kOidPkcs1)) return kOidRsaEnc;
    return nullptr;
}

// Unknown identifiers give an empty text, not nullptr as in get_asymmalgstr_by_alg.
const char* get_asymmalgstr_by_oid(const char* oid) {
    if (is(oid, kOidSm2Sign)) return "sm2";
    if (contains(oid, kOidPkcs1)) return "rsa";
    return "";
}

// For "rsa" the answer is only the prefix, which get_asymmalgstr_by_oid still maps back to "rsa".
const char* get_asymmoidstr_by_alg(const char* name) {
    if (is(name, "sm2")) return kOidSm2Sign;
    if (is(name, "rsa")) return kOidPkcs1;
    return "";
}
