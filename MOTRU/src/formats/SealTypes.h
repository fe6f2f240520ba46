// ASN.1 types of an electronic seal and of an applied seal signature.
#pragma once

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/safestack.h>

#ifndef sk_ASN1_OCTET_STRING_num
// Defined only where OpenSSL does not already supply these stack functions as macros.
DEFINE_STACK_OF(ASN1_OCTET_STRING)
#endif

struct ExtData_st {
    // Members are tied to the encoding by name through the template, which also fixes their order
    // on the wire.
    ASN1_OBJECT* extnID;
    ASN1_BOOLEAN critical;  // -1 while unset: left out of the encoding
    ASN1_OCTET_STRING* extnValue;
};
typedef struct ExtData_st ExtData;
// Declares the new, free, d2i and i2d functions that the template's IMPLEMENT macro defines.
DECLARE_ASN1_FUNCTIONS(ExtData)
DEFINE_STACK_OF(ExtData)

struct SES_Header_st {
    ASN1_IA5STRING* ID;
    ASN1_INTEGER* version;
    ASN1_IA5STRING* Vid;
};
typedef struct SES_Header_st SES_Header;
DECLARE_ASN1_FUNCTIONS(SES_Header)

struct SES_ESPropertyInfo_st {
    ASN1_INTEGER* type;
    ASN1_UTF8STRING* name;
    // Each certificate is an opaque octet string; decoding the list does not parse them.
    STACK_OF(ASN1_OCTET_STRING) * certList;
    ASN1_UTCTIME* createDate;
    ASN1_UTCTIME* validStart;
    ASN1_UTCTIME* validEnd;
};
typedef struct SES_ESPropertyInfo_st SES_ESPropertyInfo;
DECLARE_ASN1_FUNCTIONS(SES_ESPropertyInfo)

struct SES_ESPictrueInfo_st {
    ASN1_IA5STRING* type;
    ASN1_OCTET_STRING* data;
    ASN1_INTEGER* width;
    ASN1_INTEGER* height;
};
typedef struct SES_ESPictrueInfo_st SES_ESPictrueInfo;
DECLARE_ASN1_FUNCTIONS(SES_ESPictrueInfo)

struct SES_SealInfo_st {
    SES_Header* header;
    ASN1_IA5STRING* esID;
    SES_ESPropertyInfo* property;
    SES_ESPictrueInfo* picture;
    // Null when absent; encoded under explicit tag 0.
    STACK_OF(ExtData) * extDatas;  // optional
};
typedef struct SES_SealInfo_st SES_SealInfo;
DECLARE_ASN1_FUNCTIONS(SES_SealInfo)

struct SES_SignInfo_st {
    ASN1_OCTET_STRING* cert;
    // The template uses this spelling too, so a rename must change both.
    ASN1_OBJECT* signatureAlorithm;
    ASN1_BIT_STRING* signData;
};
typedef struct SES_SignInfo_st SES_SignInfo;
DECLARE_ASN1_FUNCTIONS(SES_SignInfo)

struct SESeal_st {
    SES_SealInfo* esealInfo;
    SES_SignInfo* signInfo;
};
typedef struct SESeal_st SESeal;
DECLARE_ASN1_FUNCTIONS(SESeal)

struct TBS_Sign_st {
    ASN1_INTEGER* version;
    // The complete seal, its own signInfo included, is embedded in what gets signed.
    SESeal* eseal;
    ASN1_BIT_STRING* timeinfo;
    ASN1_BIT_STRING* dataHash;
    ASN1_IA5STRING* propertyInfo;
    ASN1_OCTET_STRING* cert;
    ASN1_OBJECT* signatureAlgorithm;
};
typedef struct TBS_Sign_st TBS_Sign;
DECLARE_ASN1_FUNCTIONS(TBS_Sign)

struct SES_Signature_st {
    // A type of its own, so the signed part can be encoded without the signature.
    TBS_Sign* toSign;
    ASN1_BIT_STRING* signature;
};
typedef struct SES_Signature_st SES_Signature;
DECLARE_ASN1_FUNCTIONS(SES_Signature)

// Seal kinds; names in GBK.
struct SealType {
    int type;
    // Two bytes per character, so it needs conversion before being shown as UTF-8.
    const char* name;
};
extern const SealType sealtypes[4];
