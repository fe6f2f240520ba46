// Reader of signedData in its standard and GM/T 0010 forms.
#include "Pkcs7Reader.h"

#include <climits>

namespace motru {

namespace {

// The octets of the inner [0] OCTET STRING, whatever the inner content type.
const ASN1_OCTET_STRING* innerOctets(const PKCS7* contents) {
    if (!contents || !contents->type || !contents->d.ptr) return nullptr;
    // The type decides which union member is valid. The structured types hold no plain octets and
    // give null. Types OpenSSL does not know are kept as a generic ASN1_TYPE, which counts only
    // when it is an OCTET STRING.
    switch (OBJ_obj2nid(contents->type)) {
    case NID_pkcs7_data: return contents->d.data;
    case NID_pkcs7_signed:
    case NID_pkcs7_enveloped:
    case NID_pkcs7_signedAndEnveloped:
    case NID_pkcs7_digest:
    case NID_pkcs7_encrypted: return nullptr;
    default: {
        const ASN1_TYPE* t = contents->d.other;
        return t->type == V_ASN1_OCTET_STRING ? t->value.octet_string : nullptr;
    }
    }
}

}  // namespace

PKCS7_SIGNER_INFO* SignedMessage::firstSigner() const {
    if (!sd || !sd->signer_info || sk_PKCS7_SIGNER_INFO_num(sd->signer_info) < 1) return nullptr;
    return sk_PKCS7_SIGNER_INFO_value(sd->signer_info, 0);
}

// Issuer and serial must both match, since a serial number is unique only within one issuer. The
// result belongs to the message: do not free it or use it after the message is gone.
X509* SignedMessage::signerCertificate() const {
    PKCS7_SIGNER_INFO* si = firstSigner();
    if (!si || !si->issuer_and_serial || !sd->cert) return nullptr;
    const PKCS7_ISSUER_AND_SERIAL* ias = si->issuer_and_serial;
    if (!ias->issuer || !ias->serial) return nullptr;
    for (int i = 0; i < sk_X509_num(sd->cert); ++i) {
        X509* c = sk_X509_value(sd->cert, i);
        if (c && X509_NAME_cmp(X509_get_issuer_name(c), ias->issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(c), ias->serial) == 0)
            return c;
    }
    return nullptr;
}

// Pass a fresh SignedMessage, because sd, hasContent and content are not reset first.
bool parseSignedData(const unsigned char* der, size_t n, SignedMessage& out) {
    if (!der || n == 0 || n > static_cast<size_t>(LONG_MAX)) return false;
    const unsigned char* p = der;
    out.outer.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(n)));
    if (!out.outer) return false;
    const std::string type = oidText(out.outer->type);
    if (type == kOidSignedData) {
        out.sd = out.outer->d.sign;
    } else if (type == kOidGmSignedData) {
        // OpenSSL keeps the body of this unknown type as a raw SEQUENCE, so its bytes are parsed
        // again as a PKCS7_SIGNED, which gmInner owns.
        const ASN1_TYPE* t = out.outer->d.other;
        if (!t || t->type != V_ASN1_SEQUENCE || !t->value.sequence) return false;
        const unsigned char* q = ASN1_STRING_get0_data(t->value.sequence);
        out.gmInner.reset(d2i_PKCS7_SIGNED(nullptr, &q, ASN1_STRING_length(t->value.sequence)));
        out.sd = out.gmInner.get();
    }
    if (!out.sd) return false;
    const ASN1_OCTET_STRING* octets = innerOctets(out.sd->contents);
    // Absent or empty content is not an error: hasContent stays false, as with a detached
    // signature.
    if (octets && ASN1_STRING_length(octets) > 0) {
        out.hasContent = true;
        out.content.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(octets)),
                           static_cast<size_t>(ASN1_STRING_length(octets)));
    }
    return true;
}

}  // namespace motru
