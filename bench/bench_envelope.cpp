// Envelopes, sealed files and signedData against the same work done without
// the library: OpenSSL; for opening with the key in the virtual key, SKF calls
// made directly; for the 64 MiB sealed file, the same records made with
// OpenSSL, one envelope of the whole file in memory, and the openssl command's
// streaming CMS; and, process against process, a small program making the
// library call (seal_file_process) against the openssl command. Every result
// is checked: a failure ends its benchmark with an error. Prints each library
// / reference ratio and the peak memory of each 64 MiB case in a process of
// its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>

#include "CertificateX.h"
#include "DeviceFixture.h"
#include "OpensslPtr.h"
#include "TestTree.h"
#include "util/util.h"

namespace {

// The device object and the hand-made SKF session both use this PIN, so it has to be the one
// makeDemoKey gives the virtual key; with another value the opening cases on the device end with
// an error.
constexpr const char* kPin = "60753924";
// Plain bytes per record in sealRecords, 10 MiB, matching the record size named for the library's
// own sealed files. The 64 MiB input becomes 7 records: six full ones (60 MiB) and a last one of 4
// MiB. Another value here would compare different work.
constexpr size_t kChunk = 10485760;
constexpr int64_t kFileBytes = int64_t{64} << 20;

struct World {
    // Root of all files the benchmark makes: the demo key's store, the PEM files, the plain input
    // and the sealed and opened outputs. The paths built with tree.path depend on it, so it must
    // outlive the benchmarks.
    motru_test::TestTree tree;
    EVP_PKEY* key = nullptr;  // software RSA-2048 key and its certificate
    X509* cert = nullptr;
    // Stays usable when the virtual key cannot be made: the constructor sets it first, so the
    // EnvSeal, signing and verifying cases still run while the device cases report an error.
    std::unique_ptr<CertificateX> soft;    // software key object
    std::unique_ptr<CertificateX> device;  // RSA encryption key in the virtual key
    X509* deviceCert = nullptr;
    // Null until the key was found in the store and both PEM files were written. The file cases
    // test it, together with device, before they use the OpenSSL sides.
    EVP_PKEY* deviceKey = nullptr;            // the same key, read from the key's store, for OpenSSL
    std::string deviceKeyPem, deviceCertPem;  // both as files, for the openssl command

    World() {
        key = EVP_RSA_gen(2048);
        cert = X509_new();
        // Builds a self-signed certificate for the software key: version value 2 means X.509 v3,
        // the issuer is the subject itself, and it is valid from now for 86400 seconds, one day.
        // The names, dates and public key must be set before X509_sign, since the signature covers
        // them.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
        // The library object is built from the same key and certificate that the OpenSSL cases use
        // directly, so both sides do RSA work with the same key.
        soft.reset(new CertificateX(motru::sharePKey(key), motru::shareX509(cert), nullptr, nullptr));

        // The returns from here on leave device or deviceKey null instead of stopping the program;
        // the cases that need them check and skip with an error.
        if (!motru_test::makeDemoKey(tree)) return;
        device.reset(motru_test::deviceCertificate(motru_test::demoDriver(tree), 1, false));
        if (!device) return;
        device->put_UserPIN(kPin);
        deviceCert = device->cert();
        std::string out;
        motru_test::run(
            "find " + motru_test::shellQuote(motru_test::demoStore(tree)) + " -path '*containers*' -name enc.der",
            &out);
        // Pick the store's key whose certificate is the device object's.
        size_t start = 0;
        // Walks the output of find, one path a line. When the last line has no newline, find gives
        // npos, substr takes the rest and start moves to the end of the text, which ends the loop.
        while (start < out.size()) {
            size_t end = out.find('\n', start);
            std::string der = out.substr(start, end - start);
            start = end == std::string::npos ? out.size() : end + 1;
            std::ifstream f(der, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            // d2i_X509 moves the pointer it is given, so it gets a separate variable and not the
            // string's own data pointer. Bytes that do not parse give null, which counts as no
            // match.
            const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
            X509* c = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
            bool same = c && X509_cmp(c, deviceCert) == 0;
            X509_free(c);
            if (!same) continue;
            // The private key lies beside its certificate: cutting the 7 characters of "enc.der"
            // and adding "enc.key.pem" turns "X/enc.der" into "X/enc.key.pem".
            FILE* kf = std::fopen((der.substr(0, der.size() - 7) + "enc.key.pem").c_str(), "r");
            if (kf) {
                deviceKey = PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr);
                std::fclose(kf);
            }
        }
        if (!deviceKey) return;
        deviceKeyPem = tree.path("device.key.pem");
        deviceCertPem = tree.path("device.cert.pem");
        FILE* k = std::fopen(deviceKeyPem.c_str(), "w");
        FILE* c = std::fopen(deviceCertPem.c_str(), "w");
        // The key is written without a cipher, because the openssl command is run without a
        // passphrase. The chain stops at the first failure, and the files are closed below
        // whatever the outcome, each if it was opened.
        const bool written = k && c && PEM_write_PrivateKey(k, deviceKey, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
                             PEM_write_X509(c, deviceCert) == 1;
        if (k) std::fclose(k);
        if (c) std::fclose(c);
        if (!written) {
            // Dropping the key makes a non-null deviceKey mean that the PEM files exist too, so
            // callers need no separate check for the openssl command's files.
            EVP_PKEY_free(deviceKey);
            deviceKey = nullptr;
        }
    }
};

World& world() {
    // Built on the first call and never deleted, so the keys, certificates and tree stay valid
    // until the process ends. Forked children inherit the finished object.
    static World* w = new World();
    return *w;
}

std::string randomText(size_t n) {
    std::string s(n, 'a');
    // Despite its name the text is fixed by its length, so the library and its references work on
    // the same bytes. Position 0 gives 'a', position 1 gives 31 % 26 = 5, 'f', and position 7
    // gives (217 + 1) % 26 = 10, 'k'.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 31 + i / 7) % 26);
    return s;
}

std::string b64OfP7(PKCS7* p7) {
    unsigned char* der = nullptr;
    // A null structure takes the same way out as a failed encoding and gives an empty string,
    // which callers treat as failure. With der null on entry, i2d_PKCS7 allocates the buffer,
    // which is why it is released with OPENSSL_free.
    const int n = p7 ? i2d_PKCS7(p7, &der) : -1;
    if (n <= 0) return "";
    std::string out = b64Encode(der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
}

PKCS7* p7FromB64(const std::string& b64) {
    std::string der;
    b64Decode(b64, der);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // Gives null when the bytes are not a PKCS7 structure. The caller owns the result and frees it
    // with PKCS7_free.
    return d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
}

// OpenSSL: envelopedData with AES-256-CBC for one recipient (DER; empty on failure).
std::string opensslSealDer(X509* recipient, const char* data, size_t size) {
    // The memory BIO reads the caller's buffer in place, so data must stay alive until
    // PKCS7_encrypt returns. Its length is an int; the largest input here, 64 MiB, fits.
    BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
    STACK_OF(X509)* r = sk_X509_new_null();
    sk_X509_push(r, recipient);
    // PKCS7_BINARY keeps line ends as they are; without it the content would be translated to CRLF
    // and would not compare equal after opening.
    PKCS7* p7 = PKCS7_encrypt(r, in, EVP_aes_256_cbc(), PKCS7_BINARY);
    std::string out;
    unsigned char* der = nullptr;
    const int n = p7 ? i2d_PKCS7(p7, &der) : -1;
    if (n > 0) out.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    PKCS7_free(p7);
    // Frees the stack but not the certificate in it: sk_X509_push took no reference, and the
    // recipient still belongs to the caller. sk_X509_pop_free would destroy the world's
    // certificate here.
    sk_X509_free(r);
    BIO_free(in);
    return out;
}

// The content of a DER envelope; false on any failure.
bool opensslOpenDer(EVP_PKEY* key, X509* cert, const std::string& der, std::string& text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
    BIO* out = BIO_new(BIO_s_mem());
    // The certificate serves to find the matching recipient entry; the private key then decrypts
    // the content key. A structure that did not parse skips the call and leaves ok false.
    const bool ok = p7 && PKCS7_decrypt(p7, key, cert, out, PKCS7_BINARY) == 1;
    char* data = nullptr;
    // The pointer belongs to the BIO, so the bytes are copied before BIO_free. On failure text
    // keeps its former value.
    const long n = BIO_get_mem_data(out, &data);
    if (ok) text.assign(data, static_cast<size_t>(n));
    BIO_free(out);
    PKCS7_free(p7);
    return ok;
}

std::string opensslSeal(X509* recipient, const std::string& text) {
    // Adds the Base64 step that the library's EnvSeal also does, so the reference pays for the
    // same output form. An empty result passes the failure on.
    const std::string der = opensslSealDer(recipient, text.data(), text.size());
    return der.empty() ? "" : b64Encode(reinterpret_cast<const unsigned char*>(der.data()), der.size());
}

void EnvSeal_Library(benchmark::State& st) {
    const std::string text = randomText(static_cast<size_t>(st.range(0)));
    for (auto _ : st) {
        // The software key object takes part here, so sealing is measured without the virtual key.
        // The loop checks just for an empty result, to keep the check cheap.
        const std::string env = world().soft->EnvSeal(text);
        if (env.empty()) {
            st.SkipWithError("EnvSeal failed");
            break;
        }
        benchmark::DoNotOptimize(env);
    }
    // Counts plain text bytes, not the longer Base64 envelope. With an argument of 1024 and 1000
    // iterations, 1024000 bytes are reported, and the library and OpenSSL rates are comparable.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void EnvSeal_OpenSSL(benchmark::State& st) {
    const std::string text = randomText(static_cast<size_t>(st.range(0)));
    for (auto _ : st) {
        const std::string env = opensslSeal(world().cert, text);
        if (env.empty()) {
            st.SkipWithError("PKCS7_encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(env);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// Opening with the key in the virtual key: one device session per envelope.
void EnvOpen_Library(benchmark::State& st) {
    World& w = world();
    if (!w.device) return st.SkipWithError("no virtual key");
    const std::string text = randomText(static_cast<size_t>(st.range(0)));
    // The envelope is made once, outside the timed loop. The full comparison with the text also
    // happens once before timing; inside the loop the length alone is compared, so the check adds
    // next to nothing to the measured time.
    const std::string env = w.device->EnvSeal(text);
    if (w.device->EnvOpen(env) != text) return st.SkipWithError("EnvOpen does not give the text back");
    for (auto _ : st) {
        const std::string opened = w.device->EnvOpen(env);
        if (opened.size() != text.size()) {
            st.SkipWithError("EnvOpen failed");
            break;
        }
        benchmark::DoNotOptimize(opened);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// How the content key is decrypted in the key without the library.
enum class KeyDecrypt {
    OneCall,         // once, into a buffer of the modulus size
    SizeQueryFirst,  // a call without output for the length, then the decryption (the library's sequence)
};

// The same work without the library: OpenSSL reads the envelope, SKF calls
// are made directly through the driver (connect, open application and
// container, verify the PIN, decrypt the content key in the key), and OpenSSL
// decrypts the content.
std::string directOpen(const _st_provandcert& loc, const std::string& b64, KeyDecrypt how) {
    // Four Base64 characters give three bytes. EVP_DecodeBlock counts the zero bytes of padding in
    // its result, so "QQ==" gives 41 00 00 and n = 3. The extra zeros do no harm here, since DER
    // carries its own length and d2i_PKCS7 stops at its end.
    std::string der(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&der[0]),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return "";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    motru::Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, n));
    if (!p7 || !PKCS7_type_is_enveloped(p7.get())) return "";
    // Takes the first recipient, which is enough for envelopes sealed for the one device
    // certificate.
    PKCS7_RECIP_INFO* ri = sk_PKCS7_RECIP_INFO_value(p7->d.enveloped->recipientinfo, 0);
    PKCS7_ENC_CONTENT* ec = p7->d.enveloped->enc_data;
    // The parameter of the content algorithm is the CBC initialization vector, stored as an OCTET
    // STRING; any other type means the content cannot be decrypted by the AES-256-CBC step below.
    const ASN1_TYPE* param = ec->algorithm->parameter;
    if (!ri || !param || param->type != V_ASN1_OCTET_STRING) return "";

    const gm_func_t& f = loc.gm_func;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ULONG retry = 0;
    // With OneCall the buffer length comes from the public key in the certificate, for example 256
    // bytes for a 2048-bit RSA key. With SizeQueryFirst it starts at 0 and the driver fills it in.
    ULONG len =
        how == KeyDecrypt::OneCall ? static_cast<ULONG>(EVP_PKEY_get_size(X509_get0_pubkey(loc.cert.get()))) : 0;
    std::vector<unsigned char> block;
    // A writable copy of the PIN, since the driver's function is called with a plain char pointer.
    char pin[260];
    std::snprintf(pin, sizeof pin, "%s", kPin);
    // The order is fixed: the device gives the application, the application gives the container,
    // and the PIN is verified on the application before the private key is used. The chain stops
    // at the first failure and leaves the later handles null, which the closing code relies on.
    bool ok = f.GM_SKF_ConnectDev(const_cast<char*>(loc.devname), &dev) == 0 &&
              f.GM_SKF_OpenApplication(dev, const_cast<char*>(loc.appname), &app) == 0 &&
              f.GM_SKF_OpenContainer(app, const_cast<char*>(loc.conname), &con) == 0 &&
              f.GM_SKF_VerifyPIN(app, USER_TYPE, pin, &retry) == 0;
    // The null output buffer asks for the length. The driver receives the same encrypted key twice
    // in this mode, which is the extra call that the DirectSizeQuery variant measures.
    if (ok && how == KeyDecrypt::SizeQueryFirst)
        ok = f.GM_RSAPrvKeyDecrypt(con, ri->enc_key->data, static_cast<ULONG>(ri->enc_key->length), nullptr, &len) == 0;
    if (ok) {
        block.resize(len);
        ok = f.GM_RSAPrvKeyDecrypt(con, ri->enc_key->data, static_cast<ULONG>(ri->enc_key->length), block.data(),
                                   &len) == 0;
        // The driver's length replaces the buffer size. After a failed call the block is emptied,
        // so the checks below reject it.
        block.resize(ok ? len : 0);
    }
    // Closes in the reverse order of opening and also after a failure, so one failed envelope does
    // not leave a session open for the next iteration.
    if (con) f.GM_SKF_CloseContainer(con);
    if (app) f.GM_SKF_CloseApplication(app);
    if (dev) f.GM_SKF_DisConnectDev(dev);
    // The driver gives the raw block 00 02 PS 00 key.
    auto sep = std::find(block.begin() + std::min<size_t>(2, block.size()), block.end(), 0);
    // The padding bytes PS are not zero, so the first zero after byte 1 ends them. In a 256-byte
    // block with a 32-byte key, PS fills bytes 2 to 222, the zero is byte 223 and 256 - 223 - 1 =
    // 32. Any other key length is refused, because AES-256 is used next. The std::min above keeps
    // the search start within an empty or short block.
    if (!ok || block.size() < 2 || block[1] != 2 || sep == block.end() || block.end() - sep - 1 != 32) return "";

    motru::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // EVP_DecryptUpdate may write up to one block more than it is given, hence the 16 extra bytes.
    // For 1024 bytes of text the ciphertext is 1040 bytes and the buffer 1056.
    std::string plain(static_cast<size_t>(ec->enc_data->length) + 16, '\0');
    unsigned char* out = reinterpret_cast<unsigned char*>(&plain[0]);
    int a = 0, b = 0;
    const bool opened =
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, &*(sep + 1), param->value.octet_string->data) == 1 &&
        EVP_DecryptUpdate(ctx.get(), out, &a, ec->enc_data->data, ec->enc_data->length) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), out + a, &b) == 1;
    // The block holds the content key in clear, so it is wiped before the result of the decryption
    // is looked at; success and failure both pass here.
    OPENSSL_cleanse(block.data(), block.size());
    if (!opened) return "";
    // Cuts the buffer to the bytes written: a from the update and b from the final call, which
    // removes the padding. With 1040 bytes of ciphertext for 1024 of text, a is 1024 and b is 0.
    plain.resize(static_cast<size_t>(a + b));
    return plain;
}

void directOpenBench(benchmark::State& st, KeyDecrypt how) {
    World& w = world();
    if (!w.device) return st.SkipWithError("no virtual key");
    const std::string text = randomText(static_cast<size_t>(st.range(0)));
    // Same setup as EnvOpen_Library: the library seals once, the text is compared in full before
    // timing and by length inside the loop. Envelope and checks are therefore alike, and the
    // difference in time comes from the opening.
    const std::string env = w.device->EnvSeal(text);
    if (directOpen(w.device->location(), env, how) != text) return st.SkipWithError("direct opening failed");
    for (auto _ : st) {
        const std::string opened = directOpen(w.device->location(), env, how);
        if (opened.size() != text.size()) {
            st.SkipWithError("direct opening failed");
            break;
        }
        benchmark::DoNotOptimize(opened);
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// The key-decryption calls that op makes into the virtual key, from its call
// log: how many, and how many of them decrypted (the log names the key used).
std::pair<int, int> keyDecryptCalls(const std::function<void()>& op) {
    const std::string log = motru_test::demoStore(world().tree) + "/calls.log";
    std::error_code ec;
    // Remembers the log's size so that just the lines added by op are read. If the log does not
    // exist yet, ec is set and reading starts at the beginning.
    const auto before = std::filesystem::file_size(log, ec);
    op();
    std::ifstream f(log, std::ios::binary);
    if (!ec) f.seekg(static_cast<std::streamoff>(before));
    int calls = 0, decrypting = 0;
    for (std::string line; std::getline(f, line);) {
        const size_t entry = line.find("\tentry=");
        const size_t end = line.find('\t', entry + 1);
        // The entry name runs from behind "\tentry=", 7 characters, to the next tab or the end of
        // the line. Lines without that field give an empty name and are passed over, as are names
        // lacking "RSA" or "Decrypt".
        const std::string name = entry == std::string::npos ? "" : line.substr(entry + 7, end - entry - 7);
        if (name.find("RSA") == std::string::npos || name.find("Decrypt") == std::string::npos) continue;
        ++calls;
        // A size query that did no decryption has no key field, so the two counts differ for it: a
        // query followed by a decryption gives 2 calls and 1 decrypting.
        if (line.find("\tkey=") != std::string::npos) ++decrypting;
    }
    return {calls, decrypting};
}

std::string decryptCallReport() {
    World& w = world();
    if (!w.device) return "";
    // Sealed before the counting starts, so the three counts cover opening alone. All three open
    // the same envelope.
    const std::string env = w.device->EnvSeal(randomText(1024));
    const auto lib = keyDecryptCalls([&] { benchmark::DoNotOptimize(w.device->EnvOpen(env)); });
    const auto one = keyDecryptCalls([&] { directOpen(w.device->location(), env, KeyDecrypt::OneCall); });
    const auto two = keyDecryptCalls([&] { directOpen(w.device->location(), env, KeyDecrypt::SizeQueryFirst); });
    char out[320];
    std::snprintf(out, sizeof out,
                  "\nkey-decryption calls into the virtual key per opened envelope (its call log; in brackets:\n"
                  "those that decrypted): library %d (%d), Direct %d (%d), DirectSizeQuery %d (%d)\n",
                  lib.first, lib.second, one.first, one.second, two.first, two.second);
    return out;
}

void EnvOpen_Direct(benchmark::State& st) { directOpenBench(st, KeyDecrypt::OneCall); }
void EnvOpen_DirectSizeQuery(benchmark::State& st) { directOpenBench(st, KeyDecrypt::SizeQueryFirst); }

void Pkcs7Sign_Library(benchmark::State& st) {
    const std::string text = randomText(1024);
    for (auto _ : st) {
        const std::string signedData = world().soft->PKCS7String(text, 0);
        if (signedData.empty()) {
            st.SkipWithError("PKCS7String failed");
            break;
        }
        benchmark::DoNotOptimize(signedData);
    }
}

void Pkcs7Sign_OpenSSL(benchmark::State& st) {
    const std::string text = randomText(1024);
    for (auto _ : st) {
        BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        // PKCS7_DETACHED is not set, so the text is embedded in the message. PKCS7_NOATTR leaves
        // out the signed attributes, and the signature is made over the content itself.
        PKCS7* p7 = PKCS7_sign(world().cert, world().key, nullptr, in, PKCS7_BINARY | PKCS7_NOATTR);
        const std::string signedData = b64OfP7(p7);
        PKCS7_free(p7);
        BIO_free(in);
        if (signedData.empty()) {
            st.SkipWithError("PKCS7_sign failed");
            break;
        }
        benchmark::DoNotOptimize(signedData);
    }
}

void Pkcs7Verify_Library(benchmark::State& st) {
    const std::string msg = world().soft->PKCS7String(randomText(1024), 0);
    CertificateX verifier;
    for (auto _ : st) {
        if (verifier.PKCS7Verify("", msg) != 0) {
            st.SkipWithError("PKCS7Verify failed");
            break;
        }
    }
}

void Pkcs7Verify_OpenSSL(benchmark::State& st) {
    // The message comes from the library, as in Pkcs7Verify_Library, so both sides verify a
    // message made in the same way. Decoding the Base64 is part of the timed work.
    const std::string msg = world().soft->PKCS7String(randomText(1024), 0);
    for (auto _ : st) {
        PKCS7* p7 = p7FromB64(msg);
        BIO* out = BIO_new(BIO_s_mem());
        // PKCS7_NOVERIFY skips the check of the certificate chain, which the self-signed test
        // certificate would not pass without a trust store; the signature over the content is
        // still checked. The signer's certificate must come from the message, as none is passed
        // in.
        const bool ok = p7 && PKCS7_verify(p7, nullptr, nullptr, nullptr, out, PKCS7_NOVERIFY | PKCS7_BINARY) == 1;
        BIO_free(out);
        PKCS7_free(p7);
        if (!ok) {
            st.SkipWithError("PKCS7_verify failed");
            break;
        }
    }
}

// ---- the 64 MiB sealed file ----
//
// Each case seals or opens its own files; the input of an opening case is
// sealed in its setup by the same side (library, OpenSSL records, one
// envelope in memory, openssl cms). Inputs are made in a child process, so
// this process's heap stays as it was for the peak-memory children.

bool readWhole(const std::string& path, std::string& bytes) {
    std::ifstream f(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // Reading through the buffer iterators does not report a missing file, so is_open is checked
    // as well. An existing empty file gives true and empty bytes.
    return !f.bad() && f.is_open();
}

bool writeWhole(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first writes out what is still buffered, so good() also sees an error that shows up
    // at that point, such as a full disk.
    f.close();
    return f.good();
}

bool sameFiles(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    // Compares in pieces of 1 MiB, so checking 64 MiB takes about 2 MiB of memory and does not
    // need either file whole.
    std::vector<char> x(1 << 20), y(1 << 20);
    for (;;) {
        fa.read(x.data(), static_cast<std::streamsize>(x.size()));
        fb.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (fa.gcount() != fb.gcount() || std::memcmp(x.data(), y.data(), static_cast<size_t>(fa.gcount())) != 0)
            return false;
        // A short read ends the first file; the files are equal if the second ended in the same
        // round. For two 64 MiB files that is round 65, where both give 0 bytes. A file one byte
        // longer differs there already in gcount.
        if (!fa) return !fb;
    }
}

// Runs work in a child process; its peak resident memory in KiB, or -1 when
// the work failed.
long inChild(const std::function<bool()>& work) {
    // Writes out buffered output before the fork, so the child does not inherit a copy of it that
    // could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // _exit ends the child without running the parent's exit handlers or destructors. What work
    // changes in memory is lost with the child; its files and its exit status are what remain.
    if (pid == 0) _exit(work() ? 0 : 1);
    int status = 0;
    struct rusage ru {};
    // wait4 gives the usage of this very child, whereas getrusage for children would give the
    // largest of all children so far. On Linux ru_maxrss is in KiB.
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ru.ru_maxrss : -1;
}

// Runs a program and waits for it; true when it ended with status 0.
bool runProgram(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which stay alive until the child has called
    // execvp. The list must end with a null pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The program's output would otherwise mix with the benchmark table, so both standard
        // output and standard error go to /dev/null.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(argv[0], argv.data());
        // Reached when the program could not be started. The status 127 makes the parent return
        // false, and the child must not go on into the benchmark's own code.
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The 64 MiB plain input, made once.
const std::string& plainFile() {
    static std::string path;
    // The path is stored after a good write, so an empty result means failure and the next call
    // tries again. 64 blocks of 1 MiB give the kFileBytes that the rates are computed from.
    if (path.empty()) {
        const std::string p = world().tree.path("plain64");
        std::ofstream f(p, std::ios::binary);
        const std::string block = randomText(1 << 20);
        for (int i = 0; i < 64; ++i) f << block;
        f.close();
        if (f.good()) path = p;
    }
    return path;
}

// The same records as the library's, made and read with PKCS7_encrypt and PKCS7_decrypt.
bool sealRecords(const std::string& in, const std::string& out) {
    World& w = world();
    std::ifstream fi(in, std::ios::binary);
    std::ofstream fo(out, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(kChunk);
    if (!fi || !fo) return false;
    for (;;) {
        fi.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const size_t got = static_cast<size_t>(fi.gcount());
        // Each piece becomes a complete envelope with a content key of its own. The final piece
        // may be empty: an input of exactly 20 MiB gives two full records and a third with no
        // content.
        const std::string der = opensslSealDer(w.deviceCert, chunk.data(), got);
        if (der.empty()) return false;
        const size_t n = der.size();
        // The length goes in front as four bytes, highest first. An envelope of 10486272 bytes,
        // 0x00A00200, is preceded by 00 A0 02 00; openRecords puts the number together again in
        // the same order.
        const unsigned char head[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                       static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        fo.write(reinterpret_cast<const char*>(head), 4);
        fo.write(der.data(), static_cast<std::streamsize>(n));
        fo.flush();
        if (!fo) return false;
        // A short read marks the end of the input, so the loop stops after writing that record.
        if (got < chunk.size()) return true;
    }
}

bool openRecords(const std::string& in, const std::string& out) {
    World& w = world();
    std::ifstream fi(in, std::ios::binary);
    std::ofstream fo(out, std::ios::binary | std::ios::trunc);
    if (!fi || !fo) return false;
    unsigned char head[4];
    std::string der, text;
    // Reads a length, then that many bytes, then opens and writes the piece before the next one is
    // read, so memory holds one record at a time. A record cut short or one that does not open
    // ends the work with false.
    while (fi.read(reinterpret_cast<char*>(head), 4)) {
        const size_t n = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
        der.resize(n);
        if (!fi.read(&der[0], static_cast<std::streamsize>(n)) || !opensslOpenDer(w.deviceKey, w.deviceCert, der, text))
            return false;
        fo.write(text.data(), static_cast<std::streamsize>(text.size()));
        fo.flush();
        if (!fo) return false;
    }
    // The input must end exactly between two records: the last read of a length has to meet the
    // end of the file with 0 bytes. One to three stray bytes give false.
    return fi.eof() && fi.gcount() == 0;
}

// One envelope of the whole file, made in memory.
bool sealWhole(const std::string& in, const std::string& out) {
    std::string plain;
    if (!readWhole(in, plain)) return false;
    // The plain text and the finished envelope are in memory together, which is what the
    // peak-memory table shows for this side.
    const std::string der = opensslSealDer(world().deviceCert, plain.data(), plain.size());
    return !der.empty() && writeWhole(out, der);
}

bool openWhole(const std::string& in, const std::string& out) {
    std::string der, plain;
    return readWhole(in, der) && opensslOpenDer(world().deviceKey, world().deviceCert, der, plain) &&
           writeWhole(out, plain);
}

std::vector<std::string> cmsSealCommand(const std::string& in, const std::string& out) {
    // -stream lets the command work through the input piece by piece instead of holding it whole.
    // The recipient's certificate is the last argument, without an option name.
    return {"openssl", "cms", "-encrypt",           "-stream", "-binary", "-aes256", "-in", in, "-outform", "DER",
            "-out",    out,   world().deviceCertPem};
}

std::vector<std::string> cmsOpenCommand(const std::string& in, const std::string& out) {
    return {"openssl",  "cms",
            "-decrypt", "-binary",
            "-inform",  "DER",
            "-in",      in,
            "-out",     out,
            "-inkey",   world().deviceKeyPem,
            "-recip",   world().deviceCertPem};
}

// seal_file_process: the library call in a small process of its own.
std::vector<std::string> libraryCommand(const std::string& mode, const std::string& in, const std::string& out) {
    // SEAL_FILE_PROCESS is a macro that must be defined for the build and give the program's path.
    // The mode "idle" takes no file names; it gives the memory baseline for the "seal" and "open"
    // modes.
    std::vector<std::string> command = {SEAL_FILE_PROCESS, mode, motru_test::demoDriver(world().tree)};
    if (mode != "idle") {
        command.push_back(in);
        command.push_back(out);
    }
    return command;
}

// The ways of sealing and opening the file, each as (in, out) -> ok.
struct FileSide {
    // Also the key for fileSide, part of the file names and the key of the maps in peakReport.
    // Renaming a side means changing the benchmark functions and the names written out in
    // peakReport.
    const char* name;  // the benchmark's variant
    const char* what;  // for the peak-memory table
    // Both are called directly by the timed cases. For the two process sides they start a program
    // and wait for it, so the cost of starting it is part of the time.
    std::function<bool(const std::string&, const std::string&)> seal, open;
    // Empty for the sides that work inside this process. peakReport tells the two kinds apart by
    // this: a command is measured by /usr/bin/time, the others in a forked child.
    std::function<std::vector<std::string>(const std::string&, const std::string&)> sealCommand, openCommand;
};

const std::vector<FileSide>& fileSides() {
    static const std::vector<FileSide> sides = {
        {"Library", "library, 10 MiB records",
         [](const std::string& in, const std::string& out) { return world().device->EnvSealFile(in, out) == 0; },
         [](const std::string& in, const std::string& out) { return world().device->EnvOpenFile(in, out) == 0; },
         nullptr, nullptr},
        {"OpenSSLRecords", "OpenSSL, the same 10 MiB records", sealRecords, openRecords, nullptr, nullptr},
        {"OpenSSLInMemory", "OpenSSL, one envelope in memory", sealWhole, openWhole, nullptr, nullptr},
        {"OpensslCms", "openssl cms, -stream sealing (a process)",
         [](const std::string& in, const std::string& out) { return runProgram(cmsSealCommand(in, out)); },
         [](const std::string& in, const std::string& out) { return runProgram(cmsOpenCommand(in, out)); },
         cmsSealCommand, cmsOpenCommand},
        {"LibraryProcess", "library, 10 MiB records (a process)",
         [](const std::string& in, const std::string& out) { return runProgram(libraryCommand("seal", in, out)); },
         [](const std::string& in, const std::string& out) { return runProgram(libraryCommand("open", in, out)); },
         [](const std::string& in, const std::string& out) { return libraryCommand("seal", in, out); },
         [](const std::string& in, const std::string& out) { return libraryCommand("open", in, out); }},
    };
    return sides;
}

const FileSide& fileSide(const std::string& name) {
    for (const FileSide& s : fileSides())
        if (name == s.name) return s;
    // The names come from this code and not from the user, so an unknown one is a programming
    // error and ends the program at once.
    std::abort();
}

std::string filePath(const FileSide& side, const char* what) {
    // Gives each side its own files, for example "file64-Library.sealed", so one side never opens
    // what another has sealed.
    return world().tree.path(std::string("file64-") + side.name + "." + what);
}

// The sealed input of the side's opening cases, made once (in a child process).
bool sealedInput(const FileSide& side) {
    const std::string sealed = filePath(side, "sealed-input");
    if (std::filesystem::exists(sealed)) return true;
    // The child writes to a ".part" file that is renamed after success. A failed or interrupted
    // sealing thus leaves no file under the final name, which the exists test above would take for
    // finished.
    const std::string part = sealed + ".part";
    if (inChild([&] { return side.seal(plainFile(), part); }) < 0) return false;
    std::filesystem::rename(part, sealed);
    return true;
}

bool fileWorld(benchmark::State& st) {
    World& w = world();
    // Asks for the key from the store as well as the device, although the library sides work
    // without it, so the file cases run or are skipped together.
    if (!w.device || !w.deviceKey) {
        st.SkipWithError("no virtual key, or no key from its store");
        return false;
    }
    if (plainFile().empty()) {
        st.SkipWithError("the 64 MiB input was not written");
        return false;
    }
    return true;
}

// Sealing; afterwards the sealed file must open (with the same side) to the input.
void sealFileBench(benchmark::State& st, const char* sideName) {
    if (!fileWorld(st)) return;
    const FileSide& side = fileSide(sideName);
    const std::string sealed = filePath(side, "sealed"), check = filePath(side, "sealed.opened");
    for (auto _ : st) {
        if (!side.seal(plainFile(), sealed)) {
            st.SkipWithError("sealing failed");
            break;
        }
    }
    // The check runs after the loop and is not timed. The iterations write to the same name, so it
    // covers the file of the last one; it is left out when an iteration already failed.
    if (!st.error_occurred() && !(side.open(sealed, check) && sameFiles(plainFile(), check)))
        st.SkipWithError("the sealed file does not open to the input");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kFileBytes);
}

// Opening a file the same side sealed in setup; the output must be the input.
void openFileBench(benchmark::State& st, const char* sideName) {
    if (!fileWorld(st)) return;
    const FileSide& side = fileSide(sideName);
    // Runs before the loop, so sealing is not part of the opening time. Repeated runs of the case
    // find the file already there.
    if (!sealedInput(side)) return st.SkipWithError("sealing the input failed");
    const std::string sealed = filePath(side, "sealed-input"), opened = filePath(side, "opened");
    for (auto _ : st) {
        if (!side.open(sealed, opened)) {
            st.SkipWithError("opening failed");
            break;
        }
    }
    // Comparing 64 MiB takes time of its own, so it happens once after the loop, on the output of
    // the last iteration.
    if (!st.error_occurred() && !sameFiles(plainFile(), opened)) st.SkipWithError("the opened file is not the input");
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kFileBytes);
}

void SealFile64_Library(benchmark::State& st) { sealFileBench(st, "Library"); }
void SealFile64_OpenSSLRecords(benchmark::State& st) { sealFileBench(st, "OpenSSLRecords"); }
void SealFile64_OpenSSLInMemory(benchmark::State& st) { sealFileBench(st, "OpenSSLInMemory"); }
void SealFile64_OpensslCms(benchmark::State& st) { sealFileBench(st, "OpensslCms"); }
void OpenFile64_Library(benchmark::State& st) { openFileBench(st, "Library"); }
void OpenFile64_OpenSSLRecords(benchmark::State& st) { openFileBench(st, "OpenSSLRecords"); }
void OpenFile64_OpenSSLInMemory(benchmark::State& st) { openFileBench(st, "OpenSSLInMemory"); }
void OpenFile64_OpensslCms(benchmark::State& st) { openFileBench(st, "OpensslCms"); }
void SealFile64_LibraryProcess(benchmark::State& st) { sealFileBench(st, "LibraryProcess"); }
void OpenFile64_LibraryProcess(benchmark::State& st) { openFileBench(st, "LibraryProcess"); }

// The small cases: medians of 5 repetitions, interleaved with the other cases'
// repetitions (see main), so a library case and its references see the same
// machine.
#define SMALL_CASE(fn) BENCHMARK(fn)->MinTime(0.2)->Repetitions(5)->DisplayAggregatesOnly(true)
// Registered for 1 KiB, where the public-key work and fixed costs weigh most, and for 1 MiB, where
// the content's encryption counts. A reference needs the same arguments and unit as its library
// case, or the ratio finds no partner or has no meaning.
SMALL_CASE(EnvSeal_Library)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
SMALL_CASE(EnvSeal_OpenSSL)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
SMALL_CASE(EnvOpen_Library)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
SMALL_CASE(EnvOpen_Direct)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
SMALL_CASE(EnvOpen_DirectSizeQuery)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
SMALL_CASE(Pkcs7Sign_Library)->Unit(benchmark::kMicrosecond);
SMALL_CASE(Pkcs7Sign_OpenSSL)->Unit(benchmark::kMicrosecond);
SMALL_CASE(Pkcs7Verify_Library)->Unit(benchmark::kMicrosecond);
SMALL_CASE(Pkcs7Verify_OpenSSL)->Unit(benchmark::kMicrosecond);
#undef SMALL_CASE
// Three iterations process 192 MiB per case. Real time is used because the sides that run a
// program do their work in another process, and its CPU time would not show in this one's.
BENCHMARK(SealFile64_Library)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(SealFile64_OpenSSLRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(SealFile64_OpenSSLInMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(SealFile64_OpensslCms)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpenFile64_Library)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpenFile64_OpenSSLRecords)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpenFile64_OpenSSLInMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpenFile64_OpensslCms)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(SealFile64_LibraryProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpenFile64_LibraryProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// "Family_Variant/args": the library's run and its references share the
// family and the arguments (the run's settings, as "iterations:3", left out).
struct RunName {
    std::string family, variant, args;
    explicit RunName(const std::string& name) {
        size_t slash = name.find('/');
        const std::string base = name.substr(0, slash);
        while (slash != std::string::npos) {
            const size_t next = name.find('/', slash + 1);
            const std::string part = name.substr(slash + 1, next - slash - 1);
            // Keeps the plain arguments. "EnvOpen_Library/1024/min_time:0.200/repeats:5" gives
            // family EnvOpen, variant Library and args "/1024";
            // "SealFile64_Library/iterations:3/real_time" gives empty args.
            if (part.find(':') == std::string::npos && part != "real_time") args += "/" + part;
            slash = next;
        }
        const size_t under = base.find('_');
        // Splits at the first underscore, so a family name must not contain one. A name without an
        // underscore becomes the family with an empty variant.
        family = base.substr(0, under);
        variant = under == std::string::npos ? "" : base.substr(under + 1);
    }
};

// Keeps each run's time to print the library / reference ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    // A single run's time, or the median of a case's repetitions.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // A failed run gets no entry in the map, so it appears in no ratio.
            if (r.error_occurred) continue;
            // Takes each case once: a case run a single time by its own time, a repeated one by
            // its median, stored under the run name without the aggregate's suffix so that RunName
            // can split it. The mean and the deviation are passed over.
            if (r.run_type == Run::RT_Iteration && r.repetitions <= 1)
                m_times[r.benchmark_name()] = r.GetAdjustedRealTime();
            else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                m_times[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\nratios library / reference (lower is better; medians where a case repeats). References:\n"
            "  OpenSSL          the same work with OpenSSL's PKCS7 calls\n"
            "  Direct           EnvOpen without the library: the same SKF session, ONE decryption of the content\n"
            "                   key into a buffer of the modulus size, OpenSSL's content decryption\n"
            "  DirectSizeQuery  the same, with a size query without output first, then the decryption (the\n"
            "                   library's sequence as it was; a driver whose size query decrypts pays twice)\n"
            "  OpenSSLRecords   the same 10 MiB records made and read with PKCS7_encrypt / PKCS7_decrypt\n"
            "  OpenSSLInMemory  one envelope of the whole file, made and read in memory\n"
            "  OpensslCms       the openssl command, cms -encrypt -stream / cms -decrypt (a process each time)\n"
            "and process against process: LibraryProcess (build/bench/seal_file_process, the library's call\n"
            "in a small program of its own, a process each time) / OpensslCms\n");
        // Pairs each library entry with the references of the same family and arguments. Library
        // is set against the references other than LibraryProcess, and LibraryProcess against
        // OpensslCms alone. With 250 ms for the library and 200 ms for the reference the line
        // shows 1.25.
        for (const auto& lib : m_times) {
            const RunName l(lib.first);
            if (l.variant != "Library" && l.variant != "LibraryProcess") continue;
            for (const auto& ref : m_times) {
                const RunName r(ref.first);
                // The test for a time above zero also protects the division below.
                if (r.family != l.family || r.args != l.args || r.variant == l.variant || ref.second <= 0) continue;
                if (r.variant == "LibraryProcess" || (l.variant == "LibraryProcess" && r.variant != "OpensslCms"))
                    continue;
                const std::string name = (l.variant == "Library" ? "" : l.variant + " ") + l.family + l.args;
                std::printf("  %-28s / %-16s %6.2f\n", name.c_str(), r.variant.c_str(), lib.second / ref.second);
            }
        }
    }

private:
    std::map<std::string, double> m_times;
};

// Peak resident memory (KiB) of the openssl command, measured by /usr/bin/time
// (a small process of its own: the peak of a child forked from this one would
// start at this process's size); -1 when unknown or failed.
long commandPeakKiB(const std::vector<std::string>& command) {
    const std::string report = world().tree.path("time.out");
    // "%M" is the peak in KiB. It goes to a file through -o because runProgram discards both
    // output streams. The file is overwritten by the next measurement, so it is read right away.
    std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", report};
    args.insert(args.end(), command.begin(), command.end());
    if (access("/usr/bin/time", X_OK) != 0 || !runProgram(args)) return -1;
    std::string text;
    readWhole(report, text);
    return text.empty() ? -1 : std::atol(text.c_str());
}

std::string peakReport() {
    World& w = world();
    if (!w.device || !w.deviceKey || plainFile().empty()) return "\npeak memory: no virtual key or no input\n";
    std::string out;
    // Holds one formatted piece at a time; snprintf cuts a piece longer than 255 characters, so
    // long texts have to be split over several print calls.
    char line[256];
    const auto print = [&](auto... args) {
        std::snprintf(line, sizeof line, args...);
        out += line;
    };
    // Baselines for the three kinds of process: a forked child that does nothing, the openssl
    // command printing its version, and the library program in idle mode. Subtracting them leaves
    // the memory the work itself needed.
    const long forkBase = inChild([] { return true; });
    const long cmdBase = commandPeakKiB({"openssl", "version"});
    const long libBase = commandPeakKiB(libraryCommand("idle", "", ""));
    print(
        "\npeak resident memory of sealing and opening the 64 MiB file, each in a process of its own\n"
        "(MiB; in brackets: above the same process doing nothing, %.1f MiB for a child of this process,\n"
        "%.1f MiB for the openssl command):\n",
        forkBase / 1024.0, cmdBase / 1024.0);
    std::map<std::string, long> seal, open, absSeal, absOpen;
    for (const FileSide& side : fileSides()) {
        const std::string in = filePath(side, "peak.sealed"), opened = filePath(side, "peak.opened");
        long s = -1, o = -1;
        if (side.sealCommand) {
            s = commandPeakKiB(side.sealCommand(plainFile(), in));
            // Opening needs the file that sealing made, so after a failed sealing it is not tried
            // and counts as failed too.
            o = s < 0 ? -1 : commandPeakKiB(side.openCommand(in, opened));
        } else {
            s = inChild([&] { return side.seal(plainFile(), in); });
            o = s < 0 ? -1 : inChild([&] { return side.open(in, opened); });
        }
        // A peak for a wrong result would mislead, so an output that differs from the input is
        // recorded as a failure.
        if (o >= 0 && !sameFiles(plainFile(), opened)) o = -1;
        // Each side is compared with the idle process of its own kind; a forked child begins with
        // this process's memory, and a baseline of another kind would make its growth wrong.
        const long base = side.name == std::string("LibraryProcess") ? libBase : side.sealCommand ? cmdBase : forkBase;
        for (const auto& [what, kib] : {std::make_pair("seal", s), std::make_pair("open", o)}) {
            if (kib < 0)
                print("  %s  %-40s failed\n", what, side.what);
            else
                print("  %s  %-40s %7.1f  (+%.1f)\n", what, side.what, kib / 1024.0, (kib - base) / 1024.0);
        }
        // A failure, -1, stays at or below zero after the subtraction, so the tests for values
        // above zero below leave that reference out.
        seal[side.name] = s - base;
        open[side.name] = o - base;
        absSeal[side.name] = s;
        absOpen[side.name] = o;
        // Removes up to 128 MiB per side before the next one runs. A file that was never written
        // is not an error for remove.
        std::filesystem::remove(in);
        std::filesystem::remove(opened);
    }
    print("  (LibraryProcess: above the same program making the certificate object and nothing else, %.1f MiB)\n",
          libBase / 1024.0);
    // This compares whole peaks, since both sides are separate small programs; the ratios further
    // down compare growth above the baselines.
    if (absSeal["LibraryProcess"] > 0 && absSeal["OpensslCms"] > 0 && absOpen["LibraryProcess"] > 0 &&
        absOpen["OpensslCms"] > 0)
        print("  process against process, peak LibraryProcess / OpensslCms: seal %.2f open %.2f\n",
              static_cast<double>(absSeal["LibraryProcess"]) / absSeal["OpensslCms"],
              static_cast<double>(absOpen["LibraryProcess"]) / absOpen["OpensslCms"]);
    print("  ratios of the growth, library / reference:");
    for (const FileSide& side : fileSides()) {
        if (std::string(side.name) == "Library" || std::string(side.name) == "LibraryProcess") continue;
        // Both values must be above zero, as they are the divisors. A library growth of 20480 KiB
        // against 10240 KiB for the reference prints as 2.00.
        if (seal[side.name] > 0 && open[side.name] > 0)
            print("  %s seal %.2f open %.2f;", side.name, static_cast<double>(seal["Library"]) / seal[side.name],
                  static_cast<double>(open["Library"]) / open[side.name]);
    }
    print("\n");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool peak = true;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--skip_peak") peak = false;
    // Repetitions interleaved unless asked otherwise: every case stands alone.
    std::vector<char*> args(argv, argv + argc);
    // A writable array with static lifetime, because argv holds non-const char pointers that the
    // benchmark library may keep using.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    bool asked = false;
    for (int i = 1; i < argc; ++i)
        asked = asked || std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
    // Goes in right behind the program's name. It is left out when the user passed the option in
    // any form, so the user's choice stands.
    if (!asked) args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    // The null pointer is added after argc was taken, so it is not counted and argv[argc] is null,
    // as programs may expect.
    args.push_back(nullptr);
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    // It must also come before the first fork: a world built in a child would be lost with it, and
    // the parent would make another key.
    world();  // the key and the virtual key are made before any timing
    // Before the benchmarks, so the children start from this process as it is now.
    const std::string peaks = decryptCallReport() + (peak ? peakReport() : std::string());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The reports were gathered before the benchmarks but are printed last, below the table and
    // the ratios.
    std::fputs(peaks.c_str(), stdout);
    return 0;
}
