// The four vendor decryption entries (each built into some variants only).
#include <cstring>

#include "Runtime.h"

using namespace softkey;

namespace {

// Carries the chosen raw block together with the name of the pair that produced it, so the caller
// can log which key was used.
struct Picked {
    Bytes out;
    // Points at one of the string literals in the loop below, so it stays valid after the function
    // returns.
    const char* which;
};

// The raw RSA block from the encryption pair, else the signature pair, whichever gives a type-2 block.
std::optional<Picked> rsaRawEither(const ConObj* k, const BYTE* in, ULONG inLen) {
    // The order matters: when both pairs give a type-2 block, the encryption pair wins.
    for (const char* which : {"enc", "sign"}) {
        PKey key = loadKey(conFile(k, which == std::string("enc") ? "enc.key.pem" : "sign.key.pem"));
        if (!isRsa(key.get())) continue;
        auto block = rsaRaw(key.get(), in, inLen);
        // A private operation with the wrong key can still yield a block, so success alone does
        // not pick the pair. The type-2 padding check does, and a failed check moves on to the
        // next key.
        if (block && isType2Block(*block)) return Picked{*block, which};
    }
    return std::nullopt;
}

[[maybe_unused]] ULONG vendorRsa(const char* entry, HCONTAINER h, BYTE* in, ULONG inLen, BYTE* out, ULONG* outLen,
                                 int mode) {
    return run(entry, [&](Call& c) -> ULONG {
        c.add("len", inLen);
        c.add("mode", mode);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(h, &k, c)) return rv;
        // Checked before the size query, so asking for a size with a null input or a zero length
        // is refused too.
        if (!in || !outLen || inLen == 0 || inLen > MAX_RSA_MODULUS_LEN) return SAR_INVALIDPARAMERR;
        if (mode != 1 && mode != 2) return SAR_INVALIDPARAMERR;
        // A size query decrypts nothing: a raw block is as long as the
        // modulus, which is the input's length, and a bare key is shorter.
        if (!out) {
            *outLen = inLen;
            return SAR_OK;
        }
        // Mode 2 uses only the signature pair and returns the session key with its padding
        // removed. Mode 1 returns the whole padded block, 256 bytes for a 2048-bit key, and leaves
        // the stripping to the caller.
        if (mode == 2) {
            auto key = rsaBareSign(k, in, inLen);
            if (!key) return SAR_RSADECERR;
            c.add("key", "sign");
            return putBytes(*key, out, outLen);
        }
        auto picked = rsaRawEither(k, in, inLen);
        if (!picked) return SAR_RSADECERR;
        c.add("key", picked->which);
        return putBytes(picked->out, out, outLen);
    });
}

[[maybe_unused]] ULONG vendorSm2(const char* entry, HCONTAINER h, ULONG one, ECCCIPHERBLOB* blob, BYTE* out,
                                 ULONG* outLen) {
    return run(entry, [&](Call& c) -> ULONG {
        c.add("mode", one);
        ConObj* k = nullptr;
        if (ULONG rv = getConUser(h, &k, c)) return rv;
        if (!blob || !outLen) return SAR_INVALIDPARAMERR;
        ULONG len = blob->CipherLen;
        c.add("len", len);
        // CipherLen comes from the caller and sets how many bytes are read after the blob header,
        // so it is limited to 16 MiB (1 << 24 bytes) first.
        if (len == 0 || len > (1u << 24)) return SAR_INDATALENERR;
        // A size query decrypts nothing: the plaintext is as long as C2.
        if (!out) {
            *outLen = len;
            return SAR_OK;
        }
        // Each coordinate field holds its 32-byte SM2 value right-aligned, hence the offset of 32.
        // The DER form does not depend on the key, so both attempts share it.
        Bytes der = sm2CipherDer(blob->XCoordinate + 32, blob->YCoordinate + 32, blob->HASH, blob->Cipher, len);
        for (const char* which : {"enc", "sign"}) {
            PKey key = loadKey(conFile(k, which == std::string("enc") ? "enc.key.pem" : "sign.key.pem"));
            if (!isSm2Key(key.get())) continue;
            auto plain = sm2Decrypt(key.get(), der);
            // SM2 decryption checks the hash carried in the ciphertext, so a wrong key fails here
            // and no padding test like the RSA one is needed.
            if (!plain) continue;
            c.add("key", which);
            return putBytes(*plain, out, outLen);
        }
        return SAR_FAIL;
    });
}

}  // namespace

SK_EXPORT ULONG SKF_RSAPrvKeyDecrypt(HCONTAINER hCon, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) {
    return vendorRsa("SKF_RSAPrvKeyDecrypt", hCon, pbIn, ulInLen, pbOut, pulOutLen, 1);
}
SK_EXPORT ULONG SKF_PrvKeyDecrypt(HCONTAINER hCon, ULONG ulOne, ECCCIPHERBLOB* pCipher, BYTE* pbOut, ULONG* pulOutLen) {
    return vendorSm2("SKF_PrvKeyDecrypt", hCon, ulOne, pCipher, pbOut, pulOutLen);
}
SK_EXPORT ULONG SKFEX_ECCDecrypt(HCONTAINER hCon, ULONG ulOne, ECCCIPHERBLOB* pCipher, BYTE* pbOut, ULONG* pulOutLen) {
    return vendorSm2("SKFEX_ECCDecrypt", hCon, ulOne, pCipher, pbOut, pulOutLen);
}
SK_EXPORT ULONG SKFEX_RSADecrypt(HCONTAINER hCon, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen, int mode) {
    return vendorRsa("SKFEX_RSADecrypt", hCon, pbIn, ulInLen, pbOut, pulOutLen, mode);
}
SK_EXPORT ULONG SKF_RSADecrypt(HCONTAINER hCon, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen, int mode) {
    return vendorRsa("SKF_RSADecrypt", hCon, pbIn, ulInLen, pbOut, pulOutLen, mode);
}
// Fixed to mode 2, so this entry returns the bare key and takes no mode from the caller.
SK_EXPORT ULONG SKF_RSADecrypt_S(HCONTAINER hCon, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut, ULONG* pulOutLen) {
    return vendorRsa("SKF_RSADecrypt_S", hCon, pbIn, ulInLen, pbOut, pulOutLen, 2);
}
