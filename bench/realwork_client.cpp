// The measuring side of bench/realwork: the work of a page showing a
// certificate, over the program's local service on one keep-alive HTTP
// connection, against the same library calls made directly in this process
// on the same virtual key, in interleaved rounds (the order swapped every
// round). Also a property read (231) alone, both ways, in turns.
//
//   realwork_client ROOT PORT ROUNDS PID
//
// ROOT is the deployment tree the program runs from: this process works in
// ROOT/bin and binds ROOT/lib/libMOTRU.so as the program does. PID is the
// program's: the CPU time of its handling thread (from /proc) is reported
// beside the wall time, as this thread's own CPU time is for the direct
// calls. Every reply is checked against the direct result; prints the figures
// as ratios.
#include <dirent.h>
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "HttpTestClient.h"
#include "MOTRU.h"

namespace {

using Clock = std::chrono::steady_clock;

// The program binds the library lazily and deeply; so does this side.
constexpr int kOpenFlags = RTLD_LAZY | RTLD_DEEPBIND;

struct Library {
    decltype(&CertificateCollectionX_new) newCollection = nullptr;
    decltype(&CertificateCollectionX_set_PinDialogCallback) setPinCallback = nullptr;
    decltype(&CertificateCollectionX_Load) load = nullptr;
    decltype(&CertificateCollectionX_GetAt) getAt = nullptr;
    decltype(&CertificateX_get_Subject) subject = nullptr;
    decltype(&CertificateCollectionX_free) freeCollection = nullptr;
    decltype(&CertificateX_free) freeCertificate = nullptr;

    bool bind(const std::string& path) {
        void* h = dlopen(path.c_str(), kOpenFlags);
        if (!h) return false;
        const auto get = [h](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
            return fn != nullptr;
        };
        return get(newCollection, "CertificateCollectionX_new") &&
               get(setPinCallback, "CertificateCollectionX_set_PinDialogCallback") &&
               get(load, "CertificateCollectionX_Load") && get(getAt, "CertificateCollectionX_GetAt") &&
               get(subject, "CertificateX_get_Subject") && get(freeCollection, "CertificateCollectionX_free") &&
               get(freeCertificate, "CertificateX_free");
    }
};

void noPin(char* pin, void*) { pin[0] = '\0'; }

constexpr int kSteps = 4;
const char* const kStepNames[kSteps] = {"100 new collection", "102 Load", "103 GetAt 0", "231 Subject"};

struct Round {
    double step[kSteps] = {};  // wall time, microseconds
    double cpu[kSteps] = {};   // CPU time of the thread doing the work
    double total() const { return step[0] + step[1] + step[2] + step[3]; }
    double cpuTotal() const { return cpu[0] + cpu[1] + cpu[2] + cpu[3]; }
};

double micros(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

double threadCpuMicros() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The CPU time of one thread of another process, from its schedstat (ns);
// read while the thread waits for the next request, it is up to date.
class ThreadCpu {
public:
    ThreadCpu() = default;
    explicit ThreadCpu(std::string path) : m_path(std::move(path)) {}
    double micros() const {
        std::ifstream f(m_path);
        unsigned long long ns = 0;
        f >> ns;
        return static_cast<double>(ns) / 1e3;
    }

private:
    std::string m_path;
};

// The program's busiest "http-handler" thread: the one that has answered this
// client (the other listener's thread is idle).
ThreadCpu handlingThread(const std::string& pid) {
    const std::string tasks = "/proc/" + pid + "/task/";
    DIR* dir = opendir(tasks.c_str());
    if (!dir) return ThreadCpu();
    std::string best;
    double most = -1;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = tasks + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string name;
        std::getline(comm, name);
        const double cpu = ThreadCpu(task + "/schedstat").micros();
        if (name == "http-handler" && cpu > most) {
            most = cpu;
            best = task + "/schedstat";
        }
    }
    closedir(dir);
    return ThreadCpu(best);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "realwork_client: %s\n", what.c_str());
    std::exit(1);
}

// The subject as the library gives it: the size, then the text.
std::string readSubject(const Library& lib, void* cert) {
    int size = 0;
    if (lib.subject(cert, nullptr, &size) != 0 || size <= 0) return std::string();
    std::vector<char> buffer(static_cast<size_t>(size), '\0');
    char* p = buffer.data();
    if (lib.subject(cert, &p, &size) != 0) return std::string();
    return std::string(buffer.data());
}

// The reply the program gives for a text: {"RetVal":"..."}, escaped as Qt writes it.
std::string textReply(const std::string& text) {
    std::string out = "{\"RetVal\":\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"}";
}

// The GUID in a {"RetVal":"{...}"} reply, or empty.
std::string guidOf(const std::string& reply) {
    const std::string head = "{\"RetVal\":\"{";
    if (reply.compare(0, head.size(), head) != 0 || reply.size() != head.size() + 37 + 2) return std::string();
    return reply.substr(head.size() - 1, 38);
}

class Service {
public:
    explicit Service(uint16_t port) {
        if (!m_client.connect(port)) fail("cannot connect to the program");
    }
    std::string post(const std::string& body) {
        const httptest::Response r = m_client.post(body);
        if (!r.ok || r.status != 200) fail("no reply to " + body);
        return r.body;
    }

private:
    httptest::Client m_client;
};

// The page's work over the service; the subject reply checked against expected.
Round overService(Service& s, const ThreadCpu& handler, const std::string& expectedSubject, std::string* certGuid) {
    Round r;
    std::string collection, loaded, cert, subject;
    const std::string bodies[kSteps] = {"{\"QUVOFunctionID\":100}", "{\"QUVOFunctionID\":102,\"iccx_guid\":\"",
                                        "{\"QUVOFunctionID\":103,\"iccx_guid\":\"",
                                        "{\"QUVOFunctionID\":231,\"icx_guid\":\""};
    for (int step = 0; step < kSteps; ++step) {
        const double c0 = handler.micros();
        const auto t0 = Clock::now();
        switch (step) {
        case 0: collection = guidOf(s.post(bodies[0])); break;
        case 1: loaded = s.post(bodies[1] + collection + "\"}"); break;
        case 2: cert = guidOf(s.post(bodies[2] + collection + "\",\"parameterValue1\":0}")); break;
        default: subject = s.post(bodies[3] + cert + "\"}"); break;
        }
        const auto t1 = Clock::now();
        r.cpu[step] = handler.micros() - c0;
        r.step[step] = micros(t0, t1);
    }
    if (collection.empty() || loaded != "{\"RetVal\":0}" || cert.empty() || subject != textReply(expectedSubject))
        fail("unexpected replies: " + collection + " " + loaded + " " + cert + " " + subject);
    if (certGuid) *certGuid = cert;
    return r;
}

// The same calls made directly; the objects are freed after the round, outside the timing.
Round direct(const Library& lib, std::string* subject) {
    Round r;
    void* collection = nullptr;
    void* cert = nullptr;
    int loaded = -1;
    for (int step = 0; step < kSteps; ++step) {
        const double c0 = threadCpuMicros();
        const auto t0 = Clock::now();
        switch (step) {
        case 0:
            lib.newCollection(&collection);
            if (collection) lib.setPinCallback(collection, noPin, nullptr);
            break;
        case 1: loaded = collection ? lib.load(collection) : -1; break;
        case 2:
            if (collection) lib.getAt(collection, 0, &cert);
            break;
        default: *subject = cert ? readSubject(lib, cert) : std::string(); break;
        }
        const auto t1 = Clock::now();
        r.cpu[step] = threadCpuMicros() - c0;
        r.step[step] = micros(t0, t1);
    }
    if (!collection || loaded != 0 || !cert || subject->empty()) fail("the direct calls failed");
    lib.freeCertificate(cert);
    lib.freeCollection(collection);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: realwork_client ROOT PORT ROUNDS PID");
    const std::string root = argv[1];
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const int rounds = std::max(3, std::atoi(argv[3]));
    if (chdir((root + "/bin").c_str()) != 0) fail("no " + root + "/bin");
    Library lib;
    if (!lib.bind(root + "/lib/libMOTRU.so")) fail("cannot bind the library");
    // The library's diagnostic lines go to standard error, which bench/realwork
    // sends to a file as it does the program's.

    Service service(port);
    std::string subject;
    direct(lib, &subject);
    overService(service, ThreadCpu(), subject, nullptr);  // the handling thread has now answered
    const ThreadCpu handler = handlingThread(argv[4]);
    for (int warm = 0; warm < 3; ++warm) {
        direct(lib, &subject);
        overService(service, handler, subject, nullptr);
    }

    std::vector<Round> viaService, viaLibrary;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            viaService.push_back(overService(service, handler, subject, nullptr));
            viaLibrary.push_back(direct(lib, &subject));
        } else {
            viaLibrary.push_back(direct(lib, &subject));
            viaService.push_back(overService(service, handler, subject, nullptr));
        }
    }

    // Function 231 alone on one certificate, and a request naming no function
    // (the service's floor: parsing, lock, log, reply, no library call).
    std::string certGuid;
    overService(service, handler, subject, &certGuid);
    void* collection = nullptr;
    void* cert = nullptr;
    lib.newCollection(&collection);
    lib.load(collection);
    lib.getAt(collection, 0, &cert);
    if (!cert) fail("no certificate");
    const std::string subjectBody = "{\"QUVOFunctionID\":231,\"icx_guid\":\"" + certGuid + "\"}";
    const std::string expected = textReply(subject);
    std::vector<double> readService, readLibrary, floor;
    for (int i = 0; i < rounds * 10; ++i) {
        auto t0 = Clock::now();
        const std::string reply = service.post(subjectBody);
        auto t1 = Clock::now();
        const std::string text = readSubject(lib, cert);
        auto t2 = Clock::now();
        service.post("{\"QUVOFunctionID\":101}");
        auto t3 = Clock::now();
        if (reply != expected || text != subject) fail("subjects differ");
        readService.push_back(micros(t0, t1));
        readLibrary.push_back(micros(t1, t2));
        floor.push_back(micros(t2, t3));
    }
    lib.freeCertificate(cert);
    lib.freeCollection(collection);

    std::vector<double> totalService, totalLibrary, roundRatio, cpuService, cpuLibrary;
    for (int i = 0; i < rounds; ++i) {
        totalService.push_back(viaService[i].total());
        totalLibrary.push_back(viaLibrary[i].total());
        roundRatio.push_back(viaService[i].total() / viaLibrary[i].total());
        cpuService.push_back(viaService[i].cpuTotal());
        cpuLibrary.push_back(viaLibrary[i].cpuTotal());
    }
    std::printf("a page showing a certificate (100 -> 102 -> 103 0 -> 231), %d interleaved rounds, medians:\n", rounds);
    std::printf(
        "  service: the program over one keep-alive HTTP connection (request to reply, as a page sees it)\n"
        "  direct:  the same library calls in one process, on the same virtual key (new with a PIN\n"
        "           callback, Load, GetAt 0, the subject's size then the subject; freed after each round)\n"
        "  cpu:     CPU time of the program's handling thread / of the thread making the direct calls\n");
    std::printf("  %-20s %11s %11s %7s  %11s %11s %7s\n", "step", "service us", "direct us", "ratio", "cpu service",
                "cpu direct", "ratio");
    for (int s = 0; s < kSteps; ++s) {
        std::vector<double> a, b, ca, cb;
        for (int i = 0; i < rounds; ++i) {
            a.push_back(viaService[i].step[s]);
            b.push_back(viaLibrary[i].step[s]);
            ca.push_back(viaService[i].cpu[s]);
            cb.push_back(viaLibrary[i].cpu[s]);
        }
        std::printf("  %-20s %11.1f %11.1f %7.2f  %11.1f %11.1f %7.2f\n", kStepNames[s], median(a), median(b),
                    median(a) / median(b), median(ca), median(cb), median(ca) / median(cb));
    }
    std::printf("  %-20s %11.1f %11.1f %7.2f  %11.1f %11.1f %7.2f\n", "whole sequence", median(totalService),
                median(totalLibrary), median(totalService) / median(totalLibrary), median(cpuService),
                median(cpuLibrary), median(cpuService) / median(cpuLibrary));
    std::printf("  ratio service/direct of each round: median %.2f, range %.2f-%.2f (aim <= 1.2)\n", median(roundRatio),
                *std::min_element(roundRatio.begin(), roundRatio.end()),
                *std::max_element(roundRatio.begin(), roundRatio.end()));
    std::printf("function 231 alone on one certificate, %d in turns, medians:\n", rounds * 10);
    std::printf(
        "  service %.1f us, direct %.1f us (size then text), ratio %.2f; a request naming no function\n"
        "  (the service's floor: parsing, lock, log, reply): %.1f us\n",
        median(readService), median(readLibrary), median(readService) / median(readLibrary), median(floor));
    return 0;
}
