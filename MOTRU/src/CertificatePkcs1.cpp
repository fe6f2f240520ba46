// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

// A string operation answers a failure with an empty result, so the code passed to fail is what
// tells the caller why.
std::string CertificateX::PKCS1String(const std::string&) {
    fail(99);
    return "";
}

std::string CertificateX::PKCS1Base64(const std::string&) {
    fail(99);
    return "";
}

std::string CertificateX::PKCS1Digest(const std::string&, const std::string&) {
    fail(99);
    return "";
}

// The failure code is returned as well, and being nonzero it cannot pass for the 0 of a successful
// verification.
int CertificateX::PKCS1Verify(const std::string&, const std::string&) {
    fail(99);
    return 99;
}

int CertificateX::PKCS1VerifyFile(const std::string&, const std::string&) {
    fail(99);
    return 99;
}

int CertificateX::PKCS1VerifyDigest(const std::string&, const std::string&) {
    fail(99);
    return 99;
}
