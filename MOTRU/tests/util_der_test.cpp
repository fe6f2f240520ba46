// DER walking and certificate extensions.
#include "OpensslPtr.h"
#include "util.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(DerWalk, HeaderForms) {
    struct Case {
        Bytes der;
        unsigned int len, hdr;
    } cases[] = {
        {{0x30, 0x82, 0x01, 0x02}, 258, 4},
        {{0x30, 0x81, 0x90}, 144, 3},
        {{0x30, 0x05}, 5, 2},
    };
    for (const auto& c : cases) {
        // Accepted exactly when the content fits.
        size_t whole = c.hdr + c.len;
        Bytes full = c.der;
        full.resize(whole);
        unsigned int len = 0, hdr = 0;
        EXPECT_TRUE(derElement(full.data(), whole, len, hdr));
        EXPECT_EQ(len, c.len);
        EXPECT_EQ(hdr, c.hdr);
        EXPECT_FALSE(derElement(full.data(), whole - 1, len, hdr));
    }
}

TEST(DerWalk, BoundedHeaderRejects) {
    struct Case {
        Bytes der;
        const char* why;
    } cases[] = {
        {{}, "empty"},
        {{0x30}, "no length octet"},
        {{0x30, 0x81}, "0x81 without its octet"},
        {{0x30, 0x82, 0x01}, "0x82 with one octet"},
        {{0x30, 0x80, 0x00, 0x00}, "indefinite length"},
        {{0x30, 0x83, 0x00, 0x00, 0x01, 0x00}, "three length octets"},
        {{0x30, 0x03, 0x01, 0x02}, "content past the end"},
    };
    for (const auto& c : cases) {
        unsigned int len = 0, hdr = 0;
        EXPECT_FALSE(derElement(c.der.data(), c.der.size(), len, hdr)) << c.why;
    }
}

TEST(DerWalk, ContextSpecificInFirstThreeElements) {
    const Bytes second = {0x02, 0x01, 0x05, 0xA1, 0x03, 0x04, 0x01, 0x41};
    unsigned int off = 99;
    EXPECT_EQ(getContextSpecific(1, second.data(), second.size(), off), 3);
    EXPECT_EQ(off, 3u);
    // which outside 0..2 looks for [0]
    const Bytes zero = {0xA0, 0x00};
    EXPECT_EQ(getContextSpecific(7, zero.data(), zero.size(), off), 0);

    const Bytes fourth = {0x02, 0x01, 0x05, 0x02, 0x01, 0x06, 0x02, 0x01, 0x07, 0xA1, 0x00};
    EXPECT_EQ(getContextSpecific(1, fourth.data(), fourth.size(), off), -1);
    EXPECT_EQ(getContextSpecific(2, second.data(), second.size(), off), -1);

    // A skipped element whose length runs past the end, and a match that does not fit.
    const Bytes overlong = {0x02, 0x7F, 0x05, 0xA1, 0x00};
    EXPECT_EQ(getContextSpecific(1, overlong.data(), overlong.size(), off), -1);
    const Bytes cut = {0x02, 0x01, 0x05, 0xA1, 0x05, 0x04};
    EXPECT_EQ(getContextSpecific(1, cut.data(), cut.size(), off), -1);
}

bool identify(const Bytes& der, std::string& field, int& olen, int which = 0) {
    std::vector<char> buf(der.size() + 1, 0);
    char* p = buf.data();
    bool ok = getIdentifyCodeHandle(which, der.data(), der.size(), &p, &olen);
    field = buf.data();
    return ok;
}

TEST(DerWalk, IdentifyCodeCopiesFirstFieldOfTaggedElement) {
    std::string field;
    int olen = 0;
    ASSERT_TRUE(identify({0x30, 0x0A, 0xA0, 0x08, 0x04, 0x06, 'a', 'b', 'c', 'd', 'e', 'f'}, field, olen));
    EXPECT_EQ(field, "abcdef");
    EXPECT_EQ(olen, 12);
    ASSERT_TRUE(identify({0x30, 0x0A, 0x02, 0x01, 0x01, 0xA1, 0x05, 0x0C, 0x03, 'x', 'y', 'z'}, field, olen, 1));
    EXPECT_EQ(field, "xyz");
}

TEST(DerWalk, IdentifyCodeRefusesMalformedLengths) {
    struct Case {
        Bytes der;
        const char* why;
    } cases[] = {
        {{0x30, 0x0A, 0xA0, 0x08, 0x04, 0x06, 'a', 'b'}, "outer length past the input"},
        {{0x30, 0x06, 0xA0, 0x08, 0x04, 0x06, 'a', 'b'}, "tagged element past the outer content"},
        {{0x30, 0x06, 0xA0, 0x04, 0x04, 0x7F, 'a', 'b'}, "field past the tagged element"},
        {{0x30, 0x04, 0xA0, 0x02, 0x04, 0x82}, "field header cut"},
        {{0x30, 0x02, 0xA0, 0x00}, "empty tagged element"},
        {{0x30, 0x03, 0x04, 0x01, 0x41}, "no tagged element"},
        {{0x30}, "header only"},
        {{0x30, 0x84, 0x00, 0x00, 0x00, 0x02, 0xA0, 0x00}, "four length octets"},
    };
    for (const auto& c : cases) {
        std::string field;
        int olen = 0;
        EXPECT_FALSE(identify(c.der, field, olen)) << c.why;
        EXPECT_EQ(olen, static_cast<int>(c.der.size()));
        EXPECT_TRUE(field.empty()) << c.why;
    }
}

// ---- extensions ----

using motru::X509Ptr;

void addExt(X509* cert, int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
    ASSERT_NE(ext, nullptr);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

void addRawExt(X509* cert, const char* oid, const Bytes& value) {
    motru::Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
    motru::Asn1OctetStringPtr data(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size()));
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), 0, data.get());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

X509Ptr makeCert() {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x8A);
    addExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addRawExt(cert.get(), "1.2.156.10260.4.1.1", {0x30, 0x07, 0xA0, 0x05, 0x13, 0x03, 'I', 'D', '1'});
    addRawExt(cert.get(), "1.2.156.10260.4.1.1", {0x30, 0x02, 0x05, 0x00});
    return cert;
}

TEST(Extensions, FindByDottedOid) {
    X509Ptr cert = makeCert();
    int len = -1;
    EXPECT_FALSE(x509_get_ext_by_oid(cert.get(), "1.2.3.4", nullptr, &len));
    EXPECT_EQ(len, 0);

    // Size query, then the value of the first of two equal extensions.
    ASSERT_TRUE(x509_get_ext_by_oid(cert.get(), "1.2.156.10260.4.1.1", nullptr, &len));
    ASSERT_EQ(len, 9);
    Bytes value(static_cast<size_t>(len));
    ASSERT_TRUE(x509_get_ext_by_oid(cert.get(), "1.2.156.10260.4.1.1", value.data(), &len));
    EXPECT_EQ(value, (Bytes{0x30, 0x07, 0xA0, 0x05, 0x13, 0x03, 'I', 'D', '1'}));

    // The field inside [0] of that value, as the certificate object reads it.
    std::vector<char> field(value.size() + 1, 0);
    char* p = field.data();
    int olen = 0;
    ASSERT_TRUE(getIdentifyCodeHandle(0, value.data(), value.size(), &p, &olen));
    EXPECT_STREQ(field.data(), "ID1");

    EXPECT_FALSE(x509_get_ext_by_oid(nullptr, "2.5.29.15", nullptr, &len));
}

TEST(Extensions, KeyUsageBits) {
    X509Ptr cert = makeCert();
    unsigned char buf[16] = {};
    unsigned int len = 0;
    ASSERT_TRUE(x509_get_key_usage(cert.get(), buf, &len));
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(buf[0], 0x05);  // unused bits
    EXPECT_EQ(buf[1], 0xA0);  // digitalSignature, keyEncipherment

    X509Ptr bare(X509_new());
    EXPECT_FALSE(x509_get_key_usage(bare.get(), buf, &len));
    EXPECT_EQ(len, 0u);
}

}  // namespace
