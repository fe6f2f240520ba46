// Sealed files: a sequence of records, each a 4-byte big-endian length and
// the DER envelope of one chunk of the plain file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace motru {

constexpr size_t kSealChunk = 10485760;         // 10 MiB of plain input per record
constexpr uint32_t kMaxSealRecord = 64u << 20;  // no record written is near this

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Opens inPath for reading and outPath for writing. The output is created,
// and emptied only once it is known not to be the input (same device and
// inode). False when either cannot be opened or both are one file.
bool openFilePair(const std::string& inPath, const std::string& outPath, FilePtr& in, FilePtr& out);

// Writes one record and flushes it; false when the output refuses it.
bool writeSealedRecord(FILE* out, const std::string& der);

class SealedRecordReader {
public:
    enum Result { Record, End, Malformed, ReadError };

    explicit SealedRecordReader(FILE* in);
    // Next record into der. Malformed: a header cut short, a length beyond
    // the rest of the file or the maximum, or a record cut short.
    Result next(std::string& der);

private:
    FILE* m_in;
    bool m_sized = false;  // a regular file: lengths are checked against its size
    int64_t m_size = 0;
    int64_t m_pos = 0;
};

}  // namespace motru
