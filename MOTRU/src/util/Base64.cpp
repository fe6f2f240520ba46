// Base64: one-line encoder, strict decoder that skips white space.
#include "util.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <vector>

namespace {

// Alphabet values 0..63 by character; -1 for anything else.
const signed char* decodeTable() {
    // Built once, on first use. All 256 byte values have an entry, so an unsigned char index needs
    // no range check.
    static const auto table = [] {
        std::vector<signed char> t(256, -1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    return table.data();
}

int b64Value(unsigned char c) { return decodeTable()[c]; }

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Decodes text into out (capacity at least n * 3 / 4); returns the byte count, or -1.
long decodeStrict(const char* in, size_t n, unsigned char* out) {
    unsigned char group[4];
    size_t filled = 0;
    long produced = 0;
    bool finished = false;  // a group with padding has been read
    size_t chars = 0;
    const signed char* table = decodeTable();
    for (size_t i = 0; i < n; ++i) {
        // Fast path: a whole group of four alphabet characters at a group start.
        if (filled == 0 && !finished && i + 4 <= n) {
            int a = table[static_cast<unsigned char>(in[i])], b = table[static_cast<unsigned char>(in[i + 1])];
            int c2 = table[static_cast<unsigned char>(in[i + 2])], d = table[static_cast<unsigned char>(in[i + 3])];
            // One negative value makes the whole OR negative, so a single test covers all four.
            // White space, padding or a foreign character in the group sends it to the slower path
            // below.
            if ((a | b | c2 | d) >= 0) {
                unsigned long bits = (static_cast<unsigned long>(a) << 18) | (static_cast<unsigned long>(b) << 12) |
                                     (static_cast<unsigned long>(c2) << 6) | static_cast<unsigned long>(d);
                out[produced++] = static_cast<unsigned char>(bits >> 16);
                out[produced++] = static_cast<unsigned char>(bits >> 8);
                out[produced++] = static_cast<unsigned char>(bits);
                chars += 4;
                // The loop's own increment supplies the fourth step.
                i += 3;
                continue;
            }
        }
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (isSpace(c)) continue;
        // White space was skipped above, so it may still follow the padded group.
        if (finished) return -1;  // anything after the padded group
        ++chars;
        group[filled++] = c;
        if (filled < 4) continue;
        filled = 0;
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            if (group[k] == '=') {
                // "=" only as the last one or two characters of a group
                if (k < 2) return -1;
                ++pad;
                // Padding contributes zero bits, and pad later drops the bytes they would form.
                // "TQ==" has values 19 and 16, giving bits 0x4D0000 and the single byte 0x4D.
                v[k] = 0;
            } else {
                if (pad) return -1;  // data after padding
                v[k] = b64Value(group[k]);
                if (v[k] < 0) return -1;
            }
        }
        unsigned long bits = (static_cast<unsigned long>(v[0]) << 18) | (static_cast<unsigned long>(v[1]) << 12) |
                             (static_cast<unsigned long>(v[2]) << 6) | static_cast<unsigned long>(v[3]);
        out[produced++] = static_cast<unsigned char>(bits >> 16);
        if (pad < 2) out[produced++] = static_cast<unsigned char>(bits >> 8);
        if (pad < 1) out[produced++] = static_cast<unsigned char>(bits);
        if (pad) finished = true;
    }
    // Refuses an incomplete last group, so padding is mandatory, and also input that is empty or
    // only white space.
    if (filled != 0 || chars < 4 || produced == 0) return -1;
    return produced;
}

}  // namespace

// With a null out this is a size query, which counts the terminating zero: 5 bytes need 9.
// Otherwise *olen is overwritten and never read as a capacity, so *out must already have that
// room.
bool B64Enc(const unsigned char* in, int n, char** out, int* olen) {
    if (olen == nullptr || n < 0 || (in == nullptr && n > 0)) return false;
    // Keeps textLen + 1 within an int.
    if (n > (INT_MAX / 4) * 3 - 3) return false;
    int textLen = 4 * ((n + 2) / 3);
    *olen = textLen + 1;
    if (out == nullptr) return true;
    if (*out == nullptr) return false;
    std::memset(*out, 0, static_cast<size_t>(*olen));
    if (n > 0) EVP_EncodeBlock(reinterpret_cast<unsigned char*>(*out), in, n);
    return true;
}

// The size query answers n, an upper bound, since four characters yield at most three bytes. After
// a failed decode *olen still holds n, and *out may contain the groups decoded before the error.
bool B64Dec(const char* in, int n, unsigned char** out, int* olen) {
    if (olen == nullptr || n < 0) return false;
    *olen = n;
    if (out == nullptr) return true;
    if (*out == nullptr || in == nullptr) return false;
    // Clears n bytes, so the buffer must have that full size even though the decoded data is
    // shorter.
    std::memset(*out, 0, static_cast<size_t>(n));
    long got = decodeStrict(in, static_cast<size_t>(n), *out);
    if (got < 0) return false;
    *olen = static_cast<int>(got);
    return true;
}

// Empty input and refused input both give an empty text.
std::string b64Encode(const unsigned char* in, size_t n) {
    if (n == 0) return std::string();
    if (in == nullptr || n > static_cast<size_t>((INT_MAX / 4) * 3 - 3)) return std::string();
    // EVP_EncodeBlock also writes a terminating zero; the extra character makes room for it and is
    // removed afterwards.
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), in, static_cast<int>(n));
    text.pop_back();
    return text;
}

bool b64Decode(const std::string& text, std::string& out) {
    // Three bytes per four characters, plus a spare group that keeps the buffer non-empty for an
    // empty text.
    std::string buf(text.size() / 4 * 3 + 3, '\0');
    long got = decodeStrict(text.data(), text.size(), reinterpret_cast<unsigned char*>(&buf[0]));
    if (got < 0) return false;
    buf.resize(static_cast<size_t>(got));
    // Reached only on success, so a failed decode leaves the caller's string unchanged.
    out.swap(buf);
    return true;
}
