// The conventions every export shares: the null-handle rule, the size-query
// rule and the size hints.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "MOTRU.h"
#include "TestTree.h"
#include "TextOut.h"
#include "lib_certops_fixture.h"

namespace {

// No length, code or flag expected in these tests equals this value, so an int that still holds it
// was not written.
constexpr int kSentinel = -12345;

// One export called with a null handle. The call gets all three kinds of output and passes on
// those its export has, so one loop can check every export in the same way.
struct NullCase {
    const char* name;
    std::function<int(int*, void**, char**)> call;  // length, object out, buffer
};

// The one list of exports for both tests that need it: the null-handle rule and the forgotten
// announcement. An export added to the library needs an entry here and a higher count in the first
// of those tests.
std::vector<NullCase> nullCases() {
    // Static storage lets the lambdas name the array without capturing it, and keeps it alive
    // after the function has returned them.
    static char text[] = "abc";
    return {
        {"CertificateX_free", [](int*, void**, char**) { return CertificateX_free(nullptr); }},
        {"CertificateX_PKCS1String",
         [](int* l, void**, char** b) { return CertificateX_PKCS1String(nullptr, text, b, l); }},
        {"CertificateX_PKCS1Base64",
         [](int* l, void**, char** b) { return CertificateX_PKCS1Base64(nullptr, text, b, l); }},
        {"CertificateX_PKCS1File",
         [](int* l, void**, char** b) { return CertificateX_PKCS1File(nullptr, text, b, l); }},
        {"CertificateX_PKCS1Digest",
         [](int* l, void**, char** b) { return CertificateX_PKCS1Digest(nullptr, text, text, b, l); }},
        {"CertificateX_PKCS1Verify",
         [](int*, void**, char**) { return CertificateX_PKCS1Verify(nullptr, text, text); }},
        {"CertificateX_PKCS1VerifyFile",
         [](int*, void**, char**) { return CertificateX_PKCS1VerifyFile(nullptr, text, text); }},
        {"CertificateX_PKCS1VerifyDigest",
         [](int*, void**, char**) { return CertificateX_PKCS1VerifyDigest(nullptr, text, text); }},
        {"CertificateX_PKCS7String",
         [](int* l, void**, char** b) { return CertificateX_PKCS7String(nullptr, text, 1, b, l); }},
        {"CertificateX_PKCS7Base64",
         [](int* l, void**, char** b) { return CertificateX_PKCS7Base64(nullptr, text, 1, b, l); }},
        {"CertificateX_PublicEncrypt",
         [](int* l, void**, char** b) { return CertificateX_PublicEncrypt(nullptr, text, b, l); }},
        {"CertificateX_PrivateDecrypt",
         [](int* l, void**, char** b) { return CertificateX_PrivateDecrypt(nullptr, text, b, l); }},
        {"CertificateX_EnvSeal", [](int* l, void**, char** b) { return CertificateX_EnvSeal(nullptr, text, b, l); }},
        {"CertificateX_EnvSealFile",
         [](int*, void**, char**) { return CertificateX_EnvSealFile(nullptr, text, text); }},
        {"CertificateX_ExtSealFile",
         [](int*, void**, char**) { return CertificateX_ExtSealFile(nullptr, text, text); }},
        {"CertificateX_EnvOpen", [](int* l, void**, char** b) { return CertificateX_EnvOpen(nullptr, text, b, l); }},
        {"CertificateX_EnvOpenFile",
         [](int*, void**, char**) { return CertificateX_EnvOpenFile(nullptr, text, text); }},
        {"CertificateX_ExtOpenFile",
         [](int*, void**, char**) { return CertificateX_ExtOpenFile(nullptr, text, text); }},
        {"CertificateX_GetExtensionString",
         [](int* l, void**, char** b) { return CertificateX_GetExtensionString(nullptr, text, 0, b, l); }},
        {"CertificateX_get_LastError", [](int* l, void**, char**) { return CertificateX_get_LastError(nullptr, l); }},
        {"CertificateX_get_ErrorString",
         [](int* l, void**, char** b) { return CertificateX_get_ErrorString(nullptr, b, l); }},
        {"CertificateX_get_Subject", [](int* l, void**, char** b) { return CertificateX_get_Subject(nullptr, b, l); }},
        {"CertificateX_get_ThumbPrintSHA1",
         [](int* l, void**, char** b) { return CertificateX_get_ThumbPrintSHA1(nullptr, b, l); }},
        {"CertificateX_get_ThumbPrintMD5",
         [](int* l, void**, char** b) { return CertificateX_get_ThumbPrintMD5(nullptr, b, l); }},
        {"CertificateX_get_FriendlyName",
         [](int* l, void**, char** b) { return CertificateX_get_FriendlyName(nullptr, b, l); }},
        {"CertificateX_get_Content", [](int* l, void**, char** b) { return CertificateX_get_Content(nullptr, b, l); }},
        {"CertificateX_get_SerialNumber",
         [](int* l, void**, char** b) { return CertificateX_get_SerialNumber(nullptr, b, l); }},
        {"CertificateX_get_Issuer", [](int* l, void**, char** b) { return CertificateX_get_Issuer(nullptr, b, l); }},
        {"CertificateX_get_Version", [](int* l, void**, char**) { return CertificateX_get_Version(nullptr, l); }},
        {"CertificateX_get_SignatureAlgorithm",
         [](int* l, void**, char** b) { return CertificateX_get_SignatureAlgorithm(nullptr, b, l); }},
        {"CertificateX_get_NotBeforeTimestamp",
         [](int* l, void**, char**) { return CertificateX_get_NotBeforeTimestamp(nullptr, l); }},
        {"CertificateX_get_NotAfterTimestamp",
         [](int* l, void**, char**) { return CertificateX_get_NotAfterTimestamp(nullptr, l); }},
        {"CertificateX_get_NotBeforeSystemTime",
         [](int* l, void**, char** b) { return CertificateX_get_NotBeforeSystemTime(nullptr, b, l); }},
        {"CertificateX_get_NotAfterSystemTime",
         [](int* l, void**, char** b) { return CertificateX_get_NotAfterSystemTime(nullptr, b, l); }},
        {"CertificateX_get_IssuerUniqueIdHexString",
         [](int* l, void**, char** b) { return CertificateX_get_IssuerUniqueIdHexString(nullptr, b, l); }},
        {"CertificateX_get_SubjectUniqueIdHexString",
         [](int* l, void**, char** b) { return CertificateX_get_SubjectUniqueIdHexString(nullptr, b, l); }},
        {"CertificateX_get_SubjectUniqueIdPrintable",
         [](int* l, void**, char** b) { return CertificateX_get_SubjectUniqueIdPrintable(nullptr, b, l); }},
        {"CertificateX_get_IssuerUniqueIdPrintable",
         [](int* l, void**, char** b) { return CertificateX_get_IssuerUniqueIdPrintable(nullptr, b, l); }},
        {"CertificateX_get_DeviceName",
         [](int* l, void**, char** b) { return CertificateX_get_DeviceName(nullptr, b, l); }},
        {"CertificateX_get_ApplicationName",
         [](int* l, void**, char** b) { return CertificateX_get_ApplicationName(nullptr, b, l); }},
        {"CertificateX_get_ContainerName",
         [](int* l, void**, char** b) { return CertificateX_get_ContainerName(nullptr, b, l); }},
        {"CertificateX_get_ProviderName",
         [](int* l, void**, char** b) { return CertificateX_get_ProviderName(nullptr, b, l); }},
        {"CertificateX_get_IsPrivateKeyAccessible",
         [](int* l, void**, char**) {
             // The export writes a bool, but the test compares the whole int. The sentinel is
             // 0xFFFFCFC7, in which no byte is 0 or 1, so even a one-byte write would show.
             return CertificateX_get_IsPrivateKeyAccessible(nullptr, reinterpret_cast<bool*>(l));
         }},
        {"CertificateX_get_KeyBits", [](int* l, void**, char**) { return CertificateX_get_KeyBits(nullptr, l); }},
        {"CertificateX_get_CryptoInterfaceName",
         [](int* l, void**, char** b) { return CertificateX_get_CryptoInterfaceName(nullptr, b, l); }},
        {"CertificateX_set_UserPIN", [](int*, void**, char**) { return CertificateX_set_UserPIN(nullptr, text); }},
        {"CertificateX_get_KeyUsage", [](int* l, void**, char**) { return CertificateX_get_KeyUsage(nullptr, l); }},
        {"CertificateX_get_Algorithm",
         [](int* l, void**, char** b) { return CertificateX_get_Algorithm(nullptr, b, l); }},
        {"CertificateX_set_DefaultCipher",
         [](int*, void**, char**) { return CertificateX_set_DefaultCipher(nullptr, text); }},
        {"CertificateX_set_DefaultP1Digest",
         [](int*, void**, char**) { return CertificateX_set_DefaultP1Digest(nullptr, text); }},
        {"CertificateX_set_DefaultP7Digest",
         [](int*, void**, char**) { return CertificateX_set_DefaultP7Digest(nullptr, text); }},
        {"CertificateX_PKCS7Verify",
         [](int*, void**, char**) { return CertificateX_PKCS7Verify(nullptr, text, text); }},
        {"CertificateX_GetCertFromP7SignedData",
         [](int* l, void**, char** b) { return CertificateX_GetCertFromP7SignedData(nullptr, text, b, l); }},
        {"CertificateX_GetPlainTextFromP7SignedData",
         [](int* l, void**, char** b) { return CertificateX_GetPlainTextFromP7SignedData(nullptr, text, b, l); }},
        {"CertificateX_GetIssuerFromP7SignedData",
         [](int* l, void**, char** b) { return CertificateX_GetIssuerFromP7SignedData(nullptr, text, b, l); }},
        {"CertificateX_GetSeriNoFromP7SignedData",
         [](int* l, void**, char** b) { return CertificateX_GetSeriNoFromP7SignedData(nullptr, text, b, l); }},
        {"CertificateX_GetP1FromP7SignedData",
         [](int* l, void**, char** b) { return CertificateX_GetP1FromP7SignedData(nullptr, text, b, l); }},
        {"CertificateX_get_KeySeriNo",
         [](int* l, void**, char** b) { return CertificateX_get_KeySeriNo(nullptr, nullptr, b, l); }},
        {"CertificateX_GenRandom", [](int* l, void**, char** b) { return CertificateX_GenRandom(nullptr, b, l); }},
        {"CertificateX_DigestInit",
         [](int* l, void**, char**) {
             // The cast only meets the parameter type. With a null handle the export has to return
             // before it writes through this pointer.
             return CertificateX_DigestInit(nullptr, text, reinterpret_cast<unsigned long*>(l));
         }},
        {"CertificateX_DigestUpdate",
         [](int* l, void**, char**) { return CertificateX_DigestUpdate(nullptr, 1, text, l); }},
        {"CertificateX_DigestFinal",
         [](int* l, void**, char** b) { return CertificateX_DigestFinal(nullptr, 1, b, l); }},
        {"CertificateCollectionX_free", [](int*, void**, char**) { return CertificateCollectionX_free(nullptr); }},
        {"CertificateCollectionX_set_PinDialogCallback",
         [](int*, void**, char**) { return CertificateCollectionX_set_PinDialogCallback(nullptr, nullptr, nullptr); }},
        {"CertificateCollectionX_SelectCertificateDialog",
         [](int*, void** o, char**) { return CertificateCollectionX_SelectCertificateDialog(nullptr, o); }},
        {"CertificateCollectionX_Load", [](int*, void**, char**) { return CertificateCollectionX_Load(nullptr); }},
        {"CertificateCollectionX_GetAt",
         [](int*, void** o, char**) { return CertificateCollectionX_GetAt(nullptr, 0, o); }},
        {"CertificateCollectionX_Find",
         [](int*, void** o, char**) { return CertificateCollectionX_Find(nullptr, text, o); }},
        {"CertificateCollectionX_CreateCertificateBase64",
         [](int*, void** o, char**) { return CertificateCollectionX_CreateCertificateBase64(nullptr, text, o); }},
        {"CertificateCollectionX_CreateCertificateFile",
         [](int*, void** o, char**) { return CertificateCollectionX_CreateCertificateFile(nullptr, text, o); }},
        {"CertificateCollectionX_get_Size",
         [](int* l, void**, char**) { return CertificateCollectionX_get_Size(nullptr, l); }},
        {"CertificateCollectionX_get_LastError",
         [](int* l, void**, char**) { return CertificateCollectionX_get_LastError(nullptr, l); }},
        {"CertificateCollectionX_get_ErrorString",
         [](int* l, void**, char** b) { return CertificateCollectionX_get_ErrorString(nullptr, b, l); }},
        {"CertificateCollectionX_set_CF_KeyUsage",
         [](int*, void**, char**) { return CertificateCollectionX_set_CF_KeyUsage(nullptr, 0x20); }},
        {"CertificateCollectionX_set_CF_Subject_Contains",
         [](int*, void**, char**) { return CertificateCollectionX_set_CF_Subject_Contains(nullptr, text); }},
        {"CertificateCollectionX_set_CF_Issuer_Contains",
         [](int*, void**, char**) { return CertificateCollectionX_set_CF_Issuer_Contains(nullptr, text); }},
        {"CertificateCollectionX_GetOnlyKeySN",
         [](int* l, void**, char** b) { return CertificateCollectionX_GetOnlyKeySN(nullptr, b, l); }},
        {"CertificateCollectionX_set_CF_CertAlg",
         [](int*, void**, char**) { return CertificateCollectionX_set_CF_CertAlg(nullptr, text); }},
        {"CertificateCollectionX_FindByCertId",
         [](int*, void** o, char**) { return CertificateCollectionX_FindByCertId(nullptr, text, o); }},
        {"CertificateCollectionX_set_CF_SoftEnabled",
         [](int*, void**, char**) { return CertificateCollectionX_set_CF_SoftEnabled(nullptr, 1); }},
        {"CertificateCollectionX_set_SortPrior",
         [](int*, void**, char**) { return CertificateCollectionX_set_SortPrior(nullptr, text); }},
        {"CertificateCollectionX_set_CF_CSP_JSONCLUDE",
         [](int*, void**, char**) { return CertificateCollectionX_set_CF_CSP_JSONCLUDE(nullptr, text); }},
        {"CertificateCollectionX_Ver",
         [](int* l, void**, char** b) { return CertificateCollectionX_Ver(nullptr, b, l); }},
        {"CertificateCollectionX_CreatePfxBase64",
         [](int*, void** o, char**) { return CertificateCollectionX_CreatePfxBase64(nullptr, text, text, o); }},
        {"CertificateCollectionX_CreatePKCS10Req",
         [](int* l, void**, char** b) {
             // The text arguments are all non-null, so the handle is the only null input that can
             // bring about the result of 1.
             return CertificateCollectionX_CreatePKCS10Req(nullptr, text, text, text, text, 0, b, l);
         }},
        {"CertificateCollectionX_WriteToDev",
         [](int* l, void**, char**) {
             // The last argument is an output that the caller's int stands behind, so the sentinel
             // check also covers exports that return a number instead of a text.
             return CertificateCollectionX_WriteToDev(nullptr, text, text, text, text, text, 0, l);
         }},
        {"CertificateCollectionX_get_DevInfoJson",
         [](int* l, void**, char** b) { return CertificateCollectionX_get_DevInfoJson(nullptr, b, l); }},
        {"CertificateCollectionX_DeleteDevStruct",
         [](int* l, void**, char**) {
             return CertificateCollectionX_DeleteDevStruct(nullptr, text, text, text, text, l);
         }},
        {"CertificateCollectionX_VerifyUserPin",
         [](int* l, void**, char**) {
             // unsigned int has the size of int, so a write through the cast pointer would change
             // the sentinel just as a plain int would.
             return CertificateCollectionX_VerifyUserPin(nullptr, text, text, text, text,
                                                         reinterpret_cast<unsigned int*>(l));
         }},
        {"CertificateCollectionX_ChangeUserPin",
         [](int* l, void**, char**) {
             return CertificateCollectionX_ChangeUserPin(nullptr, text, text, text, text, text,
                                                         reinterpret_cast<unsigned int*>(l));
         }},
    };
}

// Calls every listed export without an object and checks that the result is 1 and that the length,
// the object pointer and the buffer keep the marks set before the call.
TEST(ExportConventions, NullHandleReturnsOneAndWritesNothing) {
    std::vector<NullCase> cases = nullCases();
    // Guards against a forgotten entry: the loop below proves nothing about an export that is not
    // in the list.
    ASSERT_EQ(cases.size(), 90u);  // every export but the two constructors
    for (const NullCase& c : cases) {
        // The marks are set again for each case, so a write by one export cannot hide or be blamed
        // on the next.
        int length = kSentinel;
        // An address that is only compared and not followed. Being non-null, it also reveals an
        // export that clears its output to null on failure.
        void* object = reinterpret_cast<void*>(0x1);
        char buffer[64];
        std::memset(buffer, 'x', sizeof buffer);
        // The exports take the address of a pointer to the buffer, so an array cannot be passed
        // directly. A null in that place would ask for the size instead.
        char* pbuf = buffer;
        EXPECT_EQ(c.call(&length, &object, &pbuf), 1) << c.name;
        EXPECT_EQ(length, kSentinel) << c.name;
        EXPECT_EQ(object, reinterpret_cast<void*>(0x1)) << c.name;
        EXPECT_EQ(buffer[0], 'x') << c.name;
    }
}

// Whatever export a thread calls after a size query, even with a null
// handle, the room the query announced is forgotten.
TEST(ExportConventions, EveryExportForgetsTheAnnouncement) {
    // Five parts of 60 characters make a long subject while O, OU and CN each stay within the 64
    // characters X.509 allows them.
    const std::string o(60, 'o'), ou(60, 'u'), l(60, 'l'), cn(60, 'n');
    certops::Pkey key = certops::makeKey(certops::KeyKind::Rsa1024);
    certops::CertSpec spec;
    spec.subject = {{"O", o}, {"OU", ou}, {"OU", ou}, {"L", l}, {"CN", cn}};
    // The length is 62 + 64 + 64 + 63 + 64 = 317, well over the hint of 256 for a subject. Such a
    // text gets through only if the export still knows the room announced by the query. The
    // repeated OU is kept, and the parts keep the order of the certificate.
    const std::string subject = "O=" + o + ",OU=" + ou + ",OU=" + ou + ",L=" + l + ",CN=" + cn;  // over 256 bytes
    certops::Cert x509 = certops::makeCert(key.get(), spec);
    // Stops here if no certificate was made, since an empty subject would satisfy most of the
    // checks below for the wrong reason.
    ASSERT_TRUE(x509);
    certops::Object object = certops::softObject(nullptr, x509.get());
    // Borrowed from object, which has to stay alive as long as the lambda below is used.
    void* cert = object.get();

    // The subject in a buffer of the size a query answered, with between()
    // called after the query.
    auto subjectAfter = [cert](const std::function<void()>& between) {
        int size = 0;
        // A null buffer makes this a size query. The answer has to be at least 318, the 317
        // characters and the zero, or the full text could not be returned in the first check
        // below.
        CertificateX_get_Subject(cert, nullptr, &size);
        // Runs between the query and the fetch on the same thread, which is where another export
        // can make the library forget the answer.
        between();
        std::vector<char> buf(static_cast<size_t>(size), 'x');
        char* p = buf.data();
        // The fetch starts with a length of 0, so the call itself does not tell how large the
        // buffer is. The library can know that only from the query before it.
        int length = 0;
        CertificateX_get_Subject(cert, &p, &length);
        // The length counts the closing zero, so one is taken off. A refused text has length 1 and
        // gives an empty string. The test for 0 keeps a length of -1 from turning into a huge
        // size_t.
        return std::string(buf.data(), static_cast<size_t>(length > 0 ? length - 1 : 0));
    };
    // The control case: with nothing in between, the whole subject arrives. Without it, the empty
    // results below could come from a subject that is never returned at all.
    EXPECT_EQ(subjectAfter([] {}), subject);
    for (const NullCase& c : nullCases()) {
        // The calls fail for want of a handle and still drop the announcement, so the forgetting
        // has to come before the null check in each export. The fetch then falls back on the hint
        // of 256, and 317 characters are refused.
        EXPECT_EQ(subjectAfter([&c] {
                      int length = 0;
                      void* object = nullptr;
                      // Separate from the outer buffer and left unfilled, as a call with a null
                      // handle writes nothing to it.
                      char buffer[64];
                      char* pbuf = buffer;
                      c.call(&length, &object, &pbuf);
                  }),
                  "")
            << c.name;
    }
    // The two constructors are missing from the list because they take no handle. A null output
    // pointer makes them fail, and they have to forget the room as well.
    EXPECT_EQ(subjectAfter([] { CertificateX_new(nullptr); }), "");
    EXPECT_EQ(subjectAfter([] { CertificateCollectionX_new(nullptr); }), "");
}

// An export and the size it should answer to a null buffer. The query gets both handles and uses
// the one its export belongs to.
struct HintCase {
    const char* name;
    int hint;
    std::function<int(void* coll, void* cert, int*)> query;  // with a null buffer
};

std::string repeat(size_t n) { return std::string(n, 'a'); }

// Asks for sizes on two new, empty objects. The answers come from fixed numbers, in some cases
// raised by the length of the input, so they do not depend on a key, a certificate or a device.
TEST(ExportConventions, SizeQueryReportsHintAndRunsNothing) {
    motru_test::TestTree tree;  // no provider list: nothing to load
    void* coll = nullptr;
    void* cert = nullptr;
    ASSERT_EQ(CertificateCollectionX_new(&coll), 0);
    ASSERT_EQ(CertificateX_new(&cert), 0);
    // The lambdas copy only the pointer t, so the string behind it has to outlive them. Its 100
    // characters make it easy to see in the numbers below whether the input length was added.
    static const std::string t100 = repeat(100);
    const char* t = t100.c_str();
    // Signing answers a flat 1024. PublicEncrypt gives 1224, which is 1024 + 2 * 100, and
    // PrivateDecrypt 1124, which is 1024 + 100. PKCS7 gives 10240 with flag 0 and adds the 100
    // characters only with flag 1. EnvSeal and EnvOpen also answer 10240 + 100.
    const std::vector<HintCase> cases = {
        {"CertificateCollectionX_get_ErrorString", 256,
         [](void* c, void*, int* l) { return CertificateCollectionX_get_ErrorString(c, nullptr, l); }},
        {"CertificateCollectionX_GetOnlyKeySN", 256,
         [](void* c, void*, int* l) { return CertificateCollectionX_GetOnlyKeySN(c, nullptr, l); }},
        {"CertificateCollectionX_Ver", 256,
         [](void* c, void*, int* l) { return CertificateCollectionX_Ver(c, nullptr, l); }},
        {"CertificateCollectionX_CreatePKCS10Req", 10240,
         [](void* c, void*, int* l) {
             // The arguments need not make sense for a real request. The query answers before the
             // operation would look at them.
             return CertificateCollectionX_CreatePKCS10Req(c, "", "x", "y", "SM2", 0, nullptr, l);
         }},
        {"CertificateCollectionX_get_DevInfoJson", 10240,
         [](void* c, void*, int* l) { return CertificateCollectionX_get_DevInfoJson(c, nullptr, l); }},
        {"CertificateX_get_ThumbPrintSHA1", 65,
         [](void*, void* x, int* l) { return CertificateX_get_ThumbPrintSHA1(x, nullptr, l); }},
        {"CertificateX_get_ThumbPrintMD5", 65,
         [](void*, void* x, int* l) { return CertificateX_get_ThumbPrintMD5(x, nullptr, l); }},
        {"CertificateX_PKCS1String", 1024,
         [t](void*, void* x, int* l) { return CertificateX_PKCS1String(x, t, nullptr, l); }},
        {"CertificateX_PKCS1Base64", 1024,
         [t](void*, void* x, int* l) { return CertificateX_PKCS1Base64(x, t, nullptr, l); }},
        {"CertificateX_PKCS1File", 1024,
         [t](void*, void* x, int* l) { return CertificateX_PKCS1File(x, t, nullptr, l); }},
        {"CertificateX_PKCS1Digest", 1024,
         [t](void*, void* x, int* l) { return CertificateX_PKCS1Digest(x, t, t, nullptr, l); }},
        {"CertificateX_get_Content", 2560,
         [](void*, void* x, int* l) { return CertificateX_get_Content(x, nullptr, l); }},
        {"CertificateX_PKCS7String flag 0", 10240,
         [t](void*, void* x, int* l) { return CertificateX_PKCS7String(x, t, 0, nullptr, l); }},
        {"CertificateX_PKCS7String flag 1", 10340,
         [t](void*, void* x, int* l) { return CertificateX_PKCS7String(x, t, 1, nullptr, l); }},
        {"CertificateX_PKCS7Base64 flag 1", 10340,
         [t](void*, void* x, int* l) { return CertificateX_PKCS7Base64(x, t, 1, nullptr, l); }},
        {"CertificateX_PublicEncrypt", 1224,
         [t](void*, void* x, int* l) { return CertificateX_PublicEncrypt(x, t, nullptr, l); }},
        {"CertificateX_PrivateDecrypt", 1124,
         [t](void*, void* x, int* l) { return CertificateX_PrivateDecrypt(x, t, nullptr, l); }},
        {"CertificateX_EnvSeal", 10340, [t](void*, void* x, int* l) { return CertificateX_EnvSeal(x, t, nullptr, l); }},
        {"CertificateX_EnvOpen", 10340, [t](void*, void* x, int* l) { return CertificateX_EnvOpen(x, t, nullptr, l); }},
        {"CertificateX_get_ErrorString", 256,
         [](void*, void* x, int* l) { return CertificateX_get_ErrorString(x, nullptr, l); }},
        {"CertificateX_GetExtensionString", 256,
         [](void*, void* x, int* l) { return CertificateX_GetExtensionString(x, "2.5.29.15", 0, nullptr, l); }},
        {"CertificateX_get_Subject", 256,
         [](void*, void* x, int* l) { return CertificateX_get_Subject(x, nullptr, l); }},
        {"CertificateX_get_KeySeriNo", 256,
         [](void*, void* x, int* l) { return CertificateX_get_KeySeriNo(x, nullptr, nullptr, l); }},
        {"CertificateX_GenRandom", 256, [](void*, void* x, int* l) { return CertificateX_GenRandom(x, nullptr, l); }},
        {"CertificateX_DigestFinal", 256,
         [](void*, void* x, int* l) { return CertificateX_DigestFinal(x, 1, nullptr, l); }},
        {"CertificateX_GetCertFromP7SignedData", 256,
         [](void*, void* x, int* l) { return CertificateX_GetCertFromP7SignedData(x, "", nullptr, l); }},
    };
    for (const HintCase& c : cases) {
        // Starts from the sentinel for each case, so an export that returns 0 without setting the
        // length is caught.
        int length = kSentinel;
        // A size query counts as a success and returns 0, even where the operation itself would
        // fail on an empty object.
        EXPECT_EQ(c.query(coll, cert, &length), 0) << c.name;
        EXPECT_EQ(length, c.hint) << c.name;
    }
    // A size query leaves the error state as it was: nothing ran.
    int code = kSentinel;
    // Had one of the queries run its operation on the empty certificate, a failure code would be
    // left here.
    CertificateX_get_LastError(cert, &code);
    EXPECT_EQ(code, 0);
    CertificateCollectionX_get_LastError(coll, &code);
    EXPECT_EQ(code, 0);
    CertificateX_free(cert);
    CertificateCollectionX_free(coll);
}

// Follows one text through a real export, first for a success and then for a failure, and checks
// both the length reported and the bytes around the end of the text.
TEST(ExportConventions, TextOutCopiesTextWithItsZero) {
    motru_test::TestTree tree;
    void* coll = nullptr;
    ASSERT_EQ(CertificateCollectionX_new(&coll), 0);
    // 256 bytes is the size the export answers to a query, so the text has room without asking
    // first.
    char buf[256];
    std::memset(buf, 'x', sizeof buf);
    char* pbuf = buf;
    int length = 0;
    ASSERT_EQ(CertificateCollectionX_Ver(coll, &pbuf, &length), 0);
    // Eight digits and the closing zero. The length includes the zero, while strlen on the next
    // line does not.
    EXPECT_EQ(length, 9);
    EXPECT_EQ(std::strlen(buf), 8u);
    // The digits fill bytes 0 to 7 and the zero is byte 8, so byte 9 is the first one that has to
    // keep its mark.
    EXPECT_EQ(buf[9], 'x');  // nothing written past the zero
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(buf[i] >= '0' && buf[i] <= '9');

    // A failed operation copies one zero byte.
    void* cert = nullptr;
    ASSERT_EQ(CertificateX_new(&cert), 0);
    // Refilled so that the version text from the first call cannot pass for output of the second.
    std::memset(buf, 'x', sizeof buf);
    // An exclamation mark is not in the Base64 alphabet, so decoding fails. The export still
    // returns 0: for texts, the result only tells that the handle was accepted, and the caller has
    // to look at the length or the error state.
    ASSERT_EQ(CertificateX_GetCertFromP7SignedData(cert, "!!!!", &pbuf, &length), 0);
    // Length 1 means an empty text, the zero alone. A caller testing for 0 would miss the failure.
    EXPECT_EQ(length, 1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    CertificateX_free(cert);
    CertificateCollectionX_free(coll);
}

// Constructors return their object through the pointer and answer 1 when that pointer is null, the
// same value other exports give for a null handle.
TEST(ExportConventions, ConstructorsAndDestructors) {
    void* coll = nullptr;
    void* cert = nullptr;
    EXPECT_EQ(CertificateCollectionX_new(nullptr), 1);
    EXPECT_EQ(CertificateX_new(nullptr), 1);
    {
        // The tree ends with this block while the collection lives on, so freeing the collection
        // below must not depend on the tree.
        motru_test::TestTree tree;
        ASSERT_EQ(CertificateCollectionX_new(&coll), 0);
        ASSERT_NE(coll, nullptr);
    }
    ASSERT_EQ(CertificateX_new(&cert), 0);
    ASSERT_NE(cert, nullptr);
    // Each handle is freed once, by the function of its own type, and the two do not depend on
    // each other here.
    EXPECT_EQ(CertificateCollectionX_free(coll), 0);
    EXPECT_EQ(CertificateX_free(cert), 0);
}

}  // namespace

namespace {

// textOut is a template that needs little from the object: here a fail method that takes the code.
// This type only remembers that code, which lets the length rule be tested without a certificate
// or a collection.
struct FakeObject {
    int code = 0;
    int fail(int c) { return code = c; }
};

// Calls textOut directly with a hint of 8 and a failure code of 67 to find the exact limit. No
// size query comes first, so the hint alone decides how much may be written.
TEST(ExportConventions, TextLongerThanItsHintIsRefused) {
    FakeObject o;
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    char* pbuf = buf;
    int length = 0;
    // Eight characters need nine bytes with the zero, one more than the hint. The text is dropped
    // as a whole, not cut short: the caller gets a single zero byte, and the call still returns 0.
    EXPECT_EQ(motru::textOut(&o, "t", &pbuf, &length, 8, 67, [] { return std::string(8, 'a'); }), 0);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    // The refusal is reported through the object, with the code handed to textOut.
    EXPECT_EQ(o.code, 67);
    // Cleared so that the 0 checked after the next call shows that no failure was recorded.
    o.code = 0;
    // Seven characters and the zero make exactly 8, so the limit itself is still allowed.
    EXPECT_EQ(motru::textOut(&o, "t", &pbuf, &length, 8, 67, [] { return std::string(7, 'a'); }), 0);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(o.code, 0);
    // An exception inside the operation becomes an empty text.
    EXPECT_EQ(motru::textOut(&o, "t", &pbuf, &length, 8, 67, []() -> std::string { throw 1; }), 0);
    // The lambda throws an int, which a handler for std::exception would not catch. textOut has to
    // catch everything, since an exception must not pass through a C interface. The length drops
    // from 8 to 1, so the earlier text is not reported again.
    EXPECT_EQ(length, 1);
}

}  // namespace
