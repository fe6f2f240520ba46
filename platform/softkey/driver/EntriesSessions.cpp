// Cryptographic services of session keys and hashes: symmetric keys, block
// encryption and decryption, digests, and SKF_CloseHandle.
#include <cstring>

#include "Runtime.h"

using namespace softkey;

// Runs symmetric encryption and hashing on objects that the caller holds by handle. A key must be
// set, then initialised for one direction, then used once; cipherInit and cipherRun do this for
// both directions, with the op field saying which one is open. A hash is started, fed as often as
// needed and finished by SKF_Digest or SKF_DigestFinal, which clear its active flag. Both kinds
// refer to their device by id, and SKF_CloseHandle releases them.
SK_EXPORT ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    return run("SKF_SetSymmKey", [&](Call& c) -> ULONG {
        c.add("alg", ulAlgID);
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
        // Tested before anything is created, so each key object has an algorithm that symmCipher
        // knows.
        if (!symmCipher(ulAlgID)) return SAR_NOTSUPPORTYETERR;
        auto key = std::make_unique<KeyObj>();
        key->alg = ulAlgID;
        key->parent = d->id;
        // No length is passed in, so the caller must supply at least 16 readable bytes.
        memcpy(key->key, pbKey, 16);
        KeyObj* raw = add(std::move(key), phKey);
        c.add("out", raw->id);
        return SAR_OK;
    });
}

namespace {
// Only records the parameters; no cipher context is kept. Calling it again replaces an operation
// that was not finished.
ULONG cipherInit(const char* entry, HANDLE hKey, const BLOCKCIPHERPARAM& param, int op) {
    return run(entry, [&](Call& c) -> ULONG {
        c.add("ivlen", param.IVLen);
        c.add("padding", param.PaddingType);
        KeyObj* k = nullptr;
        if (ULONG rv = getKey(hKey, &k, c)) return rv;
        // 0 means no padding and 1 means PKCS#5; anything higher is refused.
        if (param.PaddingType > 1) return SAR_INVALIDPARAMERR;
        // CBC needs an IV of one full block. For ECB the length is not checked.
        if (symmIsCbc(k->alg) && param.IVLen != 16) return SAR_INVALIDPARAMERR;
        k->param = param;
        // 1 stands for encryption and 2 for decryption; 0 means that nothing is open.
        k->op = op;
        return SAR_OK;
    });
}

// Handles the whole message in one call, starting from the stored IV. The operation stays open
// after a length query or an error and is closed only when the result has been delivered.
ULONG cipherRun(const char* entry, HANDLE hKey, BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen, int op) {
    return run(entry, [&](Call& c) -> ULONG {
        c.add("len", inLen);
        KeyObj* k = nullptr;
        if (ULONG rv = getKey(hKey, &k, c)) return rv;
        // Also catches the wrong direction: SKF_Encrypt after SKF_DecryptInit finds 2 where it
        // needs 1.
        if (k->op != op) return SAR_NOTINITIALIZEERR;
        // A null input is fine when its length is 0. The upper limit is 64 MiB.
        if (!outLen || (!in && inLen) || inLen > (1u << 26)) return SAR_INVALIDPARAMERR;
        bool pad = k->param.PaddingType == 1;
        std::optional<Bytes> result;
        if (op == 1) {
            // Padding always adds at least one byte: 20 bytes become 32, and 16 also become 32.
            // Without it, 20 bytes fail the block check below.
            Bytes plain = pad ? pkcs5Pad(in, inLen) : Bytes(in, in + inLen);
            if (plain.size() % 16 != 0) return SAR_INDATALENERR;
            // The output is as long as the padded input, so a length query needs no encryption.
            if (!out) return putBytes(Bytes(plain.size()), nullptr, outLen);
            result = symmCrypt(k->alg, k->key, k->param.IV, true, plain.data(), plain.size());
        } else {
            // Padded ciphertext has at least one block, even for an empty message; unpadded input
            // may be empty.
            if (inLen % 16 != 0 || (pad && inLen == 0)) return SAR_INDATALENERR;
            auto raw = symmCrypt(k->alg, k->key, k->param.IV, false, in, inLen);
            if (!raw) return SAR_FAIL;
            result = pad ? pkcs5Strip(*raw) : raw;
            if (!result) return SAR_DECRYPTPADERR;
            // How much padding there is shows only after decryption, so a length query does the
            // full work. For 20 bytes encrypted to 32 it answers 20.
            if (!out) return putBytes(*result, nullptr, outLen);
        }
        if (!result) return SAR_FAIL;
        ULONG rv = putBytes(*result, out, outLen);
        // A buffer that is too small leaves op set, so the caller can repeat the call without a
        // new Init.
        if (rv == SAR_OK) k->op = 0;  // the operation is finished
        return rv;
    });
}
}  // namespace

SK_EXPORT ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    return cipherInit("SKF_EncryptInit", hKey, EncryptParam, 1);
}

SK_EXPORT ULONG SKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData, ULONG* pulEncryptedLen) {
    return cipherRun("SKF_Encrypt", hKey, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen, 1);
}

SK_EXPORT ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    return cipherInit("SKF_DecryptInit", hKey, DecryptParam, 2);
}

SK_EXPORT ULONG SKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData, ULONG* pulDataLen) {
    return cipherRun("SKF_Decrypt", hKey, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen, 2);
}

SK_EXPORT ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pbID, ULONG ulIDLen,
                               HANDLE* phHash) {
    return run("SKF_DigestInit", [&](Call& c) -> ULONG {
        c.add("alg", ulAlgID);
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        if (!phHash) return SAR_INVALIDPARAMERR;
        const EVP_MD* md = ulAlgID == SGD_SM3      ? EVP_sm3()
                           : ulAlgID == SGD_SHA1   ? EVP_sha1()
                           : ulAlgID == SGD_SHA256 ? EVP_sha256()
                                                   : nullptr;
        if (!md) return SAR_NOTSUPPORTYETERR;
        auto h = std::make_unique<HashObj>();
        h->alg = ulAlgID;
        h->parent = d->id;
        h->ctx.reset(EVP_MD_CTX_new());
        if (!h->ctx || EVP_DigestInit_ex(h->ctx.get(), md, nullptr) != 1) return SAR_HASHERR;
        // Only when key, ID and length are all given does Z, the SM2 hash over the signer's ID and
        // public key, go in ahead of the message. Otherwise the digest is a plain one.
        if (pPubKey && pbID && ulIDLen) {
            if (ulAlgID != SGD_SM3) return SAR_INVALIDPARAMERR;
            auto z = sm2Z(pPubKey, pbID, ulIDLen);
            if (!z || EVP_DigestUpdate(h->ctx.get(), z->data(), z->size()) != 1) return SAR_HASHERR;
        }
        h->active = true;
        // Registered only when fully set up; on the earlier error returns h frees the context
        // itself.
        HashObj* raw = add(std::move(h), phHash);
        c.add("out", raw->id);
        return SAR_OK;
    });
}

namespace {
// Gives out a hash only if its device handle is still open, the device is present and the hash is
// unfinished; out is set on success alone.
ULONG getHash(HANDLE h, HashObj** out, Call& c) {
    HashObj* hash = lookup<HashObj>(h, Kind::Hash);
    if (!hash) return SAR_INVALIDHANDLEERR;
    c.add("in", hash->id);
    // The hash can outlive its device object, so the parent is looked up by id each time instead
    // of through a pointer.
    Obj* dev = lookupId(hash->parent);
    if (!dev) return SAR_INVALIDHANDLEERR;  // its device handle was closed
    if (!store().devPresent(static_cast<DevObj*>(dev)->dev)) return SAR_DEVICE_REMOVED;
    if (!hash->active) return SAR_NOTINITIALIZEERR;
    *out = hash;
    return SAR_OK;
}

ULONG finishHash(HashObj* h, const BYTE* data, ULONG len, BYTE* out, ULONG* outLen) {
    if (!outLen) return SAR_INVALIDPARAMERR;
    size_t size = static_cast<size_t>(EVP_MD_CTX_get_size(h->ctx.get()));
    // Must come before the data is fed in. Otherwise a caller who asks for the length and then
    // repeats SKF_Digest would have the same bytes hashed twice.
    if (!out || *outLen < size) return putBytes(Bytes(size), out, outLen);
    if (len && EVP_DigestUpdate(h->ctx.get(), data, len) != 1) return SAR_HASHERR;
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(h->ctx.get(), out, &n) != 1) return SAR_HASHERR;
    *outLen = n;
    // The context cannot take more data after the final step, so getHash refuses this handle from
    // now on; it still has to be closed.
    h->active = false;
    return SAR_OK;
}
}  // namespace

SK_EXPORT ULONG SKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen) {
    return run("SKF_Digest", [&](Call& c) -> ULONG {
        c.add("len", ulDataLen);
        HashObj* h = nullptr;
        if (ULONG rv = getHash(hHash, &h, c)) return rv;
        if (!pbData && ulDataLen) return SAR_INVALIDPARAMERR;
        // Bytes already fed through SKF_DigestUpdate count too, since this adds its data to the
        // same context before finishing.
        return finishHash(h, pbData, ulDataLen, pbHashData, pulHashLen);
    });
}

SK_EXPORT ULONG SKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    return run("SKF_DigestUpdate", [&](Call& c) -> ULONG {
        c.add("len", ulDataLen);
        HashObj* h = nullptr;
        if (ULONG rv = getHash(hHash, &h, c)) return rv;
        if (!pbData && ulDataLen) return SAR_INVALIDPARAMERR;
        return EVP_DigestUpdate(h->ctx.get(), pbData, ulDataLen) == 1 ? SAR_OK : SAR_HASHERR;
    });
}

SK_EXPORT ULONG SKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    return run("SKF_DigestFinal", [&](Call& c) -> ULONG {
        HashObj* h = nullptr;
        if (ULONG rv = getHash(hHash, &h, c)) return rv;
        // The shared ending with no further data; the zero length keeps the null pointer from
        // being read.
        return finishHash(h, nullptr, 0, pHashData, pulHashLen);
    });
}

SK_EXPORT ULONG SKF_CloseHandle(HANDLE hHandle) {
    return run("SKF_CloseHandle", [&](Call& c) -> ULONG {
        Obj* o = lookupObject(hHandle);
        // Device, application and container handles are refused here because they have closing
        // entries of their own. The parent is not checked, so a key or hash can be released after
        // its device handle is gone.
        if (!o || (o->kind != Kind::Key && o->kind != Kind::Hash)) return SAR_INVALIDHANDLEERR;
        c.add("in", o->id);
        drop(o->id);
        return SAR_OK;
    });
}

SOFTKEY_UNSUPPORTED(63, SKF_EncryptUpdate, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(64, SKF_EncryptFinal, (HANDLE, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(67, SKF_DecryptUpdate, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(68, SKF_DecryptFinal, (HANDLE, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(73, SKF_MacInit, (HANDLE, BLOCKCIPHERPARAM*, HANDLE*))
SOFTKEY_UNSUPPORTED(74, SKF_Mac, (HANDLE, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(75, SKF_MacUpdate, (HANDLE, BYTE*, ULONG))
SOFTKEY_UNSUPPORTED(76, SKF_MacFinal, (HANDLE, BYTE*, ULONG*))
