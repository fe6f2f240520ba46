// What the library's objects allocate through OpenSSL, they give back. This
// executable counts OpenSSL's live allocations from the very first one (its
// own main installs the allocation hooks), makes and frees collections and
// certificate objects through the exports against the virtual key, and
// expects the count to come back to where it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <type_traits>

#include <openssl/crypto.h>
#include <openssl/pkcs12.h>

#include "lib_certops_fixture.h"
#include "lib_enum_fixture.h"

// Records owning a certificate move; a copy would free it twice.
static_assert(!std::is_copy_constructible_v<_st_provandcert> && !std::is_copy_assignable_v<_st_provandcert>);
static_assert(!std::is_copy_constructible_v<_st_cert_property> && !std::is_copy_assignable_v<_st_cert_property>);
static_assert(std::is_nothrow_move_constructible_v<_st_provandcert> &&
              std::is_nothrow_move_constructible_v<_st_cert_property>);
static_assert(!std::is_copy_constructible_v<CertificateX> && !std::is_copy_constructible_v<CertificateCollectionX>);

using namespace motru_test;

namespace {

// Live blocks and bytes OpenSSL holds, and blocks it ever took. Each block
// carries its size in front.
std::atomic<long> g_blocks{0};
std::atomic<long> g_taken{0};
std::atomic<long long> g_bytes{0};
constexpr size_t kHead = alignof(std::max_align_t);

size_t sizeOf(unsigned char* base) {
    size_t n = 0;
    std::memcpy(&n, base, sizeof n);
    return n;
}

void* countedMalloc(size_t n, const char*, int) {
    auto* base = static_cast<unsigned char*>(std::malloc(kHead + n));
    if (!base) return nullptr;
    std::memcpy(base, &n, sizeof n);
    ++g_blocks;
    ++g_taken;
    g_bytes += static_cast<long long>(n);
    return base + kHead;
}

void countedFree(void* p, const char*, int) {
    if (!p) return;
    unsigned char* base = static_cast<unsigned char*>(p) - kHead;
    --g_blocks;
    g_bytes -= static_cast<long long>(sizeOf(base));
    std::free(base);
}

void* countedRealloc(void* p, size_t n, const char* file, int line) {
    if (!p) return countedMalloc(n, file, line);
    if (n == 0) {
        countedFree(p, file, line);
        return nullptr;
    }
    unsigned char* base = static_cast<unsigned char*>(p) - kHead;
    const size_t old = sizeOf(base);
    auto* moved = static_cast<unsigned char*>(std::realloc(base, kHead + n));
    if (!moved) return nullptr;
    std::memcpy(moved, &n, sizeof n);
    g_bytes += static_cast<long long>(n) - static_cast<long long>(old);
    return moved + kHead;
}

struct Live {
    long blocks;
    long long bytes;
    long taken;
};
Live live() { return {g_blocks.load(), g_bytes.load(), g_taken.load()}; }

// Runs work twice so that OpenSSL fills its own caches (fetched algorithms,
// loaded providers, error state), then again several times: whatever is
// still allocated after that was left behind by work.
void expectGivesBackAll(const std::function<void()>& work) {
    for (int i = 0; i < 2; ++i) {
        work();
        if (::testing::Test::HasFatalFailure()) return;
    }
    const Live before = live();
    constexpr int kRounds = 5;
    for (int i = 0; i < kRounds; ++i) {
        work();
        if (::testing::Test::HasFatalFailure()) return;
    }
    const Live after = live();
    ASSERT_GT(after.taken, before.taken) << "the hooks saw none of the work's allocations";
    EXPECT_EQ(before.blocks, after.blocks) << "OpenSSL blocks left over after " << kRounds << " rounds";
    EXPECT_EQ(before.bytes, after.bytes) << "OpenSSL bytes left over after " << kRounds << " rounds";
}

// The certificate getters that encode or print: they allocate and free on their own.
void readAll(CertificateX& x) {
    EXPECT_FALSE(x.get_Content().empty());
    EXPECT_FALSE(x.get_SerialNumber().empty());
    EXPECT_FALSE(x.get_Subject().empty());
    EXPECT_FALSE(x.get_ThumbPrintSHA1().empty());
}

// The object an export gives out through its last argument.
template <class Export, class... Args>
void* objectFrom(Export exportFn, Args... args) {
    void* out = nullptr;
    EXPECT_EQ(0, exportFn(args..., &out));
    return out;
}

}  // namespace

TEST(Leaks, CollectionsAndTheObjectsTheyGiveOut) {
    DemoKey key;
    REQUIRE_DEMO(key);
    expectGivesBackAll([] {
        std::deque<CertHandle> objects;
        std::string content;
        void* survivor = nullptr;
        {
            Collection c;
            ASSERT_EQ(0, c.load());
            ASSERT_EQ(4, c.size());
            EXPECT_FALSE(c->get_DevInfoJson().empty());
            for (int i = 0; i < c.size(); ++i) {
                objects.emplace_back(objectFrom(CertificateCollectionX_GetAt, c.h(), i));
                ASSERT_TRUE(objects.back());
                readAll(*objects.back().get());
            }
            const std::string thumb = objects[1]->get_ThumbPrintSHA1();
            objects.emplace_back(objectFrom(CertificateCollectionX_Find, c.h(), thumb.c_str()));
            ASSERT_TRUE(objects.back());
            const std::string serial = objects[2]->get_SerialNumber();
            objects.emplace_back(objectFrom(CertificateCollectionX_FindByCertId, c.h(), serial.c_str()));
            ASSERT_TRUE(objects.back());
            // Loading again releases the lists the objects above share certificates with.
            ASSERT_EQ(0, c.load());
            survivor = objectFrom(CertificateCollectionX_GetAt, c.h(), 3);
            ASSERT_NE(nullptr, survivor);
            content = static_cast<CertificateX*>(survivor)->get_Content();
        }
        // The collection is gone: its objects keep their certificates.
        CertHandle last(survivor);
        EXPECT_EQ(content, last->get_Content());
        for (CertHandle& h : objects) readAll(*h.get());
    });
}

TEST(Leaks, ObjectsMadeFromBytesAndEmptyObjects) {
    DemoKey key;
    REQUIRE_DEMO(key);
    const certops::Pkey softKey = certops::makeKey(certops::KeyKind::P256);
    const certops::Cert softCert = certops::makeCert(softKey.get());
    ASSERT_TRUE(softKey && softCert);
    unsigned char* raw = nullptr;
    const int n = i2d_X509(softCert.get(), &raw);
    motru::OpensslBytesPtr der(raw);
    ASSERT_GT(n, 0);
    const std::string derText(reinterpret_cast<char*>(der.get()), static_cast<size_t>(n));
    const std::string derB64 = certops::b64(derText);
    key.tree().writeFile("soft.cer", derText);
    const std::string cerPath = key.tree().path("soft.cer");
    motru::Pkcs12Ptr p12(PKCS12_create("pfx-pass", nullptr, softKey.get(), softCert.get(), nullptr, 0, 0, 0, 0, 0));
    ASSERT_TRUE(p12);
    raw = nullptr;
    const int p12Len = i2d_PKCS12(p12.get(), &raw);
    motru::OpensslBytesPtr p12Der(raw);
    ASSERT_GT(p12Len, 0);
    const std::string pfxB64 =
        certops::b64(std::string(reinterpret_cast<char*>(p12Der.get()), static_cast<size_t>(p12Len)));

    expectGivesBackAll([&] {
        Collection c;
        ASSERT_EQ(0, c.load());
        CertHandle fromB64(objectFrom(CertificateCollectionX_CreateCertificateBase64, c.h(), derB64.c_str()));
        CertHandle fromFile(objectFrom(CertificateCollectionX_CreateCertificateFile, c.h(), cerPath.c_str()));
        CertHandle fromPfx(objectFrom(CertificateCollectionX_CreatePfxBase64, c.h(), pfxB64.c_str(), "pfx-pass"));
        ASSERT_TRUE(fromB64 && fromFile && fromPfx);
        ASSERT_NE(nullptr, fromPfx->softKey());
        for (CertHandle* h : {&fromB64, &fromFile, &fromPfx}) readAll(*h->get());
        CertHandle empty(objectFrom(CertificateX_new));
        ASSERT_TRUE(empty);
        EXPECT_EQ("", empty->get_Content());
    });
}

int main(int argc, char** argv) {
    // Only before OpenSSL's first allocation: later it refuses the hooks.
    if (!CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree)) {
        std::fprintf(stderr, "OpenSSL allocated before main: its allocations cannot be counted\n");
        return 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
