// Load on a virtual key with 1, 10, 100 and 1000 containers, against the same
// enumeration done by direct SKF calls on the same key (same calls: one
// connection per application list, per application and per container, both
// certificates exported and decoded). The two sides alternate within every
// iteration, and which goes first swaps every iteration. Prints the time per
// container and the library / direct ratio: the library's own overhead.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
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

struct Figure {
    double msPerContainer, ratio;
};
std::map<int, Figure>& results() {
    static std::map<int, Figure> r;
    return r;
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
    for (const std::string& dev : nameList([&](char*b, ULONG*n) { return f.GM_SKF_EnumDev(TRUE, b, n); })) {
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

// Both enumerations in every iteration, one after the other and the first of
// them swapped every iteration, so that the load of the machine and the state
// the other side leaves weigh on both alike. The reported time is the
// library's; the direct time and the ratio are counters.
void Load(benchmark::State& st) {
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
    void* h = nullptr;
    CertificateCollectionX_new(&h);
    using Clock = std::chrono::steady_clock;
    double lib = 0, direct = 0;
    bool libFirst = true;
    for (auto _ : st) {
        double l = 0;
        size_t n = 0;
        for (int side = 0; side < 2; ++side) {
            k.clearLog();
            auto t0 = Clock::now();
            if ((side == 0) == libFirst) {
                CertificateCollectionX_Load(h);
                l = std::chrono::duration<double>(Clock::now() - t0).count();
            } else {
                n = directEnumeration(prov.gm_func);
                direct += std::chrono::duration<double>(Clock::now() - t0).count();
            }
        }
        libFirst = !libFirst;
        int size = 0;
        CertificateCollectionX_get_Size(h, &size);
        if (size != 2 * containers || n != static_cast<size_t>(2 * containers)) st.SkipWithError("wrong count");
        lib += l;
        st.SetIterationTime(l);
    }
    CertificateCollectionX_free(h);
    if (st.iterations() > 0 && direct > 0) {
        double iters = static_cast<double>(st.iterations());
        st.counters["lib_ms_per_container"] = lib * 1e3 / iters / containers;
        st.counters["direct_ms_per_container"] = direct * 1e3 / iters / containers;
        st.counters["ratio"] = lib / direct;
        results()[containers] = {lib * 1e3 / iters / containers, lib / direct};
    }
}

BENCHMARK(Load)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The library's diagnostic lines go to standard error; keep the table readable.
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf(
        "\nLoad: library time per container and library / direct SKF ratio (aim: below 1.20).\n"
        "Reference: the same enumeration written straight on the driver's SKF entries (a connection\n"
        "per application list, application and container; both certificates exported and parsed),\n"
        "alternating with the library within every iteration, the first side swapped each time.\n");
    for (const auto& [n, f] : results())
        std::printf("  %4d containers: %.3f ms per container, ratio %.3f\n", n, f.msPerContainer, f.ratio);
    benchmark::Shutdown();
    return 0;
}
