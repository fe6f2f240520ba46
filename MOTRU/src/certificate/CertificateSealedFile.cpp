// Sealed envelope files: one envelope per 10 MiB chunk, streamed.
#include <vector>

#include "CertificateX.h"
#include "Pkcs7Common.h"
#include "SealedFile.h"

using motru::FilePtr;
using motru::SealedRecordReader;

// Seals a file chunk by chunk into a row of independent envelope records and opens such a file
// again in the same order. Neither direction holds more than one record at a time, so memory use
// does not grow with the file. Input and output paths must differ as text, because the output is
// written while the input is still being read. A 25 MiB file gives records of 10, 10 and 5 MiB, a
// 20 MiB file two full ones and an empty one.
int CertificateX::EnvSealFile(const std::string& inPath, const std::string& outPath) {
    clearErr();
    if (inPath.empty() || outPath.empty() || inPath == outPath) return fail(ERR_CERTIFICATEX_FILESELECT);
    FilePtr in, out;
    if (!motru::openFilePair(inPath, outPath, in, out)) return fail(ERR_CERTIFICATEX_FILESELECT);

    // Buffers live across chunks: their memory is reused, not faulted in anew.
    std::vector<unsigned char> chunk(motru::kSealChunk);
    std::string der;
    for (;;) {
        const size_t got = std::fread(chunk.data(), 1, chunk.size(), in.get());
        // A short read is either the end of the file or an error, and only ferror tells which.
        if (got < chunk.size() && std::ferror(in.get())) return fail(ERR_CERTIFICATEX_READFROMFILE);
        // The code recorded by sealEnvelope is passed on, not replaced by a general one.
        if (sealEnvelope(chunk.data(), got, der) != 0) return get_LastError();
        if (!motru::writeSealedRecord(out.get(), der)) return fail(ERR_CERTIFICATEX_FILEFORSAVE);
        // A full chunk may be followed by the end: the next read then makes
        // the record of an empty chunk.
        if (got < chunk.size()) break;
    }
    in.reset();
    // Buffered data may fail to reach the disk only now, so the result counts. The release keeps
    // FilePtr from closing the file twice.
    if (std::fclose(out.release()) != 0) return fail(ERR_CERTIFICATEX_FILEFORSAVE);
    return 0;
}

int CertificateX::ExtSealFile(const std::string& inPath, const std::string& outPath) {
    return EnvSealFile(inPath, outPath);
}

int CertificateX::EnvOpenFile(const std::string& inPath, const std::string& outPath) {
    clearErr();
    if (inPath.empty()) return fail(ERR_CERTIFICATEX_FILESELECT);
    if (outPath.empty()) return fail(ERR_CERTIFICATEX_FILEFORSAVE);
    if (inPath == outPath) return fail(ERR_CERTIFICATEX_FILESELECT);
    FilePtr in, out;
    if (!motru::openFilePair(inPath, outPath, in, out)) return fail(ERR_CERTIFICATEX_FILESELECT);

    SealedRecordReader reader(in.get());
    std::string der, plain;  // reused across records
    for (;;) {
        const SealedRecordReader::Result r = reader.next(der);
        // Only a clean end of the records leaves the loop for the success path.
        if (r == SealedRecordReader::End) break;
        if (r == SealedRecordReader::ReadError) return fail(ERR_CERTIFICATEX_READFROMFILE);
        if (r == SealedRecordReader::Malformed) return fail(ERR_CERTIFICATEX_INVALIDPKCS7);
        if (openEnvelope(motru::bytes(der), der.size(), true, plain) != 0) return get_LastError();
        const bool written =
            std::fwrite(plain.data(), 1, plain.size(), out.get()) == plain.size() && std::fflush(out.get()) == 0;
        // The plaintext is wiped before the write result is tested, so a failed write does not
        // leave it in memory.
        OPENSSL_cleanse(&plain[0], plain.size());
        if (!written) return fail(ERR_CERTIFICATEX_FILEFORSAVE);
    }
    in.reset();
    if (std::fclose(out.release()) != 0) return fail(ERR_CERTIFICATEX_FILEFORSAVE);
    return 0;
}

int CertificateX::ExtOpenFile(const std::string& inPath, const std::string& outPath) {
    return EnvOpenFile(inPath, outPath);
}
