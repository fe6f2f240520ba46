// fakerenewal: the test renewal server from the command line.
//   fakerenewal [--port N] [--dir DIR] [--store STORE] [--fail ACTION=FAULT]...
// Serves HTTPS on 127.0.0.1:N (0: any free port) until SIGINT or SIGTERM.
// DIR (default: fakerenewal-data in the build tree, never the working
// directory, so no key lands in a checkout) keeps the material between runs,
// made on first use: tls-ca.pem (the CA a client must trust), server.pem (server
// certificate for 127.0.0.1 and localhost, then that CA), server-key.pem, and
// the issuing CA ca-cert.pem / ca-key.pem (SM2). --store STORE issues with the
// test CA of a virtual key's store (STORE/ca/sm2) instead.
// ACTION: query, auth or renew; FAULT: http[:STATUS], refuse[:TEXT], number,
// missing:MEMBER, empty:MEMBER, notjson, foreign:sign|enc (renew: that certificate
// issued for another key), each optionally "@N" (only the N-th call).
// Prints one JSON line when it listens ({"url", "port", "tlsCa", "issuingCa"}),
// then one per request received ({"action", "method", "body", "members"}).
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "FakeRenewalServer.h"

namespace fs = std::filesystem;

namespace {

int usage() {
    std::cerr << "usage: fakerenewal [--port N] [--dir DIR] [--store STORE] [--fail ACTION=FAULT]...\n"
                 "  ACTION: query | auth | renew\n"
                 "  FAULT:  http[:STATUS] | refuse[:TEXT] | number | missing:MEMBER | empty:MEMBER | notjson |"
                 " foreign:sign|enc, optionally @N\n";
    return 2;
}

std::optional<std::string> readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& text, bool secret) {
    const fs::path tmp = p.string() + ".new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (secret) fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + p.string());
    }
    fs::rename(tmp, p);
}

peers::TestPki tlsMaterial(const fs::path& dir) {
    auto ca = readFile(dir / "tls-ca.pem"), chain = readFile(dir / "server.pem"),
         key = readFile(dir / "server-key.pem");
    peers::TestPki pki;
    if (ca && chain && key && chain->size() > ca->size()) {
        pki.caCertPem = *ca;
        pki.serverCertPem = chain->substr(0, chain->size() - ca->size());
        pki.serverKeyPem = *key;
        return pki;
    }
    pki = peers::TestPki::make({"127.0.0.1"}, {"localhost"});
    writeFile(dir / "server-key.pem", pki.serverKeyPem, true);
    writeFile(dir / "server.pem", pki.serverChainPem(), false);
    writeFile(dir / "tls-ca.pem", pki.caCertPem, false);
    return pki;
}

testca::Ca issuingCa(const fs::path& cert, const fs::path& key, bool create) {
    if (create && !(fs::exists(cert) && fs::exists(key))) {
        testca::Ca ca = testca::Ca::create(testca::KeyAlg::Sm2, "MOTRU Renewal Test CA");
        if (!ca.save(cert.string(), key.string())) throw std::runtime_error("cannot save the issuing CA");
        fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
        return ca;
    }
    return testca::Ca::load(cert.string(), key.string());
}

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return Json::writeString(b, v);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    fs::path dir = FAKERENEWAL_DEFAULT_DIR;
    std::string store;
    std::vector<std::pair<peers::RenewalStep, peers::RenewalFault>> faults;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string v = argv[++i];
        if (a == "--port") {
            try {
                port = std::stoi(v);
            } catch (const std::exception&) {
                return usage();
            }
            if (port < 0 || port > 65535) return usage();
        } else if (a == "--dir") {
            dir = v;
        } else if (a == "--store") {
            store = v;
        } else if (a == "--fail") {
            const size_t eq = v.find('=');
            const std::string action = v.substr(0, eq);
            peers::RenewalFault f;
            if (eq == std::string::npos || !peers::parseRenewalFault(v.substr(eq + 1), &f)) return usage();
            if (action == "query")
                faults.emplace_back(peers::RenewalStep::Query, f);
            else if (action == "auth")
                faults.emplace_back(peers::RenewalStep::Auth, f);
            else if (action == "renew")
                faults.emplace_back(peers::RenewalStep::Renew, f);
            else
                return usage();
        } else {
            return usage();
        }
    }

    // Signals are taken by sigwait below; the server threads inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        fs::create_directories(dir);
        dir = fs::absolute(dir);
        const bool ownCa = store.empty();
        const fs::path caCert = ownCa ? dir / "ca-cert.pem" : fs::path(store) / "ca/sm2/cert.pem";
        const fs::path caKey = ownCa ? dir / "ca-key.pem" : fs::path(store) / "ca/sm2/key.pem";
        testca::Ca ca = issuingCa(caCert, caKey, ownCa);
        peers::FakeRenewalServer server(ca, tlsMaterial(dir));
        for (const auto& [step, fault] : faults) server.setFault(step, fault);

        std::mutex outMutex;
        server.setRequestObserver([&](const peers::RenewalRequest& r) {
            Json::Value line;
            line["action"] = r.action;
            line["method"] = r.method;
            line["body"] = r.body;
            line["members"] = Json::objectValue;
            for (const auto& [k, v] : r.members) line["members"][k] = v;
            std::lock_guard<std::mutex> lock(outMutex);
            std::cout << compact(line) << std::endl;
        });
        if (!server.start(static_cast<uint16_t>(port))) {
            std::cerr << "fakerenewal: cannot listen on 127.0.0.1:" << port << "\n";
            return 1;
        }
        {
            Json::Value ready;
            ready["url"] = server.baseUrl();
            ready["port"] = server.port();
            ready["tlsCa"] = (dir / "tls-ca.pem").string();
            ready["issuingCa"] = fs::absolute(caCert).string();
            std::lock_guard<std::mutex> lock(outMutex);
            std::cout << compact(ready) << std::endl;
        }
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "fakerenewal: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
