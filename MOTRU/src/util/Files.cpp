// Whole-file reads with a size query.
#include "util.h"

#include <cstdio>
#include <memory>

namespace {
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
}  // namespace

bool read_bytes_from_file(const char* path, unsigned char* buf, int* len) {
    if (path == nullptr || *path == '\0' || len == nullptr) return false;
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
    if (!file) return false;
    if (std::fseek(file.get(), 0, SEEK_END) != 0) return false;
    long size = std::ftell(file.get());
    if (size <= 0 || size > 0x7FFFFFFEL) return false;
    if (buf == nullptr) {
        *len = static_cast<int>(size);
        return true;
    }
    // The caller's buffer holds the size it was told; never read beyond it.
    long capacity = *len;
    if (capacity < size) size = capacity < 0 ? 0 : capacity;
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return false;
    size_t got = std::fread(buf, 1, static_cast<size_t>(size), file.get());
    *len = static_cast<int>(got);
    return true;
}
