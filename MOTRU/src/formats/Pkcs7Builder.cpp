// signedData and envelopedData around values computed elsewhere (a finished
// signature, an encrypted session key and content).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/objects.h>

#include "OpensslPtr.h"
#include "formats.h"

namespace {

using motru::AlgorPtr;
using motru::Asn1ObjectPtr;
using motru::Asn1OctetStringPtr;
using motru::Asn1StringPtr;
using motru::Asn1TypePtr;
using motru::Pkcs7Ptr;
using motru::Pkcs7RecipInfoPtr;
using motru::Pkcs7SignedPtr;
using motru::Pkcs7SignerInfoPtr;
using motru::shareX509;
using motru::X509Ptr;

// Compared with the caller's signature algorithm in pkcs7_build; a match selects the GM form, and
// everything else gets the standard one.
const char kSm2SignatureOid[] = "1.2.156.10197.1.301.1";
const char kGmDataOid[] = "1.2.156.10197.6.1.4.2.1";
const char kGmSignedDataOid[] = "1.2.156.10197.6.1.4.2.2";

// {oid, NULL} or {oid, OCTET STRING params}. names: whether OpenSSL names are accepted.
bool setAlgor(X509_ALGOR* alg, const char* oid, bool names, ASN1_OCTET_STRING* params = nullptr) {
    if (alg == nullptr || oid == nullptr || *oid == '\0') return false;
    // A last argument of 1 restricts OBJ_txt2obj to dotted numbers; 0 also admits registered short
    // and long names.
    Asn1ObjectPtr obj(OBJ_txt2obj(oid, names ? 0 : 1));
    if (!obj) return false;
    if (params != nullptr) {
        // On success alg owns both obj and params. On failure neither has moved, so a caller that
        // passes params must give up its own pointer only after a true result.
        if (!X509_ALGOR_set0(alg, obj.get(), V_ASN1_OCTET_STRING, params)) return false;
    } else if (!X509_ALGOR_set0(alg, obj.get(), V_ASN1_NULL, nullptr)) {
        return false;
    }
    obj.release();
    return true;
}

AlgorPtr newAlgor(const char* oid) {
    AlgorPtr alg(X509_ALGOR_new());
    if (!alg || !setAlgor(alg.get(), oid, false)) return nullptr;
    return alg;
}

// Issuer name and serial number of cert.
bool setIssuerAndSerial(PKCS7_ISSUER_AND_SERIAL* ias, X509* cert) {
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    if (ias == nullptr || issuer == nullptr || serial == nullptr) return false;
    // X509_NAME_set stores a copy, so the certificate keeps its own name; the const_cast only
    // satisfies the signature.
    if (!X509_NAME_set(&ias->issuer, const_cast<X509_NAME*>(issuer))) return false;
    // Duplicated before the old serial is freed, so a failed copy leaves ias with a valid serial.
    ASN1_INTEGER* copy = ASN1_INTEGER_dup(serial);
    if (copy == nullptr) return false;
    ASN1_INTEGER_free(ias->serial);
    ias->serial = copy;
    return true;
}

// Fills a SignedData with everything but its content info.
bool fillSigned(PKCS7_SIGNED* sd, const char* digestOid, const char* signAlgOid, const unsigned char* sig,
                unsigned int slen, X509* cert) {
    if (!ASN1_INTEGER_set(sd->version, 1)) return false;

    Pkcs7SignerInfoPtr si(PKCS7_SIGNER_INFO_new());
    if (!si || !ASN1_INTEGER_set(si->version, 1) || !setIssuerAndSerial(si->issuer_and_serial, cert)) return false;

    AlgorPtr md = newAlgor(digestOid);
    // The stack stores the pointer without copying and returns its new count, 0 on failure.
    // Release must therefore follow a successful push: earlier would leak the algorithm, and
    // leaving it out would free it twice.
    if (!md || !sk_X509_ALGOR_push(sd->md_algs, md.get())) return false;
    md.release();
    // The signer info fills its own algorithm objects instead of sharing md, because SignedData
    // frees both.
    if (!setAlgor(si->digest_enc_alg, signAlgOid, false) || !setAlgor(si->digest_alg, digestOid, false)) return false;
    if (!ASN1_OCTET_STRING_set(si->enc_digest, sig, static_cast<int>(slen))) return false;
    if (!sk_PKCS7_SIGNER_INFO_push(sd->signer_info, si.get())) return false;
    si.release();

    // The certificate stack is an optional field and starts out null in a fresh SignedData, so it
    // is made on first use.
    if (sd->cert == nullptr && (sd->cert = sk_X509_new_null()) == nullptr) return false;
    X509Ptr shared = shareX509(cert);
    if (!shared || !sk_X509_push(sd->cert, shared.get())) return false;
    shared.release();
    return true;
}

// Changes the type OID alone. The caller has to set the matching member of p7->d, which for these
// GM types is d.other, since OpenSSL has no template for them.
bool replaceType(PKCS7* p7, const char* oid) {
    Asn1ObjectPtr obj(OBJ_txt2obj(oid, 1));
    if (!obj) return false;
    ASN1_OBJECT_free(p7->type);
    p7->type = obj.release();
    return true;
}

// The standard form: signedData over data.
Pkcs7Ptr buildRsaForm(bool detached, const char* digestOid, const char* signAlgOid, const unsigned char* content,
                      unsigned int clen, const unsigned char* sig, unsigned int slen, X509* cert) {
    Pkcs7Ptr p7(PKCS7_new());
    // Setting the type also allocates d.sign, which fillSigned needs.
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed)) return nullptr;
    if (!fillSigned(p7->d.sign, digestOid, signAlgOid, sig, slen, cert)) return nullptr;
    if (!PKCS7_content_new(p7.get(), NID_pkcs7_data)) return nullptr;
    PKCS7* inner = p7->d.sign->contents;
    // Freeing the octet string and leaving null makes the encoder omit the optional content, so a
    // detached signature carries the data type but no bytes.
    if (detached) {
        ASN1_OCTET_STRING_free(inner->d.data);
        inner->d.data = nullptr;
    } else if (!ASN1_OCTET_STRING_set(inner->d.data, content, static_cast<int>(clen))) {
        return nullptr;
    }
    return p7;
}

// The GM/T 0010 form: its own data and signedData types, the SignedData
// encoded alone and wrapped unchanged.
Pkcs7Ptr buildSm2Form(bool detached, const char* digestOid, const char* signAlgOid, const unsigned char* content,
                      unsigned int clen, const unsigned char* sig, unsigned int slen, X509* cert) {
    Pkcs7SignedPtr sd(PKCS7_SIGNED_new());
    if (!sd || !fillSigned(sd.get(), digestOid, signAlgOid, sig, slen, cert)) return nullptr;
    if (sd->contents == nullptr && (sd->contents = PKCS7_new()) == nullptr) return nullptr;
    if (!replaceType(sd->contents, kGmDataOid)) return nullptr;
    if (!detached) {
        Asn1OctetStringPtr os(ASN1_OCTET_STRING_new());
        Asn1TypePtr any(ASN1_TYPE_new());
        if (!os || !any || !ASN1_OCTET_STRING_set(os.get(), content, static_cast<int>(clen))) return nullptr;
        // ASN1_TYPE_set takes ownership and cannot fail, so releasing os in the call is correct.
        // Left null, as in the detached case, d.other is simply omitted.
        ASN1_TYPE_set(any.get(), V_ASN1_OCTET_STRING, os.release());
        sd->contents->d.other = any.release();
    }

    unsigned char* rawInner = nullptr;
    // Given a null pointer, i2d allocates the output itself; innerDer takes it over before the
    // length is checked, so each return frees it.
    const int innerLen = i2d_PKCS7_SIGNED(sd.get(), &rawInner);
    motru::OpensslBytesPtr innerDer(rawInner);
    if (innerLen <= 0) return nullptr;

    Pkcs7Ptr p7(PKCS7_new());
    // A string of type SEQUENCE holds the complete DER, tag and length included, and the encoder
    // writes it out verbatim. That is why the result of i2d_PKCS7_SIGNED can go in without being
    // parsed again.
    Asn1StringPtr seq(ASN1_STRING_type_new(V_ASN1_SEQUENCE));
    Asn1TypePtr any(ASN1_TYPE_new());
    if (!p7 || !seq || !any || !replaceType(p7.get(), kGmSignedDataOid)) return nullptr;
    if (!ASN1_STRING_set(seq.get(), innerDer.get(), innerLen)) return nullptr;
    ASN1_TYPE_set(any.get(), V_ASN1_SEQUENCE, seq.release());
    p7->d.other = any.release();
    return p7;
}

// Encodes p7 and applies the two-call size rule.
// Encodes straight into the caller's buffer; the size pass only measures.
bool finish(PKCS7* p7, unsigned char** out, unsigned int* olen) {
    // A null *out is a size query: the length is reported through olen and nothing is written.
    const int len = i2d_PKCS7(p7, nullptr);
    if (len <= 0) return false;
    if (*out != nullptr) {
        // i2d moves the pointer it is given past the written bytes, so it works on a copy and *out
        // keeps pointing at the start.
        unsigned char* p = *out;
        if (i2d_PKCS7(p7, &p) != len) return false;
    }
    *olen = static_cast<unsigned int>(len);
    return true;
}

// Parses both texts and prints them back as dotted numbers, so the comparison does not depend on
// how they were written. Text that is not a dotted OID gives false, which in pkcs7_build means the
// standard form.
bool sameOid(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    Asn1ObjectPtr oa(OBJ_txt2obj(a, 1));
    Asn1ObjectPtr ob(OBJ_txt2obj(b, 1));
    if (!oa || !ob) return false;
    char ta[128], tb[128];
    const int la = OBJ_obj2txt(ta, sizeof ta, oa.get(), 1);
    const int lb = OBJ_obj2txt(tb, sizeof tb, ob.get(), 1);
    // OBJ_obj2txt returns the full length even when it truncates, so requiring less than 128 rules
    // out comparing two cut-off strings.
    return la > 0 && la < static_cast<int>(sizeof ta) && la == lb && std::strcmp(ta, tb) == 0;
}

}  // namespace

// Adds both GM types to OpenSSL's process-wide object table. call_once keeps threads from
// registering twice, and the short-name lookups leave entries alone that already exist.
void registerGmObjects() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (OBJ_sn2nid("sn_sm2signeddata_udef") == NID_undef)
            OBJ_create(kGmSignedDataOid, "sn_sm2signeddata_udef", "ln_sm2signeddata_udef");
        if (OBJ_sn2nid("sn_sm2data_udef") == NID_undef) OBJ_create(kGmDataOid, "sn_sm2data_udef", "ln_sm2data_udef");
    });
}

// Wraps a finished signature; nothing is hashed, signed or verified here. Both OIDs must be dotted
// numbers, because setAlgor is called with names off.
bool pkcs7_build(bool detached, char* digestOid, char* signAlgOid, unsigned char* content, unsigned int clen,
                 unsigned char* sig, unsigned int slen, X509* cert, unsigned char** out, unsigned int* olen) {
    registerGmObjects();
    if (cert == nullptr || out == nullptr || olen == nullptr || digestOid == nullptr || signAlgOid == nullptr)
        return false;
    if (sig == nullptr && slen > 0) return false;
    // Attached output needs non-empty content; in detached mode content and clen do not reach the
    // result.
    if (!detached && (content == nullptr || clen == 0)) return false;
    // The lengths are cast to int further down, so larger values would turn negative.
    if (slen > INT32_MAX || clen > INT32_MAX) return false;

    Pkcs7Ptr p7 = sameOid(signAlgOid, kSm2SignatureOid)
                      ? buildSm2Form(detached, digestOid, signAlgOid, content, clen, sig, slen, cert)
                      : buildRsaForm(detached, digestOid, signAlgOid, content, clen, sig, slen, cert);
    if (!p7) return false;
    if (!detached) std::fprintf(stderr, "attach%d\n", 1111);
    return finish(p7.get(), out, olen);
}

// Wraps an already encrypted session key and content for one recipient, named by the issuer and
// serial number of cert. Unlike pkcs7_build, it accepts OpenSSL names as well as dotted OIDs for
// both algorithms.
bool envelop_build(const char* symOid, const char* keyEncOid, unsigned char* iv, unsigned int ivlen,
                   unsigned char* encKey, unsigned int eklen, unsigned char* encData, unsigned int edlen, X509* cert,
                   unsigned char** out, unsigned int* olen) {
    if (cert == nullptr || out == nullptr || olen == nullptr || symOid == nullptr || keyEncOid == nullptr) return false;
    // A null pointer is accepted only together with a zero length.
    if ((iv == nullptr && ivlen > 0) || (encKey == nullptr && eklen > 0) || (encData == nullptr && edlen > 0))
        return false;
    if (ivlen > INT32_MAX || eklen > INT32_MAX || edlen > INT32_MAX) return false;

    // A counted reference serves as the recipient's copy; duplicating decodes the key again.
    if (!X509_up_ref(cert)) return false;
    X509Ptr copy(cert);
    Pkcs7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_enveloped)) return false;
    PKCS7_ENVELOPE* env = p7->d.enveloped;

    Pkcs7RecipInfoPtr ri(PKCS7_RECIP_INFO_new());
    if (!ri || !ASN1_INTEGER_set(ri->version, 4) || !setIssuerAndSerial(ri->issuer_and_serial, copy.get()))
        return false;

    Asn1OctetStringPtr ivOctet(ASN1_OCTET_STRING_new());
    if (!ivOctet || !ASN1_OCTET_STRING_set(ivOctet.get(), iv, static_cast<int>(ivlen))) return false;
    // The IV travels as the cipher's algorithm parameter. After success the algorithm owns
    // ivOctet, hence the release that follows.
    if (!setAlgor(env->enc_data->algorithm, symOid, true, ivOctet.get())) return false;
    ivOctet.release();
    // The encrypted content is borrowed, not copied: it can be large (sealed
    // file records), and it is handed back before the structure is freed.
    if (!env->enc_data->enc_data) env->enc_data->enc_data = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING* content = env->enc_data->enc_data;
    if (!content) return false;
    // set0 stores the caller's pointer itself, so encData must stay valid until finish has encoded
    // the structure.
    ASN1_STRING_set0(content, encData, static_cast<int>(edlen));
    // Declared after p7, so it is destroyed before p7 on each return below, and PKCS7_free then
    // finds an empty string instead of the caller's buffer.
    struct GiveBack {
        ASN1_OCTET_STRING* s;
        ~GiveBack() {  // ASN1_STRING_set0 would free the caller's bytes
            s->data = nullptr;
            s->length = 0;
        }
    } giveBack{content};

    if (!setAlgor(ri->key_enc_algor, keyEncOid, true)) return false;
    if (!ASN1_OCTET_STRING_set(ri->enc_key, encKey, static_cast<int>(eklen))) return false;
    // Handed over before the push: if the push fails, ri still owns the certificate reference and
    // frees it.
    ri->cert = copy.release();  // released with the recipient
    if (!sk_PKCS7_RECIP_INFO_push(env->recipientinfo, ri.get())) return false;
    ri.release();

    return finish(p7.get(), out, olen);
}
