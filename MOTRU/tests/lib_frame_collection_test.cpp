// The collection object: provider list, filters, include/exclude JSON,
// error table lookups and the debug log.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "CertificateCollectionX.h"
#include "CertificateX.h"
#include "Errors.h"
#include "MOTRU.h"
#include "Settings.h"
#include "TestTree.h"

using motru::ErrFamily;
using motru::errorText;
using motru_test::TestTree;

namespace {

// Converts through the external iconv command, so the tests need it on the path. printf '%s'
// prints the text as it stands: a percent sign in it is not read as a format, and no newline is
// added that would break the exact comparisons below.
std::string gbk(const char* utf8) {
    std::string cmd = "printf '%s' " + motru_test::shellQuote(utf8) + " | iconv -f UTF-8 -t GBK";
    std::string out;
    motru_test::run(cmd, &out);
    return out;
}

// The table holds two families one after the other. Rows 0 to 65 belong to the collection, whose
// codes have gaps (row 65 holds code 69, not 65). The certificate family starts at row 66 with a
// second code 0.
TEST(ErrorTable, RowsAndFamilies) {
    EXPECT_EQ(errArr[0].code, 0);
    EXPECT_STREQ(errArr[0].name, "ERR_CERTIFICATECOLLECTIONX_NOERROR");
    EXPECT_EQ(errArr[65].code, 69);
    EXPECT_EQ(errArr[66].code, 0);
    EXPECT_STREQ(errArr[66].name, "ERR_CERTIFICATEX_NOERROR");
    EXPECT_EQ(errArr[135].code, 134);
    EXPECT_STREQ(errArr[135].name, "ERR_CERTIFICATEX_GETKEYUSAGE");
    // Filler rows also carry code 0, so the code alone does not identify a row. The null name and
    // text set a filler apart from the two real no-error rows, 0 and 66.
    for (int row = 136; row < MOTRU_ERRARR_ROWS; ++row) {
        EXPECT_EQ(errArr[row].code, 0);
        EXPECT_EQ(errArr[row].name, nullptr);
        EXPECT_EQ(errArr[row].text, nullptr);
    }
    // Certificate codes run without gaps, one row behind their number: code 66 is in row 67 and
    // code 134 in row 135. A row inserted or dropped in between breaks this.
    for (int k = 66; k <= 134; ++k) EXPECT_EQ(errArr[k + 1].code, k);
}

// Codes 0 and 69 exist in both families with different texts, so the family has to be looked at
// first. The last case has no certificate row for code 8 and gets the collection's text.
TEST(ErrorTable, LookupByCodeWithinFamily) {
    struct Case {
        ErrFamily family;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {ErrFamily::Collection, 0, "证书集:无错误"},
        {ErrFamily::Collection, 5, "证书集:无任何可用证书"},
        {ErrFamily::Collection, 8, "证书集:BASE64解码失败"},
        {ErrFamily::Collection, 10, "证书集:无效的可变类型"},
        {ErrFamily::Collection, 64, "证书集:使用管理员PIN解锁用户PIN失败"},
        {ErrFamily::Collection, 69, "证书集:修改用户PIN失败"},
        {ErrFamily::Certificate, 0, "证书:无错误"},
        {ErrFamily::Certificate, 66, "证书:打开系统证书存储区失败"},
        {ErrFamily::Certificate, 69, "证书:查询接口失败"},
        {ErrFamily::Certificate, 88, "证书:不支持的实现方式"},
        {ErrFamily::Certificate, 134, "证书:取证书用法失败"},
        {ErrFamily::Certificate, 8, "证书集:BASE64解码失败"},  // crosses families
    };
    // The texts come back as GBK bytes, so the UTF-8 literals are converted before comparing. The
    // code is printed on failure to tell which case broke.
    for (const Case& c : cases) EXPECT_EQ(errorText(c.family, c.code), gbk(c.text)) << c.code;
    // Codes without a row still get a text of their family.
    EXPECT_EQ(errorText(ErrFamily::Certificate, 135).rfind(gbk("证书:"), 0), 0u);
    // rfind with position 0 can match only at the start, which makes this a prefix test. Code 66
    // does have a certificate row, yet the collection family answers with a text of its own, so
    // crossing works from certificate to collection but not back.
    EXPECT_EQ(errorText(ErrFamily::Collection, 66).rfind(gbk("证书集:"), 0), 0u);
}

TEST(DebugLog, AppendsOnlyWhenDebugIsOne) {
    TestTree tree;
    std::string log = tree.path("motrudebug.log");
    motru::setDebugLogPathForTests(log);
    motru::ErrorState s;
    s.record(ErrFamily::Collection, 5);
    // Any value other than 1 keeps the log off, so a plain non-zero test would not do.
    s.Debug = 2;
    s.record(ErrFamily::Collection, 5);
    EXPECT_EQ(tree.readFile("motrudebug.log"), "");
    s.Debug = 1;
    s.record(ErrFamily::Collection, 5);
    s.record(ErrFamily::Collection, 69);
    // The two records are joined with no newline or other separator, in the order they were made.
    EXPECT_EQ(tree.readFile("motrudebug.log"), gbk("证书集:无任何可用证书") + gbk("证书集:修改用户PIN失败"));
    // A missing directory loses the message silently.
    motru::setDebugLogPathForTests(tree.path("missing/dir/motrudebug.log"));
    // Logging must not affect the result: the code is returned and stored in LastError even though
    // the log file cannot be opened.
    EXPECT_EQ(s.record(ErrFamily::Collection, 5), 5);
    EXPECT_EQ(s.LastError, 5);
    // The path is set outside the ErrorState object and outlasts it, so it is moved off this
    // test's tree before later tests run.
    motru::setDebugLogPathForTests(std::string("/tmp/libMOTRU/log/") + "/motrudebug.log");
}

// The file lists Zeta first, but the map yields alpha first. Key names match in any case, and
// quotes are stripped while the semicolon inside them stays part of the value.
TEST(ProviderList, ReadsSectionsLowerCasedInNameOrder) {
    TestTree tree;
    tree.writeFile("drivers/provider.conf",
                   "; providers\n"
                   "[Zeta Maker CSP]\n"
                   "SKFSOPath = /opt/zeta/libskf.so\n"
                   "AUTHKEY = secret-zeta\n"
                   "\n"
                   "[alpha]\n"
                   "skfsopath = \"/opt/alpha;1/lib.so\"\n"
                   "\n"
                   "[Beta]\n"
                   "AUTHKEY = k\n");
    CertificateCollectionX c;
    const ProviderMap& m = c.providerMap();
    ASSERT_EQ(m.size(), 3u);
    auto it = m.begin();
    EXPECT_EQ(it->first, "alpha");
    EXPECT_EQ(it->second.at("SKFSOPath"), "/opt/alpha;1/lib.so");
    // This section has no AUTHKEY line. at() would throw on an absent key, so the reader has to
    // store both keys for a section, empty where the file gives none.
    EXPECT_EQ(it->second.at("AUTHKEY"), "");
    ++it;
    EXPECT_EQ(it->first, "beta");
    EXPECT_EQ(it->second.at("SKFSOPath"), "");
    EXPECT_EQ(it->second.at("AUTHKEY"), "k");
    ++it;
    EXPECT_EQ(it->first, "zeta maker csp");
    EXPECT_EQ(it->second.at("SKFSOPath"), "/opt/zeta/libskf.so");
}

// Having no provider file is a normal state: Load succeeds with nothing to load, and the size
// stays 0.
TEST(ProviderList, MissingFileGivesEmptyMapAndNoError) {
    TestTree tree;
    CertificateCollectionX c;
    EXPECT_TRUE(c.providerMap().empty());
    EXPECT_EQ(c.get_LastError(), 0);
    EXPECT_EQ(c.Load(), 0);
    EXPECT_EQ(c.get_Size(), 0);
}

TEST(IncludeExclude, AppendsAcrossCallsAndRejectsBadJson) {
    TestTree tree;
    CertificateCollectionX c;
    EXPECT_EQ(c.put_CF_CSP_JSONCLUDE(R"({"include":[{"CSPNAME":"Virtual Key CSP"}]})"), 0);
    // The exclude list is filled from the key "declude". The empty object still counts as an
    // entry, with an empty name.
    EXPECT_EQ(c.put_CF_CSP_JSONCLUDE(R"({"include":[{"CSPNAME":"other"}], "declude":[{"CSPNAME":"x"},{}]})"), 0);
    ASSERT_EQ(c.includeList().size(), 2u);
    EXPECT_STREQ(c.includeList()[0].cspname, "Virtual Key CSP");
    EXPECT_STREQ(c.includeList()[1].cspname, "other");
    // The JSON gives no index, and the second entry still reads 0, so the field is not the
    // position in the list.
    EXPECT_EQ(c.includeList()[1].index, 0u);
    ASSERT_EQ(c.excludeList().size(), 2u);
    EXPECT_STREQ(c.excludeList()[1].cspname, "");
    // Both keys are optional, and comments in the JSON are accepted.
    EXPECT_EQ(c.put_CF_CSP_JSONCLUDE("{}"), 0);
    EXPECT_EQ(c.put_CF_CSP_JSONCLUDE("/* note */ {\"include\": []}"), 0);

    // Each text breaks one rule: not JSON at all, a top level that is no object, a list that is no
    // array, an entry that is no object, or a name that is no string.
    const char* bad[] = {"",
                         "not json",
                         "[1,2]",
                         "\"text\"",
                         R"({"include":{"CSPNAME":"a"}})",
                         R"({"include":[1]})",
                         R"({"include":[{"CSPNAME":5}]})",
                         R"({"declude":"x"})"};
    for (const char* text : bad) {
        EXPECT_EQ(c.put_CF_CSP_JSONCLUDE(text), 10) << text;
        EXPECT_EQ(c.get_LastError(), ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
    }
    // The sizes are the same as before the loop, so a refused text leaves both lists alone.
    EXPECT_EQ(c.includeList().size(), 2u);
    EXPECT_EQ(c.excludeList().size(), 2u);
    // clearVec does not reach the include list, which stays in force afterwards.
    c.clearVec();
    EXPECT_EQ(c.includeList().size(), 2u);
}

// A list holds at most 256 providers, over all calls; a longer list, or a
// text of more than 1 MiB, is refused as an unreadable one and changes nothing.
TEST(IncludeExclude, ListsAreBounded) {
    TestTree tree;
    auto list = [](const char* key, int n) {
        std::string text = std::string("{\"") + key + "\":[";
        for (int i = 0; i < n; ++i) text += std::string(i ? "," : "") + "{\"CSPNAME\":\"p" + std::to_string(i) + "\"}";
        return text + "]}";
    };
    for (const char* key : {"include", "declude"}) {
        SCOPED_TRACE(key);
        CertificateCollectionX c;
        // A reference, not a copy, so that the sizes checked below follow the calls made on c.
        auto& names = std::string(key) == "include" ? c.includeList() : c.excludeList();
        EXPECT_EQ(c.put_CF_CSP_JSONCLUDE(list(key, 257)), 10);
        EXPECT_EQ(names.size(), 0u);
        EXPECT_EQ(c.put_CF_CSP_JSONCLUDE(list(key, 200)), 0);
        // 200 + 57 = 257 is one too many and is refused whole. The next call adds 56 and reaches
        // exactly 256, which works only if none of the 57 were kept.
        EXPECT_EQ(c.put_CF_CSP_JSONCLUDE(list(key, 57)), 10);
        EXPECT_EQ(c.get_LastError(), ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE);
        EXPECT_EQ(c.put_CF_CSP_JSONCLUDE(list(key, 56)), 0);
        EXPECT_EQ(names.size(), 256u);
        EXPECT_EQ(c.put_CF_CSP_JSONCLUDE(list(key, 1)), 10);
    }
    CertificateCollectionX c;
    // The wrapper adds 8 characters, so this text has 1048584 bytes against a limit of 1048576.
    // The next one has 1000008 and passes, its unknown key being ignored.
    EXPECT_EQ(c.put_CF_CSP_JSONCLUDE("{\"x\":\"" + std::string(1024 * 1024, 'a') + "\"}"), 10);
    EXPECT_EQ(c.put_CF_CSP_JSONCLUDE("{\"x\":\"" + std::string(1000 * 1000, 'a') + "\"}"), 0);
}

TEST(CollectionProperties, DefaultsAndSetters) {
    TestTree tree;
    CertificateCollectionX c;
    EXPECT_EQ(c.get_CF_KeyUsage(), 0x30);
    EXPECT_EQ(c.get_CF_CertAlg(), "");
    // Only the lower-case spelling is taken. Upper-case input leaves the filter unchanged without
    // an error value to check, while the getter answers in upper case.
    c.put_CF_CertAlg("RSA");
    EXPECT_EQ(c.get_CF_CertAlg(), "");
    c.put_CF_CertAlg("rsa");
    EXPECT_EQ(c.get_CF_CertAlg(), "RSA");
    c.put_CF_CertAlg("sm2");
    EXPECT_EQ(c.get_CF_CertAlg(), "SM2");
    // Setting 0 does not stick: the property still reads 1.
    c.put_CryptoInterface(0);
    EXPECT_EQ(c.get_CryptoInterface(), 1);
    EXPECT_EQ(c.get_Debug(), 0);
    EXPECT_EQ(c.get_Quiet(), 0);

    EXPECT_STREQ(c.cachedPin(), "60753924");
    c.setPin("1234");
    EXPECT_STREQ(c.cachedPin(), "1234");

    EXPECT_EQ(c.SelectCertificateDialog(), nullptr);
    EXPECT_EQ(c.get_LastError(), ERR_CERTIFICATECOLLECTIONX_UNSUPPORTFUNC);
    std::string ver = c.Ver();
    EXPECT_EQ(ver.size(), 8u);
    EXPECT_EQ(c.get_LastError(), ERR_CERTIFICATECOLLECTIONX_UNSUPPORTFUNC);  // Ver leaves the error state
    EXPECT_EQ(c.get_CF_CSP_JSONCLUDE(), "");
    EXPECT_EQ(c.get_LastError(), ERR_CERTIFICATECOLLECTIONX_UNSUPPORTFUNC);
    // Getters keep the last error, as the lines above show, but a successful setter resets it to
    // 0.
    c.put_SortPrior("SIGN");
    EXPECT_EQ(c.get_LastError(), 0);
    EXPECT_EQ(c.get_SortPrior(), "SIGN");
}

TEST(LibrarySettings, FileOverridesDefaults) {
    TestTree tree;
    EXPECT_EQ(motru::loadLibrarySettings().defaultUserPin, "60753924");
    EXPECT_EQ(motru::loadLibrarySettings().deviceAuthKey, "9081726354637281");
    // The file is written after the first two loads and seen by the next one, so settings are read
    // afresh on each call. A key the file leaves out keeps its default.
    tree.writeFile("drivers/libMOTRU.conf", "[library]\nDefaultUserPIN = 11112222\n");
    motru::LibrarySettings s = motru::loadLibrarySettings();
    EXPECT_EQ(s.defaultUserPin, "11112222");
    EXPECT_EQ(s.deviceAuthKey, "9081726354637281");
    CertificateCollectionX c;
    EXPECT_STREQ(c.cachedPin(), "11112222");
}

TEST(CertificateObject, DefaultsAndPinCache) {
    void* h = nullptr;
    ASSERT_EQ(CertificateX_new(&h), 0);
    // The handle is the object's own address, so the test can look at members the C exports do not
    // offer.
    CertificateX* x = static_cast<CertificateX*>(h);
    EXPECT_EQ(x->get_LastError(), 0);
    EXPECT_EQ(x->get_ErrorString(), "");
    EXPECT_EQ(x->get_DefaultCipher(), "aes256");
    EXPECT_EQ(x->get_DefaultP1Digest(), "sha1");
    EXPECT_EQ(x->get_DefaultP7Digest(), "sha1");
    EXPECT_EQ(x->get_Debug(), 0);
    EXPECT_EQ(CertificateX_set_UserPIN(h, "123456"), 0);
    EXPECT_STREQ(x->cachedPin(), "123456");
    EXPECT_EQ(x->get_LastError(), 0);
    // LastError is 0 both before and after, but the text differs: empty on a new object, the
    // no-error text once a call has succeeded.
    EXPECT_EQ(x->get_ErrorString(), gbk("证书:无错误"));
    // An empty PIN is accepted and replaces the cached one.
    EXPECT_EQ(CertificateX_set_UserPIN(h, ""), 0);
    EXPECT_STREQ(x->cachedPin(), "");
    EXPECT_EQ(CertificateX_set_DefaultCipher(h, "sm4"), 0);
    EXPECT_EQ(x->get_DefaultCipher(), "sm4");
    CertificateX_free(h);
}

}  // namespace
