// Upper-case hexadecimal without separators, byte reversal.
#include "util.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

// Needs room for 2n + 1 characters at out, since a NUL is added: the byte 0xA5 becomes 'A', '5',
// NUL.
void writeHex(const unsigned char* in, size_t n, char* out) {
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHexDigits[in[i] >> 4];
        out[2 * i + 1] = kHexDigits[in[i] & 0x0F];
    }
    out[2 * n] = '\0';
}

}  // namespace

bool HexToStr(unsigned char* in, int n, char** out, unsigned int* olen) {
    // The upper limit on n keeps 2n + 1 within an int. The reported length counts the NUL, so 3
    // bytes give 7.
    if (olen == nullptr || n < 0 || (in == nullptr && n > 0) || n > (INT_MAX - 1) / 2) return false;
    *olen = 2u * static_cast<unsigned int>(n) + 1u;
    if (out == nullptr) return true;
    // The caller supplies the buffer in *out; nothing is allocated here, and *olen is already set
    // when this fails.
    if (*out == nullptr) return false;
    writeHex(in, static_cast<size_t>(n), *out);
    return true;
}

char* openssl_buf2hexstr(const unsigned char* buf, int n) {
    if (n < 0 || (buf == nullptr && n > 0) || n > (INT_MAX - 1) / 2) return nullptr;
    char* text = static_cast<char*>(OPENSSL_malloc(2 * static_cast<size_t>(n) + 1));
    if (text == nullptr) {
        ERR_raise(ERR_LIB_CRYPTO, ERR_R_MALLOC_FAILURE);
        return nullptr;
    }
    writeHex(buf, static_cast<size_t>(n), text);
    return text;
}

std::string hexUpper(const unsigned char* in, size_t n) {
    if (in == nullptr || n == 0) return std::string();
    // One extra character takes the NUL that writeHex adds; pop_back then removes it from the
    // string's length.
    std::string text(2 * n + 1, '\0');
    writeHex(in, n, &text[0]);
    text.pop_back();
    return text;
}

void abc2cba(unsigned char* buf, int n) {
    if (buf == nullptr || n <= 1) return;
    // Reading from a copy keeps the bytes that the loop has already overwritten: 1 2 3 becomes 3 2
    // 1.
    std::vector<unsigned char> copy(buf, buf + n);
    for (int i = 0; i < n; ++i) buf[i] = copy[static_cast<size_t>(n - 1 - i)];
}
