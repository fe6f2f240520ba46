// PKCS#5 padding and random bytes.
#include "util.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

int PKCS5Padding(const unsigned char* in, int n, unsigned char* out, unsigned int* olen, int block) {
    // The pad length is stored in a byte, hence the block limit of 255.
    if (olen == nullptr || block <= 0 || block > 255 || n < 0 || (in == nullptr && n > 0)) return -1;
    if (n / block >= INT_MAX / block - 1) return -1;
    // Padding is added even to a full last block: with block 8, n = 5 gives 8 and n = 8 gives 16.
    int total = (n / block + 1) * block;
    *olen = static_cast<unsigned int>(total);
    if (out == nullptr) return 0;
    std::memset(out, total - n, static_cast<size_t>(total));
    if (n > 0) std::memmove(out, in, static_cast<size_t>(n));
    return 0;
}

int PKCS5Unpadding(const unsigned char* in, int n, unsigned char* out, int* olen) {
    if (olen == nullptr || n < 0 || (in == nullptr && n > 0)) return -1;
    int keep = n;
    if (n > 0) {
        int k = in[n - 1];
        // Accepts a pad only if the last k bytes all equal k; otherwise the full length is kept
        // and 0 still returned. Eight bytes ending in 03 03 03 keep 5.
        if (k > 0 && k <= n) {
            bool padded = true;
            for (int i = n - k; i < n; ++i) {
                if (in[i] != k) {
                    padded = false;
                    break;
                }
            }
            if (padded) keep = n - k;
        }
    }
    *olen = keep;
    if (out != nullptr && keep > 0 && out != in) std::memmove(out, in, static_cast<size_t>(keep));
    return 0;
}

int genrandom(unsigned char* buf, unsigned int n) {
    // Here 1 means success and 0 failure, the reverse of the padding functions' zero for success.
    if (n == 0) return 1;
    if (buf == nullptr || n > static_cast<unsigned int>(INT_MAX)) return 0;
    return RAND_bytes(buf, static_cast<int>(n)) == 1 ? 1 : 0;
}
