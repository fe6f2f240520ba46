/* SM3 hash (GB/T 32905). */
#include "sm3.h"

#include <string.h>

/* The masks keep both shifts within 0 to 31, because the rounds rotate by j up to 63. For n = 0 or
   32 both shifts are 0 and x comes back unchanged. */
#define ROTL(x, n) (((x) << ((n)&31)) | ((x) >> ((32 - ((n)&31)) & 31)))
#define P0(x) ((x) ^ ROTL((x), 9) ^ ROTL((x), 17))
#define P1(x) ((x) ^ ROTL((x), 15) ^ ROTL((x), 23))

/* Assembles the word byte by byte, so the result doesn't depend on the host's byte order or on
   alignment. */
static uint32_t get_be32(const unsigned char* b) {
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
}

static void put_be32(uint32_t v, unsigned char* b) {
    b[0] = (unsigned char)(v >> 24);
    b[1] = (unsigned char)(v >> 16);
    b[2] = (unsigned char)(v >> 8);
    b[3] = (unsigned char)v;
}

/* One 0x80 byte, then zeros; 64 bytes are enough for the longest padding that sm3_func_finish asks
   for. */
static const unsigned char sm3_padding[64] = {0x80};

/* The buffer needn't be cleared: a zero total marks it as empty. */
void sm3_func_starts(sm3_context* ctx) {
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x7380166F;
    ctx->state[1] = 0x4914B2B9;
    ctx->state[2] = 0x172442D7;
    ctx->state[3] = 0xDA8A0600;
    ctx->state[4] = 0xA96F30BC;
    ctx->state[5] = 0x163138AA;
    ctx->state[6] = 0xE38DEE4D;
    ctx->state[7] = 0xB0FB0E4E;
}

static void sm3_func_process(sm3_context* ctx, const unsigned char data[64]) {
    uint32_t w[68], w1[64];
    uint32_t a, b, c, d, e, f, g, h;
    int j;

    for (j = 0; j < 16; j++) w[j] = get_be32(data + 4 * j);
    /* Expansion runs to 68 words because w1[63] below needs w[67]. */
    for (j = 16; j < 68; j++) w[j] = P1(w[j - 16] ^ w[j - 9] ^ ROTL(w[j - 3], 15)) ^ ROTL(w[j - 13], 7) ^ w[j - 6];
    for (j = 0; j < 64; j++) w1[j] = w[j] ^ w[j + 4];

    a = ctx->state[0];
    b = ctx->state[1];
    c = ctx->state[2];
    d = ctx->state[3];
    e = ctx->state[4];
    f = ctx->state[5];
    g = ctx->state[6];
    h = ctx->state[7];
    for (j = 0; j < 64; j++) {
        uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
        uint32_t ss1 = ROTL(ROTL(a, 12) + e + ROTL(t, (uint32_t)j), 7);
        uint32_t ss2 = ss1 ^ ROTL(a, 12);
        uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
        uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
        uint32_t tt1 = ff + d + ss2 + w1[j];
        uint32_t tt2 = gg + h + ss1 + w[j];
        d = c;
        c = ROTL(b, 9);
        b = a;
        a = tt1;
        h = g;
        g = ROTL(f, 19);
        f = e;
        e = P0(tt2);
    }
    /* The block's result is XORed into the old state, not added, so a, b and the rest must start
       as copies. */
    ctx->state[0] ^= a;
    ctx->state[1] ^= b;
    ctx->state[2] ^= c;
    ctx->state[3] ^= d;
    ctx->state[4] ^= e;
    ctx->state[5] ^= f;
    ctx->state[6] ^= g;
    ctx->state[7] ^= h;
}

void sm3_func_update(sm3_context* ctx, const unsigned char* input, int ilen) {
    uint32_t left, fill;
    if (ilen <= 0 || input == NULL) return;
    /* The byte count modulo 64 is also the number of bytes waiting in the buffer. */
    left = ctx->total[0] & 0x3F;
    fill = 64 - left;
    ctx->total[0] += (uint32_t)ilen;
    /* A sum smaller than what was added means the low word wrapped, so carry one. */
    if (ctx->total[0] < (uint32_t)ilen) ctx->total[1]++;
    /* Completes a waiting partial block first. With 60 bytes waiting and 10 arriving, 4 fill the
       block and 6 go to the start of the buffer. */
    if (left && (uint32_t)ilen >= fill) {
        memcpy(ctx->buffer + left, input, fill);
        sm3_func_process(ctx, ctx->buffer);
        input += fill;
        ilen -= (int)fill;
        left = 0;
    }
    while (ilen >= 64) {
        sm3_func_process(ctx, input);
        input += 64;
        ilen -= 64;
    }
    if (ilen > 0) memcpy(ctx->buffer + left, input, (size_t)ilen);
}

void sm3_func_finish(sm3_context* ctx, unsigned char output[32]) {
    uint32_t last, padn, high, low;
    unsigned char msglen[8];
    int i;

    /* Bytes become bits by multiplying by 8, so the top 3 bits of the low word move into the high
       word. This must come before the padding, which sm3_func_update also counts. */
    high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
    low = ctx->total[0] << 3;
    put_be32(high, msglen);
    put_be32(low, msglen + 4);

    last = ctx->total[0] & 0x3F;
    /* Pads to 56 modulo 64, leaving 8 bytes for the length. A 3-byte message gets 53 (3 + 53 + 8 =
       64); with 56 bytes waiting it gets 64 and spills into another block. */
    padn = last < 56 ? 56 - last : 120 - last;
    sm3_func_update(ctx, sm3_padding, (int)padn);
    sm3_func_update(ctx, msglen, 8);
    for (i = 0; i < 8; i++) put_be32(ctx->state[i], output + 4 * i);
}

void sm3_func(const unsigned char* input, int ilen, unsigned char output[32]) {
    sm3_context ctx;
    sm3_func_starts(&ctx);
    sm3_func_update(&ctx, input, ilen);
    sm3_func_finish(&ctx, output);
    memset(&ctx, 0, sizeof(ctx));
}
