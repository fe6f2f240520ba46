// SM1 has no public implementation. The virtual key and every test peer use
// SM4 in its place under the SM1 identifiers, with the same 16-byte key and
// the same padding rules. This table is the one place that says so.
#pragma once

#include <cstdint>

namespace softkey {

struct Sm1Substitute {
    uint32_t sm1AlgId;       // GM/T 0006 identifier
    const char* cipherName;  // OpenSSL cipher used in its place
};

inline constexpr Sm1Substitute kSm1Substitutes[] = {
    {0x00000101, "SM4-ECB"},  // SGD_SM1_ECB
    {0x00000102, "SM4-CBC"},  // SGD_SM1_CBC
};

// The OpenSSL cipher name standing in for an SM1 id, or null.
inline const char* sm1SubstituteCipher(uint32_t algId) {
    for (const auto& s : kSm1Substitutes)
        if (s.sm1AlgId == algId) return s.cipherName;
    return nullptr;
}

}  // namespace softkey
