// Encodings, files, certificate extensions, DER walking, time, algorithm
// tables, padding, random bytes and cipher wrappers. No state, no object
// error codes: callers turn a failure into their own code.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

// ---- encodings ----
// Two-call helpers: with out null they report the needed length only.
bool B64Enc(const unsigned char* in, int n, char** out, int* olen);
bool B64Dec(const char* in, int n, unsigned char** out, int* olen);
bool HexToStr(unsigned char* in, int n, char** out, unsigned int* olen);
char* openssl_buf2hexstr(const unsigned char* buf, int n);  // OPENSSL_free the result
void abc2cba(unsigned char* buf, int n);

// Convenience forms used by the classes (same rules as above).
std::string b64Encode(const unsigned char* in, size_t n);
inline std::string b64Encode(const std::string& s) {
    return b64Encode(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
bool b64Decode(const std::string& text, std::string& out);
std::string hexUpper(const unsigned char* in, size_t n);

// ---- files ----
bool read_bytes_from_file(const char* path, unsigned char* buf, int* len);

// ---- certificate extensions ----
bool x509_get_ext_by_oid(X509* cert, const char* oid, unsigned char* buf, int* len);
bool x509_get_key_usage(X509* cert, unsigned char* buf, unsigned int* len);

// ---- DER walking ----
// An element's header: false unless the header (short, 0x81 or 0x82 length)
// and the content fit in avail bytes.
bool derElement(const unsigned char* p, size_t avail, unsigned int& len, unsigned int& hdr);
int getContextSpecific(int which, const unsigned char* p, unsigned int size, unsigned int& off);
bool getIdentifyCodeHandle(int which, const unsigned char* der, unsigned int len, char** out, int* olen);

// ---- time ----
int mypint(const unsigned char** p, int n, int min, int max, int* err);
time_t ASN1_TIME_get(ASN1_STRING* t, int* err);
int ASN1_UTCTIME_get(ASN1_STRING* t, std::string& text, long& seconds);

// ---- algorithm tables ----
extern const unsigned char TofSHA1[15];
extern const unsigned char TofSHA256[19];
extern const unsigned char TofMD5[18];

int get_keylen_by_alg(const char* alg);
int get_blocklen_by_alg(const char* alg);
const char* get_symmalgstr_by_alg(const char* alg);
int get_hashheaderlength_by_hashalgstr(const char* alg);
const unsigned char* get_hashheader_by_hashalgstr(const char* alg);
unsigned int get_sgdalg_by_algstr(const char* alg);
const char* get_hashoid_by_algstr(const char* alg);
const EVP_MD* get_hashevpmd_by_oid(const char* oid);
const EVP_MD* get_thumbevpmd_by_thumblength(unsigned long hexLength);
std::string get_Thumb(const EVP_MD* md, X509* cert);
const char* get_asymmalgoid_by_algstr(const char* keyAlg);
const char* get_asymmalgstr_by_alg(const char* oid);
const char* get_asymmalgstr_by_oid(const char* oid);
const char* get_asymmoidstr_by_alg(const char* name);

// ---- padding and random bytes ----
int PKCS5Padding(const unsigned char* in, int n, unsigned char* out, unsigned int* olen, int block);
int PKCS5Unpadding(const unsigned char* in, int n, unsigned char* out, int* olen);
int genrandom(unsigned char* buf, unsigned int n);

// ---- cipher wrappers: 0 on success, non-zero when a step fails ----
// With out null: *olen = the capacity out needs, and nothing else is done.
int openssl_AES256Encrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                          unsigned char* out, unsigned int* olen, bool flag);
int openssl_AES256Decrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                          unsigned char* out, unsigned int* olen, bool flag);
int openssl_SMS4ECBEncrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                           unsigned char* out, unsigned int* olen, bool flag);
int openssl_SMS4ECBDecrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                           unsigned char* out, unsigned int* olen, bool flag);
int openssl_SM4Enc(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                   unsigned char* out, unsigned int* olen, bool flag);
int openssl_SM4Dec(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                   unsigned char* out, unsigned int* olen, bool flag);
int openssl_DES3Encrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                        unsigned char* out, unsigned int* olen, bool flag);
int openssl_DES3Decrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                        unsigned char* out, unsigned int* olen, bool flag);
int openssl_RC4Decrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                       unsigned char* out, unsigned int* olen, bool flag);
int RC4_ECBDecrypt(const unsigned char* key, unsigned int klen, const unsigned char* in, unsigned int n,
                   unsigned char* out, unsigned int* olen, bool unpad);

// Loads OpenSSL's legacy and default providers once (RC2-40 PKCS#12, RC4 via EVP).
void ensureLegacyProviders();
