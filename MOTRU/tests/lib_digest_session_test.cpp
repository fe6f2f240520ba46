// Digest sessions against one-shot digests, their handle checks, and random values.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "MOTRU.h"
#include "lib_certops_fixture.h"

using namespace certops;

TEST(DigestSession, SeveralUpdatesEqualOneShotDigest) {
    // b64Len follows from the digest size, four characters for every three bytes begun: 32 bytes
    // give 44, 20 give 28 and 16 give 24. SHA-256 and SM3 have the same length, so the value is
    // compared as well.
    struct Case {
        const char* alg;
        const EVP_MD* md;
        size_t b64Len;
    } cases[] = {
        {"sha256", EVP_sha256(), 44},
        {"sha1", EVP_sha1(), 28},
        {"md5", EVP_md5(), 24},
        {"sm3", EVP_sm3(), 44},
        {"SHA256", EVP_sm3(), 44},  // names are case-sensitive: anything else is SM3
        {"ecdsa-sm2-with-sm3", EVP_sha1(), 28},
    };
    // The second part starts with a zero byte, so its length is given explicitly; built from a
    // plain C string it would be empty.
    const std::string parts[] = {"abc", std::string("\x00\xff", 2), std::string(1000, 'q')};
    CertificateX x;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        unsigned long h = x.DigestInit(c.alg);
        // The handle is the return value itself, so 83 is ruled out here as a code in place of a
        // handle.
        ASSERT_NE(h, 83u);
        std::string all;
        for (const std::string& p : parts) {
            // Each part is encoded and decoded by itself. Parts of 3, 2 and 1000 bytes show that
            // the boundaries between updates do not affect the digest.
            EXPECT_EQ(x.DigestUpdate(h, b64(p)), 0);
            all += p;
        }
        std::string out = x.DigestFinal(h);
        EXPECT_EQ(out, b64(digest(c.md, all)));
        EXPECT_EQ(out.size(), c.b64Len);
    }
}

TEST(DigestSession, KnownValueThroughTheExports) {
    void* h = nullptr;
    ASSERT_EQ(CertificateX_new(&h), 0);
    unsigned long ctx = 0;
    ASSERT_EQ(CertificateX_DigestInit(h, "sha256", &ctx), 0);
    // The status of the export and the result of the update are separate; -1 shows whether the
    // second was written.
    int result = -1;
    ASSERT_EQ(CertificateX_DigestUpdate(h, ctx, "YWJj", &result), 0);  // "abc"
    EXPECT_EQ(result, 0);
    // A size query does not end the session.
    int len = 0;
    EXPECT_EQ(CertificateX_DigestFinal(h, ctx, nullptr, &len), 0);
    EXPECT_EQ(len, 256);
    std::string out = exportText([&](char** p, int* n) { return CertificateX_DigestFinal(h, ctx, p, n); });
    EXPECT_EQ(out, "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
    EXPECT_EQ(CertificateX_DigestInit(nullptr, "sha1", &ctx), 1);
    EXPECT_EQ(CertificateX_free(h), 0);
}

TEST(DigestSession, BadInputKeepsTheSessionUsable) {
    CertificateX x;
    unsigned long h = x.DigestInit("sha1");
    // Three kinds of bad input: empty, characters outside the alphabet, and a length that is not a
    // multiple of four. None may reach the digest, which at the end must equal that of "abc"
    // alone.
    for (const char* bad : {"", "!!!!", "YWJ"}) {
        EXPECT_EQ(x.DigestUpdate(h, bad), 73) << bad;
        EXPECT_EQ(x.get_LastError(), ERR_CERTIFICATEX_BASE64DECODE);
    }
    EXPECT_EQ(x.DigestUpdate(h, b64("abc")), 0);
    // A good update also clears the error left by the bad ones.
    EXPECT_EQ(x.get_LastError(), 0);
    EXPECT_EQ(x.get_ErrorString(), "\xD6\xA4\xCA\xE9:\xCE\xDE\xB4\xED\xCE\xF3");  // 证书:无错误
    EXPECT_EQ(x.DigestFinal(h), b64(digest(EVP_sha1(), "abc")));
}

TEST(DigestSession, StaleAndForgedHandlesAreRefused) {
    CertificateX x;
    unsigned long h = x.DigestInit("sm3");
    ASSERT_EQ(x.DigestUpdate(h, b64("a")), 0);
    ASSERT_FALSE(x.DigestFinal(h).empty());
    // Ended: neither update nor final may touch it again.
    EXPECT_EQ(x.DigestUpdate(h, b64("a")), 84);
    EXPECT_EQ(x.DigestFinal(h), "");
    EXPECT_EQ(x.get_LastError(), ERR_CERTIFICATEX_DIGEST);
    // Covers zero, the code 83, a small number, a number beyond the last handle and the largest
    // value. Update answers with 84, final with empty text.
    for (unsigned long forged : {0ul, 83ul, 1ul, h + 1000, ~0ul}) {
        EXPECT_EQ(x.DigestUpdate(forged, b64("a")), 84) << forged;
        EXPECT_EQ(x.DigestFinal(forged), "") << forged;
    }
    // A session is independent of the object it was started through.
    CertificateX other;
    // Started through x but updated and finished through another object, so a handle is not tied
    // to its creator.
    unsigned long h2 = x.DigestInit("md5");
    EXPECT_EQ(other.DigestUpdate(h2, b64("abc")), 0);
    EXPECT_EQ(other.DigestFinal(h2), b64(digest(EVP_md5(), "abc")));
}

TEST(DigestSession, ConcurrentSessionsStaySeparate) {
    constexpr int kThreads = 4;
    // Sized before the threads start: each thread writes its own element, so no lock is needed and
    // the vector never reallocates under them.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &results] {
            CertificateX x;
            unsigned long h = x.DigestInit("sha256");
            // Each thread feeds 200 copies of its own letter, one byte at a time. A byte that
            // strayed into another session would change both digests.
            for (int i = 0; i < 200; ++i) x.DigestUpdate(h, b64(std::string(1, static_cast<char>('a' + t))));
            results[static_cast<size_t>(t)] = x.DigestFinal(h);
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(results[static_cast<size_t>(t)],
                  b64(digest(EVP_sha256(), std::string(200, static_cast<char>('a' + t)))));
}

TEST(Random, HexValuesThatDiffer) {
    void* h = nullptr;
    ASSERT_EQ(CertificateX_new(&h), 0);
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        int hint = 0;
        std::string r = exportText([&](char** p, int* n) { return CertificateX_GenRandom(h, p, n); }, &hint);
        EXPECT_EQ(hint, 256);
        // 64 uppercase hex digits stand for 32 random bytes.
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(r.find_first_not_of("0123456789ABCDEF"), std::string::npos) << r;
        seen.insert(r);
    }
    // A repeated value would leave fewer than four in the set.
    EXPECT_EQ(seen.size(), 4u);
    int len = 0;
    EXPECT_EQ(CertificateX_GenRandom(nullptr, nullptr, &len), 1);
    CertificateX_free(h);
}
