// Thin EVP wrappers: one update and the final step, 0 on success.
#include "OpensslPtr.h"
#include "util.h"

#include <openssl/rc4.h>

#include <climits>
#include <memory>

namespace {

using motru::CipherCtxPtr;

// Capacity an encryption into blocks of 16 needs (an upper bound for 3DES too).
bool paddedLength(unsigned int n, unsigned int* olen) {
    // The margin keeps the padded length within the int that EVP uses for lengths.
    if (n > static_cast<unsigned int>(INT_MAX) - 32) return false;
    *olen = (n / 16 + 1) * 16;
    return true;
}

// Shared by all the EVP wrappers below. A null out asks for the size; otherwise the caller must
// provide the room, as *olen is not read as a capacity. Every failure returns 1, and *olen is set
// only once the final step has succeeded.
int run(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* iv, const unsigned char* key,
        const unsigned char* in, unsigned int n, unsigned char* out, unsigned int* olen) {
    if (olen == nullptr) return 1;
    if (out == nullptr) {
        // Decryption and stream ciphers answer the input length. Block encryption needs the
        // padding too: 16 bytes become 32, since a full block of padding is added to input that
        // already fills its blocks.
        if (!encrypt || EVP_CIPHER_get_block_size(cipher) == 1) {
            *olen = n;
            return 0;
        }
        return paddedLength(n, olen) ? 0 : 1;
    }
    if (cipher == nullptr || key == nullptr || (in == nullptr && n > 0)) return 1;
    if (n > static_cast<unsigned int>(INT_MAX) - 32) return 1;
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return 1;
    // EVP's default padding stays on, so block encryption accepts any length. A null iv is fine
    // for the ECB and RC4 callers.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1) return 1;
    int done = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &done, in, static_cast<int>(n)) != 1) return 1;
    int last = 0;
    // Writes behind what the update produced. When decrypting a block cipher it also checks the
    // padding, so a wrong key usually fails here, with out already partly written.
    if (EVP_CipherFinal_ex(ctx.get(), out + done, &last) != 1) return 1;
    *olen = static_cast<unsigned int>(done + last);
    return 0;
}

}  // namespace

// Key and IV come without lengths: this cipher reads 32 key bytes and 16 IV bytes. The IV is not
// updated, so chained calls must pass the next one themselves. The unnamed last argument has no
// effect, here and in the other wrappers of this shape.
int openssl_AES256Encrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                          unsigned char* out, unsigned int* olen, bool) {
    return run(EVP_aes_256_cbc(), true, iv, key, in, n, out, olen);
}

int openssl_AES256Decrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                          unsigned char* out, unsigned int* olen, bool) {
    return run(EVP_aes_256_cbc(), false, iv, key, in, n, out, olen);
}

// ECB uses no IV, so the first argument is ignored; it keeps the signature equal to the CBC
// wrappers.
int openssl_SMS4ECBEncrypt(unsigned char*, const unsigned char* key, const unsigned char* in, unsigned int n,
                           unsigned char* out, unsigned int* olen, bool) {
    return run(EVP_sm4_ecb(), true, nullptr, key, in, n, out, olen);
}

int openssl_SMS4ECBDecrypt(unsigned char*, const unsigned char* key, const unsigned char* in, unsigned int n,
                           unsigned char* out, unsigned int* olen, bool) {
    return run(EVP_sm4_ecb(), false, nullptr, key, in, n, out, olen);
}

int openssl_SM4Enc(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                   unsigned char* out, unsigned int* olen, bool) {
    return run(EVP_sm4_cbc(), true, iv, key, in, n, out, olen);
}

int openssl_SM4Dec(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                   unsigned char* out, unsigned int* olen, bool) {
    return run(EVP_sm4_cbc(), false, iv, key, in, n, out, olen);
}

// Reads 24 key bytes but only 8 IV bytes, as the block is 8 bytes long. The size query still
// rounds to 16, so 20 bytes report 32 where 24 are written.
int openssl_DES3Encrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                        unsigned char* out, unsigned int* olen, bool) {
    return run(EVP_des_ede3_cbc(), true, iv, key, in, n, out, olen);
}

int openssl_DES3Decrypt(unsigned char* iv, const unsigned char* key, const unsigned char* in, unsigned int n,
                        unsigned char* out, unsigned int* olen, bool) {
    return run(EVP_des_ede3_cbc(), false, iv, key, in, n, out, olen);
}

int openssl_RC4Decrypt(unsigned char*, const unsigned char* key, const unsigned char* in, unsigned int n,
                       unsigned char* out, unsigned int* olen, bool) {
    // OpenSSL 3 keeps RC4 in its legacy provider, so this has to come before the cipher is used.
    ensureLegacyProviders();
    return run(EVP_rc4(), false, nullptr, key, in, n, out, olen);
}

// The plain RC4 stream under a key of any length (low-level call, no provider needed).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
int RC4_ECBDecrypt(const unsigned char* key, unsigned int klen, const unsigned char* in, unsigned int n,
                   unsigned char* out, unsigned int* olen, bool unpad) {
    if (olen == nullptr) return 1;
    // Also the room needed when unpad is set, because the whole stream is written before the
    // padding is removed.
    if (out == nullptr) {
        *olen = n;
        return 0;
    }
    // An empty key would make the key schedule read past it.
    if (key == nullptr || klen == 0 || klen > static_cast<unsigned int>(INT_MAX)) return 1;
    if ((in == nullptr && n > 0) || n > static_cast<unsigned int>(INT_MAX)) return 1;
    RC4_KEY state;
    RC4_set_key(&state, static_cast<int>(klen), key);
    RC4(&state, n, in, out);
    // The state is derived from the key, so it is wiped before any of the later returns.
    OPENSSL_cleanse(&state, sizeof(state));
    if (!unpad) {
        *olen = n;
        return 0;
    }
    int kept = 0;
    // Works in place on out. If the padding is rejected, out keeps the decrypted bytes and *olen
    // is left as it was.
    if (PKCS5Unpadding(out, static_cast<int>(n), out, &kept) != 0) return 1;
    *olen = static_cast<unsigned int>(kept);
    return 0;
}
#pragma GCC diagnostic pop
