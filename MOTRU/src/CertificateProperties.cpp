// Not built yet: these operations fail until their group lands.
#include "CertificateCollectionX.h"
#include "CertificateX.h"

// The string getters share one failure shape: 99 goes to fail and the result is empty. An empty
// string here therefore means that nothing was looked up, not that the certificate lacks the
// field.
std::string CertificateX::GetExtensionString(const std::string&, int) {
    fail(99);
    return "";
}

std::string CertificateX::get_Subject() {
    fail(99);
    return "";
}

std::string CertificateX::get_ThumbPrintSHA1() {
    fail(99);
    return "";
}

std::string CertificateX::get_ThumbPrintMD5() {
    fail(99);
    return "";
}

std::string CertificateX::get_FriendlyName() {
    fail(99);
    return "";
}

std::string CertificateX::get_Content() {
    fail(99);
    return "";
}

std::string CertificateX::get_SerialNumber() {
    fail(99);
    return "";
}

std::string CertificateX::get_Issuer() {
    fail(99);
    return "";
}

std::string CertificateX::get_SignatureAlgorithm() {
    fail(99);
    return "";
}

std::string CertificateX::get_NotBeforeSystemTime() {
    fail(99);
    return "";
}

std::string CertificateX::get_NotAfterSystemTime() {
    fail(99);
    return "";
}

std::string CertificateX::get_IssuerUniqueIdHexString() {
    fail(99);
    return "";
}

std::string CertificateX::get_SubjectUniqueIdHexString() {
    fail(99);
    return "";
}

std::string CertificateX::get_SubjectUniqueIdPrintable() {
    fail(99);
    return "";
}

std::string CertificateX::get_IssuerUniqueIdPrintable() {
    fail(99);
    return "";
}

std::string CertificateX::get_DeviceName() {
    fail(99);
    return "";
}

std::string CertificateX::get_ApplicationName() {
    fail(99);
    return "";
}

std::string CertificateX::get_ContainerName() {
    fail(99);
    return "";
}

std::string CertificateX::get_ProviderName() {
    fail(99);
    return "";
}

std::string CertificateX::get_CryptoInterfaceName() {
    fail(99);
    return "";
}

std::string CertificateX::get_Algorithm() {
    fail(99);
    return "";
}

std::string CertificateX::get_KeySeriNo() {
    fail(99);
    return "";
}

// The integer getters return 0 rather than the failure code, because a 99 could be read as a real
// version, time, size or usage value. The returned number alone does not show the failure.
int CertificateX::get_Version() {
    fail(99);
    return 0;
}

// A caller comparing validity times must rule out a failure first, since 0 would otherwise take
// part in the comparison as if it were a time.
int CertificateX::get_NotBeforeTimestamp() {
    fail(99);
    return 0;
}

int CertificateX::get_NotAfterTimestamp() {
    fail(99);
    return 0;
}

int CertificateX::get_KeyBits() {
    fail(99);
    return 0;
}

int CertificateX::get_KeyUsage() {
    fail(99);
    return 0;
}

// The failure value is the negative answer, so a caller that tests only the result takes the path
// for a key it cannot use.
bool CertificateX::get_IsPrivateKeyAccessible() {
    fail(99);
    return false;
}
