/*
 * Keeps the virtual key's state as directories and small files under one root, with devices
 * holding applications and applications holding containers. Failures come back as return values,
 * mostly through the error_code forms of the filesystem calls. State is replaced through a
 * temporary file and a rename, so a reader sees the old or the new content whole, while log lines
 * are appended. PIN records and PEM keys are built on these same helpers. No helper here takes
 * StoreLock itself, so a caller making a change of several steps must hold it.
 */
#include "Store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace fs = std::filesystem;

namespace softkey {

// A name becomes one path component. Refusing a leading dot rules out "." and "..", a slash would
// reach another directory, and a NUL would cut the path short in C calls.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > 128 || name[0] == '.') return false;
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::vector<std::string> listDirs(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // increment(ec) is used because ++ would throw. A missing directory sets ec at once and gives
    // an empty list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (validName(name) && it->is_directory(ec)) out.push_back(name);
    }
    // Directory order is unspecified; sorting keeps listings the same from call to call.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> Store::devices() const { return listDirs(m_root + "/devices"); }
std::vector<std::string> Store::apps(const std::string& dev) const { return listDirs(devDir(dev) + "/apps"); }
std::vector<std::string> Store::containers(const std::string& dev, const std::string& app) const {
    return listDirs(appDir(dev, app) + "/containers");
}

bool Store::devPresent(const std::string& dev) const {
    // Without a "present" file the device counts as plugged in. Any first line other than "1",
    // even an empty one, means removed.
    return isDir(devDir(dev)) && readText(devDir(dev) + "/present", "1") == "1";
}

bool isDir(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool isFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool makeDirs(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    // Judged by the outcome, so a directory that already existed or was just made by another
    // process is a success.
    return isDir(path);
}

bool removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    // Removing a path that does not exist sets no error and so returns true.
    return !ec;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // An empty file sets the fail bit on ss, but str() still gives an empty string, which stays
    // distinct from nullopt for a file that can't be opened.
    ss << in.rdbuf();
    return ss.str();
}

std::string readText(const std::string& path, const std::string& fallback) {
    auto data = readFile(path);
    if (!data) return fallback;
    // Only the first line counts; without a newline, find gives npos and substr takes everything.
    std::string s = data->substr(0, data->find('\n'));
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

long readNumber(const std::string& path, long fallback) {
    std::string s = readText(path);
    if (s.empty()) return fallback;
    char* end = nullptr;
    // Base 0 accepts C notation: "0x1F" is 31 and "017" is 15. Trailing text gives the fallback.
    long v = strtol(s.c_str(), &end, 0);
    return (end && *end == '\0') ? v : fallback;
}

bool writeFile(const std::string& path, const std::string& data) {
    std::ostringstream tmpName;
    // The process and thread in the name keep concurrent writers off each other's temporary file.
    // It sits beside the target because rename can't cross filesystems.
    tmpName << path << ".tmp." << getpid() << "." << std::hash<std::thread::id>()(std::this_thread::get_id());
    std::string tmp = tmpName.str();
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    // write may take only part of the data, so the loop continues from what was accepted.
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename; otherwise a crash could leave the final name pointing at
    // incomplete data.
    bool ok = done == data.size() && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when ok is
    // already false.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool appendLine(const std::string& path, const std::string& line) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The newline is joined first so that the line goes out in a single O_APPEND write, which
    // keeps lines of several processes from mixing.
    std::string l = line + "\n";
    bool ok = write(fd, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    close(fd);
    return ok;
}

StoreLock::StoreLock(const std::string& root) {
    m_fd = open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd >= 0) {
        // A signal can interrupt the wait, so it is retried. flock belongs to the open file, so a
        // second StoreLock on the same root blocks even within one process.
        while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

StoreLock::~StoreLock() {
    if (m_fd >= 0) {
        flock(m_fd, LOCK_UN);
        close(m_fd);
    }
}

std::string setting(const std::string& root, const std::string& key, const std::string& fallback) {
    std::istringstream lines(readFile(root + "/settings").value_or(""));
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        // The first matching line wins. "key=" with nothing after it returns an empty string, not
        // the fallback.
        if (eq != std::string::npos && line.compare(0, eq, key) == 0 && eq == key.size()) {
            std::string v = line.substr(eq + 1);
            while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
            return v;
        }
    }
    return fallback;
}

std::string toHex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High half first, so 0x5A becomes "5A". PIN digests are compared as this text, so the
        // letter case must not change.
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

namespace {
std::string pinDigest(const std::string& saltHex, const std::string& pin) {
    // The salt goes in as its hex text, not as raw bytes, so checkPin can reuse the stored text
    // unchanged.
    std::string input = saltHex + pin;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (!EVP_Digest(input.data(), input.size(), md, &mdLen, EVP_sha256(), nullptr)) return {};
    return toHex(md, mdLen);
}
}  // namespace

std::string hashPin(const std::string& pin) {
    uint8_t salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) return {};
    std::string saltHex = toHex(salt, sizeof salt);
    // The record is 32 hex digits of salt, a colon and 64 of SHA-256, 97 characters in all.
    return saltHex + ":" + pinDigest(saltHex, pin);
}

bool checkPin(const std::string& stored, const std::string& pin) {
    size_t colon = stored.find(':');
    if (colon == std::string::npos) return false;
    std::string expect = pinDigest(stored.substr(0, colon), pin);
    std::string have = stored.substr(colon + 1);
    // The empty test stops a failed digest from matching a record with nothing after the colon.
    // Sizes must agree first because CRYPTO_memcmp reads the same length from both sides, in time
    // that does not depend on the content.
    return !expect.empty() && expect.size() == have.size() &&
           CRYPTO_memcmp(expect.data(), have.data(), have.size()) == 0;
}

PKey loadKey(const std::string& path) {
    auto pem = readFile(path);
    if (!pem) return nullptr;
    // The BIO reads the string's memory without copying it, so pem must outlive bio; the
    // declaration order ensures that.
    motru::BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    if (!bio) return nullptr;
    return PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

bool saveKey(const std::string& path, EVP_PKEY* key) {
    motru::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    // data points into memory owned by the BIO, so it is copied into a string before the BIO is
    // freed.
    return n > 0 && writeFile(path, std::string(data, static_cast<size_t>(n)));
}

}  // namespace softkey
