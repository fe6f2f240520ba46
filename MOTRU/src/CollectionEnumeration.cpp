// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

int CertificateCollectionX::Load() {
    fail(19);
    return 0;
}
