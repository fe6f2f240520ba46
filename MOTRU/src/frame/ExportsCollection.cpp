// The 29 exports of the collection family: test the handle, forward, convert nothing else.
#include <algorithm>
#include <cstdio>
#include <new>

#include "CertificateCollectionX.h"
#include "CertificateX.h"
#include "MOTRU.h"
#include "TextOut.h"
#include "Trace.h"

using motru::arg;
using motru::enter;
using motru::guarded;
using motru::textOut;

namespace {

constexpr int kTooLong = ERR_CERTIFICATECOLLECTIONX_OUTOFRANGE;
// A text setter that could not store its text (out of memory): the value a
// null handle gets, not a code of the error table.
constexpr int kNotStored = 1;

// Like its counterpart for certificates, a bare cast: null stays null, and a handle of the other
// family would not be noticed.
CertificateCollectionX* C(void* h) { return static_cast<CertificateCollectionX*>(h); }

// Hands a new certificate object to the caller, who then owns it and releases it with
// CertificateX_free. The return value is 0 even when no object was made, so the caller must test
// *out for null.
template <class Op>
int objectOut(void* h, void** out, Op&& op) {
    return enter(h, [&] {
        CertificateX* cert = guarded<CertificateX*>(nullptr, op);
        if (out)
            *out = cert;
        else
            delete cert;
        return 0;
    });
}

template <class Op>
int intOut(void* h, int* out, Op&& op) {
    return enter(h, [&] {
        // The fallback is -1, where the certificate family uses 0. For get_Size this keeps a
        // failure apart from an empty collection.
        int v = guarded<int>(-1, op);
        if (out) *out = v;
        return 0;
    });
}

template <class Op>
int status(void* h, int failure, Op&& op) {
    // The value op returns goes straight to the caller. A null handle never reaches op and returns
    // 1, the same number as kNotStored.
    return enter(h, [&] { return guarded<int>(failure, op); });
}

}  // namespace

extern "C" {

int CertificateCollectionX_new(void** object) {
    // A null out pointer and a failed construction both return 1; in the second case *object is
    // set to null.
    return enter(object, [&] {
        *object = guarded<CertificateCollectionX*>(nullptr, [] { return new CertificateCollectionX(); });
        return *object ? 0 : 1;
    });
}

int CertificateCollectionX_free(void* h) {
    return enter(h, [&] {
        delete C(h);
        return 0;
    });
}

int CertificateCollectionX_set_PinDialogCallback(void* h, PinDialogCallback callback, void* user) {
    return enter(h, [&] { return C(h)->put_PinDialogCallback(callback, user); });
}

int CertificateCollectionX_SelectCertificateDialog(void* h, void** cert) {
    return objectOut(h, cert, [&] { return C(h)->SelectCertificateDialog(); });
}

int CertificateCollectionX_Load(void* h) {
    return status(h, 0, [&] { return C(h)->Load(); });
}

int CertificateCollectionX_GetAt(void* h, int index, void** cert) {
    // The index is not checked at this level; bounds are left to GetAt.
    return objectOut(h, cert, [&] { return C(h)->GetAt(index); });
}

int CertificateCollectionX_Find(void* h, const char* thumbprint, void** cert) {
    return objectOut(h, cert, [&] { return C(h)->Find(arg(thumbprint)); });
}

int CertificateCollectionX_CreateCertificateBase64(void* h, const char* base64Der, void** cert) {
    return objectOut(h, cert, [&] { return C(h)->CreateCertificateBase64(arg(base64Der)); });
}

int CertificateCollectionX_CreateCertificateFile(void* h, const char* path, void** cert) {
    return objectOut(h, cert, [&] { return C(h)->CreateCertificateFile(arg(path)); });
}

int CertificateCollectionX_get_Size(void* h, int* count) {
    return intOut(h, count, [&] { return C(h)->get_Size(); });
}

int CertificateCollectionX_get_LastError(void* h, int* code) {
    return intOut(h, code, [&] { return C(h)->get_LastError(); });
}

int CertificateCollectionX_get_ErrorString(void* h, char** pbuf, int* plen) {
    return textOut(C(h), __func__, pbuf, plen, 256, kTooLong, [&] { return C(h)->get_ErrorString(); });
}

int CertificateCollectionX_set_CF_KeyUsage(void* h, int mask) {
    // Only an int is passed on, so there is no text to store and no need for the out-of-memory
    // fallback of the text setters.
    return enter(h, [&] { return C(h)->put_CF_KeyUsage(mask); });
}

int CertificateCollectionX_set_CF_Subject_Contains(void* h, const char* text) {
    return status(h, kNotStored, [&] { return C(h)->put_CF_Subject_Contains(arg(text)); });
}

int CertificateCollectionX_set_CF_Issuer_Contains(void* h, const char* text) {
    return status(h, kNotStored, [&] { return C(h)->put_CF_Issuer_Contains(arg(text)); });
}

int CertificateCollectionX_GetOnlyKeySN(void* h, char** pbuf, int* plen) {
    // The branches differ only in which trace line they pass. None of them returns, so a null
    // handle still goes on to textOut, and it is tested there.
    if (!h)
        MOTRU_TRACE();
    else if (!pbuf)
        MOTRU_TRACE();
    else
        MOTRU_TRACE();
    return textOut(C(h), __func__, pbuf, plen, 256, kTooLong, [&] { return C(h)->GetKeySN(); });
}

int CertificateCollectionX_set_CF_CertAlg(void* h, const char* algorithm) {
    return status(h, kNotStored, [&] { return C(h)->put_CF_CertAlg(arg(algorithm)); });
}

int CertificateCollectionX_FindByCertId(void* h, const char* serialHex, void** cert) {
    return objectOut(h, cert, [&] { return C(h)->FindByCertId(arg(serialHex)); });
}

int CertificateCollectionX_set_CF_SoftEnabled(void* h, int flag) {
    return enter(h, [&] { return C(h)->put_CF_SoftEnabled(flag); });
}

int CertificateCollectionX_set_SortPrior(void* h, const char* preference) {
    return status(h, kNotStored, [&] { return C(h)->put_SortPrior(arg(preference)); });
}

int CertificateCollectionX_set_CF_CSP_JSONCLUDE(void* h, const char* json) {
    // Unlike the plain text setters, this one falls back to a code from the error table instead of
    // kNotStored.
    return status(h, ERR_CERTIFICATECOLLECTIONX_INVALIDVARTYPE, [&] { return C(h)->put_CF_CSP_JSONCLUDE(arg(json)); });
}

int CertificateCollectionX_Ver(void* h, char** pbuf, int* plen) {
    return textOut(C(h), __func__, pbuf, plen, 256, kTooLong, [&] { return C(h)->Ver(); });
}

int CertificateCollectionX_CreatePfxBase64(void* h, const char* pfxBase64, const char* password, void** cert) {
    return objectOut(h, cert, [&] { return C(h)->CreatePfxBase64(arg(pfxBase64), arg(password)); });
}

int CertificateCollectionX_CreatePKCS10Req(void* h, const char* authCode, const char* cspName, const char* appName,
                                           const char* alg, int flag, char** pbuf, int* plen) {
    // The hint is fixed at 10240 and no room is computed. The log line sits inside the lambda, so
    // it appears when a request is really built and not for a null handle.
    return textOut(C(h), __func__, pbuf, plen, 10240, kTooLong, [&] {
        std::string out = C(h)->CreatePKCS10Req(arg(authCode), arg(cspName), arg(appName), arg(alg), flag);
        // The request carries the default PIN: only its length goes to standard error.
        std::fprintf(stderr, "strOut----->>>>>%zu\n", out.size());
        return out;
    });
}

int CertificateCollectionX_WriteToDev(void* h, const char* authCode, const char* containerName, const char* signP7b,
                                      const char* encP7b, const char* encKey, int flag, int* result) {
    // The outcome of the write is stored in *result, with -1 as the fallback, and the export
    // returns 0 for any live handle. Callers must read *result to learn whether the write worked.
    return intOut(h, result, [&] {
        return C(h)->WriteToDev(arg(authCode), arg(containerName), arg(signP7b), arg(encP7b), arg(encKey), flag);
    });
}

int CertificateCollectionX_get_DevInfoJson(void* h, char** pbuf, int* plen) {
    // The bound is computed from the object, so it stays in a lambda until the handle has been
    // tested. The argument list is empty because the call takes nothing that shapes the text.
    auto room = [&] { return C(h)->devInfoJsonBound(); };
    return textOut(C(h), __func__, motru::textArgs(), pbuf, plen, 10240, room, kTooLong,
                   [&] { return C(h)->get_DevInfoJson(); });
}

int CertificateCollectionX_DeleteDevStruct(void* h, const char* authCode, const char* devName, const char* kind,
                                           const char* name, int* result) {
    // As with WriteToDev, the outcome is in *result and not in the return value.
    return intOut(h, result, [&] { return C(h)->DeleteDevStruct(arg(authCode), arg(devName), arg(kind), arg(name)); });
}

int CertificateCollectionX_VerifyUserPin(void* h, const char* authCode, const char* cspName, const char* appName,
                                         const char* pin, unsigned int* retry) {
    return enter(h, [&] {
        // Here the code is returned directly, unlike in the two device calls above. retry is
        // passed through untouched, so it is up to VerifyUserPin to fill it, and a null handle
        // leaves it as it was.
        int ret = guarded<int>(ERR_CERTIFICATECOLLECTIONX_VERIFYPIN, [&] {
            return C(h)->VerifyUserPin(arg(authCode), arg(cspName), arg(appName), arg(pin), retry);
        });
        // The log gets the result code in hexadecimal and nothing of the PIN.
        std::fprintf(stderr, "ret----->>>>>%x\n", ret);
        return ret;
    });
}

int CertificateCollectionX_ChangeUserPin(void* h, const char* authCode, const char* cspName, const char* appName,
                                         const char* oldPin, const char* newPin, unsigned int* retry) {
    return enter(h, [&] {
        // Same path as VerifyUserPin, with its own fallback code. The old PIN goes before the new
        // one; both are plain strings, so a swap would compile unnoticed.
        int ret = guarded<int>(ERR_CERTIFICATECOLLECTIONX_CHANGEPIN, [&] {
            return C(h)->ChangeUserPin(arg(authCode), arg(cspName), arg(appName), arg(oldPin), arg(newPin), retry);
        });
        std::fprintf(stderr, "ret----->>>>>%x\n", ret);
        return ret;
    });
}

}  // extern "C"
