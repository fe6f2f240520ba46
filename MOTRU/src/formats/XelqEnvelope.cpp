// A foreign envelope whose recipient is named by an opaque octet string, and
// its rebuilding as a standard envelopedData.
#include <memory>
#include <vector>

#include "OpensslPtr.h"
#include "formats.h"

namespace {

// Algorithm parameters with universal tag 0 are no valid element: OpenSSL
// would take them and write them back as an end-of-contents marker, which
// no longer decodes. Such input fails to decode, so whatever decodes also
// encodes and decodes again.
bool validParameter(const X509_ALGOR* alg) {
    // An absent algorithm or parameter passes, because parameters are optional in an
    // AlgorithmIdentifier; an element with a tag other than universal 0 passes too.
    return alg == nullptr || alg->parameter == nullptr || alg->parameter->type != V_ASN1_EOC;
}

// OpenSSL calls this around each step in the life of a recipient. Returning 0 from the step after
// decoding makes the whole decode fail, so d2i gives null instead of a half-checked structure.
int ri_cb(int operation, ASN1_VALUE** pval, const ASN1_ITEM*, void*) {
    auto* ri = reinterpret_cast<XELQ_PKCS7_RECIP_INFO*>(*pval);
    if (operation == ASN1_OP_FREE_PRE) {
        // The template below does not list cert, so OpenSSL's own clean-up would pass it by; it
        // has to be released here, before the structure itself goes.
        X509_free(ri->cert);
        ri->cert = nullptr;
    }
    if (operation == ASN1_OP_D2I_POST) return validParameter(ri->key_enc_algor) ? 1 : 0;
    return 1;
}

int envelope_cb(int operation, ASN1_VALUE** pval, const ASN1_ITEM*, void*) {
    if (operation != ASN1_OP_D2I_POST) return 1;
    const auto* env = reinterpret_cast<XELQ_PKCS7_ENVELOPE*>(*pval);
    // The same check for the content cipher's algorithm. It has to wait until after decoding, when
    // the fields are filled.
    return env->enc_data == nullptr || validParameter(env->enc_data->algorithm) ? 1 : 0;
}

}  // namespace

// clang-format off
ASN1_SEQUENCE_cb(XELQ_PKCS7_RECIP_INFO, ri_cb) = {
    ASN1_SIMPLE(XELQ_PKCS7_RECIP_INFO, version, ASN1_INTEGER),
    ASN1_IMP(XELQ_PKCS7_RECIP_INFO, issuer_and_serial, ASN1_OCTET_STRING, 0),
    ASN1_SIMPLE(XELQ_PKCS7_RECIP_INFO, key_enc_algor, X509_ALGOR),
    ASN1_SIMPLE(XELQ_PKCS7_RECIP_INFO, enc_key, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END_cb(XELQ_PKCS7_RECIP_INFO, XELQ_PKCS7_RECIP_INFO)
IMPLEMENT_ASN1_FUNCTIONS(XELQ_PKCS7_RECIP_INFO)

ASN1_NDEF_SEQUENCE_cb(XELQ_PKCS7_ENVELOPE, envelope_cb) = {
    ASN1_SIMPLE(XELQ_PKCS7_ENVELOPE, version, ASN1_INTEGER),
    ASN1_SET_OF(XELQ_PKCS7_ENVELOPE, recipientinfo, XELQ_PKCS7_RECIP_INFO),
    ASN1_SIMPLE(XELQ_PKCS7_ENVELOPE, enc_data, PKCS7_ENC_CONTENT),
} ASN1_NDEF_SEQUENCE_END_cb(XELQ_PKCS7_ENVELOPE, XELQ_PKCS7_ENVELOPE)
IMPLEMENT_ASN1_FUNCTIONS(XELQ_PKCS7_ENVELOPE)
// clang-format on

namespace {
// Dotted text of an OID; false when it is missing or does not fit.
bool dotted(const ASN1_OBJECT* obj, char (&buf)[260]) {
    if (obj == nullptr) return false;
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    // OBJ_obj2txt returns the full text length even when it had to cut the text. With 260 bytes
    // and a closing zero, 259 characters still fit, while a result of 260 or more means a
    // truncated OID and is refused.
    return n > 0 && n < static_cast<int>(sizeof buf);
}

}  // namespace

// Takes the cipher OIDs, IV, wrapped key and ciphertext out of the foreign envelope and has
// envelop_build wrap them again for cert. Nothing is decrypted on the way. The caller owns the
// PKCS7 returned; null stands for bad arguments, a failed decode or a failed build.
PKCS7* XELQ_Repair(const unsigned char* der, int len, X509* cert) {
    if (der == nullptr || len <= 0 || cert == nullptr) return nullptr;
    const unsigned char* p = der;
    // d2i advances the pointer it is given, hence the copy in p. env owns all the buffers that iv,
    // encKey and encData point into below, so it must outlive both builds.
    motru::OpensslPtr<XELQ_PKCS7_ENVELOPE, XELQ_PKCS7_ENVELOPE_free> env(d2i_XELQ_PKCS7_ENVELOPE(nullptr, &p, len));
    if (!env || env->recipientinfo == nullptr || sk_XELQ_PKCS7_RECIP_INFO_num(env->recipientinfo) <= 0) return nullptr;
    const PKCS7_ENC_CONTENT* ec = env->enc_data;
    if (ec == nullptr || ec->algorithm == nullptr || ec->enc_data == nullptr) return nullptr;

    char symOid[260];
    char keyEncOid[260];
    if (!dotted(ec->algorithm->algorithm, symOid)) return nullptr;
    // Only the first recipient is carried over; further ones are ignored.
    const XELQ_PKCS7_RECIP_INFO* ri = sk_XELQ_PKCS7_RECIP_INFO_value(env->recipientinfo, 0);
    if (ri == nullptr || ri->key_enc_algor == nullptr || !dotted(ri->key_enc_algor->algorithm, keyEncOid))
        return nullptr;

    unsigned char* iv = nullptr;
    unsigned int ivlen = 0;
    const ASN1_TYPE* param = ec->algorithm->parameter;
    // A missing parameter, or one that is not an octet string, leaves iv null and ivlen 0, and the
    // builder is called with those.
    if (param != nullptr && param->type == V_ASN1_OCTET_STRING && param->value.octet_string != nullptr) {
        iv = param->value.octet_string->data;
        ivlen = static_cast<unsigned int>(param->value.octet_string->length);
    }

    // enc_key needs no null test, since the template makes it mandatory in a decoded recipient.
    unsigned char* encKey = ri->enc_key->data;
    const auto eklen = static_cast<unsigned int>(ri->enc_key->length);
    unsigned char* encData = ec->enc_data->data;
    const auto edlen = static_cast<unsigned int>(ec->enc_data->length);

    unsigned char* none = nullptr;
    unsigned int size = 0;
    // The first call passes a null output to learn the size; the second fills a buffer of just
    // that size. A different size on the second pass counts as failure.
    if (!envelop_build(symOid, keyEncOid, iv, ivlen, encKey, eklen, encData, edlen, cert, &none, &size) || size == 0)
        return nullptr;
    std::vector<unsigned char> buf(size);
    unsigned char* bp = buf.data();
    unsigned int size2 = size;
    if (!envelop_build(symOid, keyEncOid, iv, ivlen, encKey, eklen, encData, edlen, cert, &bp, &size2) || size2 != size)
        return nullptr;

    // Decoding starts again from buf.data(), so it does not depend on where the builder left bp.
    const unsigned char* q = buf.data();
    return d2i_PKCS7(nullptr, &q, static_cast<long>(size));
}
