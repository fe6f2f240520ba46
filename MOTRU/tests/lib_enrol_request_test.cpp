// Key pairs and PKCS#10 requests: the built-in templates, requests made in
// software and in the virtual key, and the failures of each step.
#include <cstring>

#include <openssl/core_names.h>

#include "EnrolKeys.h"
#include "Pkcs10Request.h"
#include "lib_enrol_support.h"

using namespace enrol_test;
using motru::RequestKind;

namespace {

// The offsets count bytes in the DER form. Patching a key in keeps every size, so both sizes hold
// for the finished request as well: 438 bytes become 584 Base64 characters, 699 become 932, and
// 352 become 472 with padding.
struct TemplateCase {
    const char* alg;
    RequestKind kind;
    size_t derSize, b64Size, keyOffset, keyLength;  // keyLength: modulus, or X and Y together
};
const TemplateCase kTemplates[] = {
    {"RSA1024", RequestKind::Rsa1024, 438, 584, 156, 128},
    {"RSA2048", RequestKind::Rsa2048, 699, 932, 160, 256},
    {"SM2", RequestKind::Sm2, 352, 472, 175, 64},
};

std::string toText(const motru::Bytes& b) { return std::string(b.begin(), b.end()); }

// Parses the request and checks its signature with the public key it carries itself. Input that
// does not parse gives false. The parser moves p forward, so it works on a pointer of its own.
bool verifyRequest(const std::string& der, bool sm2) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!req) return false;
    if (sm2) {
        // An SM2 signature also covers the signer's identifier, so it has to be set before
        // verifying; without it the hash would differ. The set0 call hands id over to the request,
        // which frees it.
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("1234567812345678"), 16);
        X509_REQ_set0_distinguishing_id(req, id);
    }
    // The get0 call lends the key, so only the request is freed. The comparison with 1 also turns
    // a negative error result into false.
    bool ok = X509_REQ_verify(req, X509_REQ_get0_pubkey(req)) == 1;
    X509_REQ_free(req);
    return ok;
}

// Everything of the request but the public key equals the template.
void expectTemplateAround(const TemplateCase& c, const std::string& der) {
    motru::Bytes tpl;
    ASSERT_TRUE(motru::requestTemplate(c.kind, tpl));
    // Must be fatal: the cuts below use fixed offsets, and substr throws when an offset lies
    // beyond the end.
    ASSERT_EQ(der.size(), tpl.size());
    std::string t = toText(tpl);
    // Checks the bytes before the key, the bytes after it and the key itself. For SM2 these are 0
    // to 174, 239 to the end, and 175 to 238. The tail includes the signature, which stays byte
    // for byte that of the template.
    EXPECT_EQ(der.substr(0, c.keyOffset), t.substr(0, c.keyOffset)) << c.alg;
    EXPECT_EQ(der.substr(c.keyOffset + c.keyLength), t.substr(c.keyOffset + c.keyLength)) << c.alg;
    EXPECT_NE(der.substr(c.keyOffset, c.keyLength), t.substr(c.keyOffset, c.keyLength)) << c.alg;
}

bool isUpperUuid(const std::string& s) { return motru::isContainerName(s); }

}  // namespace

// The templates are real requests of the stated layout, signed by their own key.
TEST(EnrolTemplates, LayoutSizesAndOwnSignature) {
    for (const TemplateCase& c : kTemplates) {
        SCOPED_TRACE(c.alg);
        EXPECT_EQ(std::strlen(motru::requestTemplateBase64(c.kind)), c.b64Size);
        motru::Bytes der;
        ASSERT_TRUE(motru::requestTemplate(c.kind, der));
        ASSERT_EQ(der.size(), c.derSize);
        bool sm2 = c.kind == RequestKind::Sm2;
        EXPECT_TRUE(verifyRequest(toText(der), sm2));
        // The key is read back through a parser, independently of the fixed offsets, and then
        // compared with the bytes found at those offsets.
        PKey key = requestKey(b64(toText(der)));
        ASSERT_TRUE(key);
        if (sm2) {
            EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "SM2"));
            unsigned char x[32], y[32];
            ASSERT_TRUE(motru::publicPoint(key.get(), x, y));
            // The point is X followed by Y, 32 bytes each, so Y starts at 175 + 32 = 207.
            EXPECT_EQ(0, std::memcmp(der.data() + 175, x, 32));
            EXPECT_EQ(0, std::memcmp(der.data() + 207, y, 32));
            // challengePassword: the shipped default user PIN.
            EXPECT_EQ(std::string(der.begin() + 258, der.begin() + 266), "60753924");
        } else {
            motru::Bytes n = motru::rsaModulus(key.get());
            ASSERT_EQ(n.size(), c.keyLength);
            EXPECT_EQ(0, std::memcmp(der.data() + c.keyOffset, n.data(), n.size()));
            // DER integers are signed, so a modulus whose top bit is set gets a zero byte in
            // front. The key offset points just past that byte.
            EXPECT_EQ(der[c.keyOffset - 1], 0x00);  // the INTEGER's leading zero
        }
    }
}

TEST(EnrolTemplates, RsaPatchRefusesModulusThatDoesNotFill) {
    motru::Bytes der, before;
    ASSERT_TRUE(motru::requestTemplate(RequestKind::Rsa1024, der));
    before = der;
    // Only full can go in. clearTop has its top bit unset and would need no leading zero in DER,
    // and shortOne is a byte short; either would change the length fields that the template has
    // fixed.
    motru::Bytes full(128, 0xA5), clearTop(128, 0x25), shortOne(127, 0xA5);
    EXPECT_FALSE(motru::patchRsaModulus(RequestKind::Rsa1024, der, clearTop.data(), clearTop.size()));
    EXPECT_FALSE(motru::patchRsaModulus(RequestKind::Rsa1024, der, shortOne.data(), shortOne.size()));
    // A modulus that is good for 1024 bits does not fill the 256 bytes of the larger kind.
    EXPECT_FALSE(motru::patchRsaModulus(RequestKind::Rsa2048, der, full.data(), full.size()));
    // A refused patch must leave the request untouched, not half written.
    EXPECT_EQ(der, before);
    ASSERT_TRUE(motru::patchRsaModulus(RequestKind::Rsa1024, der, full.data(), full.size()));
    // The modulus takes bytes 156 to 283, since 156 + 128 = 284.
    EXPECT_EQ(motru::Bytes(der.begin() + 156, der.begin() + 284), full);
    // The length byte of the INTEGER: 0x81 is 129, the 128 modulus bytes and the leading zero.
    EXPECT_EQ(der[154], 0x81);
    EXPECT_EQ(der[155], 0x00);
}

// A coordinate with a leading zero byte still fills its 32 bytes.
TEST(EnrolTemplates, Sm2PointKeepsLeadingZeroBytes) {
    motru::PKeyPtr key;
    unsigned char x[32], y[32];
    // About one key in 256 has an X that starts with a zero byte, so 20000 draws are practically
    // certain to find one. The check after the loop catches the case where none was found.
    for (int i = 0; i < 20000; ++i) {
        key = motru::generateSm2Key();
        ASSERT_TRUE(key && motru::publicPoint(key.get(), x, y));
        if (x[0] == 0) break;
    }
    ASSERT_EQ(x[0], 0);
    motru::Bytes der;
    ASSERT_TRUE(motru::requestTemplate(RequestKind::Sm2, der));
    // If the zero byte were dropped, the rest of X and all of Y would move and the parsed key
    // would differ from the generated one.
    ASSERT_TRUE(motru::patchSm2Point(der, x, y));
    PKey parsed = requestKey(b64(toText(der)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(EVP_PKEY_eq(parsed.get(), key.get()), 1);
}

class EnrolRequestTest : public ::testing::Test {
protected:
    // Each test gets its own tree with a new SM2 key that holds one container, the count the tests
    // start from. A failed assertion here keeps the test body from running.
    void SetUp() override { ASSERT_TRUE(motru_test::makeDemoKey(tree, "--alg sm2")); }
    size_t containerCount() { return enrol_test::containerCount(tree); }
    TestTree tree;
};

TEST_F(EnrolRequestTest, SoftwareRequestsCarryANewKeyInTheTemplate) {
    CertificateCollectionX c;
    for (const TemplateCase& tc : kTemplates) {
        SCOPED_TRACE(tc.alg);
        // Flag 1 makes the key pair in software, so provider and application may be empty. A
        // container name is returned all the same, although no container is made for it.
        RequestOut out = splitOutput(c.CreatePKCS10Req("auth", "", "", tc.alg, 1));
        ASSERT_EQ(c.get_LastError(), 0);
        EXPECT_EQ(out.request.size(), tc.b64Size);
        EXPECT_TRUE(isUpperUuid(out.container)) << out.container;
        expectTemplateAround(tc, unb64(out.request));
        PKey key = requestKey(out.request);
        ASSERT_TRUE(key);
        if (tc.kind == RequestKind::Sm2)
            EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "SM2"));
        else
            EXPECT_EQ(EVP_PKEY_get_bits(key.get()), static_cast<int>(tc.keyLength * 8));
    }
    // Software mode touches no key.
    EXPECT_EQ(containerCount(), 1u);
}

TEST_F(EnrolRequestTest, DeviceRequestsMakeAContainerWithTheKeyPair) {
    for (const TemplateCase& tc : kTemplates) {
        SCOPED_TRACE(tc.alg);
        // A new collection for each row, so the provider and device bound by one request do not
        // carry over into the next.
        CertificateCollectionX c;
        RequestOut out = splitOutput(c.CreatePKCS10Req("auth", "Virtual Key CSP", kApp, tc.alg, 0));
        ASSERT_EQ(c.get_LastError(), 0) << c.get_ErrorString();
        EXPECT_EQ(out.request.size(), tc.b64Size);
        ASSERT_TRUE(isUpperUuid(out.container)) << out.container;
        expectTemplateAround(tc, unb64(out.request));
        // Looked up in the key's own store under the returned name, which proves that the name
        // belongs to a container that was really made.
        Json::Value con = container(tree, out.container);
        ASSERT_TRUE(con.isObject()) << "no container " << out.container;
        // The collection holds the bound provider and its device only.
        EXPECT_EQ(c.devices().size(), 1u);
        EXPECT_TRUE(c.containers().empty());
    }
    EXPECT_TRUE(callsClosed(tree));
}

// newContainers tells how far a call got. The container is made before the algorithm name is
// checked and the key pair generated, so a failure at those later steps leaves it behind.
struct FailureCase {
    const char* name;
    const char* fault;  // fault line, or ""
    const char* csp;
    const char* app;
    const char* alg;
    int flag;
    int code;
    int newContainers;  // containers the failed call leaves on the key
};

// Each failing step: its code, an empty result, and no handle left open.
TEST_F(EnrolRequestTest, FailingStepsReportTheirCode) {
    // The device rows trace the order of the steps: flag, provider, enumeration, connection,
    // application, PIN, container, algorithm, key pair. An unknown algorithm gives 38 in both
    // modes but leaves a container only in device mode.
    const FailureCase cases[] = {
        {"flag", "", kCsp, kApp, "SM2", 2, 58, 0},
        {"unknown provider", "", "no such csp", kApp, "SM2", 0, 27, 0},
        {"enumeration", "SKF_EnumDev=0x0A000001", kCsp, kApp, "SM2", 0, 30, 0},
        {"connect", "SKF_ConnectDev=0x0A000001", kCsp, kApp, "SM2", 0, 23, 0},
        {"application", "", kCsp, "NO_SUCH_APP", "SM2", 0, 31, 0},
        {"PIN", "SKF_VerifyPIN=0x0A000024", kCsp, kApp, "SM2", 0, 32, 0},
        {"create container", "SKF_CreateContainer=0x0A000001", kCsp, kApp, "SM2", 0, 35, 0},
        {"letter case", "", kCsp, kApp, "rsa1024", 0, 38, 1},
        {"key algorithm name", "", kCsp, kApp, "RSA", 0, 38, 1},
        {"software algorithm", "", "", "", "SM3", 1, 38, 0},
        {"RSA generation", "SKF_GenRSAKeyPair=0x0A000001", kCsp, kApp, "RSA2048", 0, 36, 1},
        {"SM2 generation", "SKF_GenECCKeyPair=0x0A000001", kCsp, kApp, "SM2", 0, 36, 1},
    };
    for (const FailureCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        // Counted anew in each row, because four of the rows leave a container on the key and the
        // total grows.
        size_t before = containerCount();
        if (*fc.fault) setFault(tree, fc.fault);
        CertificateCollectionX c;
        std::string out = c.CreatePKCS10Req("", fc.csp, fc.app, fc.alg, fc.flag);
        // Cleared right after the call, so that the next row meets no fault but its own.
        clearFaults(tree);
        EXPECT_EQ(out, "");
        EXPECT_EQ(c.get_LastError(), fc.code);
        EXPECT_EQ(containerCount(), before + static_cast<size_t>(fc.newContainers));
    }
    EXPECT_TRUE(callsClosed(tree));
}

TEST_F(EnrolRequestTest, FlagIsCheckedBeforeAnyDeviceCall) {
    // Empties the call log first, so that any driver call found below was made by the request.
    motru_test::softkey(tree, "calls --clear");
    CertificateCollectionX c;
    EXPECT_EQ(c.CreatePKCS10Req("", kCsp, kApp, "SM2", 2), "");
    EXPECT_EQ(c.get_LastError(), ERR_CERTIFICATECOLLECTIONX_INVALIDFLAG);
    std::string out;
    motru_test::softkey(tree, "calls", &out);
    EXPECT_EQ(out.find("SKF_"), std::string::npos) << out;
}

namespace {
// A plain counter in the file, so a test that uses the callback has to set it to 0 first.
int g_callbackCalls = 0;
// The user pointer carries the PIN to answer with, as a terminated string that must stay alive as
// long as the callback may be called.
void pinCallback(char* pin, void* user) {
    ++g_callbackCalls;
    std::strcpy(pin, static_cast<const char*>(user));
}
}  // namespace

// A PIN the key refused is not presented again; an empty PIN is never presented.
TEST(EnrolRequestPin, RejectedPinIsNotPresentedAgain) {
    TestTree tree;
    // The key's PIN differs from the one a new collection starts with, so the first request
    // presents a wrong PIN.
    ASSERT_TRUE(motru_test::makeDemoKey(tree, "--alg sm2 --pin 11112222"));
    CertificateCollectionX c;
    EXPECT_EQ(c.CreatePKCS10Req("", kCsp, kApp, "SM2", 0), "");
    EXPECT_EQ(c.get_LastError(), ERR_CERTIFICATECOLLECTIONX_VERIFYPIN);
    EXPECT_EQ(c.CreatePKCS10Req("", kCsp, kApp, "SM2", 0), "");
    EXPECT_EQ(c.get_LastError(), ERR_CERTIFICATECOLLECTIONX_VERIFYPIN);
    Json::Value app = show(tree)["devices"][0]["apps"][0];
    // Two failed requests but one try lost: the refusal emptied the cache, and the second request
    // had nothing to present. The container count is still 1 because the PIN is checked before a
    // container is made.
    EXPECT_EQ(app["tries_left"].asInt(), app["tries_max"].asInt() - 1);
    EXPECT_EQ(app["containers"].size(), 1u);

    // Emptied by the caller this time, not by a refusal. The effect is the same: the request fails
    // and the tries stay as they were.
    c.setPin("");
    EXPECT_EQ(c.CreatePKCS10Req("", kCsp, kApp, "SM2", 0), "");
    EXPECT_EQ(c.get_LastError(), ERR_CERTIFICATECOLLECTIONX_VERIFYPIN);
    EXPECT_EQ(show(tree)["devices"][0]["apps"][0]["tries_left"].asInt(), app["tries_left"].asInt());

    // With the cache empty the callback supplies the PIN, which then stays.
    char right[] = "11112222";
    c.put_PinDialogCallback(pinCallback, right);
    g_callbackCalls = 0;
    EXPECT_NE(c.CreatePKCS10Req("", kCsp, kApp, "SM2", 0), "");
    EXPECT_EQ(c.get_LastError(), 0);
    EXPECT_EQ(g_callbackCalls, 1);
    EXPECT_NE(c.CreatePKCS10Req("", kCsp, kApp, "RSA1024", 0), "");
    // Still one call after two requests: the PIN that worked was kept and served the second one.
    EXPECT_EQ(g_callbackCalls, 1);
    EXPECT_TRUE(callsClosed(tree));
}

// The export: a size query does no work; standard error never shows the request.
TEST_F(EnrolRequestTest, ExportSizeQueryAndQuietStandardError) {
    CertificateCollectionX* c = nullptr;
    ASSERT_EQ(CertificateCollectionX_new(reinterpret_cast<void**>(&c)), 0);
    int len = 0;
    motru_test::softkey(tree, "calls --clear");
    EXPECT_EQ(CertificateCollectionX_CreatePKCS10Req(c, "", kCsp, kApp, "SM2", 0, nullptr, &len), 0);
    // The size is a fixed upper bound that the real call below uses for its buffer. The container
    // count shows that no key pair was made for the query.
    EXPECT_EQ(len, 10240);
    EXPECT_EQ(containerCount(), 1u);

    std::string buf(static_cast<size_t>(len), '\0');
    char* p = &buf[0];
    // Capture covers just the one call and is ended before the checks, so their own messages are
    // not swallowed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(CertificateCollectionX_CreatePKCS10Req(c, "", kCsp, kApp, "SM2", 0, &p, &len), 0);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out(buf.c_str());
    // The call replaces the buffer size in len with the length of the text, terminator included.
    ASSERT_EQ(len, static_cast<int>(out.size()) + 1);
    RequestOut parts = splitOutput(out);
    EXPECT_EQ(parts.request.size(), 472u);
    // Searching for the first 40 characters also catches a request that was printed shortened or
    // broken over lines.
    EXPECT_EQ(err.find(parts.request.substr(0, 40)), std::string::npos);
    EXPECT_EQ(err.find("60753924"), std::string::npos);
    EXPECT_EQ(CertificateCollectionX_CreatePKCS10Req(nullptr, "", kCsp, kApp, "SM2", 0, &p, &len), 1);
    CertificateCollectionX_free(c);
}
