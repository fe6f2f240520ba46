// Envelopes, sealed files and signedData against the same work done without
// the library (OpenSSL, and for opening with the key in the virtual key the
// same SKF calls made directly). Prints each pair's ratio (library /
// reference) and the peak memory of sealing and opening a 64 MiB file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>

#include "CertificateX.h"
#include "DeviceFixture.h"
#include "TestTree.h"
#include "util/util.h"

namespace {

constexpr const char* kPin = "60753924";
constexpr size_t kChunk = 10485760;

struct World {
    motru_test::TestTree tree;
    EVP_PKEY* key = nullptr;  // software RSA-2048 key and its certificate
    X509* cert = nullptr;
    std::unique_ptr<CertificateX> soft;    // software key object
    std::unique_ptr<CertificateX> device;  // RSA encryption key in the virtual key
    X509* deviceCert = nullptr;
    EVP_PKEY* deviceKey = nullptr;  // the same key, read from the key's store, for OpenSSL

    World() {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        EVP_PKEY_up_ref(key);
        X509_up_ref(cert);
        soft.reset(new CertificateX(key, cert, nullptr, nullptr));

        if (!motru_test::makeDemoKey(tree)) return;
        device.reset(motru_test::deviceCertificate(motru_test::demoDriver(tree), 1, false));
        if (!device) return;
        device->put_UserPIN(kPin);
        deviceCert = device->cert();
        std::string out;
        motru_test::run("find " + motru_test::shellQuote(motru_test::demoStore(tree)) +
                            " -path '*containers*' -name enc.der",
                        &out);
        // Pick the store's key whose certificate is the device object's.
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            std::string der = out.substr(start, end - start);
            start = end == std::string::npos ? out.size() : end + 1;
            std::ifstream f(der, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
            X509* c = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
            bool same = c && X509_cmp(c, deviceCert) == 0;
            X509_free(c);
            if (!same) continue;
            FILE* kf = std::fopen((der.substr(0, der.size() - 7) + "enc.key.pem").c_str(), "r");
            if (kf) {
                deviceKey = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
                std::fclose(kf);
            }
        }
    }
};

World& world() {
    static World* w = new World();
    return *w;
}

std::string randomText(size_t n) {
    std::string s(n, 'a');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
    return s;
}

std::string b64OfP7(PKCS7* p7) {
    unsigned char* der = nullptr;
    int n = i2d_PKCS7(p7, &der);
    std::string out = b64Encode(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

PKCS7* p7FromB64(const std::string& b64) {
    std::string der;
    b64Decode(b64, der);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
}

// OpenSSL: envelopedData with AES-256-CBC for one recipient, in Base64.
std::string opensslSeal(X509* recipient, const std::string& text) {
    BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    STACK_OF(X509)* r = sk_X509_new_null();
    sk_X509_push(r, recipient);
    PKCS7* p7 = PKCS7_encrypt(r, in, EVP_aes_256_cbc(), PKCS7_BINARY);
    std::string out = b64OfP7(p7);
    PKCS7_free(p7);
    sk_X509_free(r);
    BIO_free(in);
    return out;
}

std::string opensslOpen(EVP_PKEY* key, X509* cert, const std::string& b64) {
    PKCS7* p7 = p7FromB64(b64);
    BIO* out = BIO_new(BIO_s_mem());
    PKCS7_decrypt(p7, key, cert, out, PKCS7_BINARY);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(out);
    PKCS7_free(p7);
    return text;
}

void EnvSeal_Library(benchmark::State& st) {
    const std::string text = randomText(static_cast<size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(world().soft->EnvSeal(text));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void EnvSeal_OpenSSL(benchmark::State& st) {
    const std::string text = randomText(static_cast<size_t>(st.range(0)));
    for (auto _ : st) benchmark::DoNotOptimize(opensslSeal(world().cert, text));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// Opening with the key in the virtual key: one device session per envelope.
void EnvOpen_Library(benchmark::State& st) {
    World& w = world();
    if (!w.device) return st.SkipWithError("no virtual key");
    const std::string env = w.device->EnvSeal(randomText(static_cast<size_t>(st.range(0))));
    for (auto _ : st) benchmark::DoNotOptimize(w.device->EnvOpen(env));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// The same work without the library: OpenSSL reads the envelope, the same SKF
// calls are made directly through the driver (connect, open application and
// container, verify the PIN, decrypt the content key in the key), and OpenSSL
// decrypts the content.
std::string directOpen(const _st_provandcert& loc, const std::string& b64) {
    std::string der(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&der[0]),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return "";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, n), PKCS7_free);
    if (!p7 || !PKCS7_type_is_enveloped(p7.get())) return "";
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0);
    PKCS7_ENC_CONTENT* ec = p7->d.enveloped->enc_data;
    const ASN1_TYPE* param = ec->algorithm->parameter;
    if (!ri || !param || param->type != V_ASN1_OCTET_STRING) return "";

    const gm_func_t& f = loc.gm_func;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ULONG retry = 0, len = 0;
    std::vector<unsigned char> block;
    char pin[260];
    std::snprintf(pin, sizeof pin, "%s", kPin);
    bool ok = f.GM_SKF_ConnectDev(const_cast<char*>(loc.devname), &dev) == 0 &&
              f.GM_SKF_OpenApplication(dev, const_cast<char*>(loc.appname), &app) == 0 &&
              f.GM_SKF_OpenContainer(app, const_cast<char*>(loc.conname), &con) == 0 &&
              f.GM_SKF_VerifyPIN(app, USER_TYPE, pin, &retry) == 0 &&
              f.GM_RSAPrvKeyDecrypt(con, ri->enc_key->data, static_cast<ULONG>(ri->enc_key->length), nullptr, &len) == 0;
    if (ok) {
        block.resize(len);
        ok = f.GM_RSAPrvKeyDecrypt(con, ri->enc_key->data, static_cast<ULONG>(ri->enc_key->length), block.data(),
                                   &len) == 0;
        block.resize(len);
    }
    if (con) f.GM_SKF_CloseContainer(con);
    if (app) f.GM_SKF_CloseApplication(app);
    if (dev) f.GM_SKF_DisConnectDev(dev);
    // The driver gives the raw block 00 02 PS 00 key.
    auto sep = std::find(block.begin() + std::min<size_t>(2, block.size()), block.end(), 0);
    if (!ok || block.size() < 2 || block[1] != 2 || sep == block.end() || block.end() - sep - 1 != 32) return "";

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string plain(static_cast<size_t>(ec->enc_data->length) + 16, '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&plain[0]);
    int a = 0, b = 0;
    const bool opened =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, &*(sep + 1), param->value.octet_string->data) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &a, ec->enc_data->data, ec->enc_data->length) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + a, &b) == 1;
    OPENSSL_cleanse(block.data(), block.size());
    if (!opened) return "";
    plain.resize(static_cast<size_t>(a + b));
    return plain;
}

void EnvOpen_Direct(benchmark::State& st) {
    World& w = world();
    if (!w.device) return st.SkipWithError("no virtual key");
    const std::string text = randomText(static_cast<size_t>(st.range(0)));
    const std::string env = w.device->EnvSeal(text);
    if (directOpen(w.device->location(), env) != text) return st.SkipWithError("direct opening failed");
    for (auto _ : st) benchmark::DoNotOptimize(directOpen(w.device->location(), env));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void Pkcs7Sign_Library(benchmark::State& st) {
    const std::string text = randomText(1024);
    for (auto _ : st) benchmark::DoNotOptimize(world().soft->PKCS7String(text, 0));
}

void Pkcs7Sign_OpenSSL(benchmark::State& st) {
    const std::string text = randomText(1024);
    for (auto _ : st) {
        BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        PKCS7* p7 = PKCS7_sign(world().cert, world().key, nullptr, in, PKCS7_BINARY | PKCS7_NOATTR);
        benchmark::DoNotOptimize(b64OfP7(p7));
        PKCS7_free(p7);
        BIO_free(in);
    }
}

void Pkcs7Verify_Library(benchmark::State& st) {
    const std::string msg = world().soft->PKCS7String(randomText(1024), 0);
    CertificateX verifier;
    for (auto _ : st) benchmark::DoNotOptimize(verifier.PKCS7Verify("", msg));
}

void Pkcs7Verify_OpenSSL(benchmark::State& st) {
    const std::string msg = world().soft->PKCS7String(randomText(1024), 0);
    for (auto _ : st) {
        PKCS7* p7 = p7FromB64(msg);
        BIO* out = BIO_new(BIO_s_mem());
        benchmark::DoNotOptimize(PKCS7_verify(p7, nullptr, nullptr, nullptr, out, PKCS7_NOVERIFY | PKCS7_BINARY));
        BIO_free(out);
        PKCS7_free(p7);
    }
}

// 64 MiB in 10 MiB records: the library against the same records made and
// read with PKCS7_encrypt / PKCS7_decrypt.
std::string bigFile() {
    static std::string path;
    if (path.empty()) {
        path = world().tree.path("plain64");
        std::ofstream f(path, std::ios::binary);
        std::string block = randomText(1 << 20);
        for (int i = 0; i < 64; ++i) f << block;
    }
    return path;
}

void SealFile64_Library(benchmark::State& st) {
    World& w = world();
    if (!w.device) return st.SkipWithError("no virtual key");
    const std::string in = bigFile(), sealed = w.tree.path("sealed64"), out = w.tree.path("opened64");
    for (auto _ : st) {
        if (st.range(0) == 0)
            benchmark::DoNotOptimize(w.device->EnvSealFile(in, sealed));
        else
            benchmark::DoNotOptimize(w.device->EnvOpenFile(sealed, out));
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (64 << 20));
}

void SealFile64_OpenSSL(benchmark::State& st) {
    World& w = world();
    if (!w.deviceKey) return st.SkipWithError("no key from the store");
    const std::string in = bigFile(), sealed = w.tree.path("sealed64-ref"), out = w.tree.path("opened64-ref");
    std::vector<char> chunk(kChunk);
    for (auto _ : st) {
        if (st.range(0) == 0) {
            std::ifstream fi(in, std::ios::binary);
            std::ofstream fo(sealed, std::ios::binary | std::ios::trunc);
            for (;;) {
                fi.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                const size_t got = static_cast<size_t>(fi.gcount());
                BIO* b = BIO_new_mem_buf(chunk.data(), static_cast<int>(got));
                STACK_OF(X509)* r = sk_X509_new_null();
                sk_X509_push(r, w.deviceCert);
                PKCS7* p7 = PKCS7_encrypt(r, b, EVP_aes_256_cbc(), PKCS7_BINARY);
                unsigned char* der = nullptr;
                const int n = i2d_PKCS7(p7, &der);
                const unsigned char head[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                               static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
                fo.write(reinterpret_cast<const char*>(head), 4);
                fo.write(reinterpret_cast<const char*>(der), n);
                fo.flush();
                OPENSSL_free(der);
                PKCS7_free(p7);
                sk_X509_free(r);
                BIO_free(b);
                if (got < chunk.size()) break;
            }
        } else {
            std::ifstream fi(sealed, std::ios::binary);
            std::ofstream fo(out, std::ios::binary | std::ios::trunc);
            unsigned char head[4];
            while (fi.read(reinterpret_cast<char*>(head), 4)) {
                const size_t n = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
                std::string der(n, '\0');
                fi.read(&der[0], static_cast<std::streamsize>(n));
                const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
                PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(n));
                BIO* o = BIO_new(BIO_s_mem());
                PKCS7_decrypt(p7, w.deviceKey, w.deviceCert, o, PKCS7_BINARY);
                char* data = nullptr;
                const long m = BIO_get_mem_data(o, &data);
                fo.write(data, m);
                fo.flush();
                BIO_free(o);
                PKCS7_free(p7);
            }
        }
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (64 << 20));
}

BENCHMARK(EnvSeal_Library)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(EnvSeal_OpenSSL)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(EnvOpen_Library)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(EnvOpen_Direct)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pkcs7Sign_Library)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pkcs7Sign_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pkcs7Verify_Library)->Unit(benchmark::kMicrosecond);
BENCHMARK(Pkcs7Verify_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(SealFile64_Library)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SealFile64_OpenSSL)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps each run's time to print the library/OpenSSL ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred) m_times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nratios (library / reference, lower is better; reference: OpenSSL, or for EnvOpen the\n"
                    "same SKF calls made directly followed by OpenSSL's content decryption):\n");
        for (const auto& t : m_times) {
            const std::string& name = t.first;
            const size_t at = name.find("_Library");
            if (at == std::string::npos) continue;
            for (const char* suffix : {"_OpenSSL", "_Direct"}) {
                std::string ref = name;
                ref.replace(at, 8, suffix);
                auto it = m_times.find(ref);
                if (it != m_times.end() && it->second > 0)
                    std::printf("  %-28s %.2f\n", name.substr(0, at).append(name.substr(at + 8)).c_str(),
                                t.second / it->second);
            }
        }
    }

private:
    std::map<std::string, double> m_times;
};

// Peak resident memory (KiB) of a child that seals and opens the 64 MiB file.
long peakKiB(bool library) {
    const std::string in = bigFile();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        World& w = world();
        if (library) {
            w.device->EnvSealFile(in, w.tree.path("peak.sealed"));
            w.device->EnvOpenFile(w.tree.path("peak.sealed"), w.tree.path("peak.opened"));
        } else {
            std::ifstream f(in, std::ios::binary);
            std::string whole((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            benchmark::DoNotOptimize(opensslOpen(w.deviceKey, w.deviceCert, opensslSeal(w.deviceCert, whole)));
        }
        _exit(0);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    bool peak = true;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--skip_peak") peak = false;
    benchmark::Initialize(&argc, argv);
    world();  // the key and the virtual key are made before any timing
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (peak && world().device && world().deviceKey) {
        std::printf("\npeak memory, seal and open of a 64 MiB file:\n");
        std::printf("  library, sealed file in 10 MiB records: %ld MiB\n", peakKiB(true) / 1024);
        std::printf("  OpenSSL, one envelope of the whole file: %ld MiB\n", peakKiB(false) / 1024);
    }
    return 0;
}
