// OpenSSL operations of the virtual key.
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "Internals.h"
#include "softkey/Sm1Substitute.h"

namespace softkey {

namespace {
using Ctx = motru::PKeyCtxPtr;
using Bn = motru::BnPtr;

// Appends a DER length. Below 128 it is one byte; otherwise a count byte with the top bit set
// comes first, then the length in big-endian order. For 300 (0x012C) tmp collects 2C, 01 and the
// output is 82 01 2C.
void derLength(Bytes& out, size_t len) {
    if (len < 0x80) {
        out.push_back(static_cast<uint8_t>(len));
        return;
    }
    // Eight bytes hold the largest 64-bit size_t.
    uint8_t tmp[8];
    int n = 0;
    while (len) {
        tmp[n++] = static_cast<uint8_t>(len & 0xFF);
        len >>= 8;
    }
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n) out.push_back(tmp[--n]);
}

// The length stands before the content, so a nested structure must be built completely before it
// is passed in here.
void derElement(Bytes& out, uint8_t tag, const Bytes& content) {
    out.push_back(tag);
    derLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

// Content of a DER INTEGER for a big-endian unsigned number of at least one byte. Leading zeros
// are dropped, but the last byte stays, so zero becomes a single 00.
Bytes derUnsigned(const uint8_t* mag, size_t len) {
    size_t i = 0;
    while (i + 1 < len && mag[i] == 0) ++i;
    Bytes v;
    // DER integers are signed: without the extra zero a magnitude such as 80 would read as
    // negative, so it is written as 00 80.
    if (mag[i] & 0x80) v.push_back(0);
    v.insert(v.end(), mag + i, mag + len);
    return v;
}

// Writes a key number in exactly len bytes, big-endian with zeros in front. Returns false when the
// key lacks the parameter or the number needs more than len bytes.
bool bnParam(EVP_PKEY* k, const char* name, uint8_t* out, int len) {
    // A null pointer asks OpenSSL to allocate the number; bn then owns and frees it.
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &raw)) return false;
    Bn bn(raw);
    return BN_bn2binpad(bn.get(), out, len) == len;
}
}  // namespace

bool isRsa(EVP_PKEY* k) { return k && EVP_PKEY_is_a(k, "RSA"); }
// An SM2 key may be reported under either type name, so both are accepted.
bool isSm2Key(EVP_PKEY* k) { return k && (EVP_PKEY_is_a(k, "SM2") || EVP_PKEY_is_a(k, "EC")); }

// Private-key operation without padding removal. The input must be exactly as long as the modulus,
// and the output keeps that length with its leading zeros, so stripType2 can see the 00 02 at the
// front.
std::optional<Bytes> rsaRaw(EVP_PKEY* k, const uint8_t* in, size_t len) {
    if (!isRsa(k) || len != static_cast<size_t>(EVP_PKEY_get_size(k))) return std::nullopt;
    Ctx ctx(EVP_PKEY_CTX_new(k, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
        return std::nullopt;
    Bytes out(len);
    size_t outLen = out.size();
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, in, len) <= 0 || outLen != len) return std::nullopt;
    return out;
}

bool isType2Block(const Bytes& b) { return stripType2(b).has_value(); }

// Returns the message from a block 00 02, padding, 00, message. The padding needs at least 8
// nonzero bytes, hence the minimum of 2 + 8 + 1 = 11. With exactly 8 padding bytes i stops at 10
// and the message starts at offset 11; it may be empty.
std::optional<Bytes> stripType2(const Bytes& b) {
    if (b.size() < 11 || b[0] != 0 || b[1] != 2) return std::nullopt;
    size_t i = 2;
    while (i < b.size() && b[i] != 0) ++i;
    if (i >= b.size() || i - 2 < 8) return std::nullopt;
    return Bytes(b.begin() + static_cast<long>(i) + 1, b.end());
}

// No digest is set on the context, so the input goes into the PKCS#1 block as it is. A caller that
// wants a DigestInfo prefix must supply it inside the input.
std::optional<Bytes> rsaSignPkcs1(EVP_PKEY* k, const uint8_t* in, size_t len) {
    Ctx ctx(EVP_PKEY_CTX_new(k, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return std::nullopt;
    size_t sigLen = 0;
    // The first call only asks for the space needed; the second one signs and sets the real
    // length.
    if (EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, in, len) <= 0) return std::nullopt;
    Bytes sig(sigLen);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, in, len) <= 0) return std::nullopt;
    sig.resize(sigLen);
    return sig;
}

// Signs e as a finished digest: neither the SM2 identity value nor a hash is applied here. The
// signature comes back in DER form, which SKF_ECCSignData unpacks.
std::optional<Bytes> sm2SignDigest(EVP_PKEY* k, const uint8_t* e, size_t len) {
    Ctx ctx(EVP_PKEY_CTX_new(k, nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return std::nullopt;
    size_t sigLen = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, e, len) <= 0) return std::nullopt;
    Bytes sig(sigLen);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, e, len) <= 0) return std::nullopt;
    // The size query gives an upper bound, while a DER signature gets shorter when r or s has
    // leading zeros.
    sig.resize(sigLen);
    return sig;
}

// Takes the DER form that sm2CipherDer builds. The hash inside the ciphertext is checked during
// decryption, so a wrong key ends in nullopt, and vendorSm2 uses that to move on to the next key.
std::optional<Bytes> sm2Decrypt(EVP_PKEY* k, const Bytes& der) {
    Ctx ctx(EVP_PKEY_CTX_new(k, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return std::nullopt;
    size_t outLen = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &outLen, der.data(), der.size()) <= 0) return std::nullopt;
    Bytes out(outLen);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &outLen, der.data(), der.size()) <= 0) return std::nullopt;
    out.resize(outLen);
    return out;
}

// Encodes SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING c2 }, the form OpenSSL
// expects. The hash goes before the encrypted bytes.
Bytes sm2CipherDer(const uint8_t x[32], const uint8_t y[32], const uint8_t hash[32], const uint8_t* c2, size_t c2Len) {
    Bytes body;
    derElement(body, 0x02, derUnsigned(x, 32));
    derElement(body, 0x02, derUnsigned(y, 32));
    derElement(body, 0x04, Bytes(hash, hash + 32));
    derElement(body, 0x04, Bytes(c2, c2 + c2Len));
    Bytes out;
    derElement(out, 0x30, body);
    return out;
}

// Fills the blob with the modulus right-aligned in its field. With a 256-byte field a 1024-bit key
// has 128 bytes, written from offset 128 after 128 zeros. An exponent too long for its field makes
// the call fail.
bool rsaPublicBlob(EVP_PKEY* k, RSAPUBLICKEYBLOB* blob) {
    memset(blob, 0, sizeof *blob);
    int bytes = EVP_PKEY_get_size(k);
    if (!isRsa(k) || bytes <= 0 || bytes > MAX_RSA_MODULUS_LEN) return false;
    blob->AlgID = SGD_RSA;
    blob->BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(k));
    return bnParam(k, OSSL_PKEY_PARAM_RSA_N, blob->Modulus + (MAX_RSA_MODULUS_LEN - bytes), bytes) &&
           bnParam(k, OSSL_PKEY_PARAM_RSA_E, blob->PublicExponent, MAX_RSA_EXPONENT_LEN);
}

// The coordinate fields are 64 bytes wide and the curve needs 32, so the values sit in the second
// half and the first half stays zero.
bool eccPublicBlob(EVP_PKEY* k, ECCPUBLICKEYBLOB* blob) {
    memset(blob, 0, sizeof *blob);
    if (!isSm2Key(k)) return false;
    blob->BitLen = 256;
    return bnParam(k, OSSL_PKEY_PARAM_EC_PUB_X, blob->XCoordinate + 32, 32) &&
           bnParam(k, OSSL_PKEY_PARAM_EC_PUB_Y, blob->YCoordinate + 32, 32);
}

namespace {

// A key pair of the named type from built parameters, accepted only when its
// private and public halves belong together.
PKey keyPairFromParams(const char* type, OSSL_PARAM_BLD* bld) {
    // The builder holds only references to the pushed numbers until this call copies them, so the
    // caller must keep them alive up to here.
    motru::ParamPtr params(OSSL_PARAM_BLD_to_param(bld));
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* k = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        return nullptr;
    PKey key(k);
    Ctx check(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!check || EVP_PKEY_pairwise_check(check.get()) <= 0) return nullptr;
    return key;
}

}  // namespace

// Accepts only a blob of the exact structure size with a 1024 or 2048-bit key. Null for other
// input tells SKF_ImportRSAKeyPair to try a DER key instead.
PKey rsaFromPrivateBlob(const uint8_t* data, size_t len) {
    if (len != sizeof(RSAPRIVATEKEYBLOB)) return nullptr;
    RSAPRIVATEKEYBLOB blob;
    // Copying avoids reading the structure through a pointer that may be misaligned.
    memcpy(&blob, data, sizeof blob);
    if (blob.AlgID != SGD_RSA || (blob.BitLen != 1024 && blob.BitLen != 2048)) return nullptr;
    // For 1024 bits n is 128 and h is 64: primes, their exponents and the coefficient are half as
    // long as the modulus.
    const int n = static_cast<int>(blob.BitLen / 8), h = n / 2;
    // Reads a right-aligned field: with fieldLen 256 and used 128 it starts at offset 128 and
    // ignores what lies before.
    auto bn = [](const uint8_t* field, int fieldLen, int used) {
        return Bn(BN_bin2bn(field + (fieldLen - used), used, nullptr));
    };
    Bn N = bn(blob.Modulus, 256, n), E = bn(blob.PublicExponent, 4, 4), D = bn(blob.PrivateExponent, 256, n);
    Bn P = bn(blob.Prime1, 128, h), Q = bn(blob.Prime2, 128, h), DP = bn(blob.Prime1Exponent, 128, h);
    Bn DQ = bn(blob.Prime2Exponent, 128, h), QI = bn(blob.Coefficient, 128, h);
    motru::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !N || !E || !D || !P || !Q || !DP || !DQ || !QI) return nullptr;
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, N.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, E.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, D.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, P.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, Q.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, DP.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, DQ.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, QI.get()))
        return nullptr;
    return keyPairFromParams("RSA", bld.get());
}

PKey sm2FromPrivate(const uint8_t d[32], const uint8_t x[32], const uint8_t y[32]) {
    Bn D(BN_bin2bn(d, 32, nullptr));
    // Uncompressed point: the marker byte 04, then 32 bytes of x and 32 of y, 65 in all.
    uint8_t pub[65];
    pub[0] = 0x04;
    memcpy(pub + 1, x, 32);
    memcpy(pub + 33, y, 32);
    motru::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    // Zero is no valid private key, so it is refused before OpenSSL sees it.
    if (!D || BN_is_zero(D.get()) || !bld ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, D.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub))
        return nullptr;
    // d·G must be the given point: checked by the pairwise check.
    return keyPairFromParams("SM2", bld.get());
}

// SM4 maps directly; other identifiers go through the substitute table by cipher name. Null means
// the algorithm is not supported, which SKF_SetSymmKey and symmCrypt both test for.
const EVP_CIPHER* symmCipher(uint32_t alg) {
    if (alg == SGD_SMS4_ECB) return EVP_sm4_ecb();
    if (alg == SGD_SMS4_CBC) return EVP_sm4_cbc();
    const char* name = sm1SubstituteCipher(alg);
    return name ? EVP_get_cipherbyname(name) : nullptr;
}

bool symmIsCbc(uint32_t alg) { return alg == SGD_SMS4_CBC || alg == SGD_SM1_CBC; }

// Handles whole 16-byte blocks only and adds or removes no padding; callers use pkcs5Pad and
// pkcs5Strip for that. The iv is used for CBC alone. The length limit, 2147483632, is the largest
// multiple of 16 that fits an int.
std::optional<Bytes> symmCrypt(uint32_t alg, const uint8_t key[16], const uint8_t* iv, bool encrypt, const uint8_t* in,
                               size_t len) {
    const EVP_CIPHER* cipher = symmCipher(alg);
    if (!cipher || len % 16 != 0 || len > 0x7FFFFFF0) return std::nullopt;
    motru::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, symmIsCbc(alg) ? iv : nullptr, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    // With OpenSSL's default padding an encryption would gain a block and a decryption would
    // withhold or strip the last one.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    Bytes out(len + 16);
    int n = 0, m = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &n, in, static_cast<int>(len)) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1)
        return std::nullopt;
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Adds 1 to 16 bytes, each holding the count. 20 input bytes give 20 % 16 = 4, so twelve bytes of
// 12 make 32. A full block of 16 also grows to 32, which keeps the padding unambiguous.
Bytes pkcs5Pad(const uint8_t* in, size_t len) {
    uint8_t pad = static_cast<uint8_t>(16 - len % 16);
    Bytes out(in, in + len);
    out.insert(out.end(), pad, pad);
    return out;
}

// Undoes pkcs5Pad and refuses input whose last byte is outside 1 to 16 or whose padding bytes
// differ. A wrong key usually shows up here.
std::optional<Bytes> pkcs5Strip(const Bytes& in) {
    if (in.empty() || in.size() % 16 != 0) return std::nullopt;
    uint8_t pad = in.back();
    if (pad < 1 || pad > 16) return std::nullopt;
    for (size_t i = in.size() - pad; i < in.size(); ++i)
        if (in[i] != pad) return std::nullopt;
    return Bytes(in.begin(), in.end() - pad);
}

// Computes the SM2 identity value: SM3 over the ID's bit length, the ID, the curve's a, b and
// generator, and the public key.
std::optional<Bytes> sm2Z(const ECCPUBLICKEYBLOB* pub, const uint8_t* id, size_t idLen) {
    // The bit length must fit two bytes: 8191 * 8 is 65528, while 8192 * 8 would overflow them.
    if (idLen > 8191) return std::nullopt;
    motru::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    Bn a(BN_new()), b(BN_new()), p(BN_new()), gx(BN_new()), gy(BN_new());
    if (!group || !a || !b || !p || !gx || !gy ||
        !EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) ||
        !EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), gx.get(), gy.get(),
                                         nullptr))
        return std::nullopt;
    Bytes in;
    // Big-endian bit count; a 16-byte ID gives 128, stored as 00 80.
    in.push_back(static_cast<uint8_t>((idLen * 8) >> 8));
    in.push_back(static_cast<uint8_t>(idLen * 8));
    in.insert(in.end(), id, id + idLen);
    for (BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
        uint8_t buf[32];
        // Every number takes exactly 32 bytes; dropping leading zeros would change the hash.
        BN_bn2binpad(v, buf, 32);
        in.insert(in.end(), buf, buf + 32);
    }
    in.insert(in.end(), pub->XCoordinate + 32, pub->XCoordinate + 64);
    in.insert(in.end(), pub->YCoordinate + 32, pub->YCoordinate + 64);
    Bytes z(32);
    unsigned int zl = 0;
    if (!EVP_Digest(in.data(), in.size(), z.data(), &zl, EVP_sm3(), nullptr) || zl != 32) return std::nullopt;
    return z;
}

}  // namespace softkey

namespace softkey {
// Control characters become '?', so a tab or line break inside a name cannot split a log line or
// its tab-separated fields. A null value is logged as empty text.
void Call::name(const char* key, const char* value) {
    std::string v = value ? value : "";
    for (char& ch : v)
        if (static_cast<unsigned char>(ch) < 0x20) ch = '?';
    add(key, v);
}
}  // namespace softkey
