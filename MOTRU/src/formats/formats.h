// SM2 blobs and ASN.1 types, software SM2 and SM3, PKCS#7 builders,
// the foreign envelope repair and the electronic-seal ASN.1 types.
#pragma once

#include <cstddef>

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "skf.h"

using Struct_ECCCIPHERBLOB = ECCCIPHERBLOB;
using Struct_ECCPUBLICKEYBLOB = ECCPUBLICKEYBLOB;

// ---- GM/T 0009 ASN.1 types ----
struct SM2_CIPHER_st {
    ASN1_INTEGER* xcoordinate;
    ASN1_INTEGER* ycoordinate;
    ASN1_OCTET_STRING* hash;
    ASN1_OCTET_STRING* ciphertext;
};
typedef struct SM2_CIPHER_st SM2_CIPHER;
DECLARE_ASN1_FUNCTIONS(SM2_CIPHER)

struct SM2ENVELOPEDKEY_st {
    X509_ALGOR* symAlgID;
    SM2_CIPHER* symEncryptedKey;
    ASN1_BIT_STRING* sm2PublicKey;
    ASN1_BIT_STRING* sm2EncryptedPrivateKey;
};
typedef struct SM2ENVELOPEDKEY_st SM2ENVELOPEDKEY;
DECLARE_ASN1_FUNCTIONS(SM2ENVELOPEDKEY)

// The GM/T 0009 default user ID "1234567812345678".
extern const unsigned char signer_id[16];
constexpr unsigned int kSignerIdLen = 16;

// ---- blob <-> DER ----
bool SM2CipherEncode(Struct_ECCCIPHERBLOB* blob, unsigned char* out, unsigned int* olen);
bool SM2CipherDecode(unsigned char* der, unsigned int len, Struct_ECCCIPHERBLOB* out, unsigned int* olen);
bool SM2CipherDecodeC1C2C3(unsigned char* pub, unsigned int publen, unsigned char* der, unsigned int len,
                           Struct_ECCCIPHERBLOB* out, unsigned int* olen);

// ---- software SM2 and SM3 (0 success unless stated) ----
// The key arguments are EVP_PKEY (an SM2 key) in place of an EC_KEY.
int openssl_SM2_SOFT_Verify(EVP_PKEY* key, unsigned char* msg, unsigned int n, unsigned char* sig, unsigned int siglen);
int openssl_SM3HashWithPreprocess(unsigned char* msg, unsigned int n, EVP_PKEY* key, unsigned char* id,
                                  unsigned int idlen, unsigned char* out, size_t* outlen);
int openssl_SM3HashWithPreprocess(unsigned char* msg, unsigned int n, Struct_ECCPUBLICKEYBLOB* pub, unsigned char* id,
                                  unsigned int idlen, unsigned char* out, size_t* outlen);
int openssl_SM2_SOFT_Verify_Digest(Struct_ECCPUBLICKEYBLOB* pub, unsigned char* dgst, unsigned int dlen,
                                   unsigned char* sig, unsigned int siglen);
// 1 success, 0 failure; size query (out null): *olen = n + 512.
int openssl_pubkey_encryption(const unsigned char* in, int n, EVP_PKEY* key, unsigned char* out, size_t* olen);
// 0 success, -1 failure; size query (out null): *olen = n.
int PrvKeyDecrypt_OpenSSL(const unsigned char* priv, unsigned int privlen, const unsigned char* in, unsigned int n,
                          unsigned char* out, unsigned int* olen);

// ---- PKCS#7 builders ----
// Registers the two GM/T 0010 content types once per process (thread-safe).
void registerGmObjects();
bool pkcs7_build(bool detached, char* digestOid, char* signAlgOid, unsigned char* content, unsigned int clen,
                 unsigned char* sig, unsigned int slen, X509* cert, unsigned char** out, unsigned int* olen);
bool envelop_build(const char* symOid, const char* keyEncOid, unsigned char* iv, unsigned int ivlen,
                   unsigned char* encKey, unsigned int eklen, unsigned char* encData, unsigned int edlen, X509* cert,
                   unsigned char** out, unsigned int* olen);

// ---- foreign envelope ----
struct XELQ_PKCS7_RECIP_INFO_st {
    ASN1_INTEGER* version;
    ASN1_OCTET_STRING* issuer_and_serial;
    X509_ALGOR* key_enc_algor;
    ASN1_OCTET_STRING* enc_key;
    X509* cert;  // not encoded
};
typedef struct XELQ_PKCS7_RECIP_INFO_st XELQ_PKCS7_RECIP_INFO;
DECLARE_ASN1_FUNCTIONS(XELQ_PKCS7_RECIP_INFO)
DEFINE_STACK_OF(XELQ_PKCS7_RECIP_INFO)

struct XELQ_PKCS7_ENVELOPE_st {
    ASN1_INTEGER* version;
    STACK_OF(XELQ_PKCS7_RECIP_INFO) * recipientinfo;
    PKCS7_ENC_CONTENT* enc_data;
};
typedef struct XELQ_PKCS7_ENVELOPE_st XELQ_PKCS7_ENVELOPE;
DECLARE_ASN1_FUNCTIONS(XELQ_PKCS7_ENVELOPE)

PKCS7* XELQ_Repair(const unsigned char* der, int len, X509* cert);

// ---- electronic-seal types ----
#include "SealTypes.h"
