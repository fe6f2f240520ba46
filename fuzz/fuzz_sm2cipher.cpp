// SM2 ciphertext DER to blob (both layouts) and back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> der(data, data + size);  // exact size, so ASan sees any overread
    unsigned int olen = 0;
    if (!SM2CipherDecode(der.data(), der.size(), nullptr, &olen)) return 0;
    if (olen < ECCCIPHERBLOB_HEAD) abort();
    std::vector<unsigned char> blob(olen, 0);
    auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    if (!SM2CipherDecode(der.data(), der.size(), b, &olen) || olen != blob.size()) abort();
    if (b->CipherLen + ECCCIPHERBLOB_HEAD != olen) abort();

    // Blob -> DER -> blob gives the same blob.
    unsigned int dlen = 0;
    if (!SM2CipherEncode(b, nullptr, &dlen)) abort();
    std::vector<unsigned char> der2(dlen);
    if (!SM2CipherEncode(b, der2.data(), &dlen) || dlen != der2.size()) abort();
    std::vector<unsigned char> blob2(olen, 0);
    unsigned int olen2 = olen;
    if (!SM2CipherDecode(der2.data(), der2.size(), reinterpret_cast<ECCCIPHERBLOB*>(blob2.data()), &olen2)) abort();
    if (blob2 != blob) abort();

    // The C1 || C2 || C3 layout fills its buffer exactly.
    unsigned char pub[65];
    std::memset(pub, 0x42, sizeof pub);
    pub[0] = 0x04;
    unsigned int clen = 0;
    if (!SM2CipherDecodeC1C2C3(pub, sizeof pub, der.data(), der.size(), nullptr, &clen)) abort();
    if (clen != olen + 97) abort();
    std::vector<unsigned char> c1c2c3(clen, 0);
    if (!SM2CipherDecodeC1C2C3(pub, sizeof pub, der.data(), der.size(), reinterpret_cast<ECCCIPHERBLOB*>(c1c2c3.data()),
                               &clen))
        abort();
    if (std::memcmp(c1c2c3.data() + clen - 32, b->HASH, 32) != 0) abort();
    return 0;
}
