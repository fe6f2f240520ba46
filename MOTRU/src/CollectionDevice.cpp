// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

std::string CertificateCollectionX::GetKeySN() {
    fail(19);
    return "";
}

// The pointer argument is never written, so the caller's variable keeps the value it had before
// the call. The result is the same 19 that is passed to fail.
int CertificateCollectionX::VerifyUserPin(const std::string&, const std::string&, const std::string&, const std::string&, unsigned int*) {
    fail(19);
    return 19;
}

int CertificateCollectionX::ChangeUserPin(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&, unsigned int*) {
    fail(19);
    return 19;
}

// Nothing is deleted: the four arguments are ignored.
int CertificateCollectionX::DeleteDevStruct(const std::string&, const std::string&, const std::string&, const std::string&) {
    fail(19);
    return 19;
}
