// Certificate lookups, factories and the device tree.
#include <json/json.h>
#include <openssl/bn.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "CollectionNames.h"
#include "DeviceSession.h"
#include "lib_enum_fixture.h"
#include "util.h"

using namespace motru_test;

namespace {

// Passing i2d_X509 a null pointer makes OpenSSL allocate the buffer, so it is copied out by length
// (DER may hold zero bytes) and then given back with OPENSSL_free.
std::string derOf(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    std::string s(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return s;
}

// Gives the digest as upper-case hex, two characters a byte, so the text length tells the digest:
// 32 for MD5, 40 for SHA-1, 64 for SHA-256.
std::string thumb(X509* cert, const EVP_MD* md) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, md, d, &n);
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (unsigned int i = 0; i < n; ++i) {
        // High half first: the byte 0xA7 becomes "A" and then "7".
        s += hex[d[i] >> 4];
        s += hex[d[i] & 15];
    }
    return s;
}

std::string lower(std::string s) {
    // The inner cast matters: std::tolower is undefined for a negative char other than EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Fetches through the export and hands the object to the caller, who wraps it in a CertHandle to
// release it. The export must return 0 even when it gives no object; the reason is then read from
// lastError().
void* getAt(const Collection& c, int i) {
    // A non-null start value: a null result can then only come from the export writing it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(0, CertificateCollectionX_GetAt(c.h(), i, &out));
    return out;
}

// A self-signed certificate with its key, made in software.
struct SoftCert {
    // Both members are made before the constructor body runs, which fills in the certificate and
    // signs it with this key.
    motru::PKeyPtr key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
    motru::X509Ptr cert{X509_new()};
    SoftCert() {
        X509* c = cert.get();
        ASN1_INTEGER_set(X509_get_serialNumber(c), 0x1234);
        // Offsets in seconds from now, so the certificate is valid for one hour.
        X509_gmtime_adj(X509_getm_notBefore(c), 0);
        X509_gmtime_adj(X509_getm_notAfter(c), 3600);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Soft Test"), -1, -1, 0);
        X509_set_issuer_name(c, X509_get_subject_name(c));
        X509_set_pubkey(c, key.get());
        // Signing comes last because the signature covers the fields set above; a change after it
        // would invalidate the certificate.
        X509_sign(c, key.get(), EVP_sha256());
    }
    // Base64 PKCS#12 in the old form (RC2-40 certificate bag, 3DES key bag).
    std::string pfx(const char* password) const {
        // RC2-40 lives in OpenSSL 3's legacy provider, so this has to come before PKCS12_create.
        ensureLegacyProviders();
        motru::Pkcs12Ptr p12(PKCS12_create(password, nullptr, key.get(), cert.get(), nullptr,
                                           NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC,
                                           2048, 1, 0));
        EXPECT_NE(nullptr, p12);
        unsigned char* raw = nullptr;
        int n = i2d_PKCS12(p12.get(), &raw);
        // Takes over the buffer that i2d_PKCS12 allocated, which frees it on return, after the
        // Base64 text has been made.
        motru::OpensslBytesPtr der(raw);
        return b64Encode(der.get(), static_cast<size_t>(n));
    }
};

}  // namespace

// Two failures are told apart: a collection that was not loaded reports NOTANYCERTS even for index
// 0, while a loaded one with four certificates reports OUTOFRANGE for -1, 4 and a huge index.
TEST(Lookup, GetAtRangeAndEmptyCollection) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    EXPECT_EQ(nullptr, getAt(c, 0));
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_NOTANYCERTS, c.lastError());

    ASSERT_EQ(0, c.load());
    ASSERT_EQ(4, c.size());
    // 4 is the first index past the end; 1 << 30 would expose a check that overflows or tests only
    // the neighbouring value.
    for (int bad : {-1, 4, 1 << 30}) {
        EXPECT_EQ(nullptr, getAt(c, bad));
        EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_OUTOFRANGE, c.lastError());
    }
    for (int i = 0; i < 4; ++i) {
        CertHandle h(getAt(c, i));
        ASSERT_TRUE(h);
        // The loop above left OUTOFRANGE behind, so the first pass also shows that a successful
        // GetAt resets the code.
        EXPECT_EQ(0, c.lastError());
        const auto& rec = c->certificates()[static_cast<size_t>(i)];
        const _st_provandcert& loc = h->location();
        EXPECT_STREQ("virtual key csp", loc.cspname);
        EXPECT_STREQ(key.driver().c_str(), loc.SKFSOPath);
        EXPECT_STREQ(kDemoDevice, loc.devname);
        EXPECT_STREQ(kDemoApp, loc.appname);
        // A certificate record names its container by index into containers(), while the object
        // handed out carries the name itself.
        EXPECT_STREQ(c->containers()[rec.conindex].conname, loc.conname);
        // The object holds the same driver entry point as the provider, so it can reach the device
        // without asking the collection.
        EXPECT_EQ(c->providers()[0].gm_func.GM_SKF_ConnectDev, loc.gm_func.GM_SKF_ConnectDev);
        EXPECT_EQ(rec.cert.get(), loc.cert.get());  // shared with the collection, not a copy
        EXPECT_STREQ("", h->cachedPin());
        EXPECT_FALSE(h->isSoft());
    }
}

// Upper and lower case both match, and MD5, SHA-1 and SHA-256 thumbprints are all accepted. A miss
// on a loaded collection is no error: the object is null and the code stays 0, unlike the call
// before load(), which reports NOTANYCERTS.
TEST(Lookup, FindByThumbprintOfEveryLength) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(0, CertificateCollectionX_Find(c.h(), "00", &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_NOTANYCERTS, c.lastError());

    ASSERT_EQ(0, c.load());
    // Borrowed from the collection, so it must not be used after another load(), which releases
    // the old list.
    X509* third = c->certificates()[2].cert.get();
    struct Case {
        std::string text;
        bool found;
    } cases[] = {
        {thumb(third, EVP_sha1()), true},        {lower(thumb(third, EVP_sha1())), true},
        {thumb(third, EVP_sha256()), true},      {thumb(third, EVP_md5()), true},
        {thumb(third, EVP_sha1()) + "0", false},  // 41 characters: SHA-1, never equal
        {std::string(40, '0'), false},           {"", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        // Set again for each case, so that a call that leaves the argument untouched cannot pass
        // as a miss.
        out = reinterpret_cast<void*>(1);
        ASSERT_EQ(0, CertificateCollectionX_Find(c.h(), k.text.c_str(), &out));
        CertHandle h(out);
        EXPECT_EQ(k.found, h.h != nullptr);
        if (h) {
            EXPECT_EQ(0, X509_cmp(third, h->cert()));
        }
        EXPECT_EQ(0, c.lastError());
    }
}

// The serial number is matched by value and not as text: leading zeros and lower case change
// nothing, reading stops at the first character that is not hex (so a trailing "zz" is ignored),
// and a minus sign gives a different number. Text without any digit finds nothing.
TEST(Lookup, FindByCertIdComparesNumbers) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    ASSERT_EQ(0, c.load());
    X509* second = c->certificates()[1].cert.get();
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(second), nullptr);
    // BN_bn2hex allocates the string; it is copied into hex before being freed.
    char* hexRaw = BN_bn2hex(bn);
    std::string hex = hexRaw;
    OPENSSL_free(hexRaw);
    BN_free(bn);

    struct Case {
        std::string text;
        bool found;
    } cases[] = {{hex, true},        {"0000" + hex, true}, {lower(hex), true}, {hex + "zz", true},
                 {"-" + hex, false}, {"zz", false},        {"", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        void* out = nullptr;
        ASSERT_EQ(0, CertificateCollectionX_FindByCertId(c.h(), k.text.c_str(), &out));
        CertHandle h(out);
        EXPECT_EQ(k.found, h.h != nullptr);
        if (h) {
            EXPECT_EQ(0, X509_cmp(second, h->cert()));
        }
        EXPECT_EQ(0, c.lastError());
    }
}

TEST(Lookup, DeviceObjectOutlivesItsCollection) {
    DemoKey key;
    REQUIRE_DEMO(key);
    // Declared outside the block so that the object is still held once the collection has been
    // destroyed.
    void* cert = nullptr;
    std::string der;
    {
        Collection c;
        ASSERT_EQ(0, c.load());
        ASSERT_EQ(0, CertificateCollectionX_GetAt(c.h(), 0, &cert));
        // Kept as bytes, because the collection's own certificate is released before the
        // comparison below.
        der = derOf(c->certificates()[0].cert.get());
        ASSERT_EQ(0, c.load());  // the lists made again, the old certificates released
    }
    CertHandle h(cert);
    ASSERT_TRUE(h);
    EXPECT_EQ(der, derOf(h->cert()));
    // The PIN goes into the object before the session is made from it.
    ASSERT_EQ(0, CertificateX_set_UserPIN(h.h, kDemoPin));
    DeviceSession s(*h.get());
    EXPECT_EQ(0, s.open());
    s.close();
    // Asked only after s.close(), so that the closing calls are counted too.
    EXPECT_TRUE(key.callsBalanced());
}

// The codes separate the stages: 8 when the text is empty or not Base64, 9 when it decodes but is
// no certificate. Even good input is refused with NOTANYCERTS until the collection has been
// loaded.
TEST(Lookup, CreateCertificateBase64) {
    DemoKey key;
    REQUIRE_DEMO(key);
    SoftCert soft;
    std::string b64 = b64Encode(derOf(soft.cert.get()));
    Collection c;
    void* out = reinterpret_cast<void*>(1);
    ASSERT_EQ(0, CertificateCollectionX_CreateCertificateBase64(c.h(), b64.c_str(), &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_NOTANYCERTS, c.lastError());

    ASSERT_EQ(0, c.load());
    struct Case {
        std::string text;
        int code;
    } cases[] = {{"!!!not base64", 8}, {"", 8}, {b64Encode(std::string("hello world")), 9}, {b64, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        out = reinterpret_cast<void*>(1);
        ASSERT_EQ(0, CertificateCollectionX_CreateCertificateBase64(c.h(), k.text.c_str(), &out));
        CertHandle h(out);
        // The good case follows a failing one, so its 0 shows that success resets the code here.
        EXPECT_EQ(k.code, c.lastError());
        ASSERT_EQ(k.code == 0, h.h != nullptr);
        if (h) {
            EXPECT_EQ(0, X509_cmp(soft.cert.get(), h->cert()));
            // Only a certificate came in, so there is no private key and no device location.
            EXPECT_EQ(nullptr, h->softKey());
            EXPECT_STREQ("", h->location().devname);
        }
    }
}

// Code 11 stands for a file that is missing or empty, 9 for content that is no certificate.
// Another extension gives no object but also no error, and case counts: "good.CER" was never
// written, yet it yields 0 and not 11, so the name is judged before the file is opened.
TEST(Lookup, CreateCertificateFile) {
    TestTree tree;
    SoftCert soft;
    tree.writeFile("good.cer", derOf(soft.cert.get()));
    tree.writeFile("good.crt", derOf(soft.cert.get()));
    tree.writeFile("good.pem", derOf(soft.cert.get()));
    tree.writeFile("empty.crt", "");
    tree.writeFile("junk.cer", "not a certificate");
    Collection c;  // no loaded certificate needed
    struct Case {
        std::string path;
        int code;
        bool made;
    } cases[] = {
        {tree.path("good.cer"), 0, true},    {tree.path("good.crt"), 0, true},  {"../good.cer", 0, true},
        {tree.path("good.pem"), 0, false},   {tree.path("good.CER"), 0, false}, {tree.path("none.cer"), 11, false},
        {tree.path("empty.crt"), 11, false}, {tree.path("junk.cer"), 9, false}, {"", 11, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        void* out = reinterpret_cast<void*>(1);
        ASSERT_EQ(0, CertificateCollectionX_CreateCertificateFile(c.h(), k.path.c_str(), &out));
        CertHandle h(out);
        EXPECT_EQ(k.code, c.lastError());
        EXPECT_EQ(k.made, h.h != nullptr);
        if (h) {
            EXPECT_EQ(0, X509_cmp(soft.cert.get(), h->cert()));
        }
    }
}

TEST(Lookup, CreateCertificateFileReadsRegularFilesOnly) {
    // A FIFO or a device behind a certificate path fails at once as a file
    // that cannot be read, instead of holding the caller (and the local
    // service's request lock) for ever.
    TestTree tree;
    SoftCert soft;
    tree.writeFile("good.cer", derOf(soft.cert.get()));
    const std::string fifo = tree.path("fifo.cer");
    // Opening a FIFO for reading normally blocks until a writer appears, which is the hang this
    // test looks for.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, mkdir(tree.path("dir.cer").c_str(), 0700));
    ASSERT_EQ(0, symlink(tree.path("good.cer").c_str(), tree.path("link.cer").c_str()));
    // Links are judged by their target: this one fails like the FIFO itself, while link.cer, which
    // leads to a regular file, succeeds.
    ASSERT_EQ(0, symlink(fifo.c_str(), tree.path("fifolink.cer").c_str()));
    // This device never reaches an end of file, so reading it to the end would not finish.
    ASSERT_EQ(0, symlink("/dev/zero", tree.path("zero.cer").c_str()));
    Collection c;
    struct Case {
        const char* name;
        int code;
    } cases[] = {{"fifo.cer", 11}, {"fifolink.cer", 11}, {"dir.cer", 11}, {"zero.cer", 11}, {"link.cer", 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = tree.path(k.name);
        // Runs on its own thread so that a hang becomes a test failure. It uses c and path by
        // reference, and call.get() below waits for it before path goes out of scope.
        auto call = std::async(std::launch::async, [&] {
            void* out = nullptr;
            CertificateCollectionX_CreateCertificateFile(c.h(), path.c_str(), &out);
            return out;
        });
        if (call.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the call blocked";
            // With O_NONBLOCK this open fails at once when no reader is waiting, so the rescue
            // cannot hang as well. Without the rescue, call.get() would wait for ever.
            int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // a writer releases the reader
            if (fd >= 0) close(fd);
        }
        CertHandle h(call.get());
        EXPECT_EQ(k.code, c.lastError());
        EXPECT_EQ(k.code == 0, h.h != nullptr);
    }
}

// Works on a collection that was never loaded. An empty password gives 32, a wrong one 9, bad
// Base64 8, and Base64 of something other than PKCS#12 also 9.
TEST(Lookup, CreatePfxBase64WithOldCiphers) {
    SoftCert soft;
    std::string pfx = soft.pfx("secret12");
    TestTree tree;
    Collection c;
    struct Case {
        std::string data, password;
        int code;
    } cases[] = {
        {pfx, "", 32},          {pfx, "wrong", 9},
        {"@@@", "secret12", 8}, {b64Encode(std::string("xyz0")), "secret12", 9},
        {pfx, "secret12", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.password);
        // The last error is not cleared first: start each case from a clean state.
        c->clearErr();
        void* out = reinterpret_cast<void*>(1);
        ASSERT_EQ(0, CertificateCollectionX_CreatePfxBase64(c.h(), k.data.c_str(), k.password.c_str(), &out));
        CertHandle h(out);
        EXPECT_EQ(k.code, c.lastError());
        ASSERT_EQ(k.code == 0, h.h != nullptr);
        if (h) {
            EXPECT_EQ(0, X509_cmp(soft.cert.get(), h->cert()));
            ASSERT_NE(nullptr, h->softKey());
            // Compared with 1 because EVP_PKEY_eq reports a mismatch or a failure as 0 or a
            // negative value.
            EXPECT_EQ(1, EVP_PKEY_eq(soft.key.get(), h->softKey()));
            EXPECT_TRUE(h->isSoft());
        }
    }
    // A success after a failure leaves the earlier code readable.
    void* out = nullptr;
    CertificateCollectionX_CreatePfxBase64(c.h(), pfx.c_str(), "", &out);
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_VERIFYPIN, c.lastError());
    CertificateCollectionX_CreatePfxBase64(c.h(), pfx.c_str(), "secret12", &out);
    // Takes ownership, so the object is released at the end of the test.
    CertHandle keep(out);
    EXPECT_TRUE(keep);
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_VERIFYPIN, c.lastError());
}

// The export is used in two steps: a null buffer asks for a size, then a call with a buffer copies
// the text. The length it reports counts the closing zero, so "[]" gives 3.
TEST(DevInfoJson, TreeOfTheLoadedKey) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    char buf[16] = {};
    char* p = buf;
    // Zero on entry, yet the text still arrives: the length is not taken as the buffer's capacity,
    // so the caller must provide enough room.
    int len = 0;
    ASSERT_EQ(0, CertificateCollectionX_get_DevInfoJson(c.h(), &p, &len));
    EXPECT_STREQ("[]", buf);
    EXPECT_EQ(3, len);

    ASSERT_EQ(0, c.load());
    size_t before = key.callCount();
    len = 0;
    ASSERT_EQ(0, CertificateCollectionX_get_DevInfoJson(c.h(), nullptr, &len));
    // This small tree gets the fixed hint and not its real length; the real length comes back with
    // the text.
    EXPECT_EQ(10240, len);
    std::vector<char> out(static_cast<size_t>(len));
    p = out.data();
    ASSERT_EQ(0, CertificateCollectionX_get_DevInfoJson(c.h(), &p, &len));
    EXPECT_EQ(before, key.callCount());  // built from the lists: no device call
    std::string text(out.data());
    EXPECT_EQ(static_cast<int>(text.size()) + 1, len);
    EXPECT_EQ(std::string::npos, text.find_first_of(" \n"));

    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    ASSERT_TRUE(r->parse(text.data(), text.data() + text.size(), &root, &errs)) << text;
    ASSERT_TRUE(root.isArray());
    ASSERT_EQ(1u, root.size());
    // Checked on the raw text because a parsed Json::Value does not keep the order of the members.
    EXPECT_EQ(0u, text.find("[{\"devname\":\"VirtualKey01\",\"children\":[{\"appname\":\"QUVOAPPLICATION_RSA\","));
    const Json::Value& cons = root[0]["children"][0]["children"];
    ASSERT_EQ(2u, cons.size());
    for (Json::ArrayIndex i = 0; i < 2; ++i) {
        EXPECT_EQ(c->containers()[i].conname, cons[i]["conname"].asString());
        const Json::Value& certs = cons[i]["children"];
        ASSERT_EQ(2u, certs.size());
        EXPECT_EQ("encrypt", certs[0]["certtype"].asString());
        EXPECT_EQ("sign", certs[1]["certtype"].asString());
        // Each container has its encryption certificate first and its signature certificate
        // second, so container i starts at index 2i: certificates 0 and 2 here.
        BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c->certificates()[i * 2].cert.get()), nullptr);
        char* hex = BN_bn2hex(bn);
        EXPECT_EQ(hex, certs[0]["certsn"].asString());
        OPENSSL_free(hex);
        BN_free(bn);
    }

    // Filtered certificates are left out; their containers stay, empty.
    Collection signOnly;
    // The filter is set before load(), which builds the lists that the tree is made from.
    CertificateCollectionX_set_CF_KeyUsage(signOnly.h(), MOTRU_KEYUSAGE_SIGNATURE);
    ASSERT_EQ(0, signOnly.load());
    std::string s = signOnly->get_DevInfoJson();
    EXPECT_EQ(std::string::npos, s.find("encrypt"));

    Collection none;
    // A mask of 0 lets no certificate through, so the containers appear with empty child lists.
    CertificateCollectionX_set_CF_KeyUsage(none.h(), 0);
    ASSERT_EQ(0, none.load());
    s = none->get_DevInfoJson();
    EXPECT_NE(std::string::npos, s.find("\"children\":[]}"));
    EXPECT_EQ(std::string::npos, s.find("certsn"));
}

// Verifying the PIN through the collection empties its lists down to the device names. Afterwards
// size() is 0 and GetAt answers as it does before a load.
TEST(DevInfoJson, AfterPinVerificationOnlyDevices) {
    DemoKey key;
    REQUIRE_DEMO(key);
    Collection c;
    ASSERT_EQ(0, c.load());
    unsigned int retry = 0;
    ASSERT_EQ(0, CertificateCollectionX_VerifyUserPin(c.h(), "", kDemoProvider, kDemoApp, kDemoPin, &retry));
    EXPECT_EQ("[{\"devname\":\"VirtualKey01\",\"children\":[]}]", c->get_DevInfoJson());
    EXPECT_EQ(0, c.size());
    EXPECT_EQ(nullptr, getAt(c, 0));
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_NOTANYCERTS, c.lastError());
}

TEST(DevInfoJson, NamesAreEscapedAndTheHintGrowsToFit) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {"tab\there\n", "tab\\u0009here\\u000a"},
        {"\xD6\xD0\xCE\xC4", "\xD6\xD0\xCE\xC4"},  // GBK bytes pass unchanged
    };
    for (const Case& k : cases) {
        std::string got;
        motru::appendJsonEscaped(got, k.in.c_str());
        EXPECT_EQ(k.out, got);
    }

    // Many long container names: the tree outgrows the fixed hint, and the
    // hint reported by the size query grows with it.
    DemoKey key;
    REQUIRE_DEMO(key);
    std::string conDir = key.appDir() + "/containers/";
    for (int i = 0; i < 90; ++i) {
        // Each name has 123 or 124 characters, so the 90 names alone take 11150 bytes, more than
        // the 10240 of the fixed hint. The quote in each one also sends the escaping through the
        // whole path.
        std::string name = std::string(120, 'c') + std::to_string(i) + "\"q";
        ASSERT_TRUE(std::filesystem::create_directories(conDir + name));
    }
    Collection c;
    ASSERT_EQ(0, c.load());
    int len = 0;
    ASSERT_EQ(0, CertificateCollectionX_get_DevInfoJson(c.h(), nullptr, &len));
    EXPECT_GT(len, 10240);
    std::vector<char> out(static_cast<size_t>(len));
    char* p = out.data();
    ASSERT_EQ(0, CertificateCollectionX_get_DevInfoJson(c.h(), &p, &len));
    std::string text(out.data());
    EXPECT_EQ(static_cast<int>(text.size()) + 1, len);
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    ASSERT_TRUE(r->parse(text.data(), text.data() + text.size(), &root, &errs)) << errs;
    // The 90 containers made here plus the two the demo key already has.
    EXPECT_EQ(92u, root[0]["children"][0]["children"].size());

    // Without a fresh size query the call gets no more than the fixed hint:
    // refused, nothing written past a buffer of that size.
    std::vector<char> hinted(out.size() + 64, '\x7f');  // room to see an overrun
    p = hinted.data();
    // A refused call still returns 0: it writes an empty string with length 1, and only
    // lastError() tells it from a real answer.
    ASSERT_EQ(0, CertificateCollectionX_get_DevInfoJson(c.h(), &p, &len));
    EXPECT_EQ(1, len);
    EXPECT_EQ('\0', hinted[0]);
    EXPECT_EQ(ERR_CERTIFICATECOLLECTIONX_OUTOFRANGE, c.lastError());
    // The filler byte does not occur in the tree's text, so any changed byte from 10240 on would
    // show an overrun.
    EXPECT_TRUE(std::all_of(hinted.begin() + 10240, hinted.end(), [](char ch) { return ch == '\x7f'; }));
}
