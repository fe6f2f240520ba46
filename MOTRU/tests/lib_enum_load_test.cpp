// Provider binding and certificate enumeration against the virtual key.
#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "lib_enum_fixture.h"

using namespace motru_test;

namespace {

// Loads certificate collections from a demo virtual key and checks the resulting lists of
// providers, devices, applications, containers and certificates. Each test builds a key in its own
// tree, arranges the configuration, faults, filters or sort preference, and then loads, mostly
// with a fresh collection per case so that no setting carries over. The helpers read the
// certificates through OpenSSL, so the expectations do not rest on the library's own record
// fields. The last two tests reach the provider binding step by itself, through VerifyUserPin and
// LoadProviderDevices.
std::string printed(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(bio, name, 0, 0x1031B);
    char* data = nullptr;
    // data points into the BIO's own memory and has no terminating zero to rely on, so the text is
    // copied by length before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(bio);
    return s;
}

bool isRsa(X509* c) { return EVP_PKEY_is_a(X509_get0_pubkey(c), "RSA"); }
// OpenSSL may report an SM2 public key under the type name SM2 or as a general EC key, so either
// one counts.
bool isSm2(X509* c) { return EVP_PKEY_is_a(X509_get0_pubkey(c), "SM2") || EVP_PKEY_is_a(X509_get0_pubkey(c), "EC"); }
// X509_get_key_usage returns all bits set when the extension is absent, so a certificate without
// it would count as both isSign and isExch.
bool isSign(X509* c) { return (X509_get_key_usage(c) & 0x80) != 0; }
// Both bits are required: a usage of 0x20 alone masks to 0x20, not 0x30, and does not count.
bool isExch(X509* c) { return (X509_get_key_usage(c) & 0x30) == 0x30; }

// Serial numbers of the loaded list, in order: identifies the certificates.
std::vector<std::string> serials(const Collection& c) {
    std::vector<std::string> out;
    for (const auto& rec : c->certificates()) {
        // The BIGNUM and the hex text are both new allocations; push_back copies the text, so both
        // can be freed within the same round.
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(rec.cert.get()), nullptr);
        char* hex = BN_bn2hex(bn);
        out.push_back(hex);
        OPENSSL_free(hex);
        BN_free(bn);
    }
    return out;
}

// A second provider: a copy of the demo driver with a copy of its store.
std::string copyProvider(const DemoKey& key, const std::string& dir) {
    std::string d = key.tree().drivers() + "/" + dir;
    // The store is copied next to the driver under the driver's name plus .d, so the second
    // provider has a store of its own with the same certificates.
    run("mkdir -p " + shellQuote(d) + " && cp " + shellQuote(key.driver()) + " " + shellQuote(d + "/libsoftkey.so") +
        " && cp -r " + shellQuote(key.store()) + " " + shellQuote(d + "/libsoftkey.so.d"));
    return d + "/libsoftkey.so";
}

}  // namespace

TEST(EnumLoad, DemoKeyListsEveryCertificateEncryptionFirst) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    ASSERT_EQ(0, c.load());
    EXPECT_EQ(0, c.lastError());
    ASSERT_EQ(1u, c->providers().size());
    EXPECT_STREQ("virtual key csp", c->providers()[0].cspname);
    ASSERT_EQ(1u, c->devices().size());
    EXPECT_STREQ(kDemoDevice, c->devices()[0].devname);
    ASSERT_EQ(1u, c->applications().size());
    EXPECT_STREQ(kDemoApp, c->applications()[0].appname);
    ASSERT_EQ(2u, c->containers().size());
    ASSERT_EQ(4, c.size());

    const auto& certs = c->certificates();
    for (size_t i = 0; i < certs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i, certs[i].index);
        // Integer division gives the container: certificates 0 and 1 belong to container 0,
        // certificates 2 and 3 to container 1.
        EXPECT_EQ(i / 2, certs[i].conindex);  // two per container
        // Even positions hold the encryption certificate with kind 1, odd positions the signature
        // certificate with kind 2; the two usage checks below tie these numbers to the
        // certificates themselves.
        EXPECT_EQ(i % 2 ? 2u : 1u, certs[i].kind);
        EXPECT_EQ(i % 2 == 1, isSign(certs[i].cert.get()));
        EXPECT_EQ(i % 2 == 0, isExch(certs[i].cert.get()));
    }
    // One RSA and one SM2 container.
    EXPECT_NE(isRsa(certs[0].cert.get()), isRsa(certs[2].cert.get()));

    std::string report;
    EXPECT_TRUE(key.callsBalanced(&report)) << report;

    // A second Load starts over.
    ASSERT_EQ(0, c.load());
    // Entries kept from the first load would show here as 8 certificates and 2 devices.
    EXPECT_EQ(4, c.size());
    EXPECT_EQ(1u, c->devices().size());
}

TEST(EnumLoad, KeyUsageAndAlgorithmFilters) {
    DemoKey key;
    REQUIRE_DEMO(key);
    constexpr int kBoth = MOTRU_KEYUSAGE_SIGNATURE | MOTRU_KEYUSAGE_ENCRYPTION;
    // The function in each, where set, must hold for every certificate that is left, so a right
    // count made up of wrong certificates still fails. The rows also fix that the algorithm name
    // is case-sensitive: "rsa" leaves 2 of the 4, while "RSA" leaves all 4, just as an empty name
    // does. A usage of 0 leaves none.
    struct Case {
        int usage;
        const char* alg;
        int count;
        bool (*each)(X509*);
    } cases[] = {
        {kBoth, "", 4, nullptr},
        {MOTRU_KEYUSAGE_SIGNATURE, "", 2, isSign},
        {MOTRU_KEYUSAGE_ENCRYPTION, "", 2, isExch},
        {0, "", 0, nullptr},
        {kBoth, "rsa", 2, isRsa},
        {kBoth, "sm2", 2, isSm2},
        {kBoth, "RSA", 4, nullptr},
        {MOTRU_KEYUSAGE_SIGNATURE, "sm2", 1, isSm2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.usage) + "/" + k.alg);
        Collection c;
        CertificateCollectionX_set_CF_KeyUsage(c.h(), k.usage);
        CertificateCollectionX_set_CF_CertAlg(c.h(), k.alg);
        ASSERT_EQ(0, c.load());
        EXPECT_EQ(k.count, c.size());
        for (const auto& rec : c->certificates()) {
            if (k.each) {
                EXPECT_TRUE(k.each(rec.cert.get()));
            }
            // isExch alone would accept a certificate that carries the signature bit as well, so
            // the absence of that bit is checked separately.
            if (!(k.usage & MOTRU_KEYUSAGE_SIGNATURE)) {
                EXPECT_FALSE(isSign(rec.cert.get()));
            }
        }
    }
}

TEST(EnumLoad, SubjectAndIssuerFiltersArePrintedNameSubstrings) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection all;
    ASSERT_EQ(0, all.load());
    ASSERT_EQ(4, all.size());
    X509* first = all->certificates()[0].cert.get();
    std::string subject = printed(X509_get_subject_name(first));
    std::string issuer = printed(X509_get_issuer_name(first));
    // The last attribute of the subject in its printed form ("CN=...").
    std::string attr = subject.substr(subject.rfind(',') == std::string::npos ? 0 : subject.rfind(',') + 1);
    // attr is the text after the last comma, or the whole subject when there is no comma:
    // "A=1,B=2" gives "B=2". Without an equals sign the comma would have been part of a value, and
    // the piece would not be a full attribute.
    ASSERT_NE(std::string::npos, attr.find('='));
    // Counted from the certificates instead of fixed, because several of them may share the
    // attribute. The first certificate contains its own attribute, so the count is at least 1.
    int expected = 0;
    for (const auto& rec : all->certificates())
        if (printed(X509_get_subject_name(rec.cert.get())).find(attr) != std::string::npos) ++expected;
    ASSERT_GE(expected, 1);
    int sameIssuer = 0;
    for (const auto& rec : all->certificates())
        if (printed(X509_get_issuer_name(rec.cert.get())) == issuer) ++sameIssuer;

    std::string otherCase = attr;
    // Swaps the case of each letter. The row that uses this text expects 0 matches, which fixes
    // the subject filter as case-sensitive.
    for (char& ch : otherCase) ch = std::isupper(static_cast<unsigned char>(ch)) ? std::tolower(ch) : std::toupper(ch);

    // An empty text leaves its filter off. Two texts must both match: attr alone finds the
    // expected number, but attr together with an unknown issuer finds nothing.
    struct Case {
        std::string subject, issuer;
        int count;
    } cases[] = {
        {attr, "", expected}, {otherCase, "", 0},     {"", issuer, sameIssuer},
        {"", "CN=nobody", 0}, {attr, "CN=nobody", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.subject + " | " + k.issuer);
        Collection c;
        CertificateCollectionX_set_CF_Subject_Contains(c.h(), k.subject.c_str());
        CertificateCollectionX_set_CF_Issuer_Contains(c.h(), k.issuer.c_str());
        ASSERT_EQ(0, c.load());
        EXPECT_EQ(k.count, c.size());
    }
}

TEST(EnumLoad, SortPriorPutsPreferredFirstKeepingOrder) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection plain;
    ASSERT_EQ(0, plain.load());
    std::vector<std::string> base = serials(plain);

    // A null pred marks a preference that must change nothing: "rsa" in lower case and the empty
    // text both have to give the plain order.
    struct Case {
        const char* prior;
        bool (*pred)(X509*);
    } cases[] = {{"RSA", isRsa}, {"SM2", isSm2}, {"SIGN", isSign}, {"EXCH", isExch}, {"rsa", nullptr}, {"", nullptr}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.prior);
        Collection c;
        CertificateCollectionX_set_SortPrior(c.h(), k.prior);
        ASSERT_EQ(0, c.load());
        std::vector<std::string> got = serials(c);
        if (!k.pred) {
            EXPECT_EQ(base, got);
            continue;
        }
        // Expected: a stable partition of the enumeration order.
        std::vector<std::string> want;
        // Pass 0 collects the certificates that satisfy pred and pass 1 the others, each in
        // enumeration order. With encryption and signature alternating as E0 S1 E2 S3, "SIGN"
        // gives S1 S3 E0 E2.
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& rec : plain->certificates())
                if (k.pred(rec.cert.get()) == (pass == 0)) {
                    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(rec.cert.get()), nullptr);
                    char* hex = BN_bn2hex(bn);
                    want.push_back(hex);
                    OPENSSL_free(hex);
                    BN_free(bn);
                }
        EXPECT_EQ(want, got);
        // The index has to follow the place after sorting, not the place at which the certificate
        // was enumerated.
        for (size_t i = 0; i < c->certificates().size(); ++i) EXPECT_EQ(i, c->certificates()[i].index);
    }
}

TEST(EnumLoad, TwoProvidersInNameOrderAndIncludeExcludeLists) {
    DemoKey key;
    REQUIRE_DEMO(key);
    std::string second = copyProvider(key, "second");
    // Zeta is given first while the load is expected to list alpha first, so the order checked
    // below is that of the names.
    key.tree().writeProviderConf({{"Zeta CSP", key.driver()}, {"Alpha CSP", second}});

    {
        Collection c;
        ASSERT_EQ(0, c.load());
        ASSERT_EQ(2u, c->providers().size());
        EXPECT_STREQ("alpha csp", c->providers()[0].cspname);
        EXPECT_STREQ("zeta csp", c->providers()[1].cspname);
        ASSERT_EQ(2u, c->devices().size());
        // Device indexes run on across providers. With one device per provider, the device's own
        // index and its provider's index are both i.
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(i, c->devices()[i].index);
            EXPECT_EQ(i, c->devices()[i].cspindex);
        }
        EXPECT_EQ(8, c.size());
        EXPECT_EQ(1u, c->certificates().back().cspindex);
        EXPECT_TRUE(key.callsBalanced());
    }

    // The rows fix three rules: provider names match regardless of case, a name in both lists is
    // left out, and an empty object limits nothing. Each provider left brings its 4 certificates,
    // so two providers give 8.
    struct Case {
        const char* json;
        std::vector<std::string> providers;
    } cases[] = {
        {R"({"include":[{"CSPNAME":"ZETA csp"}]})", {"zeta csp"}},
        {R"({"declude":[{"CSPNAME":"zeta CSP"}]})", {"alpha csp"}},
        {R"({"include":[{"CSPNAME":"alpha csp"}],"declude":[{"CSPNAME":"Alpha CSP"}]})", {}},
        {R"({"include":[{"CSPNAME":"nobody"}]})", {}},
        {R"({})", {"alpha csp", "zeta csp"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.json);
        Collection c;
        ASSERT_EQ(0, CertificateCollectionX_set_CF_CSP_JSONCLUDE(c.h(), k.json));
        ASSERT_EQ(0, c.load());
        std::vector<std::string> got;
        for (const auto& p : c->providers()) got.push_back(p.cspname);
        EXPECT_EQ(k.providers, got);
        EXPECT_EQ(static_cast<int>(4 * k.providers.size()), c.size());
    }
}

TEST(EnumLoad, BrokenProvidersAreSkippedSilently) {
    DemoKey key;
    REQUIRE_DEMO(key);
    key.tree().writeFile("drivers/notalib.so", "this is text, not a library\n");
    // The names start with a, b, c and d, so the name order is known in advance and the good
    // provider lands at position 2.
    key.tree().writeProviderConf({{"a text file", key.tree().drivers() + "/notalib.so"},
                                  {"b missing", key.tree().drivers() + "/nothere.so"},
                                  {"c good", key.driver()}});
    key.tree().writeFile("drivers/provider.conf",
                         key.tree().readFile("drivers/provider.conf") + "[d no path]\nAUTHKEY = 1\n");
    Collection c;
    ASSERT_EQ(0, c.load());
    EXPECT_EQ(0, c.lastError());
    // All four configured entries stay in the provider list, even those whose library cannot be
    // loaded; only the device list shows which one worked.
    EXPECT_EQ(4u, c->providers().size());
    ASSERT_EQ(1u, c->devices().size());
    EXPECT_EQ(2u, c->devices()[0].cspindex);  // the good provider keeps its position
    EXPECT_EQ(4, c.size());
}

TEST(EnumLoad, NothingToFindIsNoError) {
    DemoKey key;
    REQUIRE_DEMO(key);
    ASSERT_TRUE(key.unplug());
    Collection c;
    EXPECT_EQ(0, c.load());
    EXPECT_EQ(0, c.size());
    EXPECT_EQ(0, c.lastError());

    run("rm -f " + shellQuote(key.tree().drivers() + "/provider.conf"));
    Collection none;
    // With no configuration the provider list is empty too, yet load still returns 0. The First
    // form of LoadProviderDevices, tested at the end, answers 27 in the same situation.
    EXPECT_EQ(0, none.load());
    EXPECT_EQ(0, none.size());
    EXPECT_TRUE(none->providers().empty());
}

TEST(EnumLoad, DriverFailuresLeaveTheirPartOutAndCloseEverything) {
    struct Case {
        const char* entry;
        int count;
    } cases[] = {
        {"SKF_EnumApplication", 0},  {"SKF_OpenApplication", 0},   {"SKF_EnumContainer", 0}, {"SKF_OpenContainer", 0},
        {"SKF_GetContainerType", 0}, {"SKF_ExportCertificate", 0}, {"SKF_EnumDev", 0},
    };
    DemoKey key;
    REQUIRE_DEMO(key);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.entry);
        // fault appends to the faults file, so without clearing it the entries of earlier rows
        // would still fail in this one.
        key.clearFaults();
        key.fault(k.entry);
        Collection c;
        EXPECT_EQ(0, c.load());
        // An injected fault hits every call of the entry, so both containers are affected and no
        // certificate is left in any row.
        EXPECT_EQ(k.count, c.size());
        EXPECT_EQ(0, c.lastError());
        std::string report;
        // Handles opened before the failing step still have to be closed: when SKF_OpenContainer
        // fails, for example, the device and the application are already open.
        EXPECT_TRUE(key.callsBalanced(&report)) << report;
    }
}

// The binding step in its named form, reached through VerifyUserPin.
TEST(EnumBinding, NamedFormFailureCodes) {
    DemoKey key;
    REQUIRE_DEMO(key);
    key.tree().writeFile("drivers/notalib.so", "text\n");
    const std::string good = key.driver();
    const std::string noEnum = stageLib("libsoftkey_noenum.so");

    // The codes separate the stages of binding: 27 for a name not configured or a library that
    // cannot be loaded, 29 for the driver variant without enumeration, and 30 when enumeration
    // fails. An unplugged key gives 30 or 20 depending only on whether the driver ends its empty
    // list with one zero byte or two. The last row shows that the name matches regardless of case.
    struct Case {
        const char* name;
        std::string path;
        const char* fault;
        bool unplug;
        bool twoNuls;  // the driver ends an empty list with two zero bytes
        int code;
    } cases[] = {
        {"other csp", good, nullptr, false, false, 27},
        {"virtual key csp", key.tree().drivers() + "/notalib.so", nullptr, false, false, 27},
        {"virtual key csp", key.tree().drivers() + "/nothere.so", nullptr, false, false, 27},
        {"virtual key csp", noEnum, nullptr, false, false, 29},
        {"virtual key csp", good, "SKF_EnumDev", false, false, 30},
        {"virtual key csp", good, nullptr, true, false, 30},
        {"virtual key csp", good, nullptr, true, true, 20},
        {"VIRTUAL KEY CSP", good, nullptr, false, false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " " + k.path);
        // The configured name stays the same in each row, so "other csp" fails by its name and the
        // rows after it by their path or the state of the key.
        key.tree().writeProviderConf({{kDemoProvider, k.path}});
        key.clearFaults();
        if (k.fault) key.fault(k.fault);
        if (k.unplug) {
            ASSERT_TRUE(key.unplug());
        }
        // The setting is stored with the key and outlives the row, so it is written each time,
        // also for the default of one zero byte.
        ASSERT_EQ(0, key.tool(std::string("setting empty_list_nuls=") + (k.twoNuls ? "2" : "1")));
        Collection c;
        // A start value that shows whether the call wrote to retry: on a binding failure it must
        // still be there afterwards.
        unsigned int retry = 12345;
        EXPECT_EQ(k.code, CertificateCollectionX_VerifyUserPin(c.h(), "", k.name, kDemoApp, kDemoPin, &retry));
        EXPECT_EQ(k.code, c.lastError());
        if (k.code) {
            EXPECT_EQ(12345u, retry);
        }  // not written before the key is asked
        // The next row starts from a plugged key; without this, later rows would find no device.
        if (k.unplug) {
            ASSERT_TRUE(key.plug());
        }
    }
    EXPECT_TRUE(key.callsBalanced());
}

TEST(EnumBinding, FirstFormAppendsToEarlierLists) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    ASSERT_EQ(0, c.load());
    ASSERT_EQ(1u, c->devices().size());
    // Runs the binding step again on a loaded collection. Unlike load, it does not clear the
    // lists, so one provider and one device become two of each.
    ASSERT_EQ(0, c->LoadProviderDevices(CertificateCollectionX::BindForm::First));
    ASSERT_EQ(2u, c->providers().size());
    ASSERT_EQ(2u, c->devices().size());
    EXPECT_EQ(1u, c->devices()[1].index);
    // The new device has position 1 in its list but refers to provider 0, which is why the entry
    // checked next is that of provider 0.
    EXPECT_EQ(0u, c->devices()[1].cspindex);
    EXPECT_NE(nullptr, c->providers()[0].gm_func.GM_SKF_ConnectDev);
    EXPECT_EQ(4, c.size());  // certificates untouched

    run("rm -f " + shellQuote(key.tree().drivers() + "/provider.conf"));
    Collection empty;
    EXPECT_EQ(27, empty->LoadProviderDevices(CertificateCollectionX::BindForm::First));
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_NOVALIDCSP, empty.lastError());
}
