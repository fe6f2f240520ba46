// Raw signing and verification through the library's exports versus the same
// operation with OpenSSL's EVP directly on the same software key (SM2 with
// the default user ID, RSA-2048 with SHA-1), and signing with the virtual key.
// The two sides of a pair run round by round in one benchmark (the order
// swapped every round), so both see the same machine; prints the library /
// EVP ratio of each pair.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "CertificateX.h"
#include "DeviceFixture.h"
#include "MOTRU.h"
#include "OpensslPtr.h"
#include "TestTree.h"

namespace {

const std::string kMessage(256, 'm');
const std::string kSm2Id = "1234567812345678";

struct Key {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    CertificateX* obj = nullptr;
    std::string sigB64;
    std::string sig;
};

X509* selfSigned(EVP_PKEY* key) {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_PKEY_is_a(key, "SM2") ? EVP_sm3() : EVP_sha256());
    return cert;
}

Key& key(bool sm2) {
    static std::map<bool, Key> keys;
    Key& k = keys[sm2];
    if (!k.obj) {
        k.key = sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        k.cert = selfSigned(k.key);
        k.obj = new CertificateX(motru::sharePKey(k.key), motru::shareX509(k.cert), nullptr, nullptr);
        k.sigB64 = k.obj->PKCS1String(kMessage);
        std::vector<unsigned char> raw(k.sigB64.size());
        int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(k.sigB64.data()),
                                static_cast<int>(k.sigB64.size()));
        size_t pad = k.sigB64.size() - k.sigB64.find_last_not_of('=') - 1;
        k.sig.assign(reinterpret_cast<char*>(raw.data()), static_cast<size_t>(n) - pad);
    }
    return k;
}

// The EVP reference: a digest context per operation, as an application would.
struct EvpOp {
    motru::MdCtxPtr mctx{EVP_MD_CTX_new()};
    motru::PKeyCtxPtr pctx;
    explicit EvpOp(EVP_PKEY* k) {
        if (EVP_PKEY_is_a(k, "SM2")) {
            pctx.reset(EVP_PKEY_CTX_new(k, nullptr));
            EVP_PKEY_CTX_set1_id(pctx.get(), kSm2Id.data(), kSm2Id.size());
            EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
        }
    }
    ~EvpOp() { EVP_MD_CTX_set_pkey_ctx(mctx.get(), nullptr); }
};

const EVP_MD* mdFor(EVP_PKEY* k) { return EVP_PKEY_is_a(k, "SM2") ? EVP_sm3() : EVP_sha1(); }

bool libSign(Key& k, std::vector<char>& buf) {
    char* p = buf.data();
    int len = 0;
    CertificateX_PKCS1String(k.obj, kMessage.c_str(), &p, &len);
    return len > 1;
}

bool evpSign(Key& k) {
    unsigned char sig[512];
    EvpOp op(k.key);
    size_t len = sizeof sig;
    return EVP_DigestSignInit(op.mctx.get(), nullptr, mdFor(k.key), nullptr, k.key) > 0 &&
           EVP_DigestSign(op.mctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(kMessage.data()),
                          kMessage.size()) > 0;
}

bool libVerify(Key& k) { return CertificateX_PKCS1Verify(k.obj, k.sigB64.c_str(), kMessage.c_str()) == 0; }

bool evpVerify(Key& k) {
    EvpOp op(k.key);
    return EVP_DigestVerifyInit(op.mctx.get(), nullptr, mdFor(k.key), nullptr, k.key) > 0 &&
           EVP_DigestVerify(op.mctx.get(), reinterpret_cast<const unsigned char*>(k.sig.data()), k.sig.size(),
                            reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size()) == 1;
}

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The median of each side's CPU time per operation, over rounds of kBatch operations.
struct PairTimes {
    std::vector<double> lib, evp;
};
std::map<std::string, PairTimes>& pairTimes() {
    static std::map<std::string, PairTimes> t;
    return t;
}

constexpr int kBatch = 8;

// One iteration: a batch of the library's operation and a batch of EVP's, in
// an order that swaps every iteration. The reported time is the pair's.
template <class Lib, class Evp>
void pairBench(benchmark::State& st, const std::string& name, Lib&& lib, Evp&& evp) {
    PairTimes& times = pairTimes()[name];
    bool libFirst = true;
    for (auto _ : st) {
        double libTime = 0, evpTime = 0;
        for (int side = 0; side < 2; ++side) {
            const bool runLib = (side == 0) == libFirst;
            const double t0 = cpuSeconds();
            bool ok = true;
            for (int i = 0; i < kBatch; ++i) ok = (runLib ? lib() : evp()) && ok;
            (runLib ? libTime : evpTime) = (cpuSeconds() - t0) / kBatch;
            if (!ok) st.SkipWithError(runLib ? "library operation failed" : "EVP operation failed");
        }
        times.lib.push_back(libTime);
        times.evp.push_back(evpTime);
        libFirst = !libFirst;
    }
}

void Sign(benchmark::State& st, bool sm2) {
    Key& k = key(sm2);
    std::vector<char> buf(1024);
    pairBench(
        st, std::string("Sign/") + (sm2 ? "sm2" : "rsa2048"), [&] { return libSign(k, buf); },
        [&] { return evpSign(k); });
}

void Verify(benchmark::State& st, bool sm2) {
    Key& k = key(sm2);
    pairBench(
        st, std::string("Verify/") + (sm2 ? "sm2" : "rsa2048"), [&] { return libVerify(k); },
        [&] { return evpVerify(k); });
}

void pinCallback(char* buf, void*) { std::snprintf(buf, 260, "%s", "60753924"); }

// Signing with a key in the virtual key (a demo key in a temporary tree).
void DeviceSign(benchmark::State& st, bool sm2) {
    motru_test::TestTree tree;
    if (!motru_test::makeDemoKey(tree, sm2 ? "--alg sm2" : "--alg rsa2048")) {
        st.SkipWithError("softkey demo failed");
        return;
    }
    std::unique_ptr<CertificateX> obj(
        motru_test::deviceCertificate(motru_test::demoDriver(tree), sm2 ? 2 : 1, true, pinCallback, nullptr));
    if (!obj) {
        st.SkipWithError("no device certificate");
        return;
    }
    std::vector<char> buf(1024);
    for (auto _ : st) {
        char* p = buf.data();
        int len = 0;
        CertificateX_PKCS1String(obj.get(), kMessage.c_str(), &p, &len);
        if (len <= 1) st.SkipWithError("signing failed");
    }
}

BENCHMARK_CAPTURE(Sign, rsa2048, false)->MinTime(1.0);
BENCHMARK_CAPTURE(Verify, rsa2048, false)->MinTime(1.0);
BENCHMARK_CAPTURE(Sign, sm2, true)->MinTime(1.0);
BENCHMARK_CAPTURE(Verify, sm2, true)->MinTime(1.0);
BENCHMARK_CAPTURE(DeviceSign, rsa2048, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(DeviceSign, sm2, true)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The library's diagnostic lines go to standard error; keep the table readable.
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    std::printf(
        "\nlibrary / EVP, median CPU time per operation over rounds of %d of each, the order swapped\n"
        "every round (aim: below 1.10). Reference: OpenSSL's EVP_DigestSign / EVP_DigestVerify on the\n"
        "same key, a digest context per operation (SM2 with the default user ID, RSA with SHA-1)\n",
        kBatch);
    for (const auto& [name, t] : pairTimes()) {
        const double lib = median(t.lib), evp = median(t.evp);
        if (evp <= 0) continue;
        std::printf("  %-15s library %8.1f us  EVP %8.1f us  ratio %.3f  (%zu rounds)\n", name.c_str(), lib * 1e6,
                    evp * 1e6, lib / evp, t.lib.size());
    }
    benchmark::Shutdown();
    return 0;
}
