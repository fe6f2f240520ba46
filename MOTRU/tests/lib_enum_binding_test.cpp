// The SKF function table: binding each driver variant of the virtual key.
#include <dlfcn.h>

#include <string>

#include "SkfBinding.h"
#include "lib_enum_fixture.h"

using namespace motru_test;

namespace {

// Checks that LoadFunc fills a provider's function table with the right addresses from a driver
// library. Bound opens one staged library, runs LoadFunc on it while stderr is captured, and keeps
// handle, table and text; the handle has to be set before LoadFunc runs. The tests then compare
// table entries with what dlsym returns for an exported name on the same handle. Beyond that they
// load a whole collection through a driver that lacks entries, and bind with no library at all.
struct Bound {
    _st_csp_property prov;
    std::string err;
    explicit Bound(const std::string& lib) {
        copyName(prov.SKFSOPath, lib.c_str());
        prov.handle = dlopen(lib.c_str(), RTLD_NOW);
        testing::internal::CaptureStderr();
        LoadFunc(&prov);
        err = testing::internal::GetCapturedStderr();
    }
    void* sym(const char* name) const { return dlsym(prov.handle, name); }
};

template <class T>
void* addr(T f) {
    return reinterpret_cast<void*>(f);
}

}  // namespace

TEST(SkfBinding, VendorEntriesAndTheirFallbackNames) {
    Bound full(stageLib("libsoftkey.so"));
    ASSERT_NE(nullptr, full.prov.handle);
    const gm_func_t& f = full.prov.gm_func;
    EXPECT_EQ(full.sym("SKF_EnumDev"), addr(f.GM_SKF_EnumDev));
    EXPECT_EQ(full.sym("SKF_CloseHandle"), addr(f.GM_SKF_CloseHandle));
    EXPECT_EQ(full.sym("SKF_WaitForDevEvent"), addr(f.GM_SKF_WaitForDevEvent));
    EXPECT_EQ(full.sym("SKF_RSAPrvKeyDecrypt"), addr(f.GM_RSAPrvKeyDecrypt));
    EXPECT_EQ(full.sym("SKF_PrvKeyDecrypt"), addr(f.GM_PrvKeyDecrypt));
    EXPECT_EQ(full.sym("SKFEX_RSADecrypt"), addr(f.GM_RSAPriKeyDecryptEx));
    EXPECT_EQ(full.sym("SKF_RSADecrypt_S"), addr(f.GM_RSADecrypt_S));
    EXPECT_EQ("", full.err);

    // The same table entries are expected to hold other exports here: SKF_RSADecrypt in place of
    // SKFEX_RSADecrypt, and SKFEX_ECCDecrypt in place of SKF_PrvKeyDecrypt. Each switch leaves one
    // line on stderr, while the null GM_RSAPrvKeyDecrypt leaves none.
    Bound fallback(stageLib("libsoftkey_fallback.so"));
    ASSERT_NE(nullptr, fallback.prov.handle);
    // dlsym gives null for a name the library lacks, so the comparison below could pass with null
    // on both sides without this check.
    EXPECT_NE(nullptr, addr(fallback.prov.gm_func.GM_RSAPriKeyDecryptEx));
    EXPECT_EQ(fallback.sym("SKF_RSADecrypt"), addr(fallback.prov.gm_func.GM_RSAPriKeyDecryptEx));
    EXPECT_EQ(fallback.sym("SKFEX_ECCDecrypt"), addr(fallback.prov.gm_func.GM_PrvKeyDecrypt));
    EXPECT_EQ(nullptr, addr(fallback.prov.gm_func.GM_RSAPrvKeyDecrypt));
    EXPECT_EQ("!it->gm_func.GM_RSAPriKeyDecryptEx\n!it->gm_func.GM_PrvKeyDecrypt\n", fallback.err);

    Bound both(stageLib("libsoftkey_both79.so"));
    ASSERT_NE(nullptr, both.prov.handle);
    EXPECT_EQ(both.sym("SKF_PrvKeyDecrypt"), addr(both.prov.gm_func.GM_PrvKeyDecrypt));
    EXPECT_EQ("", both.err);

    Bound none(stageLib("libsoftkey_novendor.so"));
    ASSERT_NE(nullptr, none.prov.handle);
    EXPECT_EQ(nullptr, addr(none.prov.gm_func.GM_RSAPrvKeyDecrypt));
    EXPECT_EQ(nullptr, addr(none.prov.gm_func.GM_RSAPriKeyDecryptEx));
    EXPECT_EQ(nullptr, addr(none.prov.gm_func.GM_RSADecrypt_S));
}

TEST(SkfBinding, PartialDriverBindsAndIsNeverCalledThroughANullEntry) {
    Bound partial(stageLib("libsoftkey_partial.so"));
    ASSERT_NE(nullptr, partial.prov.handle);
    EXPECT_EQ(nullptr, addr(partial.prov.gm_func.GM_SKF_GetContainerType));
    EXPECT_EQ(nullptr, addr(partial.prov.gm_func.GM_SKF_DigestInit));
    EXPECT_NE(nullptr, addr(partial.prov.gm_func.GM_SKF_ConnectDev));

    // The demo key behind the partial driver: enumeration stops cleanly at
    // the missing entry; the device itself is still reachable.
    DemoKey key;
    REQUIRE_DEMO(key);
    // Has to come before the load: the copy replaces the library at the path the demo key's driver
    // is loaded from.
    ASSERT_EQ(0, run("cp " + shellQuote(stageLib("libsoftkey_partial.so")) + " " + shellQuote(key.driver())));
    Collection c;
    ASSERT_EQ(0, c.load());
    EXPECT_EQ(0, c.size());
    EXPECT_EQ(2u, c->containers().size());
    char buf[256] = {};
    char* p = buf;
    int len = 0;
    ASSERT_EQ(0, CertificateCollectionX_GetOnlyKeySN(c.h(), &p, &len));
    EXPECT_STREQ(kDemoSerial, buf);
    std::string report;
    EXPECT_TRUE(key.callsBalanced(&report)) << report;
}

TEST(SkfBinding, NoBindingWithoutALibrary) {
    _st_csp_property prov;
    // No handle was opened for this property, and the expected result for that is 1 with the entry
    // left null.
    EXPECT_EQ(1, LoadFunc(&prov));
    EXPECT_EQ(nullptr, addr(prov.gm_func.GM_SKF_EnumDev));
}
