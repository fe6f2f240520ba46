// Shared by the signedData, encryption, envelope and sealed-file tests: a
// demo virtual key per test suite, device objects with the PIN set, and
// OpenSSL-only helpers that take messages and envelopes apart.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <openssl/pkcs7.h>

#include "OpensslPtr.h"
#include "lib_certops_fixture.h"
#include "lib_enum_fixture.h"

namespace p7test {

using certops::b64;
using certops::bytes;
using certops::Cert;
using certops::KeyKind;
using certops::Object;
using certops::Pkey;
using certops::unb64;

enum class KeyType { Rsa = 1, Sm2 = 2 };

// One demo key for a whole suite: making it runs the softkey tool.
class DeviceSuite : public ::testing::Test {
public:
    static void SetUpTestSuite() { s_key = new motru_test::DemoKey(); }
    static void TearDownTestSuite() {
        delete s_key;
        s_key = nullptr;
    }

protected:
    void SetUp() override { ASSERT_TRUE(s_key && s_key->ok()) << "demo key not made"; }

    // The encryption (sign false) or signature certificate of a container, PIN set.
    static Object device(KeyType type, bool sign = false) {
        Object o(motru_test::deviceCertificate(s_key->driver(), static_cast<int>(type), sign));
        if (o) o->put_UserPIN(motru_test::kDemoPin);
        return o;
    }
    // A device object whose copied driver table is changed by edit.
    static Object deviceWith(KeyType type, const std::function<void(gm_func_t&)>& edit) {
        Object base = device(type);
        if (!base) return Object();
        const _st_provandcert& from = base->location();
        _st_provandcert loc;
        copyName(loc.cspname, from.cspname);
        copyName(loc.SKFSOPath, from.SKFSOPath);
        copyName(loc.devname, from.devname);
        copyName(loc.appname, from.appname);
        copyName(loc.conname, from.conname);
        loc.gm_func = from.gm_func;
        edit(loc.gm_func);
        loc.cert = motru::shareX509(base->cert());
        Object o(new CertificateX(std::move(loc), nullptr, nullptr));
        o->put_UserPIN(motru_test::kDemoPin);
        return o;
    }
    static motru_test::DemoKey& key() { return *s_key; }

    static motru_test::DemoKey* s_key;
};

inline motru_test::DemoKey* DeviceSuite::s_key = nullptr;

using P7 = motru::Pkcs7Ptr;

inline P7 parseP7(const std::string& der) {
    const unsigned char* p = bytes(der);
    return P7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

inline std::string derOf(PKCS7* p7) {
    unsigned char* out = nullptr;
    int n = i2d_PKCS7(p7, &out);
    if (n <= 0) return "";
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return s;
}

inline std::string oid(const ASN1_OBJECT* o) {
    char buf[128] = {};
    OBJ_obj2txt(buf, sizeof buf, o, 1);
    return buf;
}

// Applies edit to the SignedData of a Base64 message of either form and
// returns the re-encoded message in Base64 ("" when it does not parse).
inline std::string editSignedData(const std::string& msgB64, const std::function<void(PKCS7_SIGNED*)>& edit) {
    P7 p7 = parseP7(unb64(msgB64));
    if (!p7) return "";
    if (OBJ_obj2nid(p7->type) == NID_pkcs7_signed) {
        edit(p7->d.sign);
        return b64(derOf(p7.get()));
    }
    ASN1_STRING* seq = p7->d.other ? p7->d.other->value.sequence : nullptr;
    if (!seq) return "";
    const unsigned char* p = ASN1_STRING_get0_data(seq);
    motru::Pkcs7SignedPtr sd(d2i_PKCS7_SIGNED(nullptr, &p, ASN1_STRING_length(seq)));
    if (!sd) return "";
    edit(sd.get());
    unsigned char* out = nullptr;
    int n = i2d_PKCS7_SIGNED(sd.get(), &out);
    ASN1_STRING_set(seq, out, n);
    OPENSSL_free(out);
    return b64(derOf(p7.get()));
}

// The embedded content octets of a SignedData (either inner type).
inline ASN1_OCTET_STRING* contentOctets(PKCS7_SIGNED* sd) {
    PKCS7* c = sd->contents;
    if (!c || !c->d.ptr) return nullptr;
    if (OBJ_obj2nid(c->type) == NID_pkcs7_data) return c->d.data;
    return c->d.other->type == V_ASN1_OCTET_STRING ? c->d.other->value.octet_string : nullptr;
}

// The fields of an envelope read with OpenSSL alone.
struct EnvelopeView {
    int recipientVersion = -1;
    std::string keyEncOid, contentOid, iv, encKey, encContent;
    X509_NAME* issuer = nullptr;  // valid while p7 lives
    ASN1_INTEGER* serial = nullptr;
    P7 p7;
};

inline EnvelopeView viewEnvelope(const std::string& der) {
    EnvelopeView v;
    v.p7 = parseP7(der);
    if (!v.p7 || OBJ_obj2nid(v.p7->type) != NID_pkcs7_enveloped) return v;
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(v.p7->d.enveloped->recipientinfo, 0);
    v.recipientVersion = static_cast<int>(ASN1_INTEGER_get(ri->version));
    v.keyEncOid = oid(ri->key_enc_algor->algorithm);
    v.encKey.assign(reinterpret_cast<const char*>(ri->enc_key->data), static_cast<size_t>(ri->enc_key->length));
    v.issuer = ri->issuer_and_serial->issuer;
    v.serial = ri->issuer_and_serial->serial;
    PKCS7_ENC_CONTENT* ec = v.p7->d.enveloped->enc_data;
    v.contentOid = oid(ec->algorithm->algorithm);
    if (ec->algorithm->parameter && ec->algorithm->parameter->type == V_ASN1_OCTET_STRING) {
        ASN1_OCTET_STRING* s = ec->algorithm->parameter->value.octet_string;
        v.iv.assign(reinterpret_cast<const char*>(s->data), static_cast<size_t>(s->length));
    }
    if (ec->enc_data)
        v.encContent.assign(reinterpret_cast<const char*>(ec->enc_data->data),
                            static_cast<size_t>(ec->enc_data->length));
    return v;
}

// RSA PKCS#1 v1.5 or SM2 public-key encryption with OpenSSL alone.
inline std::string pubEncrypt(EVP_PKEY* key, const std::string& in) {
    motru::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (EVP_PKEY_encrypt_init(ctx.get()) <= 0) return "";
    if (EVP_PKEY_is_a(key, "RSA")) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, bytes(in), in.size()) <= 0) return "";
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len, bytes(in), in.size()) <= 0)
        return "";
    out.resize(len);
    return out;
}

inline std::string certDer(X509* cert) {
    unsigned char* d = nullptr;
    int n = i2d_X509(cert, &d);
    if (n <= 0) return "";
    std::string s(reinterpret_cast<char*>(d), static_cast<size_t>(n));
    OPENSSL_free(d);
    return s;
}

inline EVP_PKEY* pubKey(CertificateX& x) { return X509_get0_pubkey(x.cert()); }

}  // namespace p7test
