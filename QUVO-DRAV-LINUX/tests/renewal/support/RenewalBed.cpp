/*
 * Builds the environment a renewal test runs in and runs the worker against it. The RenewalBed
 * constructor fills a temporary tree with the library and a demo key, starts a fake server that
 * issues with the CA found in that key's store, and ends by calling configure, which points the
 * process-wide settings at the server. A test then calls runWorker and compares the recorded
 * signals, or looks at the key's store through containers and softkey.
 */
#include "RenewalBed.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>

#include "config.h"
#include "renewalThread.h"

namespace fs = std::filesystem;

namespace renewal_test {

QString u(const char* utf8) { return QString::fromUtf8(utf8); }

std::ostream& operator<<(std::ostream& os, const Progress& p) {
    return os << "(" << p.text.toStdString() << ", " << p.percent << ")";
}

std::vector<QString> WorkerRun::failures() const {
    std::vector<QString> out;
    // Starts at 1 to pass over the opening notice, itself reported at 0 %. Progress of 0, 20, 0
    // gives just the third text; an empty record gives none.
    for (size_t i = 1; i < progress.size(); ++i)
        if (progress[i].percent == 0) out.push_back(progress[i].text);
    return out;
}

WorkerRun runWorker() {
    WorkerRun run;
    std::mutex m;
    renewalThread worker;
    // Connected without a receiver object, so the lambda runs in the thread that emits, and no
    // event loop is needed while wait blocks. The mutex guards run for that reason.
    QObject::connect(&worker, &renewalThread::signalsUptdatePrograss, [&](QString text, int percent) {
        std::lock_guard<std::mutex> lock(m);
        run.progress.push_back({text, percent});
    });
    QObject::connect(&worker, &renewalThread::signalsCloseDlg, [&] {
        std::lock_guard<std::mutex> lock(m);
        ++run.closes;
    });
    worker.start();
    worker.wait();
    return run;
}

void configure(const motru_test::TestTree& tree, uint16_t port, const std::string& caFile) {
    tree.writeFile("QUVO-DRAV.ini", "[SERVER]\nDELAYIP=127.0.0.1\nDELAYPORT=" + std::to_string(port) + "\n");
    Config::Release();
    Config::setConfigPath(QString::fromStdString(tree.path("QUVO-DRAV.ini")));
    renewalThread::setCaFile(QString::fromStdString(caFile));
    renewalThread::setPauseMs(0);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<unsigned char> der(X509* cert) { return testca::toDer(cert); }

// A step that fails sets error and returns, leaving ca and server null if they were not reached
// yet. Check error before using either.
RenewalBed::RenewalBed(const std::string& algs, const std::string& pin) {
    const std::string lib = motru_test::stageLib("libMOTRU.so");
    if (!fs::exists(lib)) {
        error = "the library is not built: " + lib;
        return;
    }
    fs::copy_file(lib, tree.path("lib/libMOTRU.so"));
    std::string out;
    std::string cmd = motru_test::shellQuote(motru_test::stageBin("softkey")) + " demo " +
                      motru_test::shellQuote(tree.root()) + " --alg " + algs;
    if (!pin.empty()) cmd += " --pin " + pin;
    if (motru_test::run(cmd + " 2>&1", &out) != 0) {
        error = "softkey demo failed: " + out;
        return;
    }
    static int benches = 0;
    // The counter lasts for the process: the first bench gets VK1000000001, the next VK1000000002.
    keySN = "VK" + std::to_string(1000000000 + ++benches);
    {
        std::ofstream serial(store() + "/devices/" + kDevice + "/serial", std::ios::trunc);
        serial << keySN << "\n";
        if (!serial) {
            error = "cannot set the key's serial number";
            return;
        }
    }
    for (const QJsonValue& c :
         QJsonDocument::fromJson(QByteArray::fromStdString(out)).object().value(QStringLiteral("containers")).toArray())
        demoContainers.emplace_back(c.toObject().value(QStringLiteral("name")).toString().toStdString(),
                                    c.toObject().value(QStringLiteral("sign_serial")).toString().toStdString());

    // The store's own test CA (made for the algorithms of the demo key).
    const std::string caDir = store() + (fs::exists(store() + "/ca/sm2/key.pem") ? "/ca/sm2" : "/ca/rsa");
    ca = std::make_unique<testca::Ca>(testca::Ca::load(caDir + "/cert.pem", caDir + "/key.pem"));
    server = std::make_unique<peers::FakeRenewalServer>(*ca);
    const std::string caFile = tree.path("renewal-ca.pem");
    if (!server->start() || !server->writeTlsCaFile(caFile)) {
        error = "the fake renewal server did not start";
        return;
    }
    // Comes last because the port is read from the started server.
    configure(tree, server->port(), caFile);
}

std::string RenewalBed::appDir() const { return store() + "/devices/" + kDevice + "/apps/" + kApp; }

// The error_code overload makes a missing directory give an empty set instead of an exception.
std::set<std::string> RenewalBed::containers() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(appDir() + "/containers", ec)) names.insert(e.path().filename());
    return names;
}

// args goes to the shell unquoted, so it may hold several words; a caller must quote values
// itself.
int RenewalBed::softkey(const std::string& args, std::string* out) const {
    return motru_test::run(motru_test::shellQuote(motru_test::stageBin("softkey")) + " --store " +
                               motru_test::shellQuote(store()) + " " + args + " 2>&1",
                           out);
}

}  // namespace renewal_test
