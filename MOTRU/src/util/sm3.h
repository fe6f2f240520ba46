// SM3 hash (GB/T 32905), independent of OpenSSL.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    // Byte count, low word first; its low six bits tell how much of buffer is in use.
    uint32_t total[2];
    uint32_t state[8];
    unsigned char buffer[64];
    unsigned char ipad[64];
    unsigned char opad[64];
} sm3_context;

// Call order is starts, any number of updates, then finish; a context needs starts again before
// the next message.
void sm3_func_starts(sm3_context* ctx);
void sm3_func_update(sm3_context* ctx, const unsigned char* input, int ilen);
void sm3_func_finish(sm3_context* ctx, unsigned char output[32]);
void sm3_func(const unsigned char* input, int ilen, unsigned char output[32]);

#ifdef __cplusplus
}
#endif
