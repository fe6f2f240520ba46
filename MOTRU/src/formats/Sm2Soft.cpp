// Software SM2 and SM3: Z-value preprocessing, verification, public-key
// encryption and decryption with a raw private key.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "OpensslPtr.h"
#include "Trace.h"
#include "formats.h"

namespace {

using motru::BnCtxPtr;
using motru::BnPtr;
using motru::EcdsaSigPtr;
using motru::EcGroupPtr;
using motru::EcPointPtr;
using motru::MdCtxPtr;
using motru::ParamBldPtr;
using motru::ParamPtr;
using motru::PKeyCtxPtr;
using motru::PKeyPtr;

constexpr size_t kSm3Len = 32;
constexpr unsigned int kCoordField = 64;
constexpr unsigned int kCoordLen = 32;

// OPENSSL_init_crypto does its work once and returns quickly afterwards, so each public function
// can call this first.
void initCrypto() { OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr); }

// Looks at the key type only; an EC key on another curve passes too.
bool isSm2Capable(EVP_PKEY* key) { return key != nullptr && (EVP_PKEY_is_a(key, "SM2") || EVP_PKEY_is_a(key, "EC")); }

// a || b || xG || yG of a curve, each padded to the field size.
struct CurveBytes {
    std::vector<unsigned char> abxy;
    // 0 marks a failed computation in the cached SM2 entry.
    int fieldLen = 0;
};

bool curveBytes(int nid, CurveBytes& out) {
    EcGroupPtr g(EC_GROUP_new_by_curve_name(nid));
    BnCtxPtr bctx(BN_CTX_new());
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    if (!g || !bctx || !p || !a || !b || !gx || !gy) return false;
    if (!EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), bctx.get())) return false;
    const EC_POINT* gen = EC_GROUP_get0_generator(g.get());
    if (gen == nullptr || !EC_POINT_get_affine_coordinates(g.get(), gen, gx.get(), gy.get(), bctx.get())) return false;
    // The field length comes from the prime, 32 bytes for SM2, which makes abxy 128 bytes long.
    const int fl = BN_num_bytes(p.get());
    out.fieldLen = fl;
    out.abxy.assign(static_cast<size_t>(4 * fl), 0);
    const BIGNUM* parts[] = {a.get(), b.get(), gx.get(), gy.get()};
    // Fixed-width output matters: without the padding, a value with a leading zero byte would
    // shift everything after it and change the Z hash.
    for (int i = 0; i < 4; ++i)
        if (BN_bn2binpad(parts[i], out.abxy.data() + i * fl, fl) != fl) return false;
    return true;
}

// The SM2 curve is the one in use; other named curves are worked out per call.
bool curveBytesFor(int nid, CurveBytes& out) {
    if (nid == NID_sm2) {
        // Initialised once, even when threads race for it. A failure is kept as well, so later
        // calls return false without trying again.
        static const CurveBytes sm2 = [] {
            CurveBytes c;
            if (!curveBytes(NID_sm2, c)) c.fieldLen = 0;
            return c;
        }();
        if (sm2.fieldLen == 0) return false;
        out = sm2;
        return true;
    }
    return curveBytes(nid, out);
}

// Tries the group name as a short name, then as a long name or dotted OID, then as a NIST name
// such as P-256. NID_undef makes curveBytes fail, so callers need no separate check.
int groupNid(EVP_PKEY* key) {
    char name[80] = {0};
    size_t len = 0;
    if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len)) return NID_undef;
    int nid = OBJ_sn2nid(name);
    if (nid == NID_undef) nid = OBJ_txt2nid(name);
    if (nid == NID_undef) nid = EC_curve_nist2nid(name);
    return nid;
}

// Hashes the parts as one continuous message. Parts of zero length are skipped, so their pointer
// may be null.
bool sm3(const unsigned char* parts[], const size_t lens[], size_t count, unsigned char out[kSm3Len]) {
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md || !EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr)) return false;
    for (size_t i = 0; i < count; ++i)
        if (lens[i] > 0 && !EVP_DigestUpdate(md.get(), parts[i], lens[i])) return false;
    unsigned int n = 0;
    return EVP_DigestFinal_ex(md.get(), out, &n) && n == kSm3Len;
}

// An SM2 key from an uncompressed point, optionally with its private scalar.
// The point is checked to lie on the curve.
PKeyPtr sm2KeyFromData(const unsigned char* point, size_t pointLen, const BIGNUM* priv) {
    ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, pointLen))
        return nullptr;
    if (priv != nullptr && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)) return nullptr;
    // The builder only refers to the pushed values; this call copies them, so point and priv must
    // stay alive until here and no longer.
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    // The selection has to include the private part, or the scalar would not be imported.
    const int sel = priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx.get(), &key, sel, params.get()) <= 0) return nullptr;
    return PKeyPtr(key);
}

// An SM2 public key from the last 32 bytes of each coordinate field.
PKeyPtr sm2KeyFromBlob(const Struct_ECCPUBLICKEYBLOB* pub) {
    unsigned char point[1 + 2 * kCoordLen];
    // 04 marks an uncompressed point, giving 65 bytes with both coordinates.
    point[0] = 0x04;
    std::memcpy(point + 1, pub->XCoordinate + (kCoordField - kCoordLen), kCoordLen);
    std::memcpy(point + 1 + kCoordLen, pub->YCoordinate + (kCoordField - kCoordLen), kCoordLen);
    return sm2KeyFromData(point, sizeof point, nullptr);
}

// Verifies a DER signature over a prepared digest. 0 valid, -1 otherwise.
int verifyDigest(EVP_PKEY* key, const unsigned char* dgst, size_t dlen, const unsigned char* sig, size_t siglen) {
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return -1;
    // EVP_PKEY_verify returns 1 for a good signature, 0 for a bad one and a negative value on
    // error; the last two are not told apart here. No Z value is added: dgst is used as it stands.
    return EVP_PKEY_verify(ctx.get(), sig, siglen, dgst, dlen) == 1 ? 0 : -1;
}

}  // namespace

// Computes the digest that SM2 signs, SM3(Z || msg), where Z is an SM3 hash over the ID, the curve
// parameters and the public key. Returns 0 on success and -1 on failure; out is filled only by the
// last step.
int openssl_SM3HashWithPreprocess(unsigned char* msg, unsigned int n, EVP_PKEY* key, unsigned char* id,
                                  unsigned int idlen, unsigned char* out, size_t* outlen) {
    initCrypto();
    // ENTL is the bit length of the ID on two bytes.
    if (msg == nullptr || n == 0 || id == nullptr || idlen == 0 || idlen > 0xFFFF / 8) return -1;
    // *outlen is the capacity of out on entry and must be at least 32.
    if (out == nullptr || outlen == nullptr || *outlen < kSm3Len || !isSm2Capable(key)) return -1;

    CurveBytes curve;
    if (!curveBytesFor(groupNid(key), curve)) return -1;
    const int fl = curve.fieldLen;
    BIGNUM* rawX = nullptr;
    BIGNUM* rawY = nullptr;
    const int gotX = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &rawX);
    const int gotY = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &rawY);
    // Both values are owned before either result is checked, so nothing leaks when only one of
    // them was fetched.
    BnPtr x(rawX), y(rawY);
    if (!gotX || !gotY) return -1;
    std::vector<unsigned char> xy(static_cast<size_t>(2 * fl));
    if (BN_bn2binpad(x.get(), xy.data(), fl) != fl || BN_bn2binpad(y.get(), xy.data() + fl, fl) != fl) return -1;

    // A 16-byte ID has 128 bits and gives 00 80; the longest accepted ID, 8191 bytes, has 65528
    // bits and still fits.
    const unsigned int bits = idlen * 8;
    const unsigned char entl[2] = {static_cast<unsigned char>(bits >> 8), static_cast<unsigned char>(bits)};
    unsigned char z[kSm3Len];
    // The order is part of the SM2 definition; a change would give a different Z and no signature
    // from elsewhere would verify. With a 16-byte ID on the SM2 curve, 2 + 16 + 128 + 64 = 210
    // bytes are hashed.
    const unsigned char* zParts[] = {entl, id, curve.abxy.data(), xy.data()};
    const size_t zLens[] = {sizeof entl, idlen, curve.abxy.size(), xy.size()};
    if (!sm3(zParts, zLens, 4, z)) return -1;

    const unsigned char* eParts[] = {z, msg};
    const size_t eLens[] = {sizeof z, n};
    if (!sm3(eParts, eLens, 2, out)) return -1;
    *outlen = kSm3Len;
    return 0;
}

// Builds a temporary key from the blob and hands over to the overload above. A point off the curve
// already fails while the key is built.
int openssl_SM3HashWithPreprocess(unsigned char* msg, unsigned int n, Struct_ECCPUBLICKEYBLOB* pub, unsigned char* id,
                                  unsigned int idlen, unsigned char* out, size_t* outlen) {
    initCrypto();
    if (pub == nullptr) return -1;
    PKeyPtr key = sm2KeyFromBlob(pub);
    if (!key) return -1;
    return openssl_SM3HashWithPreprocess(msg, n, key.get(), id, idlen, out, outlen);
}

int openssl_SM2_SOFT_Verify(EVP_PKEY* key, unsigned char* msg, unsigned int n, unsigned char* sig,
                            unsigned int siglen) {
    MOTRU_TRACE();
    initCrypto();
    MOTRU_TRACE();
    // An empty message may come with a null pointer; sm3 then hashes nothing.
    if (!isSm2Capable(key) || sig == nullptr || (msg == nullptr && n > 0)) return -1;
    // SM3 over the message as given: no Z value.
    MOTRU_TRACE();
    unsigned char e[kSm3Len];
    const unsigned char* parts[] = {msg};
    const size_t lens[] = {n};
    if (!sm3(parts, lens, 1, e)) return -1;
    MOTRU_TRACE();
    return verifyDigest(key, e, sizeof e, sig, siglen);
}

int openssl_SM2_SOFT_Verify_Digest(Struct_ECCPUBLICKEYBLOB* pub, unsigned char* dgst, unsigned int dlen,
                                   unsigned char* sig, unsigned int siglen) {
    initCrypto();
    if (pub == nullptr || dgst == nullptr || dlen == 0 || sig == nullptr) return -1;
    PKeyPtr key = sm2KeyFromBlob(pub);
    // A public key that cannot be built gives 1, while bad arguments, an undecodable signature and
    // a failed verification give -1.
    if (!key) return 1;
    const unsigned char* p = sig;
    // Parsed only to reject bytes that are not a DER signature; verification reads the original
    // bytes.
    EcdsaSigPtr decoded(d2i_ECDSA_SIG(nullptr, &p, siglen));
    if (!decoded) return -1;
    return verifyDigest(key.get(), dgst, dlen, sig, siglen);
}

// Returns 1 on success and 0 on failure, unlike the functions above, where 0 means success.
int openssl_pubkey_encryption(const unsigned char* in, int n, EVP_PKEY* key, unsigned char* out, size_t* olen) {
    initCrypto();
    if (olen == nullptr || n < 0) return 0;
    // The size query needs no key and gives an estimate, n + 512, so 16 bytes of input report 528.
    // The real length comes from the second call.
    if (out == nullptr) {
        *olen = static_cast<size_t>(n) + 512;
        return 1;
    }
    if (key == nullptr || (in == nullptr && n > 0)) return 0;
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return 0;
    // Only RSA needs a padding mode; other key types keep their defaults.
    if (EVP_PKEY_is_a(key, "RSA") && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) return 0;
    size_t need = 0;
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &need, in, static_cast<size_t>(n)) <= 0) return 0;
    // The size pass may report more than is finally produced. Encrypting into a buffer of its own
    // lets the true length be compared with *olen before out is touched.
    std::vector<unsigned char> buf(need);
    size_t got = need;
    if (EVP_PKEY_encrypt(ctx.get(), buf.data(), &got, in, static_cast<size_t>(n)) <= 0) return 0;
    if (got > *olen) return 0;
    std::memcpy(out, buf.data(), got);
    *olen = got;
    return 1;
}

// Decrypts with a bare private scalar by first building a complete key around it. Returns 0 on
// success and -1 on failure.
int PrvKeyDecrypt_OpenSSL(const unsigned char* priv, unsigned int privlen, const unsigned char* in, unsigned int n,
                          unsigned char* out, unsigned int* olen) {
    initCrypto();
    if (olen == nullptr) return -1;
    *olen = n;
    // A size query reports n, the ciphertext length, as an upper bound for the plaintext.
    if (out == nullptr) return 0;
    if (priv == nullptr || privlen == 0 || in == nullptr || n == 0) return -1;

    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_sm2));
    BnCtxPtr bctx(BN_CTX_new());
    BnPtr d(BN_bin2bn(priv, static_cast<int>(privlen), nullptr));
    if (!group || !bctx || !d) return -1;
    // A usable scalar lies in [1, order - 2].
    BnPtr limit(BN_dup(EC_GROUP_get0_order(group.get())));
    // limit is order - 1 and is itself excluded, so order - 2 is the largest scalar that passes.
    if (!limit || !BN_sub_word(limit.get(), 1) || BN_is_zero(d.get()) || BN_cmp(d.get(), limit.get()) >= 0) return -1;
    EcPointPtr q(EC_POINT_new(group.get()));
    // The caller supplies no public key, so it is derived as d times the generator; sm2KeyFromData
    // needs the point along with the scalar.
    if (!q || !EC_POINT_mul(group.get(), q.get(), d.get(), nullptr, nullptr, bctx.get())) return -1;
    unsigned char point[1 + 2 * kCoordLen];
    if (EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, bctx.get()) !=
        sizeof point)
        return -1;
    PKeyPtr key = sm2KeyFromData(point, sizeof point, d.get());
    if (!key) return -1;

    PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return -1;
    size_t need = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &need, in, n) <= 0) return -1;
    // At least one byte, because an empty vector may return a null pointer and the next call would
    // then only measure.
    std::vector<unsigned char> buf(need > 0 ? need : 1);
    size_t got = need;
    // got goes in as the capacity and comes back as the actual plaintext length, which can be
    // below need.
    if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &got, in, n) <= 0) return -1;
    // The plaintext is shorter than the ciphertext, so it fits the n bytes of out.
    if (got > n) return -1;
    if (got > 0) std::memcpy(out, buf.data(), got);
    *olen = static_cast<unsigned int>(got);
    return 0;
}
