// Enrolment helpers: composite texts, issued bundles, key blobs, key files.
#include "EnrolKeys.h"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>

#include "OpensslPtr.h"
#include "util.h"

namespace motru {

namespace {

using motru::BnPtr;
using motru::PKeyCtxPtr;

// Writes a coordinate (at most 32 bytes) right-aligned into a field of n bytes.
bool integerInto(const ASN1_INTEGER* v, unsigned char* field, int n) {
    if (!v) return false;
    BnPtr bn(ASN1_INTEGER_to_BN(v, nullptr));
    // BN_bn2binpad puts zeros in front: a 32-byte value in a 64-byte field lands in bytes 32 to
    // 63. The limit of 32 is tighter than the field, so a longer number is refused although it
    // would fit.
    return bn && !BN_is_negative(bn.get()) && BN_num_bytes(bn.get()) <= 32 && BN_bn2binpad(bn.get(), field, n) == n;
}

// Stores the value in the host's byte order. memcpy works at any alignment, but the caller must
// make sure that off + 4 lies within b.
void putU32(Bytes& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

}  // namespace

std::pair<std::string, std::string> splitAtBang(const std::string& text) {
    size_t pos = text.find('!');
    if (pos == std::string::npos) return {text, std::string()};
    // Only the first "!" is looked for, and the two characters after it are skipped unseen:
    // "ab!!!cd" gives "ab" and "cd". The size test is needed because substr throws when its start
    // lies past the end, as with "ab!!", where the second part becomes empty.
    std::string rest = pos + 3 <= text.size() ? text.substr(pos + 3) : std::string();
    return {text.substr(0, pos), rest};
}

std::string newContainerName() {
    uuid_t id;
    uuid_generate(id);
    // 36 characters and the closing zero that uuid_unparse_upper writes. The upper-case form is
    // what isContainerName accepts.
    char text[37] = {};
    uuid_unparse_upper(id, text);
    return text;
}

bool isContainerName(const std::string& name) {
    if (name.size() != 36) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string certificateSerialText(const X509* cert) {
    const ASN1_INTEGER* serial = cert ? X509_get0_serialNumber(cert) : nullptr;
    if (!serial) return std::string();
    return hexUpper(ASN1_STRING_get0_data(serial), static_cast<size_t>(ASN1_STRING_length(serial)));
}

BundleResult certificateFromBundle(const std::string& der, const std::string& serial, X509Ptr& out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    motru::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!p7 || !p7->type) return BundleResult::Unreadable;
    STACK_OF(X509)* certs = nullptr;
    // The union d is valid only for the member that belongs to the type, so the type is settled
    // before d is touched.
    switch (OBJ_obj2nid(p7->type)) {
    case NID_pkcs7_signed:
        if (p7->d.sign) certs = p7->d.sign->cert;
        break;
    case NID_pkcs7_signedAndEnveloped:
        if (p7->d.signed_and_enveloped) certs = p7->d.signed_and_enveloped->cert;
        break;
    default: return BundleResult::Unreadable;
    }
    // certificateSerialText returns an empty text when it has no serial, and an empty search text
    // would match that. The test follows the type check, so an unreadable bundle is still reported
    // as Unreadable.
    if (serial.empty()) return BundleResult::NotFound;
    // certs stays null when the body is absent; sk_X509_num then returns -1 and the loop does not
    // run.
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* c = sk_X509_value(certs, i);
        if (certificateSerialText(c) == serial) {
            // The stack belongs to p7, which is freed on return, so the caller needs a reference
            // of its own.
            out = shareX509(c);
            return out ? BundleResult::Found : BundleResult::NotFound;
        }
    }
    return BundleResult::NotFound;
}

bool publicPoint(EVP_PKEY* key, unsigned char* x, unsigned char* y) {
    if (!key) return false;
    BIGNUM* bx = nullptr;
    BIGNUM* by = nullptr;
    bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &bx) == 1 &&
              EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &by) == 1;
    // Both numbers get an owner before ok is tested, so X is freed even when the lookup of Y
    // fails.
    BnPtr gx(bx), gy(by);
    // Short coordinates are padded with leading zeros, and one longer than 32 bytes, as on a
    // 384-bit curve, fails. x may already be written when the result is false.
    return ok && BN_bn2binpad(gx.get(), x, 32) == 32 && BN_bn2binpad(gy.get(), y, 32) == 32;
}

Sm2EnvelopePtr parseSm2Envelope(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* end = p + der.size();
    Sm2EnvelopePtr env(d2i_SM2ENVELOPEDKEY(nullptr, &p, static_cast<long>(der.size())));
    // The parser leaves p after the last byte it used, so p != end refuses input with anything
    // behind the envelope.
    if (!env || p != end || !env->symEncryptedKey || !env->sm2EncryptedPrivateKey) return nullptr;
    return env;
}

// Checks the envelope's sizes first, then fills the blob field by field. The public key and the
// coordinates are converted after blob has been set up, so on false it may be partly filled and
// must not be used.
bool buildEnvelopedKeyBlob(const SM2ENVELOPEDKEY* env, X509* encCert, Bytes& blob) {
    // Offsets of the packed GM/T 0016 ENVELOPEDKEYBLOB.
    constexpr size_t kEncPriKey = 12, kPubBits = 76, kPubX = 80, kPubY = 144;
    constexpr size_t kCipherX = 208, kCipherY = 272, kHash = 336, kCipherLen = 368, kCipher = 372;
    if (!env || !env->symEncryptedKey || !env->sm2EncryptedPrivateKey || !encCert) return false;
    const SM2_CIPHER* c = env->symEncryptedKey;
    if (!c->hash || !c->ciphertext || ASN1_STRING_length(c->hash) != 32) return false;
    int cipherLen = ASN1_STRING_length(c->ciphertext);
    // The ciphertext is the last field, starting at 372, so at most 4000 - 372 = 3628 bytes fit.
    if (cipherLen <= 0 || static_cast<size_t>(cipherLen) > kEnvelopedBlobCapacity - kCipher) return false;
    if (ASN1_STRING_length(env->sm2EncryptedPrivateKey) != 64) return false;

    // The zero fill is also the padding: the copies below write only the used part of each field.
    blob.assign(kEnvelopedBlobCapacity, 0);
    putU32(blob, 0, 1);            // Version
    putU32(blob, 4, SGD_SM1_ECB);  // ulSymmAlgID
    putU32(blob, 8, 256);          // ulBits
    // Both the source and the field have 64 bytes, and only the lower halves are used: source
    // bytes 32 to 63 go to blob offsets 44 to 75, just before kPubBits.
    std::memcpy(blob.data() + kEncPriKey + 32, ASN1_STRING_get0_data(env->sm2EncryptedPrivateKey) + 32, 32);

    putU32(blob, kPubBits, 256);
    unsigned char x[32], y[32];
    if (!publicPoint(X509_get0_pubkey(encCert), x, y)) return false;
    // The coordinate goes into the right half of its 64-byte field, offsets 112 to 143.
    // integerInto below pads by itself and therefore gets the start of the field.
    std::memcpy(blob.data() + kPubX + 32, x, 32);
    std::memcpy(blob.data() + kPubY + 32, y, 32);

    if (!integerInto(c->xcoordinate, blob.data() + kCipherX, 64)) return false;
    if (!integerInto(c->ycoordinate, blob.data() + kCipherY, 64)) return false;
    std::memcpy(blob.data() + kHash, ASN1_STRING_get0_data(c->hash), 32);
    putU32(blob, kCipherLen, static_cast<uint32_t>(cipherLen));
    std::memcpy(blob.data() + kCipher, ASN1_STRING_get0_data(c->ciphertext), static_cast<size_t>(cipherLen));
    return true;
}

Bytes sm2CipherDer(const SM2ENVELOPEDKEY* env) {
    if (!env || !env->symEncryptedKey) return Bytes();
    // The first call only measures. The second one writes and moves its pointer, which is why p is
    // separate from out.
    int n = i2d_SM2_CIPHER(env->symEncryptedKey, nullptr);
    if (n <= 0) return Bytes();
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    if (i2d_SM2_CIPHER(env->symEncryptedKey, &p) != n) return Bytes();
    return out;
}

PKeyPtr generateRsaKey(unsigned bits) { return PKeyPtr(EVP_RSA_gen(bits)); }

PKeyPtr generateSm2Key() { return PKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

bool checkKeyPair(EVP_PKEY* key) {
    if (!key) return false;
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return ctx && EVP_PKEY_check(ctx.get()) == 1;
}

// The length comes from the number itself, without leading zero bytes: a 2048-bit modulus gives
// 256 bytes with the top bit set, the form patchRsaModulus asks for.
Bytes rsaModulus(EVP_PKEY* key) {
    BIGNUM* n = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return Bytes();
    BnPtr bn(n);
    Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
    BN_bn2bin(bn.get(), out.data());
    return out;
}

// Each of d, x and y must point to 32 readable bytes. The point is assembled as the 0x04 mark of
// the uncompressed form, X and Y, 65 bytes together. Whether d belongs to the point is the
// question checkKeyPair answers.
PKeyPtr sm2KeyFromParts(const unsigned char* d, const unsigned char* x, const unsigned char* y) {
    unsigned char point[65];
    point[0] = 0x04;
    std::memcpy(point + 1, x, 32);
    std::memcpy(point + 33, y, 32);
    BnPtr priv(BN_bin2bn(d, 32, nullptr));
    motru::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!priv || !bld) return nullptr;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
        return nullptr;
    // The builder keeps only references to what was pushed, so priv and point must stay alive
    // until this call has copied them.
    motru::ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return nullptr;
    return PKeyPtr(key);
}

// The first decrypt call yields an upper bound for the output, the second the true length, hence
// the final resize. With a 2048-bit key the bound is 256 bytes, while this padding leaves at most
// 245 for the text. out may be changed even when the result is false.
bool rsaDecrypt(EVP_PKEY* key, const Bytes& in, Bytes& out) {
    PKeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr);
    size_t n = 0;
    if (!ctx || in.empty() || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size()) != 1)
        return false;
    out.assign(n, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return false;
    out.resize(n);
    return true;
}

// Sizes and shortens the output as rsaDecrypt does, but sets no padding mode, which applies to RSA
// keys.
bool sm2Decrypt(EVP_PKEY* key, const Bytes& in, Bytes& out) {
    PKeyCtxPtr ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr);
    size_t n = 0;
    if (!ctx || in.empty() || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in.data(), in.size()) != 1)
        return false;
    out.assign(n, 0);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in.data(), in.size()) != 1) return false;
    out.resize(n);
    return true;
}

Bytes makePkcs12(EVP_PKEY* key, X509* cert, const std::string& password, int keyType) {
    if (!key || !cert) return Bytes();
    ensureLegacyProviders();
    // The 2048 is the iteration count of the encryption. The -1 after it makes PKCS12_create leave
    // the MAC out, so the one set below is the only one. The legacy providers must be loaded first
    // because the certificate is encrypted with 40-bit RC2.
    motru::Pkcs12Ptr p12(PKCS12_create(password.c_str(), nullptr, key, cert, nullptr,
                                       NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And40BitRC2_CBC, 2048,
                                       -1, keyType));
    // The MAC as the key files have always had it: SHA-1, one iteration.
    if (!p12 || PKCS12_set_mac(p12.get(), password.c_str(), -1, nullptr, 0, 1, EVP_sha1()) != 1) return Bytes();
    int n = i2d_PKCS12(p12.get(), nullptr);
    if (n <= 0) return Bytes();
    Bytes out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    if (i2d_PKCS12(p12.get(), &p) != n) return Bytes();
    return out;
}

// Writes a temporary file next to the target and renames it over the target. Both are in one
// directory, so the rename replaces the old file in a single step, and a failure before it leaves
// the old file as it was.
bool writeKeyFile(const std::string& path, const Bytes& data) {
    std::string tmp = path + ".tmp";
    // O_EXCL refuses an existing file, so a leftover from an interrupted run has to go first.
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than asked for, so the loop goes on from where it stopped. An
        // error leaves done short, which leads to the clean-up below.
        ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    // Data is flushed before the rename, so that after a crash the final name does not stand for
    // contents that never reached the disk.
    bool ok = done == data.size() && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when ok is
    // already false.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

}  // namespace motru
