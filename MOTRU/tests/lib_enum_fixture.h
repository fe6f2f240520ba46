// Shared by the collection tests: a demo virtual key in a temporary
// deployment tree, a collection made through the exports, and direct looks
// into the key's store (faults, retry counters, call log).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CertificateCollectionX.h"
#include "CertificateX.h"
#include "DeviceFixture.h"
#include "MOTRU.h"
#include "TestTree.h"

namespace motru_test {

constexpr const char* kDemoProvider = "Virtual Key CSP";
constexpr const char* kDemoDevice = "VirtualKey01";
constexpr const char* kDemoSerial = "VK0000000001";
constexpr const char* kDemoApp = "QUVOAPPLICATION_RSA";
constexpr const char* kDemoPin = "60753924";
constexpr int kDemoTries = 10;

// A collection through the C interface; freed with it.
class Collection {
public:
    Collection() { CertificateCollectionX_new(&m_h); }
    ~Collection() { CertificateCollectionX_free(m_h); }
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    void* h() const { return m_h; }
    CertificateCollectionX* operator->() const { return static_cast<CertificateCollectionX*>(m_h); }
    int size() const {
        int n = -1;
        CertificateCollectionX_get_Size(m_h, &n);
        return n;
    }
    int lastError() const {
        int c = -1;
        CertificateCollectionX_get_LastError(m_h, &c);
        return c;
    }
    std::string errorString() const {
        char buf[256] = {};
        char* p = buf;
        int len = 0;
        CertificateCollectionX_get_ErrorString(m_h, &p, &len);
        return std::string(buf);
    }
    int load() { return CertificateCollectionX_Load(m_h); }

private:
    void* m_h = nullptr;
};

// Certificate handles given out by the collection, freed with the guard.
struct CertHandle {
    void* h = nullptr;
    CertHandle() = default;
    explicit CertHandle(void* p) : h(p) {}
    ~CertHandle() {
        if (h) CertificateX_free(h);
    }
    CertHandle(const CertHandle&) = delete;
    CertHandle& operator=(const CertHandle&) = delete;
    CertificateX* operator->() const { return static_cast<CertificateX*>(h); }
    CertificateX* get() const { return static_cast<CertificateX*>(h); }
    explicit operator bool() const { return h != nullptr; }
};

// A demo key in its own deployment tree (cwd = <tree>/bin while it lives).
class DemoKey {
public:
    // RSA-1024 keeps key generation quick; nothing here depends on the key size.
    explicit DemoKey(const std::string& extra = std::string()) {
        m_ok = makeDemoKey(m_tree, "--alg sm2,rsa1024 " + extra);
    }

    bool ok() const { return m_ok; }
    const TestTree& tree() const { return m_tree; }
    std::string driver() const { return demoDriver(m_tree); }
    std::string store() const { return demoStore(m_tree); }
    int tool(const std::string& args, std::string* out = nullptr) const { return softkey(m_tree, args, out); }

    std::string appDir(const std::string& dev = kDemoDevice, const std::string& app = kDemoApp) const {
        return store() + "/devices/" + dev + "/apps/" + app;
    }
    // Remaining user PIN tries as the key keeps them.
    int triesLeft(const std::string& dev = kDemoDevice, const std::string& app = kDemoApp) const {
        std::ifstream f(appDir(dev, app) + "/tries_left");
        int n = -1;
        f >> n;
        return n;
    }
    // Makes the named entry point fail with status (every call).
    void fault(const std::string& entry, const std::string& status = "0x0A000001") const {
        std::ofstream(store() + "/faults", std::ios::app) << entry << "=" << status << "\n";
    }
    void clearFaults() const { std::ofstream(store() + "/faults", std::ios::trunc); }
    // Every device, application, container, session key and hash handle opened was closed.
    bool callsBalanced(std::string* report = nullptr) const { return tool("calls --check", report) == 0; }
    size_t callCount() const {
        std::ifstream f(store() + "/calls.log");
        size_t n = 0;
        std::string line;
        while (std::getline(f, line)) ++n;
        return n;
    }
    bool unplug(const std::string& dev = kDemoDevice) const { return tool("unplug " + dev) == 0; }
    bool plug(const std::string& dev = kDemoDevice) const { return tool("plug " + dev) == 0; }
    void writeStoreFile(const std::string& rel, const std::string& content) const {
        std::ofstream(store() + "/" + rel, std::ios::trunc | std::ios::binary) << content;
    }
    bool hasContainer(const std::string& name, const std::string& dev = kDemoDevice,
                      const std::string& app = kDemoApp) const {
        return run("test -d " + shellQuote(appDir(dev, app) + "/containers/" + name)) == 0;
    }
    bool hasApplication(const std::string& app, const std::string& dev = kDemoDevice) const {
        return run("test -d " + shellQuote(appDir(dev, app))) == 0;
    }

private:
    TestTree m_tree;
    bool m_ok = false;
};

#define REQUIRE_DEMO(key) ASSERT_TRUE((key).ok()) << "softkey demo failed"

// A PIN callback that counts its calls and answers a fixed PIN (empty: cancelled).
struct PinAnswer {
    std::string pin;
    int calls = 0;
};
inline void answerPin(char* buf, void* user) {
    auto* a = static_cast<PinAnswer*>(user);
    ++a->calls;
    std::snprintf(buf, MOTRU_PIN_BUFFER_SIZE, "%s", a->pin.c_str());
}

// A PIN callback that answers the given PINs in turn, the last one again when they run out.
struct PinAnswers {
    std::vector<std::string> pins;
    int calls = 0;
};
inline void answerInTurn(char* buf, void* user) {
    auto* a = static_cast<PinAnswers*>(user);
    const size_t i = std::min(static_cast<size_t>(a->calls), a->pins.size() - 1);
    ++a->calls;
    std::snprintf(buf, MOTRU_PIN_BUFFER_SIZE, "%s", a->pins[i].c_str());
}

}  // namespace motru_test
