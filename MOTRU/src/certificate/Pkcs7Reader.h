// Reader of signedData in its standard and GM/T 0010 forms.
#pragma once

#include <cstddef>
#include <string>

#include "Pkcs7Common.h"

namespace motru {

constexpr const char* kOidSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kOidGmSignedData = "1.2.156.10197.6.1.4.2.2";

struct SignedMessage {
    Pkcs7Ptr outer;
    Pkcs7SignedPtr gmInner;      // set for the GM/T 0010 form
    PKCS7_SIGNED* sd = nullptr;  // view into outer or gmInner
    bool hasContent = false;     // an embedded, non-empty content
    std::string content;

    // The first SignerInfo, or null.
    PKCS7_SIGNER_INFO* firstSigner() const;
    // The certificate the first SignerInfo names by issuer and serial
    // number, or null when the message does not carry it.
    X509* signerCertificate() const;
};

// False when der is not a signedData of either form.
bool parseSignedData(const unsigned char* der, size_t n, SignedMessage& out);

}  // namespace motru
