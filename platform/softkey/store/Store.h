// The virtual key's file store: devices, applications and containers as
// directories, written atomically under a lock file. Shared by the driver
// and the softkey tool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "OpensslPtr.h"

namespace softkey {

using PKey = motru::PKeyPtr;

// Names that may become one path component: 1-128 bytes, no '/', not starting with '.'.
bool validName(const std::string& name);

class Store {
public:
    explicit Store(std::string root) : m_root(std::move(root)) {}
    const std::string& root() const { return m_root; }

    std::string devDir(const std::string& dev) const { return m_root + "/devices/" + dev; }
    std::string appDir(const std::string& dev, const std::string& app) const { return devDir(dev) + "/apps/" + app; }
    std::string conDir(const std::string& dev, const std::string& app, const std::string& con) const {
        return appDir(dev, app) + "/containers/" + con;
    }
    std::string path(const std::string& rel) const { return m_root + "/" + rel; }

    // Sorted names of the subdirectories.
    std::vector<std::string> devices() const;
    std::vector<std::string> apps(const std::string& dev) const;
    std::vector<std::string> containers(const std::string& dev, const std::string& app) const;

    bool devPresent(const std::string& dev) const;

private:
    std::string m_root;
};

// Sorted names of the subdirectories of dir.
std::vector<std::string> listDirs(const std::string& dir);
bool isDir(const std::string& path);
bool isFile(const std::string& path);
bool makeDirs(const std::string& path);
bool removeTree(const std::string& path);

std::optional<std::string> readFile(const std::string& path);
// The first line, trimmed; fallback when missing.
std::string readText(const std::string& path, const std::string& fallback = std::string());
long readNumber(const std::string& path, long fallback);
// Atomic replace: temporary file, fsync, rename.
bool writeFile(const std::string& path, const std::string& data);
bool appendLine(const std::string& path, const std::string& line);

// Exclusive lock of the store (flock on <root>/.lock) for the lifetime of the object.
class StoreLock {
public:
    explicit StoreLock(const std::string& root);
    ~StoreLock();
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int m_fd = -1;
};

// PINs are kept as "salt:sha256(salt||pin)" in hexadecimal.
std::string hashPin(const std::string& pin);
bool checkPin(const std::string& stored, const std::string& pin);

// Keys as PEM PKCS#8, certificates as DER.
PKey loadKey(const std::string& path);
bool saveKey(const std::string& path, EVP_PKEY* key);

// A value of the store's settings file (lines key=value), else fallback.
std::string setting(const std::string& root, const std::string& key, const std::string& fallback);

std::string toHex(const uint8_t* data, size_t len);

}  // namespace softkey
