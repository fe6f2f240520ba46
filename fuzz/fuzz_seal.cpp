// The electronic-seal types: decoding and a stable re-encoding of each.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <openssl/crypto.h>

#include "formats.h"

namespace {

template <typename T>
void roundTrip(const unsigned char* data, size_t size, T* (*d2i)(T**, const unsigned char**, long),
               int (*i2d)(const T*, unsigned char**), void (*free)(T*)) {
    const unsigned char* p = data;
    T* v = d2i(nullptr, &p, static_cast<long>(size));
    if (v == nullptr) return;
    if (p < data || p > data + size) abort();
    unsigned char* out = nullptr;
    int n = i2d(v, &out);
    free(v);
    if (n <= 0) return;
    std::vector<unsigned char> der(out, out + n);
    OPENSSL_free(out);
    p = der.data();
    T* again = d2i(nullptr, &p, n);
    if (again == nullptr) abort();
    out = nullptr;
    int n2 = i2d(again, &out);
    if (n2 != n || std::vector<unsigned char>(out, out + n2) != der) abort();
    OPENSSL_free(out);
    free(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<unsigned char> in(data + 1, data + size);  // exact size, so ASan sees any overread
    const unsigned char* d = in.data();
    const size_t n = in.size();
    switch (data[0] % 9) {
    case 0: roundTrip(d, n, d2i_SESeal, i2d_SESeal, SESeal_free); break;
    case 1: roundTrip(d, n, d2i_SES_SealInfo, i2d_SES_SealInfo, SES_SealInfo_free); break;
    case 2: roundTrip(d, n, d2i_ExtData, i2d_ExtData, ExtData_free); break;
    case 3: roundTrip(d, n, d2i_SES_Header, i2d_SES_Header, SES_Header_free); break;
    case 4: roundTrip(d, n, d2i_SES_ESPropertyInfo, i2d_SES_ESPropertyInfo, SES_ESPropertyInfo_free); break;
    case 5: roundTrip(d, n, d2i_SES_ESPictrueInfo, i2d_SES_ESPictrueInfo, SES_ESPictrueInfo_free); break;
    case 6: roundTrip(d, n, d2i_SES_SignInfo, i2d_SES_SignInfo, SES_SignInfo_free); break;
    case 7: roundTrip(d, n, d2i_TBS_Sign, i2d_TBS_Sign, TBS_Sign_free); break;
    default: roundTrip(d, n, d2i_SES_Signature, i2d_SES_Signature, SES_Signature_free); break;
    }
    return 0;
}
