// Algorithm tables and the certificate thumbprint.
#include "OpensslPtr.h"
#include "util.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

std::string str(const char* s) { return s ? s : "(null)"; }

TEST(AlgorithmTables, SymmetricCiphers) {
    struct Case {
        const char* alg;
        int key, block;
        const char* content;
    } cases[] = {
        {"3des", 24, 8, "des-ede3-cbc"},
        {"aes256", 32, 16, "aes-256-cbc"},
        {"sm1", 16, 16, "1.2.156.10197.1.102"},
        {"sm4", 16, 16, "1.2.156.10197.1.104"},
        {"SM4", 0, 0, nullptr},
        {"aes", 0, 0, nullptr},
        {"", 0, 0, nullptr},
        {nullptr, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.alg));
        EXPECT_EQ(get_keylen_by_alg(c.alg), c.key);
        EXPECT_EQ(get_blocklen_by_alg(c.alg), c.block);
        EXPECT_EQ(str(get_symmalgstr_by_alg(c.alg)), str(c.content));
        // The envelope builder resolves every content name with OBJ_txt2obj.
        if (c.content) {
            ASN1_OBJECT* obj = OBJ_txt2obj(c.content, 0);
            EXPECT_NE(obj, nullptr);
            ASN1_OBJECT_free(obj);
        }
    }
    // The key and block lengths agree with OpenSSL's ciphers.
    EXPECT_EQ(EVP_CIPHER_get_key_length(EVP_des_ede3_cbc()), get_keylen_by_alg("3des"));
    EXPECT_EQ(EVP_CIPHER_get_key_length(EVP_aes_256_cbc()), get_keylen_by_alg("aes256"));
    EXPECT_EQ(EVP_CIPHER_get_block_size(EVP_des_ede3_cbc()), get_blocklen_by_alg("3des"));
}

TEST(AlgorithmTables, Digests) {
    struct Case {
        const char* alg;
        int headerLen;
        const unsigned char* header;
        unsigned int sgd;
        const char* oid;
    } cases[] = {
        {"sha1", 15, TofSHA1, 2, "1.3.14.3.2.26"},       {"sha256", 19, TofSHA256, 4, "2.16.840.1.101.3.4.2.1"},
        {"md5", 18, TofMD5, 2, "1.2.840.113549.2.5"},    {"ecdsa-sm2-with-sm3", 0, nullptr, 1, "1.3.14.3.2.26"},
        {"sm3", 0, nullptr, 1, "1.2.156.10197.1.401"},   {"SHA1", 0, nullptr, 1, "1.2.156.10197.1.401"},
        {nullptr, 0, nullptr, 1, "1.2.156.10197.1.401"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.alg));
        EXPECT_EQ(get_hashheaderlength_by_hashalgstr(c.alg), c.headerLen);
        EXPECT_EQ(get_hashheader_by_hashalgstr(c.alg), c.header);
        EXPECT_EQ(get_sgdalg_by_algstr(c.alg), c.sgd);
        EXPECT_STREQ(get_hashoid_by_algstr(c.alg), c.oid);
    }
}

// Each DigestInfo prefix plus a digest is the DER that OpenSSL writes for it.
TEST(AlgorithmTables, DigestInfoPrefixesMatchDer) {
    struct Case {
        const char* alg;
        const EVP_MD* md;
    } cases[] = {{"sha1", EVP_sha1()}, {"sha256", EVP_sha256()}, {"md5", EVP_md5()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        int mdLen = EVP_MD_get_size(c.md);
        motru::X509SigPtr sig(X509_SIG_new());
        X509_ALGOR* algor = nullptr;
        ASN1_OCTET_STRING* digest = nullptr;
        X509_SIG_getm(sig.get(), &algor, &digest);
        X509_ALGOR_set0(algor, OBJ_nid2obj(EVP_MD_get_type(c.md)), V_ASN1_NULL, nullptr);
        std::string value(static_cast<size_t>(mdLen), '\x5a');
        ASN1_OCTET_STRING_set(digest, reinterpret_cast<const unsigned char*>(value.data()), mdLen);
        unsigned char* der = nullptr;
        int derLen = i2d_X509_SIG(sig.get(), &der);
        ASSERT_GT(derLen, 0);
        int prefix = get_hashheaderlength_by_hashalgstr(c.alg);
        EXPECT_EQ(derLen, prefix + mdLen);
        EXPECT_EQ(0, std::memcmp(der, get_hashheader_by_hashalgstr(c.alg), static_cast<size_t>(prefix)));
        OPENSSL_free(der);
    }
}

TEST(AlgorithmTables, DigestObjects) {
    EXPECT_EQ(get_hashevpmd_by_oid("1.3.14.3.2.26"), EVP_sha1());
    EXPECT_EQ(get_hashevpmd_by_oid("2.16.840.1.101.3.4.2.1"), EVP_sha256());
    EXPECT_EQ(get_hashevpmd_by_oid("1.2.840.113549.2.5"), EVP_md5());
    EXPECT_EQ(get_hashevpmd_by_oid("1.2.156.10197.1.401"), EVP_sm3());
    EXPECT_EQ(get_hashevpmd_by_oid("1.2.840.113549.1.1.5"), nullptr);
    EXPECT_EQ(get_hashevpmd_by_oid(nullptr), nullptr);

    EXPECT_EQ(get_thumbevpmd_by_thumblength(40), EVP_sha1());
    EXPECT_EQ(get_thumbevpmd_by_thumblength(64), EVP_sha256());
    EXPECT_EQ(get_thumbevpmd_by_thumblength(32), EVP_md5());
    EXPECT_EQ(get_thumbevpmd_by_thumblength(0), EVP_sha1());
    EXPECT_EQ(get_thumbevpmd_by_thumblength(41), EVP_sha1());
}

TEST(AlgorithmTables, KeyAlgorithms) {
    struct Case {
        const char* in;
        const char* algoid;     // get_asymmalgoid_by_algstr
        const char* algstr;     // get_asymmalgstr_by_alg
        const char* byOid;      // get_asymmalgstr_by_oid
        const char* oidByName;  // get_asymmoidstr_by_alg
    } cases[] = {
        {"SM2", "1.2.156.10197.1.301.3", nullptr, "", ""},
        {"RSA", "1.2.840.113549.1.1.1", nullptr, "", ""},
        {"sm2", nullptr, nullptr, "", "1.2.156.10197.1.501"},
        {"rsa", nullptr, nullptr, "", "1.2.840.113549.1.1"},
        {"1.2.156.10197.1.501", nullptr, "1.2.156.10197.1.301.3", "sm2", ""},
        {"1.2.840.113549.1.1.1", nullptr, "1.2.840.113549.1.1.1", "rsa", ""},
        {"1.2.840.113549.1.1.11", nullptr, "1.2.840.113549.1.1.1", "rsa", ""},
        {"1.2.156.10197.1.301", nullptr, nullptr, "", ""},
        {nullptr, nullptr, nullptr, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.in));
        EXPECT_EQ(str(get_asymmalgoid_by_algstr(c.in)), str(c.algoid));
        EXPECT_EQ(str(get_asymmalgstr_by_alg(c.in)), str(c.algstr));
        EXPECT_STREQ(get_asymmalgstr_by_oid(c.in), c.byOid);
        EXPECT_STREQ(get_asymmoidstr_by_alg(c.in), c.oidByName);
    }
}

TEST(Thumbprint, DigestOfDerAsUpperHex) {
    motru::PKeyPtr key(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key);
    motru::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 12345);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("thumb"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
    unsigned char* der = nullptr;
    int derLen = i2d_X509(cert.get(), &der);
    ASSERT_GT(derLen, 0);
    struct Case {
        const EVP_MD* md;
        size_t hexLen;
    } cases[] = {{EVP_sha1(), 40}, {EVP_md5(), 32}, {EVP_sha256(), 64}, {EVP_sm3(), 64}};
    for (const auto& c : cases) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(der, static_cast<size_t>(derLen), digest, &n, c.md, nullptr), 1);
        std::string thumb = get_Thumb(c.md, cert.get());
        EXPECT_EQ(thumb.size(), c.hexLen);
        EXPECT_EQ(thumb, hexUpper(digest, n));
        EXPECT_EQ(thumb.find_first_of("abcdef"), std::string::npos);
    }
    OPENSSL_free(der);
    EXPECT_EQ(get_Thumb(EVP_sha1(), nullptr), "");
}

}  // namespace
