// Owners of OpenSSL objects: a std::unique_ptr that frees its object with the
// object's own free function. OpensslPtr<T, T_free> serves types not named here.
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace motru {

template <class T, auto Free>
struct OpensslFree {
    void operator()(T* p) const { Free(p); }
};

template <class T, auto Free>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, Free>>;

// Bytes OpenSSL allocated (i2d output and the like) and texts (BN_bn2hex).
struct OpensslBytesFree {
    template <class T>
    void operator()(T* p) const {
        OPENSSL_free(p);
    }
};
using OpensslBytesPtr = std::unique_ptr<unsigned char, OpensslBytesFree>;
using OpensslTextPtr = std::unique_ptr<char, OpensslBytesFree>;

using X509Ptr = OpensslPtr<X509, X509_free>;
using X509ReqPtr = OpensslPtr<X509_REQ, X509_REQ_free>;
using X509SigPtr = OpensslPtr<X509_SIG, X509_SIG_free>;
using X509ExtensionPtr = OpensslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using AlgorPtr = OpensslPtr<X509_ALGOR, X509_ALGOR_free>;
using AkidPtr = OpensslPtr<AUTHORITY_KEYID, AUTHORITY_KEYID_free>;
using PKeyPtr = OpensslPtr<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtxPtr = OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxPtr = OpensslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtxPtr = OpensslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using CipherPtr = OpensslPtr<EVP_CIPHER, EVP_CIPHER_free>;
using EncoderCtxPtr = OpensslPtr<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
using BioPtr = OpensslPtr<BIO, BIO_free>;
using BioChainPtr = OpensslPtr<BIO, BIO_free_all>;  // frees the whole chain
using BnPtr = OpensslPtr<BIGNUM, BN_free>;
using BnCtxPtr = OpensslPtr<BN_CTX, BN_CTX_free>;
using EcGroupPtr = OpensslPtr<EC_GROUP, EC_GROUP_free>;
using EcPointPtr = OpensslPtr<EC_POINT, EC_POINT_free>;
using EcdsaSigPtr = OpensslPtr<ECDSA_SIG, ECDSA_SIG_free>;
using ParamBldPtr = OpensslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using ParamPtr = OpensslPtr<OSSL_PARAM, OSSL_PARAM_free>;
using Pkcs7Ptr = OpensslPtr<PKCS7, PKCS7_free>;
using Pkcs7SignedPtr = OpensslPtr<PKCS7_SIGNED, PKCS7_SIGNED_free>;
using Pkcs7SignerInfoPtr = OpensslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using Pkcs7RecipInfoPtr = OpensslPtr<PKCS7_RECIP_INFO, PKCS7_RECIP_INFO_free>;
using Pkcs8Ptr = OpensslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using Pkcs12Ptr = OpensslPtr<PKCS12, PKCS12_free>;
using Asn1ObjectPtr = OpensslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1StringPtr = OpensslPtr<ASN1_STRING, ASN1_STRING_free>;
using Asn1Utf8StringPtr = OpensslPtr<ASN1_UTF8STRING, ASN1_UTF8STRING_free>;
using Asn1OctetStringPtr = OpensslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1TypePtr = OpensslPtr<ASN1_TYPE, ASN1_TYPE_free>;

// One more owner of an object another owner holds: counted, not copied.
// Null when obj is null or its count cannot be raised.
inline X509Ptr shareX509(X509* obj) { return X509Ptr(obj && X509_up_ref(obj) == 1 ? obj : nullptr); }
inline PKeyPtr sharePKey(EVP_PKEY* obj) { return PKeyPtr(obj && EVP_PKEY_up_ref(obj) == 1 ? obj : nullptr); }

}  // namespace motru
