// Whole-file reads with a size query. Only regular files are read: the file is
// opened without blocking (a FIFO or a device would otherwise hold the caller
// for ever) and checked before any byte is read.
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool read_bytes_from_file(const char* path, unsigned char* buf, int* len) {
    if (path == nullptr || *path == '\0' || len == nullptr) return false;
    Fd file{::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_size <= 0 || st.st_size > 0x7FFFFFFEL) return false;
    long size = static_cast<long>(st.st_size);
    if (buf == nullptr) {
        *len = static_cast<int>(size);
        return true;
    }
    // The caller's buffer holds the size it was told; never read beyond it.
    long capacity = *len;
    if (capacity < size) size = capacity < 0 ? 0 : capacity;
    size_t got = 0;
    while (got < static_cast<size_t>(size)) {
        ssize_t n = ::read(file.fd, buf + got, static_cast<size_t>(size) - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;  // the file shrank
        got += static_cast<size_t>(n);
    }
    *len = static_cast<int>(got);
    return true;
}
