// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

// The signing operations and the extractors further down signal failure with an empty string;
// neither the text nor the integer argument is looked at.
std::string CertificateX::PKCS7String(const std::string&, int) {
    fail(99);
    return "";
}

std::string CertificateX::PKCS7Base64(const std::string&, int) {
    fail(99);
    return "";
}

// Unlike the extractors below, this returns the code it passes to fail, so the caller has the
// reason without asking for it separately.
int CertificateX::PKCS7Verify(const std::string&, const std::string&) {
    fail(99);
    return 99;
}

std::string CertificateX::GetCertFromP7SignedData(const std::string&) {
    fail(99);
    return "";
}

std::string CertificateX::GetPlainTextFromP7SignedData(const std::string&) {
    fail(99);
    return "";
}

std::string CertificateX::GetIssuerFromP7SignedData(const std::string&) {
    fail(99);
    return "";
}

std::string CertificateX::GetSeriNoFromP7SignedData(const std::string&) {
    fail(99);
    return "";
}

std::string CertificateX::GetP1FromP7SignedData(const std::string&) {
    fail(99);
    return "";
}
