// The signedData readers and verification on fuzzed messages, given both as
// the Base64 of the fuzzed DER and as fuzzed Base64 text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CertificateX.h"
#include "util/util.h"

namespace {

void readAll(CertificateX& x, const std::string& msg) {
    x.PKCS7Verify("content given beside the message", msg);
    x.GetCertFromP7SignedData(msg);
    x.GetPlainTextFromP7SignedData(msg);
    x.GetIssuerFromP7SignedData(msg);
    x.GetSeriNoFromP7SignedData(msg);
    x.GetP1FromP7SignedData(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CertificateX x;
    readAll(x, b64Encode(data, size));
    readAll(x, std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
