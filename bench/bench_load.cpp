// Load on a virtual key with 1, 10 and 100 containers, against the same
// enumeration done by direct SKF calls on the same key (same calls: one
// connection per application list, per application and per container, both
// certificates exported and decoded). Prints the time per container and the
// library / direct ratio: the library's own overhead.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "DeviceFixture.h"
#include "MOTRU.h"
#include "SkfBinding.h"
#include "TestTree.h"

namespace fs = std::filesystem;

namespace {

// One demo key per container count, each in its own tree; the working
// directory is switched to the tree of the benchmark that runs.
struct KeyTree {
    std::unique_ptr<motru_test::TestTree> tree;
    bool ok = false;
    // The key's call log grows with every call; both sides start each pass from an empty one.
    void clearLog() const {
        FILE* f = std::fopen((motru_test::demoStore(*tree) + "/calls.log").c_str(), "w");
        if (f) std::fclose(f);
    }
};

KeyTree& keyWith(int containers) {
    static std::map<int, KeyTree> trees;
    KeyTree& k = trees[containers];
    if (!k.tree) {
        k.tree = std::make_unique<motru_test::TestTree>();
        k.ok = motru_test::makeDemoKey(*k.tree, "--alg sm2");
        std::string cons = motru_test::demoStore(*k.tree) + "/devices/VirtualKey01/apps/QUVOAPPLICATION_RSA/containers";
        std::vector<fs::path> existing;
        for (const auto& e : fs::directory_iterator(cons)) existing.push_back(e.path());
        // Copies of the demo container under new names.
        for (int i = 1; k.ok && i < containers; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "BENCH-%04d", i);
            fs::copy(existing.at(0), fs::path(cons) / name, fs::copy_options::recursive);
        }
    }
    if (chdir(k.tree->bin().c_str()) != 0) k.ok = false;
    return k;
}

std::vector<std::string> names(const std::vector<char>& buf) {
    std::vector<std::string> out;
    for (size_t i = 0; i < buf.size();) {
        if (!buf[i]) {
            ++i;
            continue;
        }
        std::string n(&buf[i]);
        i += n.size();
        out.push_back(n);
    }
    return out;
}

template <class Call>
std::vector<std::string> nameList(Call&& call) {
    ULONG size = 0;
    if (call(nullptr, &size) != 0 || size == 0) return {};
    std::vector<char> buf(size);
    if (call(buf.data(), &size) != 0) return {};
    buf.resize(size);
    return names(buf);
}

// The reference: the library's enumeration written straight on the SKF entries.
size_t directEnumeration(const gm_func_t& f) {
    size_t certs = 0;
    for (const std::string& dev : nameList([&](char* b, ULONG* n) { return f.GM_SKF_EnumDev(TRUE, b, n); })) {
        DEVHANDLE hDev = nullptr;
        if (f.GM_SKF_ConnectDev(const_cast<char*>(dev.c_str()), &hDev) != 0) continue;
        auto apps = nameList([&](char* b, ULONG* n) { return f.GM_SKF_EnumApplication(hDev, b, n); });
        f.GM_SKF_DisConnectDev(hDev);
        for (const std::string& app : apps) {
            std::vector<std::string> cons;
            HAPPLICATION hApp = nullptr;
            if (f.GM_SKF_ConnectDev(const_cast<char*>(dev.c_str()), &hDev) != 0) continue;
            if (f.GM_SKF_OpenApplication(hDev, const_cast<char*>(app.c_str()), &hApp) == 0) {
                cons = nameList([&](char* b, ULONG* n) { return f.GM_SKF_EnumContainer(hApp, b, n); });
                f.GM_SKF_CloseApplication(hApp);
            }
            f.GM_SKF_DisConnectDev(hDev);
            for (const std::string& con : cons) {
                if (f.GM_SKF_ConnectDev(const_cast<char*>(dev.c_str()), &hDev) != 0) continue;
                HCONTAINER hCon = nullptr;
                ULONG type = 0;
                if (f.GM_SKF_OpenApplication(hDev, const_cast<char*>(app.c_str()), &hApp) == 0) {
                    if (f.GM_SKF_OpenContainer(hApp, const_cast<char*>(con.c_str()), &hCon) == 0) {
                        f.GM_SKF_GetContainerType(hCon, &type);
                        for (BOOL sign : {FALSE, TRUE}) {
                            ULONG len = 0;
                            if (f.GM_SKF_ExportCertificate(hCon, sign, nullptr, &len) != 0 || !len) continue;
                            std::vector<unsigned char> der(len);
                            if (f.GM_SKF_ExportCertificate(hCon, sign, der.data(), &len) != 0) continue;
                            const unsigned char* p = der.data();
                            X509* cert = d2i_X509(nullptr, &p, static_cast<long>(len));
                            if (cert) ++certs;
                            X509_free(cert);
                        }
                        f.GM_SKF_CloseContainer(hCon);
                    }
                    f.GM_SKF_CloseApplication(hApp);
                }
                f.GM_SKF_DisConnectDev(hDev);
            }
        }
    }
    return certs;
}

void LibLoad(benchmark::State& st) {
    int containers = static_cast<int>(st.range(0));
    KeyTree& k = keyWith(containers);
    if (!k.ok) {
        st.SkipWithError("no demo key");
        return;
    }
    void* h = nullptr;
    CertificateCollectionX_new(&h);
    for (auto _ : st) {
        st.PauseTiming();
        k.clearLog();
        st.ResumeTiming();
        CertificateCollectionX_Load(h);
        int n = 0;
        CertificateCollectionX_get_Size(h, &n);
        if (n != 2 * containers) st.SkipWithError("wrong certificate count");
    }
    CertificateCollectionX_free(h);
    st.counters["containers"] = containers;
}

void DirectLoad(benchmark::State& st) {
    int containers = static_cast<int>(st.range(0));
    KeyTree& k = keyWith(containers);
    if (!k.ok) {
        st.SkipWithError("no demo key");
        return;
    }
    _st_csp_property prov;
    std::string driver = motru_test::demoDriver(*k.tree);
    prov.handle = dlopen(driver.c_str(), RTLD_NOW);
    if (!prov.handle) {
        st.SkipWithError("driver not loaded");
        return;
    }
    LoadFunc(&prov);
    for (auto _ : st) {
        st.PauseTiming();
        k.clearLog();
        st.ResumeTiming();
        if (directEnumeration(prov.gm_func) != static_cast<size_t>(2 * containers)) st.SkipWithError("wrong count");
    }
    st.counters["containers"] = containers;
}

// Medians of three runs: the driver's file store makes single runs noisy.
BENCHMARK(LibLoad)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(DirectLoad)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                times[r.run_name.function_name + "/" + r.run_name.args] = r.GetAdjustedRealTime();  // ms
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The library's diagnostic lines go to standard error; keep the table readable.
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nLoad: library time per container and library / direct SKF ratio (aim: below 1.20)\n");
    for (int n : {1, 10, 100}) {
        auto lib = reporter.times.find("LibLoad/" + std::to_string(n));
        auto direct = reporter.times.find("DirectLoad/" + std::to_string(n));
        if (lib == reporter.times.end() || direct == reporter.times.end() || direct->second <= 0) continue;
        std::printf("  %3d containers: %.3f ms per container, ratio %.3f\n", n, lib->second / n,
                    lib->second / direct->second);
    }
    benchmark::Shutdown();
    return 0;
}
