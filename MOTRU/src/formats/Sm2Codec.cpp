// SM2 ciphertext: the GM/T 0009 ASN.1 types and the converters between the
// DER form and the GM/T 0016 cipher blob.
#include <cstring>
#include <limits>
#include <memory>

#include "OpensslPtr.h"
#include "formats.h"

// clang-format off
ASN1_SEQUENCE(SM2_CIPHER) = {
    ASN1_SIMPLE(SM2_CIPHER, xcoordinate, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_CIPHER, ycoordinate, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_CIPHER, hash, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SM2_CIPHER, ciphertext, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_CIPHER)
IMPLEMENT_ASN1_FUNCTIONS(SM2_CIPHER)

ASN1_SEQUENCE(SM2ENVELOPEDKEY) = {
    ASN1_SIMPLE(SM2ENVELOPEDKEY, symAlgID, X509_ALGOR),
    ASN1_SIMPLE(SM2ENVELOPEDKEY, symEncryptedKey, SM2_CIPHER),
    ASN1_SIMPLE(SM2ENVELOPEDKEY, sm2PublicKey, ASN1_BIT_STRING),
    ASN1_SIMPLE(SM2ENVELOPEDKEY, sm2EncryptedPrivateKey, ASN1_BIT_STRING),
} ASN1_SEQUENCE_END(SM2ENVELOPEDKEY)
IMPLEMENT_ASN1_FUNCTIONS(SM2ENVELOPEDKEY)
// clang-format on

const unsigned char signer_id[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

namespace {

// Coordinates sit right-aligned in their field: a 32-byte value occupies bytes 32 to 63 and the
// bytes before it are zero.
constexpr unsigned int kCoordField = 64;  // a coordinate field of the blob
constexpr unsigned int kCoordLen = 32;    // an SM2 coordinate
constexpr unsigned int kHashLen = 32;     // C3
constexpr unsigned int kHead = ECCCIPHERBLOB_HEAD;
// 1 + 64 + 32 = 97 bytes on top of the ciphertext proper.
constexpr unsigned int kC1C2C3Extra = 1 + 2 * kCoordLen + kHashLen;  // 04 || x || y, then C3

// The converters write by byte offset, so the layout must hold: 64 + 64 + 32 + 4 for the length
// field.
static_assert(offsetof(ECCCIPHERBLOB, Cipher) == kHead, "blob head is 164 bytes");

using Sm2CipherPtr = motru::OpensslPtr<SM2_CIPHER, SM2_CIPHER_free>;

// A decoded SM2_CIPHER whose fields fit the blob: coordinates of at most 32
// magnitude bytes and not negative, a 32-byte hash.
struct CheckedCipher {
    // Owns the memory that x, y and c2 point into, so they are valid only as long as this object.
    Sm2CipherPtr c;
    const unsigned char* x = nullptr;
    int xlen = 0;
    const unsigned char* y = nullptr;
    int ylen = 0;
    const unsigned char* c2 = nullptr;
    unsigned int c2len = 0;
};

// A negative value carries a different string type and fails the type test. The decoder has
// already dropped a leading sign byte, so a full 32-byte coordinate with its top bit set still
// measures 32.
bool coordinateFits(const ASN1_INTEGER* v) {
    return v != nullptr && ASN1_STRING_type(v) == V_ASN1_INTEGER && ASN1_STRING_length(v) >= 0 &&
           ASN1_STRING_length(v) <= static_cast<int>(kCoordLen);
}

bool decodeChecked(const unsigned char* der, unsigned int len, CheckedCipher& out) {
    // d2i takes a signed long, so the length must fit one.
    if (der == nullptr || len == 0 || len > static_cast<unsigned int>(std::numeric_limits<long>::max())) return false;
    const unsigned char* p = der;
    Sm2CipherPtr c(d2i_SM2_CIPHER(nullptr, &p, static_cast<long>(len)));
    if (!c) return false;
    if (!coordinateFits(c->xcoordinate) || !coordinateFits(c->ycoordinate)) return false;
    if (c->hash == nullptr || ASN1_STRING_length(c->hash) != static_cast<int>(kHashLen)) return false;
    if (c->ciphertext == nullptr || ASN1_STRING_length(c->ciphertext) < 0) return false;
    out.x = ASN1_STRING_get0_data(c->xcoordinate);
    out.xlen = ASN1_STRING_length(c->xcoordinate);
    out.y = ASN1_STRING_get0_data(c->ycoordinate);
    out.ylen = ASN1_STRING_length(c->ycoordinate);
    out.c2 = ASN1_STRING_get0_data(c->ciphertext);
    out.c2len = static_cast<unsigned int>(ASN1_STRING_length(c->ciphertext));
    // Moving the smart pointer does not move the decoded object, so the pointers taken above stay
    // valid.
    out.c = std::move(c);
    return true;
}

// An empty string may have a null data pointer, which memcpy must not get even for zero bytes.
void copyBytes(unsigned char* dst, const unsigned char* src, size_t n) {
    if (n > 0) std::memcpy(dst, src, n);
}

// Minimal DER INTEGER from a 32-byte big-endian unsigned number.
bool setUnsigned(ASN1_INTEGER* dst, const unsigned char* be32) {
    // Going through a BIGNUM drops leading zeros, and the encoder adds a zero byte where the top
    // bit is set: a value of 0x80 is encoded as 00 80.
    motru::BnPtr bn(BN_bin2bn(be32, kCoordLen, nullptr));
    return bn && BN_to_ASN1_INTEGER(bn.get(), dst) != nullptr;
}

}  // namespace

// Blob to DER. With out null it only reports the size; otherwise *olen is the capacity on entry
// and the written length on return.
bool SM2CipherEncode(Struct_ECCCIPHERBLOB* blob, unsigned char* out, unsigned int* olen) {
    if (blob == nullptr || olen == nullptr) return false;
    if (blob->CipherLen > static_cast<ULONG>(std::numeric_limits<int>::max())) return false;
    Sm2CipherPtr c(SM2_CIPHER_new());
    if (!c) return false;
    // Only the last 32 bytes of each coordinate field are read.
    if (!setUnsigned(c->xcoordinate, blob->XCoordinate + (kCoordField - kCoordLen)) ||
        !setUnsigned(c->ycoordinate, blob->YCoordinate + (kCoordField - kCoordLen)) ||
        !ASN1_OCTET_STRING_set(c->hash, blob->HASH, kHashLen) ||
        !ASN1_OCTET_STRING_set(c->ciphertext, blob->Cipher, static_cast<int>(blob->CipherLen)))
        return false;
    int n = i2d_SM2_CIPHER(c.get(), nullptr);
    if (n <= 0) return false;
    if (out != nullptr) {
        // The caller's buffer holds *olen bytes.
        if (*olen < static_cast<unsigned int>(n)) return false;
        unsigned char* p = out;
        if (i2d_SM2_CIPHER(c.get(), &p) != n) return false;
    }
    *olen = static_cast<unsigned int>(n);
    return true;
}

// DER to blob, with the same size query. The size covers the head plus the ciphertext: 16
// encrypted bytes need 164 + 16 = 180.
bool SM2CipherDecode(unsigned char* der, unsigned int len, Struct_ECCCIPHERBLOB* out, unsigned int* olen) {
    if (olen == nullptr) return false;
    CheckedCipher cc;
    if (!decodeChecked(der, len, cc)) return false;
    // Keeps the addition below from wrapping to a small size that would pass the capacity check.
    if (cc.c2len > std::numeric_limits<unsigned int>::max() - kHead) return false;
    const unsigned int need = cc.c2len + kHead;
    if (out != nullptr) {
        // out is the caller's zeroed buffer of *olen bytes.
        if (*olen < need) return false;
        unsigned char* b = reinterpret_cast<unsigned char*>(out);
        // Right-aligns a shortened coordinate: with xlen 31 the copy starts at offset 33, and the
        // zeroed buffer supplies the leading zeros. Y ends at offset 128 in the same way.
        copyBytes(b + kCoordField - cc.xlen, cc.x, cc.xlen);
        copyBytes(b + 2 * kCoordField - cc.ylen, cc.y, cc.ylen);
        std::memcpy(out->HASH, ASN1_STRING_get0_data(cc.c->hash), kHashLen);
        out->CipherLen = cc.c2len;
        copyBytes(b + kHead, cc.c2, cc.c2len);
    }
    *olen = need;
    return true;
}

// Puts the key from pub into the coordinate fields and the whole ciphertext, as 04 || x || y || C2
// || C3, into Cipher. For 16 encrypted bytes CipherLen is 113 and the total 277. A size query does
// not look at pub.
bool SM2CipherDecodeC1C2C3(unsigned char* pub, unsigned int publen, unsigned char* der, unsigned int len,
                           Struct_ECCCIPHERBLOB* out, unsigned int* olen) {
    if (olen == nullptr) return false;
    CheckedCipher cc;
    if (!decodeChecked(der, len, cc)) return false;
    if (cc.c2len > std::numeric_limits<unsigned int>::max() - kHead - kC1C2C3Extra) return false;
    const unsigned int need = cc.c2len + kHead + kC1C2C3Extra;
    if (out != nullptr) {
        // pub is 04 || X || Y; out is the caller's zeroed buffer of *olen bytes.
        if (pub == nullptr || publen < 1 + 2 * kCoordLen || *olen < need) return false;
        unsigned char* b = reinterpret_cast<unsigned char*>(out);
        std::memcpy(b + kCoordField - kCoordLen, pub + 1, kCoordLen);
        std::memcpy(b + 2 * kCoordField - kCoordLen, pub + 1 + kCoordLen, kCoordLen);
        // The hash field stays zero because C3 goes to the end of Cipher instead.
        std::memset(out->HASH, 0, kHashLen);
        out->CipherLen = cc.c2len + kC1C2C3Extra;
        unsigned char* p = b + kHead;
        *p++ = 0x04;
        // Cleared first so that coordinates shorter than 32 bytes get their leading zeros.
        std::memset(p, 0, 2 * kCoordLen);
        copyBytes(p + kCoordLen - cc.xlen, cc.x, cc.xlen);
        copyBytes(p + 2 * kCoordLen - cc.ylen, cc.y, cc.ylen);
        p += 2 * kCoordLen;
        copyBytes(p, cc.c2, cc.c2len);
        p += cc.c2len;
        std::memcpy(p, ASN1_STRING_get0_data(cc.c->hash), kHashLen);
    }
    *olen = need;
    return true;
}
