// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

// The lookups and the creators below give a null pointer on failure, so a caller has to test the
// result before using it.
CertificateX* CertificateCollectionX::GetAt(int) {
    fail(19);
    return nullptr;
}

CertificateX* CertificateCollectionX::Find(const std::string&) {
    fail(19);
    return nullptr;
}

CertificateX* CertificateCollectionX::FindByCertId(const std::string&) {
    fail(19);
    return nullptr;
}

CertificateX* CertificateCollectionX::CreateCertificateBase64(const std::string&) {
    fail(19);
    return nullptr;
}

CertificateX* CertificateCollectionX::CreateCertificateFile(const std::string&) {
    fail(19);
    return nullptr;
}

CertificateX* CertificateCollectionX::CreatePfxBase64(const std::string&, const std::string&) {
    fail(19);
    return nullptr;
}

std::string CertificateCollectionX::get_DevInfoJson() {
    fail(19);
    return "";
}

// The one operation here that does not go through fail: it is const and gives 0, which agrees with
// the empty text from get_DevInfoJson.
int CertificateCollectionX::devInfoJsonBound() const {
    return 0;
}
