/*
 * libMOTRU: certificates and keys of USB keys through their SKF drivers.
 *
 * Conventions shared by every export:
 *  - A handle is the address of a library object passed as void*. Every export
 *    but the two constructors returns 1 at once for a null handle and writes
 *    nothing.
 *  - Text-out exports end with (char** buffer, int* length). *length first
 *    receives the size hint of the call; a null buffer makes the call a size
 *    query that runs nothing. Otherwise the text and its terminating zero are
 *    copied to *buffer and *length becomes the text length plus one.
 *  - The buffer must hold the size hint. A text that needs more is refused
 *    (an empty text, and the out-of-range code in the object's last error),
 *    unless a size query answered more than the hint: that larger size
 *    serves only the very next library call made by the same thread, and
 *    only when that call is the same export on the same object with the same
 *    arguments (the buffer aside); it then needs a buffer of the size
 *    answered. Any other call on that thread, of any export on any object,
 *    forgets it, and so does the call it served. So to get a long text, ask
 *    the size and make the call right after it, on the same thread.
 *  - The PIN callback receives the object's 260-byte PIN buffer and the user
 *    pointer registered with it.
 *
 * The desktop program binds these names at run time with exactly these types.
 */
#ifndef MOTRU_H
#define MOTRU_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define MOTRU_API __attribute__((visibility("default")))
#else
#define MOTRU_API
#endif

typedef void (*PinDialogCallback)(char* pinBuffer, void* user);

/* One row of the error table. */
typedef struct MOTRU_ErrEntry {
    int64_t code;
    const char* name;
    const char* text; /* GBK */
} MOTRU_ErrEntry;

#define MOTRU_ERRARR_ROWS 255
MOTRU_API extern MOTRU_ErrEntry errArr[MOTRU_ERRARR_ROWS];

/* ---- CertificateX family (63) ---- */
MOTRU_API int CertificateX_new(void** object);
MOTRU_API int CertificateX_free(void* h);
MOTRU_API int CertificateX_PKCS1String(void* h, const char* text, char** pbuf, int* plen);
MOTRU_API int CertificateX_PKCS1Base64(void* h, const char* base64Data, char** pbuf, int* plen);
MOTRU_API int CertificateX_PKCS1File(void* h, const char* input, char** pbuf, int* plen);
MOTRU_API int CertificateX_PKCS1Digest(void* h, const char* a, const char* b, char** pbuf, int* plen);
MOTRU_API int CertificateX_PKCS1Verify(void* h, const char* signatureB64, const char* text);
MOTRU_API int CertificateX_PKCS1VerifyFile(void* h, const char* a, const char* b);
MOTRU_API int CertificateX_PKCS1VerifyDigest(void* h, const char* a, const char* b);
MOTRU_API int CertificateX_PKCS7String(void* h, const char* text, int flag, char** pbuf, int* plen);
MOTRU_API int CertificateX_PKCS7Base64(void* h, const char* data, int flag, char** pbuf, int* plen);
MOTRU_API int CertificateX_PublicEncrypt(void* h, const char* text, char** pbuf, int* plen);
MOTRU_API int CertificateX_PrivateDecrypt(void* h, const char* cipherBase64, char** pbuf, int* plen);
MOTRU_API int CertificateX_EnvSeal(void* h, const char* text, char** pbuf, int* plen);
MOTRU_API int CertificateX_EnvSealFile(void* h, const char* inPath, const char* outPath);
MOTRU_API int CertificateX_ExtSealFile(void* h, const char* inPath, const char* outPath);
MOTRU_API int CertificateX_EnvOpen(void* h, const char* envelopeBase64, char** pbuf, int* plen);
MOTRU_API int CertificateX_EnvOpenFile(void* h, const char* inPath, const char* outPath);
MOTRU_API int CertificateX_ExtOpenFile(void* h, const char* inPath, const char* outPath);
MOTRU_API int CertificateX_GetExtensionString(void* h, const char* oid, int flag, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_LastError(void* h, int* code);
MOTRU_API int CertificateX_get_ErrorString(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_Subject(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_ThumbPrintSHA1(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_ThumbPrintMD5(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_FriendlyName(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_Content(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_SerialNumber(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_Issuer(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_Version(void* h, int* version);
MOTRU_API int CertificateX_get_SignatureAlgorithm(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_NotBeforeTimestamp(void* h, int* seconds);
MOTRU_API int CertificateX_get_NotAfterTimestamp(void* h, int* seconds);
MOTRU_API int CertificateX_get_NotBeforeSystemTime(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_NotAfterSystemTime(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_IssuerUniqueIdHexString(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_SubjectUniqueIdHexString(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_SubjectUniqueIdPrintable(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_IssuerUniqueIdPrintable(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_DeviceName(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_ApplicationName(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_ContainerName(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_ProviderName(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_IsPrivateKeyAccessible(void* h, bool* accessible);
MOTRU_API int CertificateX_get_KeyBits(void* h, int* bits);
MOTRU_API int CertificateX_get_CryptoInterfaceName(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_set_UserPIN(void* h, const char* pin);
MOTRU_API int CertificateX_get_KeyUsage(void* h, int* usage);
MOTRU_API int CertificateX_get_Algorithm(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_set_DefaultCipher(void* h, const char* name);
MOTRU_API int CertificateX_set_DefaultP1Digest(void* h, const char* name);
MOTRU_API int CertificateX_set_DefaultP7Digest(void* h, const char* name);
MOTRU_API int CertificateX_PKCS7Verify(void* h, const char* text, const char* p7B64);
MOTRU_API int CertificateX_GetCertFromP7SignedData(void* h, const char* p7B64, char** pbuf, int* plen);
MOTRU_API int CertificateX_GetPlainTextFromP7SignedData(void* h, const char* p7B64, char** pbuf, int* plen);
MOTRU_API int CertificateX_GetIssuerFromP7SignedData(void* h, const char* p7B64, char** pbuf, int* plen);
MOTRU_API int CertificateX_GetSeriNoFromP7SignedData(void* h, const char* p7B64, char** pbuf, int* plen);
MOTRU_API int CertificateX_GetP1FromP7SignedData(void* h, const char* p7B64, char** pbuf, int* plen);
MOTRU_API int CertificateX_get_KeySeriNo(void* h, void* reserved, char** pbuf, int* plen);
MOTRU_API int CertificateX_GenRandom(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateX_DigestInit(void* h, const char* alg, unsigned long* ctx);
MOTRU_API int CertificateX_DigestUpdate(void* h, unsigned long ctx, const char* dataB64, int* result);
MOTRU_API int CertificateX_DigestFinal(void* h, unsigned long ctx, char** pbuf, int* plen);

/* ---- CertificateCollectionX family (29) ---- */
MOTRU_API int CertificateCollectionX_new(void** object);
MOTRU_API int CertificateCollectionX_free(void* h);
MOTRU_API int CertificateCollectionX_set_PinDialogCallback(void* h, PinDialogCallback callback, void* user);
MOTRU_API int CertificateCollectionX_SelectCertificateDialog(void* h, void** cert);
MOTRU_API int CertificateCollectionX_Load(void* h);
MOTRU_API int CertificateCollectionX_GetAt(void* h, int index, void** cert);
MOTRU_API int CertificateCollectionX_Find(void* h, const char* thumbprint, void** cert);
MOTRU_API int CertificateCollectionX_CreateCertificateBase64(void* h, const char* base64Der, void** cert);
MOTRU_API int CertificateCollectionX_CreateCertificateFile(void* h, const char* path, void** cert);
MOTRU_API int CertificateCollectionX_get_Size(void* h, int* count);
MOTRU_API int CertificateCollectionX_get_LastError(void* h, int* code);
MOTRU_API int CertificateCollectionX_get_ErrorString(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateCollectionX_set_CF_KeyUsage(void* h, int mask);
MOTRU_API int CertificateCollectionX_set_CF_Subject_Contains(void* h, const char* text);
MOTRU_API int CertificateCollectionX_set_CF_Issuer_Contains(void* h, const char* text);
MOTRU_API int CertificateCollectionX_GetOnlyKeySN(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateCollectionX_set_CF_CertAlg(void* h, const char* algorithm);
MOTRU_API int CertificateCollectionX_FindByCertId(void* h, const char* serialHex, void** cert);
MOTRU_API int CertificateCollectionX_set_CF_SoftEnabled(void* h, int flag);
MOTRU_API int CertificateCollectionX_set_SortPrior(void* h, const char* preference);
MOTRU_API int CertificateCollectionX_set_CF_CSP_JSONCLUDE(void* h, const char* json);
MOTRU_API int CertificateCollectionX_Ver(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateCollectionX_CreatePfxBase64(void* h, const char* pfxBase64, const char* password, void** cert);
MOTRU_API int CertificateCollectionX_CreatePKCS10Req(void* h, const char* authCode, const char* cspName,
                                                     const char* appName, const char* alg, int flag, char** pbuf,
                                                     int* plen);
MOTRU_API int CertificateCollectionX_WriteToDev(void* h, const char* authCode, const char* containerName,
                                                const char* signP7b, const char* encP7b, const char* encKey, int flag,
                                                int* result);
MOTRU_API int CertificateCollectionX_get_DevInfoJson(void* h, char** pbuf, int* plen);
MOTRU_API int CertificateCollectionX_DeleteDevStruct(void* h, const char* authCode, const char* devName,
                                                     const char* kind, const char* name, int* result);
MOTRU_API int CertificateCollectionX_VerifyUserPin(void* h, const char* authCode, const char* cspName,
                                                   const char* appName, const char* pin, unsigned int* retry);
MOTRU_API int CertificateCollectionX_ChangeUserPin(void* h, const char* authCode, const char* cspName,
                                                   const char* appName, const char* oldPin, const char* newPin,
                                                   unsigned int* retry);

/*
 * The 92 export names in the desktop program's slot order, as
 * X(slot, name). Used to bind, count and audit the exports.
 */
/* clang-format off */
#define MOTRU_EXPORTS(X) \
    X(0, CertificateX_new) X(1, CertificateX_free) X(2, CertificateX_PKCS1String) X(3, CertificateX_PKCS1Base64) \
    X(4, CertificateX_PKCS1File) X(5, CertificateX_PKCS1Digest) X(6, CertificateX_PKCS1Verify) \
    X(7, CertificateX_PKCS1VerifyFile) X(8, CertificateX_PKCS1VerifyDigest) X(9, CertificateX_PKCS7String) \
    X(10, CertificateX_PKCS7Base64) X(11, CertificateX_PublicEncrypt) X(12, CertificateX_PrivateDecrypt) \
    X(13, CertificateX_EnvSeal) X(14, CertificateX_EnvSealFile) X(15, CertificateX_ExtSealFile) \
    X(16, CertificateX_EnvOpen) X(17, CertificateX_EnvOpenFile) X(18, CertificateX_ExtOpenFile) \
    X(19, CertificateX_GetExtensionString) X(20, CertificateX_get_LastError) X(21, CertificateX_get_ErrorString) \
    X(22, CertificateX_get_Subject) X(23, CertificateX_get_ThumbPrintSHA1) X(24, CertificateX_get_ThumbPrintMD5) \
    X(25, CertificateX_get_FriendlyName) X(26, CertificateX_get_Content) X(27, CertificateX_get_SerialNumber) \
    X(28, CertificateX_get_Issuer) X(29, CertificateX_get_Version) X(30, CertificateX_get_SignatureAlgorithm) \
    X(31, CertificateX_get_NotBeforeTimestamp) X(32, CertificateX_get_NotAfterTimestamp) \
    X(33, CertificateX_get_NotBeforeSystemTime) X(34, CertificateX_get_NotAfterSystemTime) \
    X(35, CertificateX_get_IssuerUniqueIdHexString) X(36, CertificateX_get_SubjectUniqueIdHexString) \
    X(37, CertificateX_get_SubjectUniqueIdPrintable) X(38, CertificateX_get_IssuerUniqueIdPrintable) \
    X(39, CertificateX_get_DeviceName) X(40, CertificateX_get_ApplicationName) X(41, CertificateX_get_ContainerName) \
    X(42, CertificateX_get_ProviderName) X(43, CertificateX_get_IsPrivateKeyAccessible) X(44, CertificateX_get_KeyBits) \
    X(45, CertificateX_get_CryptoInterfaceName) X(46, CertificateX_set_UserPIN) X(47, CertificateX_get_KeyUsage) \
    X(48, CertificateX_get_Algorithm) X(49, CertificateX_set_DefaultCipher) X(50, CertificateX_set_DefaultP1Digest) \
    X(51, CertificateX_set_DefaultP7Digest) X(52, CertificateX_PKCS7Verify) X(53, CertificateX_GetCertFromP7SignedData) \
    X(54, CertificateX_GetPlainTextFromP7SignedData) X(55, CertificateX_GetIssuerFromP7SignedData) \
    X(56, CertificateX_GetSeriNoFromP7SignedData) X(57, CertificateX_GetP1FromP7SignedData) \
    X(58, CertificateX_get_KeySeriNo) X(59, CertificateX_GenRandom) X(60, CertificateX_DigestInit) \
    X(61, CertificateX_DigestUpdate) X(62, CertificateX_DigestFinal) \
    X(63, CertificateCollectionX_new) X(64, CertificateCollectionX_free) \
    X(65, CertificateCollectionX_set_PinDialogCallback) X(66, CertificateCollectionX_SelectCertificateDialog) \
    X(67, CertificateCollectionX_Load) X(68, CertificateCollectionX_GetAt) X(69, CertificateCollectionX_Find) \
    X(70, CertificateCollectionX_CreateCertificateBase64) X(71, CertificateCollectionX_CreateCertificateFile) \
    X(72, CertificateCollectionX_get_Size) X(73, CertificateCollectionX_get_LastError) \
    X(74, CertificateCollectionX_get_ErrorString) X(75, CertificateCollectionX_set_CF_KeyUsage) \
    X(76, CertificateCollectionX_set_CF_Subject_Contains) X(77, CertificateCollectionX_set_CF_Issuer_Contains) \
    X(78, CertificateCollectionX_GetOnlyKeySN) X(79, CertificateCollectionX_set_CF_CertAlg) \
    X(80, CertificateCollectionX_FindByCertId) X(81, CertificateCollectionX_set_CF_SoftEnabled) \
    X(82, CertificateCollectionX_set_SortPrior) X(83, CertificateCollectionX_set_CF_CSP_JSONCLUDE) \
    X(84, CertificateCollectionX_Ver) X(85, CertificateCollectionX_CreatePfxBase64) \
    X(86, CertificateCollectionX_CreatePKCS10Req) X(87, CertificateCollectionX_WriteToDev) \
    X(88, CertificateCollectionX_get_DevInfoJson) X(89, CertificateCollectionX_DeleteDevStruct) \
    X(90, CertificateCollectionX_VerifyUserPin) X(91, CertificateCollectionX_ChangeUserPin)
/* clang-format on */

#ifdef __cplusplus
}
#endif

#endif /* MOTRU_H */
