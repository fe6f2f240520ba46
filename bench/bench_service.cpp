// The local service under load, in one run:
//  - a property read (function 231) over HTTP keep-alive with 16 concurrent
//    connections, against the kit answering a constant JSON reply of the same
//    size (the kit's own ceiling): requests per second and p99 latency;
//  - a PKCS#1 signature (function 202) over HTTP against the same signature
//    through the library call alone.
// The real library and a virtual key in a temporary tree.
#include <sched.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "HttpTestClient.h"
#include "TestTree.h"
#include "appContext.h"
#include "klog.h"
#include "loadMOTRU.h"
#include "localService.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

KLog g_mklog((fs::temp_directory_path() / ("quvo-bench-" + std::to_string(::getpid()) + ".log")).string());
CAppContext g_AppContext;

namespace {

constexpr int kConnections = 16;
constexpr auto kRoundTime = std::chrono::milliseconds(500);
constexpr int kRounds = 8;  // per side, taken in turns so both see the same machine
constexpr int kSignatures = 300;

struct Load {
    double seconds = 0;
    long requests = 0;
    std::vector<double> latencies;  // microseconds
    bool ok = true;

    double perSecond() const { return static_cast<double>(requests) / seconds; }
    double perSecondSince(const Load& earlier) const {
        return static_cast<double>(requests - earlier.requests) / (seconds - earlier.seconds);
    }
    double p99() {
        std::sort(latencies.begin(), latencies.end());
        return latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
};

// kConnections keep-alive clients posting body for one round, added to load.
void runLoad(uint16_t port, const std::string& body, Load& load) {
    std::vector<std::vector<double>> latencies(kConnections);
    std::atomic<bool> failed{false};
    std::atomic<long> done{0};
    const auto start = Clock::now();
    const auto end = start + kRoundTime;
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] {
            httptest::Client c;
            if (!c.connect(port)) {
                failed = true;
                return;
            }
            while (Clock::now() < end) {
                const auto t0 = Clock::now();
                const httptest::Response r = c.post(body);
                if (!r.ok || r.status != 200) {
                    failed = true;
                    return;
                }
                latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                ++done;
            }
        });
    }
    for (auto& t : threads) t.join();
    load.seconds += std::chrono::duration<double>(Clock::now() - start).count();
    load.requests += done;
    for (const auto& l : latencies) load.latencies.insert(load.latencies.end(), l.begin(), l.end());
    load.ok = load.ok && !failed && done > 0;
}

void pinToOneCpu() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        sched_setaffinity(static_cast<pid_t>(std::stol(task.path().filename().string())), sizeof one, &one);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string json(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); }

QJsonObject post(uint16_t port, const QJsonObject& request) {
    const httptest::Response r = httptest::postOnce(port, json(request));
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
}

// The library's own signing path as the dispatcher drives it: size, then the call.
std::string librarySign(const loadMOTRU& m, void* cert, const char* base64) {
    int size = 0;
    m.CertificateX_PKCS1Base64(cert, base64, nullptr, &size);
    std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
    char* p = buffer.data();
    m.CertificateX_PKCS1Base64(cert, base64, &p, &size);
    return std::string(buffer.data());
}

int fail(const char* what) {
    std::fprintf(stderr, "bench_service: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    motru_test::TestTree tree;
    std::string out;
    if (motru_test::run(motru_test::shellQuote(motru_test::stageBin("softkey")) + " demo " +
                        motru_test::shellQuote(tree.root()) + " >/dev/null 2>&1") != 0)
        return fail("softkey demo failed");
    fs::copy_file(motru_test::stageLib("libMOTRU.so"), tree.path("lib/libMOTRU.so"));
    loadMOTRU table;
    if (table.dlsymAllInterface(tree.path("lib/libMOTRU.so").c_str()) != 0) return fail("library not bound");
    setMotruTable(&table);

    JQHttpServer::TcpServerManage service(1);
    service.setHttpAcceptedCallback([](QPointer<JQHttpServer::Session> s) { onHttpAccepted(s, nullptr); });
    if (!service.listen(QHostAddress::LocalHost, 0)) return fail("listen");
    const uint16_t port = service.serverPort();

    // The RSA signature certificate of the demo key, its PIN set.
    const QString c = post(port, {{"QUVOFunctionID", 100}})["RetVal"].toString();
    post(port, {{"QUVOFunctionID", 119}, {"iccx_guid", c}, {"parameterValue1", 0x20}});
    post(port, {{"QUVOFunctionID", 138}, {"iccx_guid", c}, {"parameterValue1", "rsa"}});
    post(port, {{"QUVOFunctionID", 102}, {"iccx_guid", c}});
    const QString x =
        post(port, {{"QUVOFunctionID", 103}, {"iccx_guid", c}, {"parameterValue1", 0}})["RetVal"].toString();
    if (x.isEmpty()) return fail("no certificate");
    post(port, {{"QUVOFunctionID", 280}, {"icx_guid", x}, {"parameterValue1", "60753924"}});

    // Property reads against the kit's ceiling with the same reply.
    const std::string readBody = json({{"QUVOFunctionID", 231}, {"icx_guid", x}});
    const QJsonObject subjectReply = post(port, {{"QUVOFunctionID", 231}, {"icx_guid", x}});
    JQHttpServer::TcpServerManage ceiling(1);
    ceiling.setHttpAcceptedCallback(
        [subjectReply](QPointer<JQHttpServer::Session> s) { s->replyJsonObject(subjectReply); });
    if (!ceiling.listen(QHostAddress::LocalHost, 0)) return fail("listen");
    Load kit, read, warm;
    runLoad(port, readBody, warm);
    runLoad(ceiling.serverPort(), readBody, warm);
    std::vector<double> roundRatios;  // each round's service/kit: a disturbed round counts once
    for (int round = 0; round < kRounds; ++round) {
        const Load kitBefore = kit, readBefore = read;
        runLoad(ceiling.serverPort(), readBody, kit);
        runLoad(port, readBody, read);
        roundRatios.push_back(read.perSecondSince(readBefore) / kit.perSecondSince(kitBefore));
    }
    if (!kit.ok || !read.ok) return fail("load run failed");

    // One signature at a time: over HTTP, and through the library alone.
    const std::string data = QByteArray(256, 'm').toBase64().toStdString();
    const std::string signBody =
        json({{"QUVOFunctionID", 202}, {"icx_guid", x}, {"parameterValue1", QString::fromStdString(data)}});
    void* collection = nullptr;
    table.CertificateCollectionX_new(&collection);
    table.CertificateCollectionX_set_CF_KeyUsage(collection, 0x20);
    table.CertificateCollectionX_set_CF_CertAlg(collection, "rsa");
    table.CertificateCollectionX_Load(collection);
    void* cert = nullptr;
    table.CertificateCollectionX_GetAt(collection, 0, &cert);
    if (!cert) return fail("no certificate in the library");
    table.CertificateX_set_UserPIN(cert, "60753924");

    // Every thread of the process on one CPU: the handling thread signs on the
    // core the library call alone uses, whatever else the machine runs.
    pinToOneCpu();
    httptest::Client client;
    if (!client.connect(port)) return fail("connect");
    std::string viaHttp, viaLibrary;
    for (int warm = 0; warm < 10; ++warm) {
        client.post(signBody);
        librarySign(table, cert, data.c_str());
    }
    // Taken in turns, so both see the same machine; medians, so a stray pause counts once.
    std::vector<double> http, library;
    for (int i = 0; i < kSignatures; ++i) {
        auto t0 = Clock::now();
        viaHttp = client.post(signBody).body;
        auto t1 = Clock::now();
        viaLibrary = librarySign(table, cert, data.c_str());
        auto t2 = Clock::now();
        http.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        library.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    const double httpMicros = median(http), libMicros = median(library);
    // The kit's own round trip with a constant reply, for reference.
    httptest::Client probe;
    if (!probe.connect(ceiling.serverPort())) return fail("connect");
    std::vector<double> trip;
    for (int i = 0; i < kSignatures; ++i) {
        auto t0 = Clock::now();
        probe.post(readBody);
        trip.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (viaLibrary.empty() || viaHttp.find(viaLibrary) == std::string::npos) return fail("signatures differ");

    const double readP99 = read.p99(), kitP99 = kit.p99();
    std::printf("property read (231), %d keep-alive connections, %d rounds of %lld ms each side:\n", kConnections,
                kRounds, static_cast<long long>(kRoundTime.count()));
    std::printf("  service  %10.0f req/s   p99 %8.0f us\n", read.perSecond(), readP99);
    std::printf("  kit only %10.0f req/s   p99 %8.0f us\n", kit.perSecond(), kitP99);
    std::printf("  ratio requests/s service/kit: %.2f (aim >= 0.8); p99 kit/service: %.2f\n",
                read.perSecond() / kit.perSecond(), kitP99 / readP99);
    std::printf("  ratio of each round: median %.2f, range %.2f-%.2f\n", median(roundRatios),
                *std::min_element(roundRatios.begin(), roundRatios.end()),
                *std::max_element(roundRatios.begin(), roundRatios.end()));
    std::printf("PKCS#1 signature (202), RSA-2048 in the virtual key, %d in a row:\n", kSignatures);
    std::printf("  over HTTP %8.0f us   library alone %8.0f us (medians; a bare round trip of the kit: %.0f us)\n",
                httpMicros, libMicros, median(trip));
    std::printf("  ratio HTTP/library: %.2f (aim <= 1.2)\n", httpMicros / libMicros);
    setMotruTable(nullptr);
    return 0;
}
