// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

std::string CertificateCollectionX::CreatePKCS10Req(const std::string&, const std::string&, const std::string&, const std::string&, int) {
    fail(19);
    return "";
}

int CertificateCollectionX::WriteToDev(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, int) {
    fail(19);
    return 19;
}
