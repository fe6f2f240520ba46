// Shared by the enrolment tests: a demo virtual key, the renewal CA tool run
// on a request, and small readers of the key's state.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <json/json.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CertificateCollectionX.h"
#include "DeviceFixture.h"
#include "OpensslPtr.h"
#include "TestTree.h"
#include "lib_enum_fixture.h"
#include "util/util.h"

namespace enrol_test {

using motru_test::run;
using motru_test::shellQuote;
using motru_test::TestTree;

const char kCsp[] = "virtual key csp";
const char kApp[] = "QUVOAPPLICATION_RSA";

// The renew reply's texts for one request.
struct Reply {
    std::string signP7b, certSn, doubleP7b, doubleSn, sessionKey, encKey;
    std::string signText() const { return signP7b + "!!!" + certSn; }
    std::string encText() const { return doubleP7b + "!!!" + doubleSn; }
};

inline Json::Value parseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    if (!r->parse(text.data(), text.data() + text.size(), &v, &errs)) return Json::Value();
    return v;
}

inline std::string storeOf(const TestTree& tree) { return motru_test::demoStore(tree); }

// Runs the renewal CA tool with the demo store's SM2 CA; extra: further options.
inline bool issue(const TestTree& tree, const std::string& request, Reply& r, const std::string& extra = "") {
    tree.writeFile("p10.txt", request);
    std::string ca = storeOf(tree) + "/ca/sm2/";
    std::string out;
    int rc = run(shellQuote(motru_test::stageBin("renewalca")) + " issue --cert " + shellQuote(ca + "cert.pem") +
                     " --key " + shellQuote(ca + "key.pem") + " --p10 @" + shellQuote(tree.path("p10.txt")) + " " +
                     extra + " 2>/dev/null",
                 &out);
    Json::Value v = parseJson(out);
    if (rc != 0 || !v.isObject()) return false;
    r.signP7b = v["signP7b"].asString();
    r.certSn = v["certSn"].asString();
    r.doubleP7b = v["doubleP7b"].asString();
    r.doubleSn = v["doubleSn"].asString();
    r.sessionKey = v["doubleEncryptedSessionKey"].asString();
    r.encKey = v["doubleEncryptedPrivateKey"].asString();
    return true;
}

// The two parts of a request output.
struct RequestOut {
    std::string request, container;
};
inline RequestOut splitOutput(const std::string& out) {
    size_t pos = out.find('!');
    if (pos == std::string::npos) return {out, ""};
    return {out.substr(0, pos), out.substr(pos + 3)};
}

// The key's state as `softkey show` reports it.
inline Json::Value show(const TestTree& tree) {
    std::string out;
    motru_test::softkey(tree, "show", &out);
    return parseJson(out);
}

// The container of the demo application with that name, or null.
inline Json::Value container(const TestTree& tree, const std::string& name) {
    Json::Value s = show(tree);
    for (const Json::Value& c : s["devices"][0]["apps"][0]["containers"])
        if (c["name"].asString() == name) return c;
    return Json::Value();
}

// Every handle the key gave out (devices to session keys and hashes) was closed again.
inline bool callsClosed(const TestTree& tree) { return motru_test::softkey(tree, "calls --check") == 0; }

// The key's fault file (lines "SKF_Name=STATUS[@N]"), re-read by the driver on every call.
inline void setFault(const TestTree& tree, const std::string& line) {
    std::ofstream(storeOf(tree) + "/faults", std::ios::trunc) << line << "\n";
}
inline void clearFaults(const TestTree& tree) { std::ofstream(storeOf(tree) + "/faults", std::ios::trunc); }

// Every file of the key's store but its logs and fault file: equal snapshots, an unchanged key.
inline std::map<std::string, std::string> snapshot(const TestTree& tree) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::string root = storeOf(tree);
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().string().substr(root.size());
        if (!e.is_regular_file() || rel == "/calls.log" || rel == "/faults" || rel == "/.lock") continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        files[rel] = content.str();
    }
    return files;
}

inline size_t containerCount(const TestTree& tree) {
    namespace fs = std::filesystem;
    std::string dir = storeOf(tree) + "/devices/VirtualKey01/apps/" + kApp + "/containers";
    size_t n = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) n += e.is_directory() ? 1 : 0;
    return n;
}

inline std::string b64(const std::string& bytes) { return b64Encode(bytes); }
inline std::string unb64(const std::string& text) {
    std::string out;
    b64Decode(text, out);
    return out;
}

using PKey = motru::PKeyPtr;

// The public key of a Base64 DER request, or null.
inline PKey requestKey(const std::string& base64) {
    std::string der = unb64(base64);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!req) return nullptr;
    PKey key(EVP_PKEY_dup(X509_REQ_get0_pubkey(req)));
    X509_REQ_free(req);
    return key;
}

}  // namespace enrol_test
