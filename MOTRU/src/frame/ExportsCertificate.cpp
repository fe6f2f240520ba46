// The 63 exports of the certificate family: test the handle, forward, convert nothing else.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "CertificateX.h"
#include "MOTRU.h"
#include "TextOut.h"
#include "Trace.h"

using motru::arg;
using motru::clampHint;
using motru::enter;
using motru::guarded;
using motru::textArgs;
using motru::textOut;

namespace {

constexpr int kTooLong = ERR_CERTIFICATEX_OUTOFRANGE;

// A plain cast that tests nothing: a null handle stays null. Handles must come from
// CertificateX_new or from a collection export that hands out a CertificateX.
CertificateX* X(void* h) { return static_cast<CertificateX*>(h); }

// Null counts as empty. The length is widened to 64 bits so that the sums and products built on it
// do not overflow an int before clampHint brings them back into range.
int64_t len(const char* s) { return s ? static_cast<int64_t>(std::strlen(s)) : 0; }

// Base64 length of n bytes, plus room for a zero.
int64_t b64(int64_t n) { return (n + 2) / 3 * 4 + 1; }

template <class Op>
int text(void* h, const char* name, char** pbuf, int* plen, int hint, Op&& op) {
    // The handle may still be null here. It is dereferenced inside op, so op must not run before
    // the null test.
    return textOut(X(h), name, pbuf, plen, hint, kTooLong, op);
}

// A text that may outgrow its fixed hint: room() bounds it; args are the
// arguments that shape it.
template <class Args, class Room, class Op>
int roomyText(void* h, const char* name, const Args& args, char** pbuf, int* plen, int hint, Room&& room, Op&& op) {
    // room is passed as a callable and not as a number, because working it out may need the
    // object, which a null handle does not have.
    return textOut(X(h), name, args, pbuf, plen, hint, room, kTooLong, op);
}

// A text computed from the certificate and the key location alone: the size
// query answers the room it needs, so a long subject or extension comes out whole.
template <class Args, class Measure, class Op>
int propertyText(void* h, const char* name, const Args& args, char** pbuf, int* plen, int hint, Measure&& measure,
                 Op&& op) {
    // The measure runs on the object through quietly(), and the size of the string it returns
    // becomes the room. A size query therefore costs a full computation of the text.
    return motru::wholeTextOut(
        X(h), name, args, pbuf, plen, hint, kTooLong, [&] { return X(h)->quietly(measure).size(); }, op);
}

// For texts that no argument shapes: the digest is taken over an empty argument list.
template <class Measure, class Op>
int propertyText(void* h, const char* name, char** pbuf, int* plen, int hint, Measure&& measure, Op&& op) {
    return propertyText(h, name, textArgs(), pbuf, plen, hint, measure, op);
}

// The shortest form, where one callable serves as both measure and text. The three overloads are
// told apart by their number of parameters alone.
template <class Op>
int propertyText(void* h, const char* name, char** pbuf, int* plen, int hint, Op&& op) {
    // op goes in twice as an lvalue and is not forwarded, since the first use must not consume it.
    // It has to be repeatable and give the same text each time.
    return propertyText(h, name, pbuf, plen, hint, op, op);
}

// The value travels through out, while the export itself returns 0 for a live handle and 1 for a
// null one. With a null handle *out keeps its old content.
template <class Op>
int intOut(void* h, int* out, Op&& op) {
    return enter(h, [&] {
        int v = guarded<int>(0, op);
        // A null out only drops the value; op has already run, so a call made for its effect, such
        // as DigestUpdate, still takes place.
        if (out) *out = v;
        return 0;
    });
}

// Here the result of op is the return value of the export. failure is the fallback handed to
// guarded, so each export names the code that suits its own operation.
template <class Op>
int status(void* h, int failure, Op&& op) {
    return enter(h, [&] { return guarded<int>(failure, op); });
}

// signedData and envelopes grow with their content and the certificate: a
// signedData carries the certificate and again its issuer name.
int64_t containerBound(void* h, int64_t content) {
    // The certificate length is widened before doubling, to keep the product out of int range.
    // With a 1000-byte certificate and no content, 2000 + 4096 = 6096 bytes give 8129 from b64,
    // and the bound is 8193.
    return b64(content + 2 * int64_t{X(h)->certDerLength()} + 4096) + 64;
}

// Readers of a signedData: names may be escaped, serials and keys turned into hex.
template <class Op>
int readerText(void* h, const char* name, const char* p7, char** pbuf, int* plen, Op&& op) {
    // The fixed hint is 256, but a signedData of 1000 characters gets a room of 4 * 1000 + 256 =
    // 4256. The digest covers p7, so that an announcement made for one signedData is not taken for
    // another.
    return roomyText(
        h, name, textArgs(p7), pbuf, plen, 256, [p7] { return clampHint(4 * len(p7) + 256); }, op);
}

}  // namespace

extern "C" {

// The handle tested is the out pointer itself. A null one returns 1, as does a failed
// construction, which also leaves *object null.
int CertificateX_new(void** object) {
    return enter(object, [&] {
        *object = guarded<CertificateX*>(nullptr, [] { return new CertificateX(); });
        return *object ? 0 : 1;
    });
}

// Going through enter also drops this thread's pending announcement, so it cannot be matched with
// a new object that happens to be allocated at the same address.
int CertificateX_free(void* h) {
    return enter(h, [&] {
        delete X(h);
        return 0;
    });
}

int CertificateX_PKCS1String(void* h, const char* text_, char** pbuf, int* plen) {
    // __func__ is read here, outside the lambda, as inside one it would name the lambda's call
    // operator instead of the export.
    return text(h, __func__, pbuf, plen, 1024, [&] { return X(h)->PKCS1String(arg(text_)); });
}

int CertificateX_PKCS1Base64(void* h, const char* base64Data, char** pbuf, int* plen) {
    return text(h, __func__, pbuf, plen, 1024, [&] { return X(h)->PKCS1Base64(arg(base64Data)); });
}

int CertificateX_PKCS1File(void* h, const char* input, char** pbuf, int* plen) {
    return text(h, __func__, pbuf, plen, 1024, [&] { return X(h)->PKCS1Base64(arg(input)); });
}

int CertificateX_PKCS1Digest(void* h, const char* a, const char* b, char** pbuf, int* plen) {
    return text(h, __func__, pbuf, plen, 1024, [&] { return X(h)->PKCS1Digest(arg(a), arg(b)); });
}

// The signature comes first and the text second; CertificateX_PKCS7Verify takes them the other way
// round.
int CertificateX_PKCS1Verify(void* h, const char* signatureB64, const char* text_) {
    return status(h, ERR_CERTIFICATEX_VERIFY, [&] { return X(h)->PKCS1Verify(arg(signatureB64), arg(text_)); });
}

int CertificateX_PKCS1VerifyFile(void* h, const char* a, const char* b) {
    return status(h, ERR_CERTIFICATEX_UNSUPPORTFUNC, [&] { return X(h)->PKCS1VerifyFile(arg(a), arg(b)); });
}

int CertificateX_PKCS1VerifyDigest(void* h, const char* a, const char* b) {
    return status(h, ERR_CERTIFICATEX_UNSUPPORTFUNC, [&] { return X(h)->PKCS1VerifyDigest(arg(a), arg(b)); });
}

int CertificateX_PKCS7String(void* h, const char* text_, int flag, char** pbuf, int* plen) {
    // The fixed hint and the room can differ widely. With flag 0, a text of 20000 characters and a
    // 1000-byte certificate, the hint stays at 10240, while the room comes to b64(26096) + 64 =
    // 34861.
    int hint = clampHint(flag ? 10240 + len(text_) : 10240);
    // The content is embedded unless flag is 1, whatever the fixed hint counts.
    auto room = [&] { return clampHint(containerBound(h, flag != 1 ? len(text_) : 0)); };
    // flag belongs in the digest along with the text, because it decides whether the content is
    // embedded and so how long the result is.
    return roomyText(h, __func__, textArgs(text_, flag), pbuf, plen, hint, room,
                     [&] { return X(h)->PKCS7String(arg(text_), flag); });
}

int CertificateX_PKCS7Base64(void* h, const char* data, int flag, char** pbuf, int* plen) {
    int hint = clampHint(flag ? 10240 + len(data) : 10240);
    return text(h, __func__, pbuf, plen, hint, [&] { return X(h)->PKCS7Base64(arg(data), flag); });
}

int CertificateX_PublicEncrypt(void* h, const char* text_, char** pbuf, int* plen) {
    // RSA output is one modulus, SM2 output the text plus 97 bytes and its DER
    // headers: the Base64 of either stays within the fixed hint.
    int hint = clampHint((len(text_) + 512) * 2);
    // A text of 100 characters gets a hint of (100 + 512) * 2 = 1224. Its SM2 output is 197 bytes
    // plus headers, under 300 characters in Base64, and a 4096-bit RSA modulus takes 684.
    return text(h, __func__, pbuf, plen, hint, [&] { return X(h)->PublicEncrypt(arg(text_)); });
}

int CertificateX_PrivateDecrypt(void* h, const char* cipherBase64, char** pbuf, int* plen) {
    // Base64 spends four characters on three bytes, so the input length already exceeds the
    // decoded ciphertext.
    int hint = clampHint(len(cipherBase64) + 1024);
    return text(h, __func__, pbuf, plen, hint, [&] { return X(h)->PrivateDecrypt(arg(cipherBase64)); });
}

int CertificateX_EnvSeal(void* h, const char* text_, char** pbuf, int* plen) {
    int hint = clampHint(len(text_) + 10240);
    // The room overtakes the hint as the text grows. For 30000 characters and a 1000-byte
    // certificate the hint is 40240, but b64(31024 + 2000 + 4096) + 64 gives 49561.
    auto room = [&] { return clampHint(containerBound(h, len(text_) + 1024)); };
    return roomyText(h, __func__, textArgs(text_), pbuf, plen, hint, room, [&] { return X(h)->EnvSeal(arg(text_)); });
}

int CertificateX_EnvSealFile(void* h, const char* inPath, const char* outPath) {
    // The envelope goes to outPath, so there is no buffer to size and the status is all the caller
    // gets back.
    return status(h, ERR_CERTIFICATEX_ENVELOP, [&] { return X(h)->EnvSealFile(arg(inPath), arg(outPath)); });
}

int CertificateX_ExtSealFile(void* h, const char* inPath, const char* outPath) {
    return status(h, ERR_CERTIFICATEX_ENVELOP, [&] { return X(h)->ExtSealFile(arg(inPath), arg(outPath)); });
}

int CertificateX_EnvOpen(void* h, const char* envelopeBase64, char** pbuf, int* plen) {
    int hint = clampHint(len(envelopeBase64) + 10240);
    return text(h, __func__, pbuf, plen, hint, [&] { return X(h)->EnvOpen(arg(envelopeBase64)); });
}

int CertificateX_EnvOpenFile(void* h, const char* inPath, const char* outPath) {
    return status(h, ERR_CERTIFICATEX_UNENVELOP, [&] { return X(h)->EnvOpenFile(arg(inPath), arg(outPath)); });
}

int CertificateX_ExtOpenFile(void* h, const char* inPath, const char* outPath) {
    return status(h, ERR_CERTIFICATEX_UNENVELOP, [&] { return X(h)->ExtOpenFile(arg(inPath), arg(outPath)); });
}

int CertificateX_GetExtensionString(void* h, const char* oid, int flag, char** pbuf, int* plen) {
    auto op = [&] { return X(h)->GetExtensionString(arg(oid), flag); };
    // oid and flag select the text, so they enter the digest; this is why the long overload is
    // used, with the same lambda given as measure and as text.
    return propertyText(h, __func__, textArgs(oid, flag), pbuf, plen, 256, op, op);
}

int CertificateX_get_LastError(void* h, int* code) {
    return intOut(h, code, [&] { return X(h)->get_LastError(); });
}

int CertificateX_get_ErrorString(void* h, char** pbuf, int* plen) {
    return text(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_ErrorString(); });
}

int CertificateX_get_Subject(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_Subject(); });
}

int CertificateX_get_ThumbPrintSHA1(void* h, char** pbuf, int* plen) {
    return text(h, __func__, pbuf, plen, 65, [&] { return X(h)->get_ThumbPrintSHA1(); });
}

int CertificateX_get_ThumbPrintMD5(void* h, char** pbuf, int* plen) {
    // The name is taken before the lambda, where __func__ still means this export. It has static
    // storage, so a pointer to it stays valid after the call, as the by field of an announcement
    // requires.
    const char* name = __func__;
    return enter(h, [&](const motru::Announcement& taken) {
        MOTRU_TRACE();
        // This export calls enter itself, which has already emptied the thread's slot. The
        // announcement taken there must therefore be passed on by hand. The room equals the hint
        // of 65, so there is nothing larger to announce.
        int r = motru::textOutFrom(
            taken, X(h), name, textArgs(), pbuf, plen, 65, [] { return 65; }, kTooLong,
            [&] {
                MOTRU_TRACE();
                std::string t = X(h)->get_ThumbPrintMD5();
                MOTRU_TRACE();
                return t;
            });
        MOTRU_TRACE();
        MOTRU_TRACE();
        return r;
    });
}

int CertificateX_get_FriendlyName(void* h, char** pbuf, int* plen) {
    // The size query measures commonName(), while the text comes from get_FriendlyName(). A change
    // to either has to keep the measured length large enough for the text.
    return propertyText(
        h, __func__, pbuf, plen, 256, [&] { return X(h)->commonName(); }, [&] { return X(h)->get_FriendlyName(); });
}

int CertificateX_get_Content(void* h, char** pbuf, int* plen) {
    const char* name = __func__;
    MOTRU_TRACE();
    MOTRU_TRACE();
    return enter(h, [&](const motru::Announcement& taken) {
        MOTRU_TRACE();
        // contentHintBound() needs a live object. It is wrapped in a lambda and sits inside enter,
        // after the null test; the two traces above run for a null handle as well.
        auto room = [&] { return X(h)->contentHintBound(); };
        int r = motru::textOutFrom(taken, X(h), name, textArgs(), pbuf, plen, 2560, room, kTooLong, [&] {
            MOTRU_TRACE();
            return X(h)->get_Content();
        });
        MOTRU_TRACE();
        return r;
    });
}

int CertificateX_get_SerialNumber(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_SerialNumber(); });
}

int CertificateX_get_Issuer(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_Issuer(); });
}

int CertificateX_get_Version(void* h, int* version) {
    return intOut(h, version, [&] { return X(h)->get_Version(); });
}

int CertificateX_get_SignatureAlgorithm(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_SignatureAlgorithm(); });
}

int CertificateX_get_NotBeforeTimestamp(void* h, int* seconds) {
    return intOut(h, seconds, [&] { return X(h)->get_NotBeforeTimestamp(); });
}

int CertificateX_get_NotAfterTimestamp(void* h, int* seconds) {
    return intOut(h, seconds, [&] { return X(h)->get_NotAfterTimestamp(); });
}

int CertificateX_get_NotBeforeSystemTime(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_NotBeforeSystemTime(); });
}

int CertificateX_get_NotAfterSystemTime(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_NotAfterSystemTime(); });
}

int CertificateX_get_IssuerUniqueIdHexString(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_IssuerUniqueIdHexString(); });
}

int CertificateX_get_SubjectUniqueIdHexString(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_SubjectUniqueIdHexString(); });
}

int CertificateX_get_SubjectUniqueIdPrintable(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_SubjectUniqueIdPrintable(); });
}

int CertificateX_get_IssuerUniqueIdPrintable(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_IssuerUniqueIdPrintable(); });
}

int CertificateX_get_DeviceName(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_DeviceName(); });
}

int CertificateX_get_ApplicationName(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_ApplicationName(); });
}

int CertificateX_get_ContainerName(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_ContainerName(); });
}

int CertificateX_get_ProviderName(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_ProviderName(); });
}

int CertificateX_get_IsPrivateKeyAccessible(void* h, bool* accessible) {
    // Written out because intOut handles only int. The answer is in *accessible; a return of 0
    // means just that the handle was not null, even when the key is not accessible.
    return enter(h, [&] {
        bool v = guarded<bool>(false, [&] { return X(h)->get_IsPrivateKeyAccessible(); });
        if (accessible) *accessible = v;
        return 0;
    });
}

int CertificateX_get_KeyBits(void* h, int* bits) {
    return intOut(h, bits, [&] { return X(h)->get_KeyBits(); });
}

int CertificateX_get_CryptoInterfaceName(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_CryptoInterfaceName(); });
}

int CertificateX_set_UserPIN(void* h, const char* pin) {
    return status(h, 0, [&] { return X(h)->put_UserPIN(arg(pin)); });
}

int CertificateX_get_KeyUsage(void* h, int* usage) {
    return intOut(h, usage, [&] { return X(h)->get_KeyUsage(); });
}

int CertificateX_get_Algorithm(void* h, char** pbuf, int* plen) {
    return propertyText(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_Algorithm(); });
}

int CertificateX_set_DefaultCipher(void* h, const char* name) {
    return status(h, 0, [&] { return X(h)->put_DefaultCipher(arg(name)); });
}

int CertificateX_set_DefaultP1Digest(void* h, const char* name) {
    return status(h, 0, [&] { return X(h)->put_DefaultP1Digest(arg(name)); });
}

int CertificateX_set_DefaultP7Digest(void* h, const char* name) {
    return status(h, 0, [&] { return X(h)->put_DefaultP7Digest(arg(name)); });
}

int CertificateX_PKCS7Verify(void* h, const char* text_, const char* p7B64) {
    return status(h, ERR_CERTIFICATEX_VERIFY, [&] { return X(h)->PKCS7Verify(arg(text_), arg(p7B64)); });
}

int CertificateX_GetCertFromP7SignedData(void* h, const char* p7B64, char** pbuf, int* plen) {
    return readerText(h, __func__, p7B64, pbuf, plen, [&] { return X(h)->GetCertFromP7SignedData(arg(p7B64)); });
}

int CertificateX_GetPlainTextFromP7SignedData(void* h, const char* p7B64, char** pbuf, int* plen) {
    return readerText(h, __func__, p7B64, pbuf, plen, [&] { return X(h)->GetPlainTextFromP7SignedData(arg(p7B64)); });
}

int CertificateX_GetIssuerFromP7SignedData(void* h, const char* p7B64, char** pbuf, int* plen) {
    return readerText(h, __func__, p7B64, pbuf, plen, [&] { return X(h)->GetIssuerFromP7SignedData(arg(p7B64)); });
}

int CertificateX_GetSeriNoFromP7SignedData(void* h, const char* p7B64, char** pbuf, int* plen) {
    return readerText(h, __func__, p7B64, pbuf, plen, [&] { return X(h)->GetSeriNoFromP7SignedData(arg(p7B64)); });
}

int CertificateX_GetP1FromP7SignedData(void* h, const char* p7B64, char** pbuf, int* plen) {
    return readerText(h, __func__, p7B64, pbuf, plen, [&] { return X(h)->GetP1FromP7SignedData(arg(p7B64)); });
}

int CertificateX_get_KeySeriNo(void* h, void* /*reserved*/, char** pbuf, int* plen) {
    // The unnamed second parameter is ignored, but callers still have to pass it, since it is part
    // of the exported signature.
    return text(h, __func__, pbuf, plen, 256, [&] { return X(h)->get_KeySeriNo(); });
}

int CertificateX_GenRandom(void* h, char** pbuf, int* plen) {
    // propertyText would not fit here: its measuring pass would draw one random value for the
    // length and another for the text.
    return text(h, __func__, pbuf, plen, 256, [&] { return X(h)->GenRandom(); });
}

// The context comes back through ctx. On failure *ctx receives ERR_CERTIFICATEX_DIGESTINIT and the
// export still returns 0, so a caller has to compare the value with that code before passing it
// on.
int CertificateX_DigestInit(void* h, const char* alg, unsigned long* ctx) {
    return enter(h, [&] {
        unsigned long v =
            guarded<unsigned long>(ERR_CERTIFICATEX_DIGESTINIT, [&] { return X(h)->DigestInit(arg(alg)); });
        if (ctx) *ctx = v;
        return 0;
    });
}

int CertificateX_DigestUpdate(void* h, unsigned long ctx, const char* dataB64, int* result) {
    // The outcome of the update is in *result, not in the return value. The context is handed on
    // as it came, with no check at this level.
    return intOut(h, result, [&] { return X(h)->DigestUpdate(ctx, arg(dataB64)); });
}

int CertificateX_DigestFinal(void* h, unsigned long ctx, char** pbuf, int* plen) {
    // No measuring pass here either: finishing a digest just to learn its length would change the
    // state that the real call needs.
    return text(h, __func__, pbuf, plen, 256, [&] { return X(h)->DigestFinal(ctx); });
}

}  // extern "C"
