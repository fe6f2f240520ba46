// SM2EnvelopedKey decoding and a stable re-encoding.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <openssl/crypto.h>

#include "formats.h"

namespace {

// Feeds arbitrary bytes to the SM2ENVELOPEDKEY decoder and aborts when an accepted value does not
// survive a round trip: what encode() yields must decode again and encode to the same bytes. The
// object from the second decoding then supplies the ciphertext for SM2CipherDecode.
std::vector<unsigned char> encode(SM2ENVELOPEDKEY* k) {
    unsigned char* out = nullptr;
    int n = i2d_SM2ENVELOPEDKEY(k, &out);
    std::vector<unsigned char> der(out, out + (n > 0 ? n : 0));
    OPENSSL_free(out);
    return der;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<unsigned char> in(data, data + size);
    const unsigned char* p = in.data();
    SM2ENVELOPEDKEY* k = d2i_SM2ENVELOPEDKEY(nullptr, &p, static_cast<long>(in.size()));
    if (k == nullptr) return 0;
    if (p < in.data() || p > in.data() + in.size()) abort();
    std::vector<unsigned char> der = encode(k);
    SM2ENVELOPEDKEY_free(k);
    if (der.empty()) return 0;
    p = der.data();
    SM2ENVELOPEDKEY* again = d2i_SM2ENVELOPEDKEY(nullptr, &p, static_cast<long>(der.size()));
    if (again == nullptr) abort();
    // Compared with the first encoding, not with the input, which may carry trailing bytes or a
    // non-DER form that decoded all the same.
    if (encode(again) != der) abort();

    // The inner ciphertext goes through the blob decoder too.
    unsigned char* c = nullptr;
    int n = i2d_SM2_CIPHER(again->symEncryptedKey, &c);
    if (n > 0) {
        unsigned int olen = 0;
        SM2CipherDecode(c, static_cast<unsigned int>(n), nullptr, &olen);
    }
    OPENSSL_free(c);
    SM2ENVELOPEDKEY_free(again);
    return 0;
}
