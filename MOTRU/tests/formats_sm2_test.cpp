// SM2 ciphertext blob <-> DER, Z-value preprocessing, software verification,
// public-key encryption and raw-key decryption.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/core_names.h>

#include "formats.h"
#include "formats_fixture.h"

using fx::Bytes;

namespace {

// Wraps v in a DER tag and definite length. Up to 127 bytes the length is one octet, up to 255 it
// is 0x81 plus one, and beyond that 0x82 plus two, high octet first: 200 bytes give 81 C8 and 300
// give 82 01 2C. Two octets carry at most 65535, so v has to stay below 64 KiB.
Bytes tlv(unsigned char tag, const Bytes& v) {
    Bytes out{tag};
    if (v.size() < 128) {
        out.push_back(static_cast<unsigned char>(v.size()));
    } else if (v.size() < 256) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(v.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(v.size() >> 8));
        out.push_back(static_cast<unsigned char>(v.size()));
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// Joins the parts in order; the tests use it to build the contents of a SEQUENCE and values with a
// chosen leading octet.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes fill(size_t n, unsigned char b) { return Bytes(n, b); }

// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING c2 } from raw contents.
Bytes cipherDer(const Bytes& x, const Bytes& y, const Bytes& hash, const Bytes& c2) {
    // The INTEGER contents go in exactly as given, with no sign octet added or zero stripped. That
    // lets a test build negative or over-long integers, but a valid value with its top bit set
    // needs its own leading 0x00 from the caller.
    return tlv(0x30, cat({tlv(0x02, x), tlv(0x02, y), tlv(0x04, hash), tlv(0x04, c2)}));
}

const unsigned char* blobBytes(const Bytes& b) { return b.data(); }
// Views the bytes as the blob struct without copying, so b must outlive the pointer and must not
// be resized while it is in use. The tests rely on the layout X 0-63, Y 64-127, HASH 128-159,
// CipherLen at 160 and the ciphertext from 164.
ECCCIPHERBLOB* asBlob(Bytes& b) { return reinterpret_cast<ECCCIPHERBLOB*>(b.data()); }

Bytes sm2Encrypt(EVP_PKEY* key, const Bytes& pt) {
    fx::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    EVP_PKEY_encrypt_init(ctx.get());
    // The size query gives an upper bound, because the DER integers for the random point can come
    // out shorter. The second call sets n to the real length, and the resize cuts the buffer to
    // it.
    EVP_PKEY_encrypt(ctx.get(), nullptr, &n, pt.data(), pt.size());
    Bytes out(n);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &n, pt.data(), pt.size()), 1);
    out.resize(n);
    return out;
}

// Decrypts with OpenSSL's own key API as an independent check on the library's output. A failing
// step yields an empty result, so a comparison with a non-empty plaintext fails rather than
// crashes.
Bytes pkeyDecrypt(EVP_PKEY* key, const Bytes& ct) {
    fx::PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t n = 0;
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0) return {};
    // The padding is set just for RSA keys; SM2 decryption has no such parameter.
    if (EVP_PKEY_is_a(key, "RSA")) EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, ct.data(), ct.size()) <= 0) return {};
    Bytes out(n);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, ct.data(), ct.size()) <= 0) return {};
    out.resize(n);
    return out;
}

// Returns the uncompressed public point, 65 bytes: 0x04, then 32 bytes of X and 32 of Y.
Bytes pubPoint(EVP_PKEY* key) {
    Bytes pt(65);
    size_t n = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size(), &n);
    return pt;
}

ECCPUBLICKEYBLOB pubBlob(EVP_PKEY* key) {
    ECCPUBLICKEYBLOB b{};
    b.BitLen = 256;
    Bytes pt = pubPoint(key);
    // Coordinates sit right-aligned in 64-byte fields, so a 32-byte value starts at offset 32 and
    // the zeroed first half stays as padding. In the point, X starts at 1, after the 0x04 octet,
    // and Y at 1 + 32 = 33.
    std::memcpy(b.XCoordinate + 32, pt.data() + 1, 32);
    std::memcpy(b.YCoordinate + 32, pt.data() + 33, 32);
    return b;
}

Bytes privScalar(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    // With d null the call allocates the number, which is why it is freed below.
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    Bytes out(32);
    // Pads on the left to 32 bytes, so a scalar with a small top byte keeps its fixed width
    // instead of shifting.
    BN_bn2binpad(d, out.data(), 32);
    BN_free(d);
    return out;
}

// Runs the library's preprocessing with the default ID and returns the 32-byte digest that an SM2
// signature is made over. n goes in as the buffer's capacity and comes back as the digest length.
// The casts are there because the function takes non-const pointers.
Bytes preprocess(const Bytes& msg, EVP_PKEY* key) {
    Bytes e(32);
    size_t n = e.size();
    EXPECT_EQ(openssl_SM3HashWithPreprocess(const_cast<unsigned char*>(msg.data()), msg.size(), key,
                                            const_cast<unsigned char*>(signer_id), kSignerIdLen, e.data(), &n),
              0);
    EXPECT_EQ(n, 32u);
    return e;
}

// OpenSSL's own SM2 message signing and verifying, with the default ID set.
Bytes digestSign(EVP_PKEY* key, const Bytes& msg) {
    fx::MdCtx md(EVP_MD_CTX_new());
    fx::PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    // The ID has to be on the key context, and that context attached to the digest context, before
    // the init call, because Z is derived from the ID. The digest context does not take ownership
    // of pctx, which is still freed by its own wrapper.
    EVP_PKEY_CTX_set1_id(pctx.get(), signer_id, kSignerIdLen);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, key), 1);
    size_t n = 0;
    // The first call reports the largest possible signature size; the DER signature is often a
    // byte or more shorter, hence the resize after the real call.
    EVP_DigestSign(md.get(), nullptr, &n, msg.data(), msg.size());
    Bytes sig(n);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &n, msg.data(), msg.size()), 1);
    sig.resize(n);
    return sig;
}

bool digestVerify(EVP_PKEY* key, const Bytes& msg, const Bytes& sig) {
    fx::MdCtx md(EVP_MD_CTX_new());
    fx::PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_CTX_set1_id(pctx.get(), signer_id, kSignerIdLen);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key);
    // Compares with 1 because OpenSSL reports a bad signature as 0 and some errors as negative
    // values; both become false here.
    return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// Shares one SM2 key and its self-signed certificate among the tests of the suite, which saves
// making them again for each test. The tests must leave both unchanged, since a change would carry
// over into whichever test runs next.
class Sm2Keys : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // release() moves ownership from the smart pointers to the static raw pointers, so
        // TearDownTestSuite has to free them.
        key_ = fx::sm2Key().release();
        cert_ = fx::selfSigned(key_, 7, "sm2 signer").release();
    }
    static void TearDownTestSuite() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    static EVP_PKEY* key_;
    static X509* cert_;
};
EVP_PKEY* Sm2Keys::key_ = nullptr;
X509* Sm2Keys::cert_ = nullptr;

}  // namespace

// ---- blob <-> DER ----

TEST(Sm2CipherDecode, PlacesFieldsRightAlignedAndSizesBlob) {
    // The two coordinates cover both ways an INTEGER can differ from 32 bytes: x has 31, and y has
    // 33 because 0xF2 sets the top bit and DER then needs a leading 0x00 to keep the number
    // positive.
    Bytes x = fill(31, 0x11), y = cat({{0x00}, fill(32, 0xF2)}), hash = fill(32, 0x33), c2 = fill(16, 0x44);
    Bytes der = cipherDer(x, y, hash, c2);

    unsigned int olen = 0;
    // A null blob asks for the size alone: 164 bytes of head plus 16 of ciphertext make 180.
    ASSERT_TRUE(SM2CipherDecode(der.data(), der.size(), nullptr, &olen));
    EXPECT_EQ(olen, 180u);

    Bytes blob(olen, 0);
    ASSERT_TRUE(SM2CipherDecode(der.data(), der.size(), asBlob(blob), &olen));
    const unsigned char* b = blobBytes(blob);
    EXPECT_EQ(Bytes(b, b + 33), fill(33, 0)) << "31-byte x leaves the leading bytes zero";
    // The X field ends at offset 64, so a 31-byte value starts at 64 - 31 = 33.
    EXPECT_EQ(Bytes(b + 33, b + 64), x);
    EXPECT_EQ(Bytes(b + 64, b + 96), fill(32, 0));
    EXPECT_EQ(Bytes(b + 96, b + 128), fill(32, 0xF2)) << "sign octet dropped";
    EXPECT_EQ(Bytes(b + 128, b + 160), hash);
    EXPECT_EQ(asBlob(blob)->CipherLen, 16u);
    EXPECT_EQ(Bytes(b + 164, b + 180), c2);
}

TEST(Sm2CipherDecode, RefusesMalformedOrOversizedFieldsWithoutWriting) {
    const Bytes x = fill(32, 0x11), hash = fill(32, 0x33), c2 = fill(4, 0x44);
    Bytes truncated = cipherDer(x, x, hash, c2);
    // Dropping the last byte leaves the outer SEQUENCE length one larger than the data that
    // follows.
    truncated.pop_back();
    struct Case {
        const char* what;
        Bytes der;
    } cases[] = {
        {"33-byte x", cipherDer(fill(33, 0x11), x, hash, c2)},
        {"33-byte y beyond the sign octet", cipherDer(x, cat({{0x01}, fill(32, 0x80)}), hash, c2)},
        {"negative x", cipherDer({0x80, 0x01}, x, hash, c2)},
        {"31-byte hash", cipherDer(x, x, fill(31, 0x33), c2)},
        {"33-byte hash", cipherDer(x, x, fill(33, 0x33), c2)},
        {"hash as INTEGER", tlv(0x30, cat({tlv(0x02, x), tlv(0x02, x), tlv(0x02, hash), tlv(0x04, c2)}))},
        {"missing ciphertext", tlv(0x30, cat({tlv(0x02, x), tlv(0x02, x), tlv(0x04, hash)}))},
        {"truncated", truncated},
        {"not DER", {0x01, 0x02, 0x03}},
        {"empty", {}},
    };
    // A well-formed version of these inputs needs 164 + 4 = 168 bytes, so with 400 available a
    // refusal comes from the DER and not from the capacity. The 0xEE fill shows up a partial
    // write, and olen must keep its value too.
    for (auto& c : cases) {
        Bytes blob(400, 0xEE);
        unsigned int olen = 400;
        EXPECT_FALSE(SM2CipherDecode(c.der.data(), c.der.size(), asBlob(blob), &olen)) << c.what;
        EXPECT_EQ(blob, fill(400, 0xEE)) << c.what;
        EXPECT_EQ(olen, 400u) << c.what;
        unsigned int q = 0;
        EXPECT_FALSE(SM2CipherDecodeC1C2C3(nullptr, 0, c.der.data(), c.der.size(), nullptr, &q)) << c.what;
    }
}

TEST(Sm2CipherDecode, RefusesABufferSmallerThanTheBlob) {
    Bytes der = cipherDer(fill(32, 1), fill(32, 2), fill(32, 3), fill(16, 4));
    // The blob needs 180 bytes and 179 are offered. The 8 extra bytes behind the stated capacity
    // catch a write past it, and olen is expected to stay at 179 rather than be raised to the
    // needed size.
    Bytes blob(179 + 8, 0xEE);
    unsigned int olen = 179;
    EXPECT_FALSE(SM2CipherDecode(der.data(), der.size(), asBlob(blob), &olen));
    EXPECT_EQ(blob, fill(187, 0xEE));
    EXPECT_EQ(olen, 179u);
}

TEST(Sm2CipherDecodeC1C2C3, LaysOutPointCiphertextHashBehindTheHead) {
    Bytes x = fill(31, 0x11), y = fill(32, 0x22), hash = fill(32, 0x33), c2 = fill(16, 0x44);
    Bytes der = cipherDer(x, y, hash, c2);
    // The recipient's public key as an uncompressed point; it fills the head's coordinates, while
    // the ciphertext's own point goes into the payload.
    Bytes pub = cat({{0x04}, fill(32, 0xA1), fill(32, 0xB2)});

    unsigned int olen = 0;
    ASSERT_TRUE(SM2CipherDecodeC1C2C3(pub.data(), pub.size(), der.data(), der.size(), nullptr, &olen));
    // The payload is 0x04, x, y, c2 and hash: 1 + 32 + 32 + 16 + 32 = 113 bytes. With the 164-byte
    // head that gives 277.
    ASSERT_EQ(olen, 277u);
    Bytes blob(olen, 0);
    ASSERT_TRUE(SM2CipherDecodeC1C2C3(pub.data(), pub.size(), der.data(), der.size(), asBlob(blob), &olen));
    const unsigned char* b = blob.data();
    EXPECT_EQ(Bytes(b + 32, b + 64), fill(32, 0xA1));
    EXPECT_EQ(Bytes(b + 96, b + 128), fill(32, 0xB2));
    // The head's HASH field stays zero in this layout, because the hash travels at the end of the
    // payload.
    EXPECT_EQ(Bytes(b + 128, b + 160), fill(32, 0));
    // CipherLen counts the whole payload, point and hash included, and not just the 16 bytes of
    // c2.
    EXPECT_EQ(asBlob(blob)->CipherLen, 113u);
    EXPECT_EQ(b[164], 0x04);
    EXPECT_EQ(Bytes(b + 165, b + 197), cat({{0x00}, x})) << "x padded to 32 bytes";
    EXPECT_EQ(Bytes(b + 197, b + 229), y);
    EXPECT_EQ(Bytes(b + 229, b + 245), c2);
    EXPECT_EQ(Bytes(b + 245, b + 277), hash) << "the hash ends the buffer";

    // A short public key is refused rather than read past its end.
    EXPECT_FALSE(SM2CipherDecodeC1C2C3(pub.data(), 64, der.data(), der.size(), asBlob(blob), &olen));
}

TEST(Sm2CipherEncode, WritesMinimalIntegers) {
    struct Case {
        unsigned char top;
        size_t intLen;  // content octets of the INTEGER
    } cases[] = {{0x80, 33}, {0x7F, 32}, {0x00, 31}};
    for (const auto& c : cases) {
        Bytes blob(164 + 5, 0);
        ECCCIPHERBLOB* b = asBlob(blob);
        std::memset(b->XCoordinate + 32, 0x5A, 32);
        b->XCoordinate[32] = c.top;
        std::memset(b->YCoordinate + 32, 0x01, 32);
        std::memset(b->HASH, 0x33, 32);
        b->CipherLen = 5;
        std::memset(blob.data() + 164, 0x44, 5);

        unsigned int olen = 0;
        ASSERT_TRUE(SM2CipherEncode(b, nullptr, &olen));
        Bytes der(olen);
        ASSERT_TRUE(SM2CipherEncode(b, der.data(), &olen));
        // The size query is exact here, not an upper bound: the length after encoding must equal
        // the one announced.
        ASSERT_EQ(olen, der.size());
        // SEQUENCE header, then INTEGER x.
        ASSERT_EQ(der[2], 0x02);
        EXPECT_EQ(der[3], c.intLen) << std::hex << int(c.top);

        // Decoding gives the blob back.
        unsigned int blen = 0;
        // In the 0x00 case the decoder gets 31 bytes and has to right-align them to bring back the
        // dropped zero, or the comparison with the original blob fails.
        ASSERT_TRUE(SM2CipherDecode(der.data(), der.size(), nullptr, &blen));
        Bytes back(blen, 0);
        ASSERT_TRUE(SM2CipherDecode(der.data(), der.size(), asBlob(back), &blen));
        EXPECT_EQ(back, blob);
    }
}

TEST_F(Sm2Keys, RealCiphertextSurvivesBlobRoundTripAndDecrypts) {
    Bytes pt = {'s', 'e', 's', 's', 'i', 'o', 'n', ' ', 'k', 'e', 'y'};
    Bytes ct = sm2Encrypt(key_, pt);
    unsigned int olen = 0;
    ASSERT_TRUE(SM2CipherDecode(ct.data(), ct.size(), nullptr, &olen));
    // The plaintext is 11 bytes and SM2 keeps its length, so the blob takes 11 + 164 = 175.
    EXPECT_EQ(olen, pt.size() + 164);
    Bytes blob(olen, 0);
    ASSERT_TRUE(SM2CipherDecode(ct.data(), ct.size(), asBlob(blob), &olen));
    unsigned int dlen = 0;
    ASSERT_TRUE(SM2CipherEncode(asBlob(blob), nullptr, &dlen));
    Bytes der(dlen);
    ASSERT_TRUE(SM2CipherEncode(asBlob(blob), der.data(), &dlen));
    // DER has a single encoding for these values, so the rebuilt ciphertext can be compared byte
    // for byte with OpenSSL's.
    EXPECT_EQ(der, ct);
    EXPECT_EQ(pkeyDecrypt(key_, der), pt);
}

TEST(Sm2EnvelopedKey, TemplateRoundTrip) {
    Bytes inner = cipherDer(fill(32, 1), fill(32, 2), fill(32, 3), fill(16, 4));
    Bytes algo = tlv(0x30, tlv(0x06, {0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x68, 0x01}));  // 1.2.156.10197.1.104.1
    // Each BIT STRING starts with 0x00, the count of unused bits. It is not part of the value, so
    // 66 content octets parse to a 65-byte public key. The key bytes are plain filler and no curve
    // point; the template handles structure, not key validity.
    Bytes der =
        tlv(0x30, cat({algo, inner, tlv(0x03, cat({{0x00}, fill(65, 0x04)})), tlv(0x03, cat({{0x00}, fill(32, 9)}))}));
    // d2i moves the pointer it is given, so it gets a copy and der stays usable for the comparison
    // below.
    const unsigned char* p = der.data();
    SM2ENVELOPEDKEY* k = d2i_SM2ENVELOPEDKEY(nullptr, &p, der.size());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(fx::dotted(k->symAlgID->algorithm), "1.2.156.10197.1.104.1");
    EXPECT_EQ(ASN1_STRING_length(k->symEncryptedKey->ciphertext), 16);
    EXPECT_EQ(ASN1_STRING_length(k->sm2PublicKey), 65);
    // With a null output pointer i2d allocates the buffer itself, which the test then has to
    // release with OPENSSL_free.
    unsigned char* out = nullptr;
    int n = i2d_SM2ENVELOPEDKEY(k, &out);
    EXPECT_EQ(Bytes(out, out + n), der);
    OPENSSL_free(out);
    SM2ENVELOPEDKEY_free(k);
}

// ---- preprocessing and verification ----

TEST_F(Sm2Keys, PreprocessedDigestMatchesOpenSslWithTheDefaultId) {
    const Bytes msg = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    // The key as a certificate yields it (no EC_KEY inside) and as generated.
    for (EVP_PKEY* key : {fx::certKey(cert_), key_}) {
        Bytes e = preprocess(msg, key);
        // SM2 signatures are randomised, so their bytes cannot be compared. The digest is checked
        // from both sides instead: a raw signature over e must pass OpenSSL's message-level check,
        // and OpenSSL's message-level signature must verify against e directly.
        EXPECT_TRUE(digestVerify(key, msg, fx::signRaw(key_, e.data(), e.size())));
        Bytes sig = digestSign(key_, msg);
        fx::PkeyCtx v(EVP_PKEY_CTX_new(key, nullptr));
        EVP_PKEY_verify_init(v.get());
        EXPECT_EQ(EVP_PKEY_verify(v.get(), sig.data(), sig.size(), e.data(), e.size()), 1);
    }

    // The blob form gives the same digest.
    ECCPUBLICKEYBLOB pb = pubBlob(key_);
    Bytes e2(32);
    size_t n = 32;
    ASSERT_EQ(openssl_SM3HashWithPreprocess(const_cast<unsigned char*>(msg.data()), msg.size(), &pb,
                                            const_cast<unsigned char*>(signer_id), kSignerIdLen, e2.data(), &n),
              0);
    EXPECT_EQ(e2, preprocess(msg, key_));
}

TEST_F(Sm2Keys, PreprocessRefusesBadArguments) {
    unsigned char msg[] = "m";
    unsigned char* id = const_cast<unsigned char*>(signer_id);
    unsigned char out[32];
    fx::Pkey rsa = fx::rsaKey(1024);
    ECCPUBLICKEYBLOB offCurve = pubBlob(key_);
    // For a given X at most two Y values lie on the curve, so changing the lowest bit of Y takes
    // the point off it.
    offCurve.YCoordinate[63] ^= 1;
    // Each row departs from the valid call (1 byte, 16-byte ID, 32-byte output, key_) in one
    // argument. ENTL is the ID length in bits held in 16 bits: 8192 * 8 = 65536 no longer fits,
    // while 8191 bytes give 65528.
    struct Case {
        const char* what;
        unsigned int n;
        unsigned int idlen;
        size_t cap;
        EVP_PKEY* key;
    } cases[] = {
        {"empty message", 0, 16, 32, key_},          {"empty id", 1, 0, 32, key_},
        {"id too long for ENTL", 1, 8192, 32, key_}, {"small output", 1, 16, 31, key_},
        {"RSA key", 1, 16, 32, rsa.get()},           {"no key", 1, 16, 32, nullptr},
    };
    for (const auto& c : cases) {
        // The function takes the capacity by pointer, so the row's value is copied before the
        // call.
        size_t cap = c.cap;
        EXPECT_EQ(openssl_SM3HashWithPreprocess(msg, c.n, c.key, id, c.idlen, out, &cap), -1) << c.what;
    }
    size_t cap = 32;
    EXPECT_EQ(openssl_SM3HashWithPreprocess(msg, 1, &offCurve, id, 16, out, &cap), -1) << "point off the curve";
}

TEST_F(Sm2Keys, SoftVerifyHashesWithoutZ) {
    unsigned char msg[] = "plain message";
    // Leaves out the string's terminating zero, which would otherwise become part of the hashed
    // message.
    const unsigned int n = sizeof msg - 1;
    Bytes plain = fx::sm3(msg, n);
    Bytes withZ = preprocess(Bytes(msg, msg + n), key_);
    Bytes good = fx::signRaw(key_, plain.data(), plain.size());
    Bytes zSig = fx::signRaw(key_, withZ.data(), withZ.size());

    // openssl_SM2_SOFT_Verify hashes the message with plain SM3, so it accepts the signature over
    // that digest and refuses the one over the digest with Z. A caller holding a normal SM2
    // message signature has to use the digest variant with a preprocessed digest.
    EXPECT_EQ(openssl_SM2_SOFT_Verify(fx::certKey(cert_), msg, n, good.data(), good.size()), 0);
    EXPECT_EQ(openssl_SM2_SOFT_Verify(fx::certKey(cert_), msg, n, zSig.data(), zSig.size()), -1);
    EXPECT_EQ(openssl_SM2_SOFT_Verify(fx::certKey(cert_), msg, n - 1, good.data(), good.size()), -1);
    EXPECT_EQ(openssl_SM2_SOFT_Verify(nullptr, msg, n, good.data(), good.size()), -1);
    EXPECT_EQ(openssl_SM2_SOFT_Verify(key_, msg, n, nullptr, 0), -1);
    // A SEQUENCE that announces 3 content bytes but has 2, with an INTEGER that stops before its
    // value.
    unsigned char junk[] = {0x30, 0x03, 0x02, 0x01};
    EXPECT_EQ(openssl_SM2_SOFT_Verify(key_, msg, n, junk, sizeof junk), -1);
}

TEST_F(Sm2Keys, VerifyDigestWithBlobKey) {
    unsigned char msg[] = "digest me";
    Bytes e = preprocess(Bytes(msg, msg + 9), key_);
    Bytes sig = fx::signRaw(key_, e.data(), e.size());
    ECCPUBLICKEYBLOB pb = pubBlob(key_);
    // This variant hashes nothing: e already includes Z, and the signature was made over the same
    // 32 bytes.
    EXPECT_EQ(openssl_SM2_SOFT_Verify_Digest(&pb, e.data(), e.size(), sig.data(), sig.size()), 0);

    Bytes other = e;
    other[0] ^= 1;
    EXPECT_EQ(openssl_SM2_SOFT_Verify_Digest(&pb, other.data(), other.size(), sig.data(), sig.size()), -1);
    unsigned char junk[] = {0x04, 0x01, 0x00};
    EXPECT_EQ(openssl_SM2_SOFT_Verify_Digest(&pb, e.data(), e.size(), junk, sizeof junk), -1);
    EXPECT_EQ(openssl_SM2_SOFT_Verify_Digest(nullptr, e.data(), e.size(), sig.data(), sig.size()), -1);

    ECCPUBLICKEYBLOB off = pb;
    off.XCoordinate[63] ^= 1;
    // A key whose point is off the curve gives 1, unlike the -1 of the other failures. Callers
    // must therefore test for 0 and not for a negative result.
    EXPECT_EQ(openssl_SM2_SOFT_Verify_Digest(&off, e.data(), e.size(), sig.data(), sig.size()), 1);
}

// ---- public-key encryption and raw-key decryption ----

TEST(PubkeyEncryption, RsaPkcs1Limits) {
    size_t olen = 0;
    // The size query works without input or key and answers the input length plus 512: 100 + 512 =
    // 612. This function reports success as 1 and failure as 0.
    EXPECT_EQ(openssl_pubkey_encryption(nullptr, 100, nullptr, nullptr, &olen), 1);
    EXPECT_EQ(olen, 612u);

    fx::Pkey rsa = fx::rsaKey(1024);
    Bytes in(118, 0x5C);
    Bytes out(118 + 512);
    olen = out.size();
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 1024-bit key with its 128-byte modulus
    // encrypts up to 117 bytes, and the result is 128 bytes whatever the input length.
    ASSERT_EQ(openssl_pubkey_encryption(in.data(), 117, rsa.get(), out.data(), &olen), 1);
    ASSERT_EQ(olen, 128u);
    out.resize(olen);
    EXPECT_EQ(pkeyDecrypt(rsa.get(), out), Bytes(117, 0x5C));

    // 630 is 118 + 512, the size the query would ask for, so the refusal below is due to the
    // plaintext being one byte too long.
    olen = 630;
    Bytes big(630);
    EXPECT_EQ(openssl_pubkey_encryption(in.data(), 118, rsa.get(), big.data(), &olen), 0);
}

TEST_F(Sm2Keys, PubkeyEncryptionSm2GivesSm2Cipher) {
    Bytes in = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    size_t olen = 0;
    ASSERT_EQ(openssl_pubkey_encryption(in.data(), in.size(), fx::certKey(cert_), nullptr, &olen), 1);
    Bytes out(olen);
    ASSERT_EQ(openssl_pubkey_encryption(in.data(), in.size(), fx::certKey(cert_), out.data(), &olen), 1);
    out.resize(olen);

    const unsigned char* p = out.data();
    SM2_CIPHER* c = d2i_SM2_CIPHER(nullptr, &p, out.size());
    ASSERT_NE(c, nullptr);
    // The parser must stop exactly at the end, which shows that the returned length carries no
    // trailing bytes.
    EXPECT_EQ(p, out.data() + out.size());
    EXPECT_EQ(ASN1_STRING_length(c->hash), 32);
    EXPECT_EQ(ASN1_STRING_length(c->ciphertext), 16);
    SM2_CIPHER_free(c);
    EXPECT_EQ(pkeyDecrypt(key_, out), in);

    // A too-small capacity, a key that cannot encrypt and no key all fail.
    size_t small = 20;
    EXPECT_EQ(openssl_pubkey_encryption(in.data(), in.size(), key_, out.data(), &small), 0);
    // A P-256 key is an elliptic-curve key like SM2, but OpenSSL offers no encryption for it.
    fx::Pkey p256 = fx::p256Key();
    olen = out.size();
    EXPECT_EQ(openssl_pubkey_encryption(in.data(), in.size(), p256.get(), out.data(), &olen), 0);
    EXPECT_EQ(openssl_pubkey_encryption(in.data(), in.size(), nullptr, out.data(), &olen), 0);
}

TEST_F(Sm2Keys, RawPrivateKeyDecryption) {
    Bytes pt = {'r', 'a', 'w', ' ', 'k', 'e', 'y'};
    Bytes ct = sm2Encrypt(key_, pt);
    Bytes d = privScalar(key_);

    unsigned int olen = 0;
    ASSERT_EQ(PrvKeyDecrypt_OpenSSL(d.data(), d.size(), ct.data(), ct.size(), nullptr, &olen), 0);
    // The query answers the ciphertext length, a safe upper bound because the plaintext is shorter
    // by the point, the hash and the DER headers. The real call then lowers olen to 7.
    EXPECT_EQ(olen, ct.size());
    Bytes out(olen);
    ASSERT_EQ(PrvKeyDecrypt_OpenSSL(d.data(), d.size(), ct.data(), ct.size(), out.data(), &olen), 0);
    out.resize(olen);
    EXPECT_EQ(out, pt);

    // A scalar with its leading zero bytes stripped is the same key.
    size_t lead = 0;
    while (lead < d.size() && d[lead] == 0) ++lead;
    out.assign(ct.size(), 0);
    olen = out.size();
    ASSERT_EQ(PrvKeyDecrypt_OpenSSL(d.data() + lead, d.size() - lead, ct.data(), ct.size(), out.data(), &olen), 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + olen), pt);

    // SM2 decryption recomputes the hash stored in the ciphertext, so an unrelated key ends in an
    // error and not in wrong plaintext.
    fx::Pkey other = fx::sm2Key();
    Bytes wrong = privScalar(other.get());
    // A private scalar lies between 1 and the group order minus 1; zero and the order itself are
    // the nearest values outside that range.
    Bytes zero(32, 0);
    Bytes order = {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
    // Starts as a SEQUENCE, but its first element is again tagged 0x30 where an INTEGER has to be.
    Bytes junk(ct.size(), 0x30);
    struct Case {
        const char* what;
        // The rows refer to the vectors above instead of copying them, so those must live as long
        // as the table.
        const Bytes& key;
        const Bytes& in;
    } cases[] = {{"wrong key", wrong, ct},
                 {"zero scalar", zero, ct},
                 {"scalar = order", order, ct},
                 {"not a ciphertext", d, junk}};
    for (const auto& c : cases) {
        Bytes o(c.in.size());
        unsigned int ol = 0;
        EXPECT_EQ(PrvKeyDecrypt_OpenSSL(c.key.data(), c.key.size(), c.in.data(), c.in.size(), o.data(), &ol), -1)
            << c.what;
    }
}
