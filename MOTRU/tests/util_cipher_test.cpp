// Cipher wrappers, PKCS#5 padding, random bytes.
#include "util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Wrapper = int (*)(unsigned char*, const unsigned char*, const unsigned char*, unsigned int, unsigned char*,
                        unsigned int*, bool);

Bytes hexBytes(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Size query, then the call into a buffer of exactly that size followed by a guard byte.
bool call(Wrapper f, const Bytes& key, const Bytes& ivIn, const Bytes& in, Bytes& out) {
    Bytes iv = ivIn;
    unsigned int cap = 0;
    if (f(iv.data(), key.data(), in.data(), in.size(), nullptr, &cap, true) != 0) return false;
    Bytes buf(cap + 1, 0xEE);
    unsigned int olen = 0;
    int rc = f(iv.data(), key.data(), in.data(), in.size(), buf.data(), &olen, true);
    EXPECT_EQ(buf[cap], 0xEE) << "wrote past the size it asked for";
    if (rc != 0) return false;
    EXPECT_LE(olen, cap);
    out.assign(buf.begin(), buf.begin() + olen);
    return true;
}

struct Pair {
    const char* name;
    Wrapper enc, dec;
    size_t key, iv, block;
};

const Pair kPairs[] = {
    {"aes256", openssl_AES256Encrypt, openssl_AES256Decrypt, 32, 16, 16},
    {"sm4-ecb", openssl_SMS4ECBEncrypt, openssl_SMS4ECBDecrypt, 16, 16, 16},
    {"sm4-cbc", openssl_SM4Enc, openssl_SM4Dec, 16, 16, 16},
    {"3des", openssl_DES3Encrypt, openssl_DES3Decrypt, 24, 8, 8},
};

TEST(CipherWrappers, RoundTripsAndSizeQueries) {
    for (const auto& p : kPairs) {
        Bytes key(p.key), iv(p.iv, 0x42);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
        for (unsigned int n : {0u, 1u, 7u, 8u, 15u, 16u, 17u, 100u}) {
            SCOPED_TRACE(std::string(p.name) + " n=" + std::to_string(n));
            Bytes plain(n);
            for (unsigned int i = 0; i < n; ++i) plain[i] = static_cast<unsigned char>(i);
            unsigned int cap = 0;
            ASSERT_EQ(p.enc(iv.data(), key.data(), plain.data(), n, nullptr, &cap, true), 0);
            EXPECT_EQ(cap, (n / 16 + 1) * 16);  // the 16-byte padded length, for 3DES too
            Bytes ct, back;
            ASSERT_TRUE(call(p.enc, key, iv, plain, ct));
            EXPECT_EQ(ct.size(), (n / p.block + 1) * p.block);
            ASSERT_EQ(p.dec(iv.data(), key.data(), ct.data(), ct.size(), nullptr, &cap, true), 0);
            EXPECT_EQ(cap, ct.size());
            ASSERT_TRUE(call(p.dec, key, iv, ct, back));
            EXPECT_EQ(back, plain);
        }
    }
}

TEST(CipherWrappers, DecryptFailures) {
    for (const auto& p : kPairs) {
        SCOPED_TRACE(p.name);
        Bytes key(p.key, 0x11), iv(p.iv, 0x22), plain(20, 0x33), ct, back;
        ASSERT_TRUE(call(p.enc, key, iv, plain, ct));
        // Not a whole number of blocks.
        Bytes cut(ct.begin(), ct.end() - 1);
        EXPECT_FALSE(call(p.dec, key, iv, cut, back));
        // Another key: the padding check fails.
        Bytes other(p.key, 0x12);
        EXPECT_FALSE(call(p.dec, other, iv, ct, back));
        unsigned int olen = 0;
        Bytes out(64);
        EXPECT_NE(p.dec(iv.data(), key.data(), ct.data(), ct.size(), out.data(), nullptr, true), 0);
        EXPECT_NE(p.enc(iv.data(), nullptr, plain.data(), plain.size(), out.data(), &olen, true), 0);
    }
}

TEST(CipherWrappers, KnownAnswers) {
    // The SM4 example of the standard: key = plaintext = 0123456789ABCDEFFEDCBA9876543210.
    Bytes key = hexBytes("0123456789abcdeffedcba9876543210");
    Bytes ct;
    ASSERT_TRUE(call(openssl_SMS4ECBEncrypt, key, {}, key, ct));
    ASSERT_EQ(ct.size(), 32u);
    EXPECT_EQ(Bytes(ct.begin(), ct.begin() + 16), hexBytes("681edf34d206965e86b3e94f536e4246"));

    // RC4 with a 16-byte key through the cipher interface and the low-level stream agree.
    Bytes rc4key(16);
    for (int i = 0; i < 16; ++i) rc4key[static_cast<size_t>(i)] = static_cast<unsigned char>(i + 1);
    Bytes data(40, 0x00), viaEvp;
    ASSERT_TRUE(call(openssl_RC4Decrypt, rc4key, {}, data, viaEvp));
    Bytes viaStream(40);
    unsigned int olen = 0;
    ASSERT_EQ(RC4_ECBDecrypt(rc4key.data(), 16, data.data(), 40, viaStream.data(), &olen, false), 0);
    EXPECT_EQ(olen, 40u);
    EXPECT_EQ(viaEvp, viaStream);
    EXPECT_EQ(Bytes(viaEvp.begin(), viaEvp.begin() + 4), hexBytes("9ac7cc9a"));
}

TEST(Rc4Stream, KeyOfAnyLengthAndUnpadding) {
    const std::string k = "Key", text = "Plaintext";
    Bytes out(text.size());
    unsigned int olen = 0;
    ASSERT_EQ(RC4_ECBDecrypt(reinterpret_cast<const unsigned char*>(k.data()), 3,
                             reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, &olen, false),
              0);
    EXPECT_EQ(olen, text.size());
    ASSERT_EQ(
        RC4_ECBDecrypt(reinterpret_cast<const unsigned char*>(k.data()), 3,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), &olen, false),
        0);
    EXPECT_EQ(out, hexBytes("bbf316e8d940af0ad3"));

    // Encrypt padded data with the same stream, then decrypt and unpad.
    Bytes key(16, 0x5c), padded(16);
    unsigned int plen = 0;
    const unsigned char secret[] = "0123456789";
    ASSERT_EQ(PKCS5Padding(secret, 10, padded.data(), &plen, 16), 0);
    Bytes ct(16), back(16);
    ASSERT_EQ(RC4_ECBDecrypt(key.data(), 16, padded.data(), 16, ct.data(), &olen, false), 0);
    ASSERT_EQ(RC4_ECBDecrypt(key.data(), 16, ct.data(), 16, back.data(), &olen, true), 0);
    EXPECT_EQ(olen, 10u);
    EXPECT_EQ(std::string(back.begin(), back.begin() + 10), "0123456789");

    // An empty key is refused rather than read past.
    EXPECT_NE(RC4_ECBDecrypt(key.data(), 0, padded.data(), 16, ct.data(), &olen, false), 0);
}

TEST(Pkcs5, PaddingLengths) {
    struct Case {
        int n, block;
        unsigned int olen;
    } cases[] = {{0, 16, 16}, {1, 16, 16}, {15, 16, 16}, {16, 16, 32}, {17, 16, 32}, {7, 8, 8}, {8, 8, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + "/" + std::to_string(c.block));
        Bytes in(static_cast<size_t>(c.n), 0xAB);
        unsigned int olen = 0;
        ASSERT_EQ(PKCS5Padding(in.data(), c.n, nullptr, &olen, c.block), 0);
        EXPECT_EQ(olen, c.olen);
        Bytes out(olen);
        ASSERT_EQ(PKCS5Padding(in.data(), c.n, out.data(), &olen, c.block), 0);
        unsigned char pad = static_cast<unsigned char>(c.olen - static_cast<unsigned int>(c.n));
        for (unsigned int i = 0; i < olen; ++i) EXPECT_EQ(out[i], i < static_cast<unsigned int>(c.n) ? 0xAB : pad);
        int back = 0;
        ASSERT_EQ(PKCS5Unpadding(out.data(), static_cast<int>(olen), out.data(), &back), 0);
        EXPECT_EQ(back, c.n);
    }
    unsigned int olen = 0;
    EXPECT_NE(PKCS5Padding(nullptr, 0, nullptr, &olen, 0), 0);
}

TEST(Pkcs5, UnpaddingPassesInvalidInputThrough) {
    struct Case {
        Bytes in;
        int olen;
    } cases[] = {
        {{1, 2, 3, 3, 3}, 2},
        {{1, 2, 3, 1}, 3},
        {{4, 4, 4, 4}, 0},
        {{1, 2, 2, 3}, 4},  // mismatch
        {{1, 9}, 2},        // longer than the input
        {{1, 0}, 2},        // zero removes nothing
        {{}, 0},
    };
    for (const auto& c : cases) {
        int olen = -1;
        Bytes out(c.in.size() + 1, 0xEE);
        ASSERT_EQ(PKCS5Unpadding(c.in.data(), static_cast<int>(c.in.size()), out.data(), &olen), 0);
        EXPECT_EQ(olen, c.olen);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + olen), Bytes(c.in.begin(), c.in.begin() + olen));
    }
}

TEST(Random, FillsTheBuffer) {
    Bytes a(32, 0), b(32, 0);
    EXPECT_EQ(genrandom(a.data(), 32), 1);
    EXPECT_EQ(genrandom(b.data(), 32), 1);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(32, 0));
}

}  // namespace
