/* SM4 block cipher (GB/T 32907), whole 16-byte blocks. */
#include "sm4.h"

#include <string.h>

/* Here n must lie between 1 and 31; 0 would shift by 32, which C leaves undefined. */
#define ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))

/* clang-format off */
static const unsigned char SboxTable[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};
/* clang-format on */

static const uint32_t FK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

/* One constant for each of the 32 round keys, whereas FK is mixed in once, into the four key
   words. */
static const uint32_t CK[32] = {
    0x00070e15, 0x1c232a31, 0x383f464d, 0x545b6269, 0x70777e85, 0x8c939aa1, 0xa8afb6bd, 0xc4cbd2d9,
    0xe0e7eef5, 0xfc030a11, 0x181f262d, 0x343b4249, 0x50575e65, 0x6c737a81, 0x888f969d, 0xa4abb2b9,
    0xc0c7ced5, 0xdce3eaf1, 0xf8ff060d, 0x141b2229, 0x30373e45, 0x4c535a61, 0x686f767d, 0x848b9299,
    0xa0a7aeb5, 0xbcc3cad1, 0xd8dfe6ed, 0xf4fb0209, 0x10171e25, 0x2c333a41, 0x484f565d, 0x646b7279,
};

/* Words are big-endian whatever the host's byte order. */
static uint32_t get_be32(const unsigned char* b) {
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
}

static void put_be32(uint32_t v, unsigned char* b) {
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
}

/* Non-linear transform: the S-box on each byte. */
static uint32_t sm4Sbox(uint32_t a) {
    /* Masking to 8 bits keeps each index inside the 256 entries; every substituted byte returns to
       its old position. */
    return ((uint32_t)SboxTable[(a >> 24) & 0xFF] << 24) | ((uint32_t)SboxTable[(a >> 16) & 0xFF] << 16) |
           ((uint32_t)SboxTable[(a >> 8) & 0xFF] << 8) | (uint32_t)SboxTable[a & 0xFF];
}

/* T = L(tau(a)) of the rounds. */
static uint32_t sm4Lt(uint32_t a) {
    uint32_t b = sm4Sbox(a);
    /* Spreads each substituted byte over the whole word; the key schedule has its own rotations
       and must not share this step. */
    return b ^ ROTL(b, 2) ^ ROTL(b, 10) ^ ROTL(b, 18) ^ ROTL(b, 24);
}

static uint32_t sm4F(uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3, uint32_t rk) {
    /* Only x0 is changed, by XOR with a value made from the other three words and the round key.
       Repeating the XOR with the same value undoes it, so sm4Lt needs no inverse. */
    return x0 ^ sm4Lt(x1 ^ x2 ^ x3 ^ rk);
}

/* T' = L'(tau(a)) of the key schedule. */
static uint32_t sm4CalciRK(uint32_t a) {
    uint32_t b = sm4Sbox(a);
    return b ^ ROTL(b, 13) ^ ROTL(b, 23);
}

static void sm4_setkey(uint32_t sk[32], const unsigned char key[16]) {
    uint32_t k[36];
    int i;
    for (i = 0; i < 4; i++) k[i] = get_be32(key + 4 * i) ^ FK[i];
    for (i = 0; i < 32; i++) {
        /* Each new word depends on the four before it, so the keys can only be made in ascending
           order. The first four words are inputs; round keys start at k[4]. */
        k[i + 4] = k[i] ^ sm4CalciRK(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ CK[i]);
        sk[i] = k[i + 4];
    }
    memset(k, 0, sizeof(k));
}

static void sm4_one_round(const uint32_t sk[32], const unsigned char input[16], unsigned char output[16]) {
    uint32_t x[36];
    int i;
    for (i = 0; i < 4; i++) x[i] = get_be32(input + 4 * i);
    /* Each round appends one word instead of shifting four, so x[32] to x[35] hold the final
       state. */
    for (i = 0; i < 32; i++) x[i + 4] = sm4F(x[i], x[i + 1], x[i + 2], x[i + 3], sk[i]);
    /* The last four words go out in reverse order. That is what lets this same routine decrypt
       when the round keys are reversed. The input was read in full before this point, so output
       may be the same buffer. */
    put_be32(x[35], output);
    put_be32(x[34], output + 4);
    put_be32(x[33], output + 8);
    put_be32(x[32], output + 12);
    memset(x, 0, sizeof(x));
}

void sm4_setkey_enc(sm4_context* ctx, const unsigned char key[16]) {
    ctx->mode = SM4_ENCRYPT;
    sm4_setkey(ctx->sk, key);
}

void sm4_setkey_dec(sm4_context* ctx, const unsigned char key[16]) {
    int i;
    ctx->mode = SM4_ENCRYPT;
    sm4_setkey(ctx->sk, key);
    /* Decryption uses the same keys from last to first. Swapping sk[0] with sk[31], up to sk[15]
       with sk[16], takes 16 steps; running to 32 would swap everything back. */
    for (i = 0; i < 16; i++) {
        uint32_t t = ctx->sk[i];
        ctx->sk[i] = ctx->sk[31 - i];
        ctx->sk[31 - i] = t;
    }
}

/* Only whole blocks are processed; a partial last block is left untouched. */
void sm4_crypt_ecb(sm4_context* ctx, int mode, int length, const unsigned char* input, unsigned char* output) {
    (void)mode;
    /* The direction comes from the key schedule in ctx, not from mode. A length of 40 processes
       two blocks and leaves 8 bytes. */
    while (length >= 16) {
        sm4_one_round(ctx->sk, input, output);
        input += 16;
        output += 16;
        length -= 16;
    }
}

void sm4_crypt_cbc(sm4_context* ctx, int mode, int length, unsigned char iv[16], const unsigned char* input,
                   unsigned char* output) {
    unsigned char chain[16], block[16];
    int i;
    /* Chaining works on a copy, so the caller's iv stays as it was. To continue a message in a
       second call, pass the last ciphertext block as iv. */
    memcpy(chain, iv, 16);
    while (length >= 16) {
        /* Here mode does matter: it sets the chaining order and must agree with the setkey
           function used on ctx. */
        if (mode == SM4_ENCRYPT) {
            /* The previous ciphertext block, or the iv for the first, is mixed in before
               encryption; the result becomes the next chain value. */
            for (i = 0; i < 16; i++) block[i] = input[i] ^ chain[i];
            sm4_one_round(ctx->sk, block, output);
            memcpy(chain, output, 16);
        } else {
            memcpy(block, input, 16); /* input may be output */
            sm4_one_round(ctx->sk, input, output);
            /* Decryption mixes in the chain after the cipher step, then chains on the saved
               ciphertext, since output may have replaced input. */
            for (i = 0; i < 16; i++) output[i] ^= chain[i];
            memcpy(chain, block, 16);
        }
        input += 16;
        output += 16;
        length -= 16;
    }
}

void sm4_ecb(const unsigned char key[16], unsigned char* data, int length, int mode) {
    sm4_context ctx;
    /* Any mode other than SM4_ENCRYPT decrypts. The data is changed in place and no padding is
       added or removed. */
    if (mode == SM4_ENCRYPT)
        sm4_setkey_enc(&ctx, key);
    else
        sm4_setkey_dec(&ctx, key);
    sm4_crypt_ecb(&ctx, mode, length, data, data);
    memset(&ctx, 0, sizeof(ctx));
}
