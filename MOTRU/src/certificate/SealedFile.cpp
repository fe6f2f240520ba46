// Sealed-file records and the opening of the two files.
#include "SealedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace motru {

bool openFilePair(const std::string& inPath, const std::string& outPath, FilePtr& in, FilePtr& out) {
    in.reset(std::fopen(inPath.c_str(), "rb"));
    struct stat inSt {};
    bool inOk = in && fstat(fileno(in.get()), &inSt) == 0 && !S_ISDIR(inSt.st_mode);

    // Opened without O_TRUNC so that the input is not emptied if both paths lead to one file.
    // Comparing device and inode also catches links and different spellings of a path; truncation
    // follows only after that.
    int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    struct stat outSt {};
    if (fstat(fd, &outSt) != 0 || (inOk && inSt.st_dev == outSt.st_dev && inSt.st_ino == outSt.st_ino)) {
        ::close(fd);
        return false;
    }
    if (S_ISREG(outSt.st_mode) && ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    // From here the FILE owns the descriptor; until then each failure has to close it by hand.
    out.reset(fdopen(fd, "wb"));
    if (!out) {
        ::close(fd);
        return false;
    }
    // An unreadable input is reported only now, after the output has been created or emptied.
    return inOk;
}

// Writes a four-byte big-endian length, then the DER: 300 bytes give the header 00 00 01 2C. The
// flush brings out write errors such as a full disk here.
bool writeSealedRecord(FILE* out, const std::string& der) {
    if (der.size() > UINT32_MAX) return false;
    const uint32_t n = static_cast<uint32_t>(der.size());
    const unsigned char head[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    return std::fwrite(head, 1, 4, out) == 4 && std::fwrite(der.data(), 1, der.size(), out) == der.size() &&
           std::fflush(out) == 0;
}

SealedRecordReader::SealedRecordReader(FILE* in) : m_in(in) {
    struct stat st {};
    if (fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode)) {
        m_sized = true;
        m_size = static_cast<int64_t>(st.st_size);
    }
}

SealedRecordReader::Result SealedRecordReader::next(std::string& der) {
    unsigned char head[4];
    size_t got = std::fread(head, 1, 4, m_in);
    // No bytes at a record boundary is the normal end; one to three mean a cut header.
    if (got == 0) return std::ferror(m_in) ? ReadError : End;
    if (got < 4) return std::ferror(m_in) ? ReadError : Malformed;
    m_pos += 4;
    const uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    // Checked before allocating, so a false length cannot claim more memory than the limit or the
    // rest of a regular file.
    if (len > kMaxSealRecord || (m_sized && static_cast<int64_t>(len) > m_size - m_pos)) return Malformed;
    der.assign(len, '\0');
    got = len ? std::fread(&der[0], 1, len, m_in) : 0;
    if (got < len) return std::ferror(m_in) ? ReadError : Malformed;
    m_pos += len;
    return Record;
}

}  // namespace motru
