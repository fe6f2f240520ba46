// Cryptographic services of the key pairs: random values, RSA and SM2 key pairs,
// their import, signing and public key export.
#include <algorithm>
#include <cstring>
#include <iterator>

#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "Runtime.h"

using namespace softkey;

// Generates random bytes and manages the two key pairs of a container, one for signing and one for
// encryption, each in a PEM file. Signing pairs are made here, while encryption pairs come from
// outside, wrapped under the signing key, so a signing pair must exist before an import can work.
// The private key entries go through getConUser; exporting a public key needs only getCon. Keys
// are loaded from the store at each call, and the store lock is taken only around the write. The
// random bytes are also kept on the device object as the challenge for SKF_DevAuth.
SK_EXPORT ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    return run("SKF_GenRandom", [&](Call& c) -> ULONG {
        c.add("len", ulRandomLen);
        DevObj* d = nullptr;
        if (ULONG rv = getDev(hDev, &d, c)) return rv;
        if (!pbRandom || ulRandomLen == 0 || ulRandomLen > 4096) return SAR_INVALIDPARAMERR;
        if (RAND_bytes(pbRandom, static_cast<int>(ulRandomLen)) != 1) return SAR_GENRANDERR;
        // Kept only after success, and each call replaces the previous bytes, so SKF_DevAuth must
        // answer the most recent ones.
        d->random.assign(pbRandom, pbRandom + ulRandomLen);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    return run("SKF_GenRSAKeyPair", [&](Call& c) -> ULONG {
        c.add("bits", ulBitsLen);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (!pBlob || (ulBitsLen != 1024 && ulBitsLen != 2048)) return SAR_INVALIDPARAMERR;
        PKey key(EVP_RSA_gen(ulBitsLen));
        // The public half is handed out before the private key is saved. If saving fails, the blob
        // is already filled in, and the caller must go by the return code.
        if (!key || !rsaPublicBlob(key.get(), pBlob)) return SAR_GENRSAKEYERR;
        StoreLock lock(store().root());
        // RSA and SM2 signing keys share this file name, so a container has one signing key, and
        // generating a pair of either kind takes the place of the last.
        return saveKey(conFile(k, "sign.key.pem"), key.get()) ? SAR_OK : SAR_FAIL;
    });
}

// Unwraps in layers: the container's RSA key recovers a session key, that key decrypts the data,
// the padding is stripped, and the rest is parsed as a private key and stored as the encryption
// pair.
SK_EXPORT ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                     BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    return run("SKF_ImportRSAKeyPair", [&](Call& c) -> ULONG {
        c.add("alg", ulSymAlgId);
        c.add("len", ulEncryptedDataLen);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (ulSymAlgId != SGD_SMS4_ECB && ulSymAlgId != SGD_SM1_ECB) return SAR_NOTSUPPORTYETERR;
        if (!pbWrappedKey || !pbEncryptedData || ulWrappedKeyLen == 0 || ulWrappedKeyLen > MAX_RSA_MODULUS_LEN ||
            ulEncryptedDataLen == 0 || ulEncryptedDataLen > 16384)
            return SAR_INVALIDPARAMERR;
        auto session = rsaBareSign(k, pbWrappedKey, ulWrappedKeyLen);
        // Both permitted ciphers use a 16-byte key, so another length means that the unwrapping
        // gave something unusable.
        if (!session || session->size() != 16) return SAR_RSADECERR;
        // ECB uses no IV, hence the null. The result still carries its padding.
        auto padded = symmCrypt(ulSymAlgId, session->data(), nullptr, false, pbEncryptedData, ulEncryptedDataLen);
        if (!padded) return SAR_INDATALENERR;
        auto plain = pkcs5Strip(*padded);
        if (!plain) return SAR_DECRYPTPADERR;
        // Two encodings are accepted. The private key blob is tried first, and only if that fails
        // are the same bytes parsed as DER.
        PKey key = rsaFromPrivateBlob(plain->data(), plain->size());
        if (!key) {
            const unsigned char* p = plain->data();
            EVP_PKEY* parsed = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(plain->size()));
            // The key takes ownership before the checks, so a refused one is freed on return.
            key.reset(parsed);
            // d2i_AutoPrivateKey accepts other key types and ignores trailing bytes. This test
            // demands an RSA key that fills the plaintext exactly.
            if (!key || p != plain->data() + plain->size() || !isRsa(key.get())) return SAR_INDATAERR;
        }
        StoreLock lock(store().root());
        return saveKey(conFile(k, "enc.key.pem"), key.get()) ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                ULONG* pulSignLen) {
    return run("SKF_RSASignData", [&](Call& c) -> ULONG {
        c.add("len", ulDataLen);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (!pbData || !pulSignLen || ulDataLen == 0) return SAR_INVALIDPARAMERR;
        PKey key = loadKey(conFile(k, "sign.key.pem"));
        if (!isRsa(key.get())) return SAR_KEYNOTFOUNDERR;
        // The size of the modulus in bytes, which is also the length of each signature by this
        // key.
        size_t size = static_cast<size_t>(EVP_PKEY_get_size(key.get()));
        // PKCS#1 v1.5 padding takes at least 11 bytes: a 2048-bit key signs at most 256 - 11 = 245
        // bytes, a 1024-bit key at most 117.
        if (ulDataLen > size - 11) return SAR_INDATALENERR;
        // A length query is answered with a placeholder of the right size, so the private key is
        // not used.
        if (!pbSignature) return putBytes(Bytes(size), nullptr, pulSignLen);
        // A short buffer is also dealt with before signing; the placeholder only carries the size.
        if (*pulSignLen < size) return putBytes(Bytes(size), pbSignature, pulSignLen);
        auto sig = rsaSignPkcs1(key.get(), pbData, ulDataLen);
        if (!sig) return SAR_FAIL;
        return putBytes(*sig, pbSignature, pulSignLen);
    });
}

SK_EXPORT ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    return run("SKF_GenECCKeyPair", [&](Call& c) -> ULONG {
        c.add("alg", ulAlgId);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (ulAlgId != SGD_SM2_1) return SAR_NOTSUPPORTYETERR;
        if (!pBlob) return SAR_INVALIDPARAMERR;
        motru::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
        EVP_PKEY* raw = nullptr;
        // The keygen call allocates the key itself because raw is null. Nothing may return between
        // this line and the next, where the key gets its owner.
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) return SAR_FAIL;
        PKey key(raw);
        if (!eccPublicBlob(key.get(), pBlob)) return SAR_FAIL;
        StoreLock lock(store().root());
        return saveKey(conFile(k, "sign.key.pem"), key.get()) ? SAR_OK : SAR_FAIL;
    });
}

// The envelope holds a session key encrypted to the container's SM2 signing key, and the new
// private key encrypted with that session key. The result is stored as the encryption pair.
SK_EXPORT ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pBlob) {
    return run("SKF_ImportECCKeyPair", [&](Call& c) -> ULONG {
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (!pBlob) return SAR_INVALIDPARAMERR;
        c.add("alg", pBlob->ulSymmAlgID);
        // These fields are checked before any offset is used, since 256 bits is what makes each
        // number 32 bytes long.
        if (pBlob->Version != 1 || pBlob->ulBits != 256 ||
            (pBlob->ulSymmAlgID != SGD_SM1_ECB && pBlob->ulSymmAlgID != SGD_SMS4_ECB))
            return SAR_INVALIDPARAMERR;
        const ECCCIPHERBLOB& cb = pBlob->ECCCipherBlob;
        if (cb.CipherLen == 0 || cb.CipherLen > 64) return SAR_INDATALENERR;
        // The envelope was made for this key's public half, so without it the session key cannot
        // be recovered.
        PKey signKey = loadKey(conFile(k, "sign.key.pem"));
        if (!isSm2Key(signKey.get())) return SAR_KEYNOTFOUNDERR;
        // Numbers stand right-aligned in their fields, with the 32 value bytes starting at offset
        // 32. The parts are joined into DER, the form sm2Decrypt is given.
        Bytes der = sm2CipherDer(cb.XCoordinate + 32, cb.YCoordinate + 32, cb.HASH, cb.Cipher, cb.CipherLen);
        auto session = sm2Decrypt(signKey.get(), der);
        if (!session || session->size() != 16) return SAR_FAIL;
        // The private key is exactly two 16-byte blocks, so there is no padding to strip here,
        // unlike in the RSA import.
        auto d = symmCrypt(pBlob->ulSymmAlgID, session->data(), nullptr, false, pBlob->cbEncryptedPriKey + 32, 32);
        if (!d) return SAR_FAIL;
        PKey key = sm2FromPrivate(d->data(), pBlob->PubKey.XCoordinate + 32, pBlob->PubKey.YCoordinate + 32);
        // Wiped after its last use but before the result is tested, so the plain private key is
        // cleared on the failure path too.
        OPENSSL_cleanse(d->data(), d->size());
        if (!key) return SAR_INDATAERR;
        StoreLock lock(store().root());
        return saveKey(conFile(k, "enc.key.pem"), key.get()) ? SAR_OK : SAR_FAIL;
    });
}

SK_EXPORT ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    return run("SKF_ECCSignData", [&](Call& c) -> ULONG {
        c.add("len", ulDataLen);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(hContainer, &k, c)) return rv;
        if (!pbData || !pSignature) return SAR_INVALIDPARAMERR;
        // The input is a finished 32-byte digest and not the message. The caller hashes first, for
        // example with SKF_DigestInit given the public key and the signer's ID.
        if (ulDataLen != 32) return SAR_INDATALENERR;
        PKey key = loadKey(conFile(k, "sign.key.pem"));
        if (!isSm2Key(key.get())) return SAR_KEYNOTFOUNDERR;
        auto der = sm2SignDigest(key.get(), pbData, ulDataLen);
        if (!der) return SAR_FAIL;
        const unsigned char* p = der->data();
        // OpenSSL returns the signature as DER, whose integers vary in length, so it is taken
        // apart to fill the fixed fields.
        motru::EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size())));
        if (!sig) return SAR_FAIL;
        const BIGNUM *r = nullptr, *s = nullptr;
        // r and s still belong to sig and must not be freed or used after it.
        ECDSA_SIG_get0(sig.get(), &r, &s);
        ECCSIGNATUREBLOB blob;
        memset(&blob, 0, sizeof blob);
        // Pads on the left to a fixed 32 bytes: an r of 31 bytes gets one leading zero. A plain
        // conversion would shift it by a byte.
        if (BN_bn2binpad(r, blob.r + 32, 32) != 32 || BN_bn2binpad(s, blob.s + 32, 32) != 32) return SAR_FAIL;
        memcpy(pSignature, &blob, sizeof blob);
        return SAR_OK;
    });
}

SK_EXPORT ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    return run("SKF_ExportPublicKey", [&](Call& c) -> ULONG {
        c.add("flag", bSignFlag);
        ConObj* k = nullptr;
        if (ULONG rv = getCon(hContainer, &k, c)) return rv;
        // The same loader serves both pairs. The file holds the private key, but only its public
        // half goes into the blob.
        PKey key = loadKey(conFile(k, bSignFlag ? "sign.key.pem" : "enc.key.pem"));
        if (!key) return SAR_KEYNOTFOUNDERR;
        Bytes out;
        if (isRsa(key.get())) {
            RSAPUBLICKEYBLOB blob;
            if (!rsaPublicBlob(key.get(), &blob)) return SAR_FAIL;
            // Some makers' drivers give the exponent's field least significant byte first.
            if (setting(store().root(), "rsa_exponent_order", "big") == "little")
                std::reverse(std::begin(blob.PublicExponent), std::end(blob.PublicExponent));
            // The structure itself is the output format, so the length given to the caller is
            // sizeof blob whatever the key size.
            out.assign(reinterpret_cast<uint8_t*>(&blob), reinterpret_cast<uint8_t*>(&blob) + sizeof blob);
        } else {
            ECCPUBLICKEYBLOB blob;
            if (!eccPublicBlob(key.get(), &blob)) return SAR_FAIL;
            out.assign(reinterpret_cast<uint8_t*>(&blob), reinterpret_cast<uint8_t*>(&blob) + sizeof blob);
        }
        return putBytes(out, pbBlob, pulBlobLen);
    });
}

SOFTKEY_UNSUPPORTED(38, SKF_GenExtRSAKey, (DEVHANDLE, ULONG, RSAPRIVATEKEYBLOB*))
SOFTKEY_UNSUPPORTED(42, SKF_RSAVerify, (DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG))
SOFTKEY_UNSUPPORTED(43, SKF_RSAExportSessionKey, (HCONTAINER, ULONG, RSAPUBLICKEYBLOB*, BYTE*, ULONG*, HANDLE*))
SOFTKEY_UNSUPPORTED(44, SKF_ExtRSAPubKeyOperation, (DEVHANDLE, RSAPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(45, SKF_ExtRSAPriKeyOperation, (DEVHANDLE, RSAPRIVATEKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(49, SKF_ECCVerify, (DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*))
SOFTKEY_UNSUPPORTED(50, SKF_ECCExportSessionKey, (HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, ECCCIPHERBLOB*, HANDLE*))
SOFTKEY_UNSUPPORTED(51, SKF_ExtECCEncrypt, (DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCCIPHERBLOB*))
SOFTKEY_UNSUPPORTED(52, SKF_ExtECCDecrypt, (DEVHANDLE, ECCPRIVATEKEYBLOB*, ECCCIPHERBLOB*, BYTE*, ULONG*))
SOFTKEY_UNSUPPORTED(53, SKF_ExtECCSign, (DEVHANDLE, ECCPRIVATEKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*))
SOFTKEY_UNSUPPORTED(54, SKF_ExtECCVerify, (DEVHANDLE, ECCPUBLICKEYBLOB*, BYTE*, ULONG, ECCSIGNATUREBLOB*))
SOFTKEY_UNSUPPORTED(55, SKF_GenerateAgreementDataWithECC, (HCONTAINER, ULONG, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*))
SOFTKEY_UNSUPPORTED(56, SKF_GenerateAgreementDataAndKeyWithECC,
                    (HANDLE, ULONG, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, BYTE*, ULONG,
                     HANDLE*))
SOFTKEY_UNSUPPORTED(57, SKF_GenerateKeyWithECC, (HANDLE, ECCPUBLICKEYBLOB*, ECCPUBLICKEYBLOB*, BYTE*, ULONG, HANDLE*))
SOFTKEY_UNSUPPORTED(59, SKF_ImportSessionKey, (HCONTAINER, ULONG, BYTE*, ULONG, HANDLE*))
