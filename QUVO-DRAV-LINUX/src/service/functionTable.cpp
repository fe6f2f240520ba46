/*
 * Maps function numbers to calls of the library table. A row says which object the function works
 * on, how its request values are converted, what kind of result it gives and, except for function
 * 100, which lambda makes the call. The dispatcher finds the row by number, looks up the handle
 * and checks the arguments in the order the row asks for, then converts the values into Args. The
 * lambda passes them on and leaves any result beyond its return value in Out. The table is
 * constant, so lookups need no lock.
 */
#include "functionTable.h"

#include <iterator>

#include "loadMOTRU.h"

namespace service {

namespace {

// Fills an unused argument slot. Its key is null, so the row's argument count must keep the
// dispatcher from reading it.
constexpr ArgSpec kNone{nullptr, Conv::Number};
constexpr ArgSpec p1(Conv c) { return {"parameterValue1", c}; }
constexpr ArgSpec p2(Conv c) { return {"parameterValue2", c}; }

// One library call: m is the table, h the handle under the GUID, a the
// converted arguments, o where the result goes.
#define CALL(expr)                                                                   \
    [](const loadMOTRU& m, [[maybe_unused]] void* h, [[maybe_unused]] const Args& a, \
       [[maybe_unused]] const Out& o) -> int { return m.expr; }
// With a count of 0 the dispatcher's argument loop does not run, so the check order makes no
// difference here.
#define ROW0(id, target, kind, expr) \
    { id, target, 0, {kNone, kNone}, kind, Checks::ArgumentsFirst, CALL(expr) }
// A request that carries a GUID but lacks its parameter gets "Missing Parameter", even when the
// GUID is unknown.
#define ROW1(id, target, c1, kind, expr) \
    { id, target, 1, {p1(c1), kNone}, kind, Checks::ArgumentsFirst, CALL(expr) }
// Conversion and index must agree: c1 fills slot 0 and c2 slot 1. Function 209 converts with L8
// and D, so its call reads a.t(0) and a.n(1).
#define ROW2(id, target, c1, c2, kind, checks, expr) \
    { id, target, 2, {p1(c1), p2(c2)}, kind, checks, CALL(expr) }

constexpr Target COLL = Target::Collection;
// The target decides whether the GUID is read from "iccx_guid" or "icx_guid". Calls on a
// certificate also pass through the dispatcher's PIN guard, except the one that sets the PIN.
constexpr Target CERT = Target::Certificate;
// Number and Decimal fill the number of their slot, the other conversions its text. A row with a
// text conversion also comes under the dispatcher's size limit for text requests, beyond which the
// reply is 413.
constexpr Conv N = Conv::Number;
constexpr Conv L = Conv::Latin1;
constexpr Conv L8 = Conv::Local8Bit;
constexpr Conv D = Conv::Decimal;
// The kind must match what the call writes, because the dispatcher sets only the Out fields of
// that kind. STATUS gets an empty Out and replies with the call's return value.
constexpr Kind STATUS = Kind::Status;
// The reply is the value left in o.number, not the call's return value; it stays 0 when the call
// writes nothing.
constexpr Kind NUMBER = Kind::Number;
constexpr Kind FLAG = Kind::Flag;
constexpr Kind TEXT = Kind::Text;
// Read like TEXT, but decoded from GBK for the reply, while TEXT bytes are passed on as they come.
constexpr Kind ERRTEXT = Kind::ErrorText;
// The object left in o.object is stored under a new GUID, which is the reply; a null object gives
// an empty text.
constexpr Kind NEWCERT = Kind::NewCertificate;
constexpr Checks ARGS_FIRST = Checks::ArgumentsFirst;
// Taken by the verifying functions 206, 208 and 291: an unknown GUID is reported before a missing
// parameter.
constexpr Checks GUID_FIRST = Checks::GuidFirst;

// Each id may stand only once, since the first match wins. The dispatcher also knows 102 and 151
// by number, so those ids must change in both places. Function 100 needs no handle and has no
// call, because its kind is dealt with before either would be used. For 204 an empty parameter
// makes the dispatcher ask the user for a file, whose Base64 content becomes the argument.
const FunctionRow kRows[] = {
    // Collections: "iccx_guid".
    {100, Target::None, 0, {kNone, kNone}, Kind::NewCollection, ARGS_FIRST, nullptr},
    ROW0(102, COLL, STATUS, CertificateCollectionX_Load(h)),
    ROW1(103, COLL, N, NEWCERT, CertificateCollectionX_GetAt(h, a.n(0), o.object)),
    ROW1(104, COLL, L, NEWCERT, CertificateCollectionX_Find(h, a.t(0), o.object)),
    ROW1(105, COLL, L, NEWCERT, CertificateCollectionX_CreateCertificateBase64(h, a.t(0), o.object)),
    ROW1(107, COLL, L8, NEWCERT, CertificateCollectionX_CreateCertificateFile(h, a.t(0), o.object)),
    ROW0(112, COLL, NUMBER, CertificateCollectionX_get_Size(h, o.number)),
    ROW0(114, COLL, NUMBER, CertificateCollectionX_get_LastError(h, o.number)),
    ROW0(116, COLL, ERRTEXT, CertificateCollectionX_get_ErrorString(h, o.buffer, o.length)),
    ROW1(119, COLL, N, STATUS, CertificateCollectionX_set_CF_KeyUsage(h, a.n(0))),
    ROW1(121, COLL, L8, STATUS, CertificateCollectionX_set_CF_Subject_Contains(h, a.t(0))),
    ROW1(123, COLL, L8, STATUS, CertificateCollectionX_set_CF_Issuer_Contains(h, a.t(0))),
    ROW0(132, COLL, TEXT, CertificateCollectionX_GetOnlyKeySN(h, o.buffer, o.length)),
    ROW1(138, COLL, L, STATUS, CertificateCollectionX_set_CF_CertAlg(h, a.t(0))),
    ROW1(139, COLL, L, NEWCERT, CertificateCollectionX_FindByCertId(h, a.t(0), o.object)),
    ROW1(141, COLL, N, STATUS, CertificateCollectionX_set_CF_SoftEnabled(h, a.n(0))),
    ROW1(149, COLL, L, STATUS, CertificateCollectionX_set_SortPrior(h, a.t(0))),
    ROW1(151, COLL, Conv::ProviderList, STATUS, CertificateCollectionX_set_CF_CSP_JSONCLUDE(h, a.t(0))),

    // Certificate cryptography: "icx_guid".
    ROW1(201, CERT, L8, TEXT, CertificateX_PKCS1String(h, a.t(0), o.buffer, o.length)),
    ROW1(202, CERT, L, TEXT, CertificateX_PKCS1Base64(h, a.t(0), o.buffer, o.length)),
    ROW1(204, CERT, Conv::ChosenFile, TEXT, CertificateX_PKCS1File(h, a.t(0), o.buffer, o.length)),
    ROW2(205, CERT, L, L, TEXT, ARGS_FIRST, CertificateX_PKCS1Digest(h, a.t(0), a.t(1), o.buffer, o.length)),
    // Signature in parameterValue1, signed text in parameterValue2.
    ROW2(206, CERT, L8, L8, STATUS, GUID_FIRST, CertificateX_PKCS1Verify(h, a.t(0), a.t(1))),
    ROW2(208, CERT, L, L, STATUS, GUID_FIRST, CertificateX_PKCS1VerifyDigest(h, a.t(0), a.t(1))),
    ROW2(209, CERT, L8, D, TEXT, ARGS_FIRST, CertificateX_PKCS7String(h, a.t(0), a.n(1), o.buffer, o.length)),
    ROW1(212, CERT, L8, TEXT, CertificateX_PublicEncrypt(h, a.t(0), o.buffer, o.length)),
    ROW1(213, CERT, L8, TEXT, CertificateX_PrivateDecrypt(h, a.t(0), o.buffer, o.length)),
    ROW1(214, CERT, L8, TEXT, CertificateX_EnvSeal(h, a.t(0), o.buffer, o.length)),
    ROW1(217, CERT, L8, TEXT, CertificateX_EnvOpen(h, a.t(0), o.buffer, o.length)),
    // Signed text in parameterValue1, signedData in parameterValue2: each goes
    // to the export's argument of that meaning.
    ROW2(291, CERT, L8, L8, STATUS, GUID_FIRST, CertificateX_PKCS7Verify(h, a.t(0), a.t(1))),
    ROW1(293, CERT, L, TEXT, CertificateX_GetCertFromP7SignedData(h, a.t(0), o.buffer, o.length)),
    ROW1(294, CERT, L, TEXT, CertificateX_GetPlainTextFromP7SignedData(h, a.t(0), o.buffer, o.length)),
    ROW1(295, CERT, L, TEXT, CertificateX_GetIssuerFromP7SignedData(h, a.t(0), o.buffer, o.length)),
    ROW1(296, CERT, L, TEXT, CertificateX_GetSeriNoFromP7SignedData(h, a.t(0), o.buffer, o.length)),
    ROW1(297, CERT, L, TEXT, CertificateX_GetP1FromP7SignedData(h, a.t(0), o.buffer, o.length)),

    // Certificate properties and settings: "icx_guid".
    ROW2(222, CERT, L, N, TEXT, ARGS_FIRST, CertificateX_GetExtensionString(h, a.t(0), a.n(1), o.buffer, o.length)),
    ROW0(227, CERT, NUMBER, CertificateX_get_LastError(h, o.number)),
    ROW0(229, CERT, ERRTEXT, CertificateX_get_ErrorString(h, o.buffer, o.length)),
    ROW0(231, CERT, TEXT, CertificateX_get_Subject(h, o.buffer, o.length)),
    ROW0(233, CERT, TEXT, CertificateX_get_ThumbPrintSHA1(h, o.buffer, o.length)),
    ROW0(235, CERT, TEXT, CertificateX_get_ThumbPrintMD5(h, o.buffer, o.length)),
    ROW0(237, CERT, TEXT, CertificateX_get_FriendlyName(h, o.buffer, o.length)),
    ROW0(239, CERT, TEXT, CertificateX_get_Content(h, o.buffer, o.length)),
    ROW0(241, CERT, TEXT, CertificateX_get_SerialNumber(h, o.buffer, o.length)),
    ROW0(243, CERT, TEXT, CertificateX_get_Issuer(h, o.buffer, o.length)),
    ROW0(245, CERT, NUMBER, CertificateX_get_Version(h, o.number)),
    ROW0(247, CERT, TEXT, CertificateX_get_SignatureAlgorithm(h, o.buffer, o.length)),
    ROW0(249, CERT, NUMBER, CertificateX_get_NotBeforeTimestamp(h, o.number)),
    ROW0(251, CERT, NUMBER, CertificateX_get_NotAfterTimestamp(h, o.number)),
    ROW0(253, CERT, TEXT, CertificateX_get_NotBeforeSystemTime(h, o.buffer, o.length)),
    ROW0(255, CERT, TEXT, CertificateX_get_NotAfterSystemTime(h, o.buffer, o.length)),
    ROW0(257, CERT, TEXT, CertificateX_get_IssuerUniqueIdHexString(h, o.buffer, o.length)),
    ROW0(259, CERT, TEXT, CertificateX_get_SubjectUniqueIdHexString(h, o.buffer, o.length)),
    ROW0(261, CERT, TEXT, CertificateX_get_SubjectUniqueIdPrintable(h, o.buffer, o.length)),
    ROW0(263, CERT, TEXT, CertificateX_get_IssuerUniqueIdPrintable(h, o.buffer, o.length)),
    ROW0(265, CERT, TEXT, CertificateX_get_DeviceName(h, o.buffer, o.length)),
    ROW0(267, CERT, TEXT, CertificateX_get_ApplicationName(h, o.buffer, o.length)),
    ROW0(269, CERT, TEXT, CertificateX_get_ContainerName(h, o.buffer, o.length)),
    ROW0(271, CERT, TEXT, CertificateX_get_ProviderName(h, o.buffer, o.length)),
    ROW0(273, CERT, FLAG, CertificateX_get_IsPrivateKeyAccessible(h, o.flag)),
    ROW0(275, CERT, NUMBER, CertificateX_get_KeyBits(h, o.number)),
    ROW0(277, CERT, TEXT, CertificateX_get_CryptoInterfaceName(h, o.buffer, o.length)),
    {280, CERT, 1, {p1(L), kNone}, STATUS, ARGS_FIRST, CALL(CertificateX_set_UserPIN(h, a.t(0))), /*setsPin*/ true},
    ROW0(281, CERT, NUMBER, CertificateX_get_KeyUsage(h, o.number)),
    ROW0(283, CERT, TEXT, CertificateX_get_Algorithm(h, o.buffer, o.length)),
    ROW1(286, CERT, L, STATUS, CertificateX_set_DefaultCipher(h, a.t(0))),
    ROW1(288, CERT, L, STATUS, CertificateX_set_DefaultP1Digest(h, a.t(0))),
    ROW1(290, CERT, L, STATUS, CertificateX_set_DefaultP7Digest(h, a.t(0))),
    ROW0(298, CERT, TEXT, CertificateX_get_KeySeriNo(h, nullptr, o.buffer, o.length)),
    ROW0(300, CERT, TEXT, CertificateX_GenRandom(h, o.buffer, o.length)),
};

#undef ROW0
#undef ROW1
#undef ROW2
#undef CALL

}  // namespace

const FunctionRow* findFunction(int id) {
    // The rows are not sorted by id (222 comes after 297), so the search goes through them one by
    // one.
    for (const FunctionRow& row : kRows) {
        if (row.id == id) return &row;
    }
    // The dispatcher answers an unknown number with an empty reply.
    return nullptr;
}

// count is written without a check and must not be null. The rows belong to the table and stay
// valid while the program runs, so the caller must not free them.
const FunctionRow* functionRows(int* count) {
    *count = static_cast<int>(std::size(kRows));
    return kRows;
}

}  // namespace service
