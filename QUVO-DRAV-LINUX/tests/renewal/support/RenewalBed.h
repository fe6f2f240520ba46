// The bench of the renewal tests: a temporary deployment tree with the real
// library and a virtual key (softkey demo), a fake renewal server issuing with
// the key store's test CA, and the program's settings pointing at that server.
#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FakeRenewalServer.h"
#include "TestTree.h"

namespace renewal_test {

QString u(const char* utf8);

struct Progress {
    QString text;
    int percent;
    bool operator==(const Progress& o) const { return text == o.text && percent == o.percent; }
};
std::ostream& operator<<(std::ostream& os, const Progress& p);

struct WorkerRun {
    std::vector<Progress> progress;
    int closes = 0;
    // Texts reported at 0 % other than the first notice.
    std::vector<QString> failures() const;
};

// Runs one renewal worker to its end.
WorkerRun runWorker();

// Points the program's settings at port, trusts caFile, pauses 0 ms.
void configure(const motru_test::TestTree& tree, uint16_t port, const std::string& caFile);

class RenewalBed {
public:
    static constexpr const char* kDevice = "VirtualKey01";
    static constexpr const char* kApp = "QUVOAPPLICATION_RSA";
    static constexpr const char* kProvider = "virtual key csp";

    // algs: the demo key's containers ("sm2", "sm2,rsa2048", ...); pin: its user PIN.
    explicit RenewalBed(const std::string& algs, const std::string& pin = std::string());

    // Empty when the bench stands; else why not.
    std::string error;
    // The key's serial number, another for each bench: the program remembers
    // keys by it for the whole process.
    std::string keySN;

    motru_test::TestTree tree;
    std::unique_ptr<testca::Ca> ca;
    std::unique_ptr<peers::FakeRenewalServer> server;

    std::string store() const { return tree.drivers() + "/libsoftkey.so.d"; }
    std::string appDir() const;
    std::string containerDir(const std::string& name) const { return appDir() + "/containers/" + name; }
    std::set<std::string> containers() const;
    // The demo containers: name and signature serial, in the order made.
    std::vector<std::pair<std::string, std::string>> demoContainers;

    // Runs the softkey tool on the key's store; its exit status.
    int softkey(const std::string& args, std::string* out = nullptr) const;
};

std::string readFile(const std::string& path);
std::vector<unsigned char> der(X509* cert);

}  // namespace renewal_test
