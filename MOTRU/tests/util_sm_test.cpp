// The library's own SM3 and SM4 modules: standard vectors, cross-checked with OpenSSL.
#include "sm3.h"
#include "sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Writes two lowercase digits per byte, high four bits first, so 0x6c becomes "6c" and a 32-byte
// digest becomes 64 characters. Comparing these strings makes a failed check print both digests in
// readable form.
std::string hex(const unsigned char* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// The reference digest. The vector gets its 32 bytes, the length of an SM3 digest, before the
// call, because EVP_Digest writes through the raw pointer and cannot grow it.
Bytes evpSm3(const Bytes& in) {
    Bytes out(32);
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_sm3(), nullptr);
    return out;
}

TEST(Sm3Module, StandardVectors) {
    unsigned char out[32];
    sm3_func(reinterpret_cast<const unsigned char*>("abc"), 3, out);
    EXPECT_EQ(hex(out, 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");

    // 16 times "abcd" is 64 bytes, exactly one SM3 block, so the padding has to go into a second
    // block of its own.
    std::string sixtyFour;
    for (int i = 0; i < 16; ++i) sixtyFour += "abcd";
    sm3_func(reinterpret_cast<const unsigned char*>(sixtyFour.data()), 64, out);
    EXPECT_EQ(hex(out, 32), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732");

    // One byte at a time gives the same digest.
    sm3_context ctx;
    sm3_func_starts(&ctx);
    for (char c : std::string("abc")) sm3_func_update(&ctx, reinterpret_cast<const unsigned char*>(&c), 1);
    // An update of length 0 must leave the state alone: the "x" is not hashed and the digest is
    // still that of "abc".
    sm3_func_update(&ctx, reinterpret_cast<const unsigned char*>("x"), 0);
    sm3_func_finish(&ctx, out);
    EXPECT_EQ(hex(out, 32), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

TEST(Sm3Module, AgreesWithOpenSslAcrossBlockBoundaries) {
    // SM3 padding needs at least 9 bytes, one marker and an 8-byte length. So 55 is the longest
    // input that fits one block (55 + 9 = 64) and 56 spills into a second; 119 and 120 are the
    // same edge one block later. With 0 the loop below makes no update, so finish directly follows
    // starts.
    for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        Bytes in(n);
        // The multiplier is odd, so the byte pattern repeats only after 256 bytes and neighbouring
        // 64-byte blocks differ. Swapped or repeated blocks would change the digest.
        for (size_t i = 0; i < n; ++i) in[i] = static_cast<unsigned char>(i * 31 + 7);
        unsigned char whole[32], pieces[32];
        sm3_func(in.data(), static_cast<int>(n), whole);
        sm3_context ctx;
        sm3_func_starts(&ctx);
        size_t step = 1;
        // The offset moves by the old step before the step changes. Steps run 1, 14, 27, 40, 53,
        // 66, 79, 22 and so on, giving offsets 0, 1, 15, 42, 82, 135: pieces both shorter and
        // longer than a block, starting at uneven places. The min trims the last piece to what is
        // left.
        for (size_t off = 0; off < n; off += step, step = step % 70 + 13)
            sm3_func_update(&ctx, in.data() + off, static_cast<int>(std::min(step, n - off)));
        sm3_func_finish(&ctx, pieces);
        Bytes ref = evpSm3(in);
        EXPECT_EQ(hex(whole, 32), hex(ref.data(), 32)) << n;
        EXPECT_EQ(hex(pieces, 32), hex(ref.data(), 32)) << n;
    }
}

// Serves as key in the SM4 tests and also as plaintext in StandardVectors, as in the standard's
// example.
const unsigned char kKey[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

TEST(Sm4Module, StandardVectors) {
    unsigned char data[16];
    std::memcpy(data, kKey, 16);
    sm4_ecb(kKey, data, 16, SM4_ENCRYPT);
    EXPECT_EQ(hex(data, 16), "681edf34d206965e86b3e94f536e4246");
    sm4_ecb(kKey, data, 16, SM4_DECRYPT);
    EXPECT_EQ(0, std::memcmp(data, kKey, 16));

    // The standard's second example: one million encryptions under the same key.
    std::memcpy(data, kKey, 16);
    sm4_context ctx;
    sm4_setkey_enc(&ctx, kKey);
    EXPECT_EQ(ctx.mode, 1);
    // The key schedule is set up once, and each output is the next input, so an error in one round
    // carries through to the final value.
    for (int i = 0; i < 1000000; ++i) sm4_crypt_ecb(&ctx, SM4_ENCRYPT, 16, data, data);
    EXPECT_EQ(hex(data, 16), "595298c7c6fd271f0402f804c33d3f66");
}

TEST(Sm4Module, EcbAndCbcAgreeWithOpenSsl) {
    Bytes plain(64);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 13);
    unsigned char iv[16];
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(0xA0 + i);
    // Spelled out apart from iv, so the comparisons below can tell whether a call wrote to the
    // caller's buffer.
    const unsigned char ivCopy[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

    struct Mode {
        const EVP_CIPHER* cipher;
        bool cbc;
    } modes[] = {{EVP_sm4_ecb(), false}, {EVP_sm4_cbc(), true}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.cbc ? "cbc" : "ecb");
        // The spare 16 bytes give OpenSSL room for one more block; the resize below cuts the
        // vector to the bytes really written.
        Bytes ref(plain.size() + 16);
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(e, m.cipher, nullptr, kKey, m.cbc ? iv : nullptr);
        // With padding on, OpenSSL would add a full block to the 64 bytes and give 80, which could
        // not equal ct.
        EVP_CIPHER_CTX_set_padding(e, 0);
        EVP_EncryptUpdate(e, ref.data(), &n1, plain.data(), static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(e, ref.data() + n1, &n2);
        EVP_CIPHER_CTX_free(e);
        ref.resize(static_cast<size_t>(n1 + n2));

        sm4_context enc, dec;
        sm4_setkey_enc(&enc, kKey);
        // SM4 decrypts with the round keys in reverse order, so decryption gets a context keyed
        // for that direction.
        sm4_setkey_dec(&dec, kKey);
        Bytes ct(plain.size()), back(plain.size());
        if (m.cbc) {
            sm4_crypt_cbc(&enc, SM4_ENCRYPT, 64, iv, plain.data(), ct.data());
            EXPECT_EQ(0, std::memcmp(iv, ivCopy, 16)) << "caller's iv changed";
            back = ct;  // in place
            // Input and output are the same buffer. CBC needs each ciphertext block again to
            // decrypt the one after it, so the function has to keep a copy before overwriting it.
            sm4_crypt_cbc(&dec, SM4_DECRYPT, 64, iv, back.data(), back.data());
            EXPECT_EQ(0, std::memcmp(iv, ivCopy, 16));
        } else {
            sm4_crypt_ecb(&enc, SM4_ENCRYPT, 64, plain.data(), ct.data());
            sm4_crypt_ecb(&dec, SM4_DECRYPT, 64, ct.data(), back.data());
        }
        EXPECT_EQ(ct, ref);
        EXPECT_EQ(back, plain);
    }
}

TEST(Sm4Module, PartialBlockIsLeftAlone) {
    // 20 bytes are one whole block and 4 bytes over; those 4 must keep their 0x77. The 10-byte
    // buffer below holds no whole block, so nothing in it may change.
    Bytes data(20, 0x77);
    sm4_ecb(kKey, data.data(), 20, SM4_ENCRYPT);
    EXPECT_EQ(Bytes(data.begin() + 16, data.end()), Bytes(4, 0x77));
    Bytes small(10, 0x55);
    sm4_ecb(kKey, small.data(), 10, SM4_ENCRYPT);
    EXPECT_EQ(small, Bytes(10, 0x55));
}

}  // namespace
