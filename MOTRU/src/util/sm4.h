// SM4 block cipher (GB/T 32907), independent of OpenSSL. Whole 16-byte blocks only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SM4_ENCRYPT 1
#define SM4_DECRYPT 0

typedef struct {
    int mode;
    // Round keys in the order they are applied: ascending after sm4_setkey_enc, reversed after
    // sm4_setkey_dec. A context therefore serves one direction until it is keyed again.
    uint32_t sk[32];
} sm4_context;

void sm4_setkey_enc(sm4_context* ctx, const unsigned char key[16]);
void sm4_setkey_dec(sm4_context* ctx, const unsigned char key[16]);
// Set the key for the wanted direction first; mode doesn't switch it.
void sm4_crypt_ecb(sm4_context* ctx, int mode, int length, const unsigned char* input, unsigned char* output);
void sm4_crypt_cbc(sm4_context* ctx, int mode, int length, unsigned char iv[16], const unsigned char* input,
                   unsigned char* output);
void sm4_ecb(const unsigned char key[16], unsigned char* data, int length, int mode);

#ifdef __cplusplus
}
#endif
