// Electronic-seal ASN.1 types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/objects.h>

#include "formats.h"
#include "formats_fixture.h"

using fx::Bytes;

namespace {

void setText(ASN1_STRING* s, const char* text) { ASN1_STRING_set(s, text, static_cast<int>(std::strlen(text))); }

void setOid(ASN1_OBJECT** field, const char* oid) {
    // The field may already hold an object from the allocation of its parent, so that one is
    // released before the pointer is overwritten.
    ASN1_OBJECT_free(*field);
    *field = OBJ_txt2obj(oid, 1);
}

void setBits(ASN1_BIT_STRING* b, const Bytes& v) {
    // The setter copies the bytes, so a temporary vector may be passed; the cast only fits its
    // non-const parameter.
    ASN1_BIT_STRING_set(b, const_cast<unsigned char*>(v.data()), v.size());
}

// The caller owns the result until it is pushed onto a stack that is freed with its parent.
ExtData* ext(const char* oid, int critical, const char* value) {
    ExtData* e = ExtData_new();
    setOid(&e->extnID, oid);
    // OpenSSL keeps an ASN.1 boolean as an int: -1 means absent, 0 false and other values true.
    e->critical = critical;
    setText(e->extnValue, value);
    return e;
}

SES_SealInfo* sealInfo() {
    SES_SealInfo* si = SES_SealInfo_new();
    setText(si->header->ID, "ES");
    ASN1_INTEGER_set(si->header->version, 4);
    setText(si->header->Vid, "vendor-1");
    setText(si->esID, "seal-0001");
    ASN1_INTEGER_set(si->property->type, 1);
    setText(si->property->name, "\xE5\x85\xAC\xE7\xAB\xA0");  // UTF-8
    for (const char* c : {"cert one", "cert two"}) {
        ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
        setText(o, c);
        // The stack takes over o, so it is freed along with the seal info.
        sk_ASN1_OCTET_STRING_push(si->property->certList, o);
    }
    // UTCTime has a two-digit year covering 1950 to 2049; the dates used here fall in 2023 and
    // 2027.
    ASN1_UTCTIME_set(si->property->createDate, 1700000000);
    ASN1_UTCTIME_set(si->property->validStart, 1700000000);
    ASN1_UTCTIME_set(si->property->validEnd, 1800000000);
    setText(si->picture->type, "png");
    setText(si->picture->data, "\x89PNG picture bytes");
    ASN1_INTEGER_set(si->picture->width, 120);
    ASN1_INTEGER_set(si->picture->height, 80);
    return si;
}

SESeal* seal(bool withExtensions) {
    SESeal* s = SESeal_new();
    // SESeal_new has already filled this field, so the default is freed before the prepared one
    // takes its place.
    SES_SealInfo_free(s->esealInfo);
    s->esealInfo = sealInfo();
    if (withExtensions) {
        // The stack is created only on request; a null pointer keeps the optional element out of
        // the encoding.
        s->esealInfo->extDatas = sk_ExtData_new_null();
        sk_ExtData_push(s->esealInfo->extDatas, ext("1.2.3.4", -1, "first"));
        sk_ExtData_push(s->esealInfo->extDatas, ext("1.2.3.5", 0xFF, "second"));
    }
    setText(s->signInfo->cert, "issuer certificate");
    setOid(&s->signInfo->signatureAlorithm, "1.2.156.10197.1.501");
    setBits(s->signInfo->signData, Bytes(64, 0x5A));
    return s;
}

template <typename T>
Bytes encode(T* v, int (*i2d)(const T*, unsigned char**)) {
    unsigned char* out = nullptr;
    // With out null, i2d allocates the buffer, which has to be released with OPENSSL_free. A
    // negative result gives an empty vector.
    int n = i2d(v, &out);
    Bytes der(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return der;
}

// Tags of the elements directly inside the outer SEQUENCE.
std::vector<int> childTags(const Bytes& der) {
    std::vector<int> tags;
    const unsigned char* p = der.data();
    long len = 0;
    int tag = 0, cls = 0;
    // Bit 0x80 of the result reports a malformed header. The walk then stops, and the caller gets
    // the tags gathered so far.
    if (ASN1_get_object(&p, &len, &tag, &cls, der.size()) & 0x80) return tags;
    const unsigned char* end = p + len;
    while (p < end) {
        const unsigned char* start = p;
        if (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) break;
        // Records the raw first byte and not the parsed tag number, so class and constructed bits
        // stay visible: a SEQUENCE shows as 0x30 and a constructed [0] as 0xA0.
        tags.push_back(start[0]);
        // p already stands behind the header, so adding len skips the contents without descending
        // into them.
        p += len;
    }
    return tags;
}

}  // namespace

TEST(SealTypes, SealInfoExtensionsAreOptionalAndOrdered) {
    SES_SealInfo* plain = sealInfo();
    Bytes der = encode(plain, i2d_SES_SealInfo);
    SES_SealInfo_free(plain);
    // The children are header, esID as an IA5String (0x16), property and picture.
    EXPECT_EQ(childTags(der), (std::vector<int>{0x30, 0x16, 0x30, 0x30}));
    const unsigned char* p = der.data();
    SES_SealInfo* back = d2i_SES_SealInfo(nullptr, &p, der.size());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->extDatas, nullptr);
    SES_SealInfo_free(back);

    SESeal* s = seal(true);
    Bytes withExt = encode(s->esealInfo, i2d_SES_SealInfo);
    SESeal_free(s);
    // The extensions come last, as a constructed [0] element.
    EXPECT_EQ(childTags(withExt), (std::vector<int>{0x30, 0x16, 0x30, 0x30, 0xA0}));
    p = withExt.data();
    back = d2i_SES_SealInfo(nullptr, &p, withExt.size());
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(sk_ExtData_num(back->extDatas), 2);
    ExtData* first = sk_ExtData_value(back->extDatas, 0);
    ExtData* second = sk_ExtData_value(back->extDatas, 1);
    EXPECT_EQ(fx::dotted(first->extnID), "1.2.3.4");
    EXPECT_EQ(first->critical, -1) << "unset critical stays out of the encoding";
    EXPECT_EQ(fx::dotted(second->extnID), "1.2.3.5");
    // Compares with the absent value only, because the test needs presence and not one particular
    // number for true.
    EXPECT_NE(second->critical, -1);
    EXPECT_EQ(childTags(encode(first, i2d_ExtData)), (std::vector<int>{0x06, 0x04}));
    // When set, the BOOLEAN (0x01) stands between the identifier and the value; the first
    // extension has no such element.
    EXPECT_EQ(childTags(encode(second, i2d_ExtData)), (std::vector<int>{0x06, 0x01, 0x04}));
    // first and second belong to back, so they are not freed separately.
    SES_SealInfo_free(back);
}

TEST(SealTypes, SealAndSignatureRoundTrip) {
    SESeal* s = seal(true);
    Bytes sealDer = encode(s, i2d_SESeal);
    ASSERT_FALSE(sealDer.empty());
    const unsigned char* p = sealDer.data();
    SESeal* back = d2i_SESeal(nullptr, &p, sealDer.size());
    ASSERT_NE(back, nullptr);
    // Encoding the decoded seal again must give the same bytes, which covers its fields at once,
    // including those not checked singly.
    EXPECT_EQ(encode(back, i2d_SESeal), sealDer);
    EXPECT_EQ(ASN1_INTEGER_get(back->esealInfo->property->type), 1);
    EXPECT_EQ(sk_ASN1_OCTET_STRING_num(back->esealInfo->property->certList), 2);
    EXPECT_EQ(ASN1_INTEGER_get(back->esealInfo->picture->width), 120);
    SESeal_free(back);

    SES_Signature* sig = SES_Signature_new();
    TBS_Sign* tbs = sig->toSign;
    ASN1_INTEGER_set(tbs->version, 4);
    SESeal_free(tbs->eseal);
    // Ownership of s passes to the signature, and freeing sig later frees the seal too.
    tbs->eseal = s;
    setBits(tbs->timeinfo, {'2', '0', '2', '6'});
    setBits(tbs->dataHash, Bytes(32, 0x11));
    setText(tbs->propertyInfo, "page=1");
    setText(tbs->cert, "signer certificate");
    setOid(&tbs->signatureAlgorithm, "1.2.156.10197.1.501");
    setBits(sig->signature, Bytes(70, 0x22));
    Bytes sigDer = encode(sig, i2d_SES_Signature);
    SES_Signature_free(sig);
    p = sigDer.data();
    SES_Signature* sigBack = d2i_SES_Signature(nullptr, &p, sigDer.size());
    ASSERT_NE(sigBack, nullptr);
    EXPECT_EQ(encode(sigBack, i2d_SES_Signature), sigDer);
    // The seal must keep its exact encoding inside the signature, since a changed byte would no
    // longer match what was signed.
    EXPECT_EQ(encode(sigBack->toSign->eseal, i2d_SESeal), sealDer);
    SES_Signature_free(sigBack);
}

TEST(SealTypes, SignInfoNeedsAnObjectIdentifier) {
    // SEQUENCE { OCTET STRING, <second>, BIT STRING }
    auto signInfo = [](Bytes second) {
        Bytes body = {0x04, 0x01, 0xAA};
        body.insert(body.end(), second.begin(), second.end());
        body.insert(body.end(), {0x03, 0x02, 0x00, 0x55});
        // One length byte is enough while the body is under 128 bytes: with the good identifier it
        // is 3 + 5 + 4 = 12.
        Bytes der = {0x30, static_cast<unsigned char>(body.size())};
        der.insert(der.end(), body.begin(), body.end());
        return der;
    };
    // The identifier byte 0x2A packs the first two arcs as 40 * 1 + 2, so the whole reads 1.2.3.4.
    Bytes good = signInfo({0x06, 0x03, 0x2A, 0x03, 0x04});
    const unsigned char* p = good.data();
    SES_SignInfo* ok = d2i_SES_SignInfo(nullptr, &p, good.size());
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(fx::dotted(ok->signatureAlorithm), "1.2.3.4");
    SES_SignInfo_free(ok);

    // An INTEGER, an OCTET STRING and a missing element must each fail to decode, so the field is
    // neither optional nor open to other types.
    for (Bytes second : {Bytes{0x02, 0x01, 0x05}, Bytes{0x04, 0x01, 0x06}, Bytes{}}) {
        Bytes der = signInfo(second);
        // Decoding moves p, so it is set again for each buffer.
        p = der.data();
        EXPECT_EQ(d2i_SES_SignInfo(nullptr, &p, der.size()), nullptr);
    }
}

TEST(SealTypes, KindTableHoldsGbkNames) {
    // The UTF-8 spelling serves only to make a failure readable. Each name has two characters, six
    // bytes in UTF-8 but four in GBK.
    const char* utf8[] = {"\xE9\x80\x9A\xE7\x94\xA8", "\xE5\x85\xAC\xE7\xAB\xA0", "\xE7\xA7\x81\xE7\xAB\xA0",
                          "\xE7\xAD\xBE\xE5\x90\x8D"};
    const char* gbk[] = {"\xCD\xA8\xD3\xC3", "\xB9\xAB\xD5\xC2", "\xCB\xBD\xD5\xC2", "\xC7\xA9\xC3\xFB"};
    for (int i = 0; i < 4; ++i) {
        // A row's position equals its type number, so the table can be indexed by type.
        EXPECT_EQ(sealtypes[i].type, i);
        EXPECT_STREQ(sealtypes[i].name, gbk[i]) << utf8[i];
    }
}
