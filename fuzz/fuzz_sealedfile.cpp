// Sealed-file reading on a fuzzed file: every record is framed and read as an
// envelope, then EnvOpenFile runs on the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CertificateX.h"
#include "Envelope.h"
#include "SealedFile.h"

namespace {

struct Paths {
    std::string dir;
    Paths() {
        char tmpl[] = "/tmp/fuzz-sealedfile-XXXXXX";
        if (mkdtemp(tmpl)) dir = tmpl;
    }
    ~Paths() {
        std::remove((dir + "/in").c_str());
        std::remove((dir + "/out").c_str());
        rmdir(dir.c_str());
    }
};

const Paths& paths() {
    static const Paths p;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in = paths().dir + "/in", out = paths().dir + "/out";
    FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    motru::FilePtr file(std::fopen(in.c_str(), "rb"));
    if (file) {
        motru::SealedRecordReader reader(file.get());
        std::string der;
        while (reader.next(der) == motru::SealedRecordReader::Record) {
            motru::EnvelopeParts parts;
            motru::parseEnvelope(reinterpret_cast<const unsigned char*>(der.data()), der.size(), parts);
        }
    }
    CertificateX x;
    x.EnvOpenFile(in, out);
    return 0;
}
