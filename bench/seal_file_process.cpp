// The library's side of the sealed-file comparison as a process of its own,
// set against the openssl command by bench_envelope: seals a file for, or
// opens it with, the RSA encryption key of the virtual key whose driver is
// named, through the library's exports.
//
//   seal_file_process seal|open|idle DRIVER [IN OUT]
//
// idle makes the certificate object and stops: the process's own floor.
// Exits with 0 when the library call succeeded.
#include <cstdio>
#include <memory>
#include <string>

#include "DeviceFixture.h"
#include "MOTRU.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 2 ? argv[1] : "";
    if (!(mode == "idle" && argc == 3) && !((mode == "seal" || mode == "open") && argc == 5)) {
        std::fprintf(stderr, "usage: seal_file_process seal|open|idle DRIVER [IN OUT]\n");
        return 2;
    }
    std::unique_ptr<CertificateX> cert(motru_test::deviceCertificate(argv[2], 1, false));
    if (!cert) return 1;
    if (mode == "idle") return 0;
    if (mode == "seal") return CertificateX_EnvSealFile(cert.get(), argv[3], argv[4]) == 0 ? 0 : 1;
    if (CertificateX_set_UserPIN(cert.get(), "60753924") != 0) return 1;
    return CertificateX_EnvOpenFile(cert.get(), argv[3], argv[4]) == 0 ? 0 : 1;
}
