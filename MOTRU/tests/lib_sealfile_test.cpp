// Sealed envelope files: records across the 10 MiB chunk boundary, every
// cipher and key type, and files that are refused or damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "lib_pkcs7_fixture.h"

using namespace p7test;

namespace {

// 10 * 1024 * 1024 bytes of plaintext per record. The record counts in ChunkBoundaries hold only
// while the library cuts its input at this same size.
constexpr size_t kChunk = 10485760;

// A file that cannot be opened reads as "", just like an empty one, so a comparison with "" does
// not prove the file exists.
std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before the library opens it.
void writeAll(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Record lengths of a sealed file (empty when its framing is broken).
std::vector<size_t> recordLengths(const std::string& file) {
    std::vector<size_t> lens;
    size_t pos = 0;
    while (pos + 4 <= file.size()) {
        const auto* p = reinterpret_cast<const unsigned char*>(file.data() + pos);
        // Big-endian length that does not count its own four bytes: 00 00 00 10 gives 16. Widening
        // before the shift keeps a high first byte out of the sign bit of an int.
        size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
        if (pos + 4 + n > file.size()) return {};
        lens.push_back(n);
        pos += 4 + n;
    }
    // One to three stray bytes end the loop without a return, so they are caught here.
    return pos == file.size() ? lens : std::vector<size_t>();
}

// The same n gives the same bytes on every run. Byte 1 is 7919 >> 3 = 989, cut to 0xDD.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919) >> 3);
    return s;
}

class SealedFiles : public DeviceSuite {
protected:
    std::string path(const std::string& name) const { return key().tree().path(name); }
};

// The expected count is size / kChunk + 1: 1000 bytes give 1, while 10485760 and 10485761 both
// give 2. An exact multiple, zero included, ends with an empty chunk.
TEST_F(SealedFiles, ChunkBoundaries) {
    Object o = device(KeyType::Rsa);
    ASSERT_TRUE(o);
    struct Row {
        size_t size;
        size_t records;
    } rows[] = {{0, 1}, {1000, 1}, {kChunk, 2}, {kChunk + 1, 2}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.size);
        const std::string plain = pattern(r.size);
        writeAll(path("plain"), plain);
        ASSERT_EQ(o->EnvSealFile(path("plain"), path("sealed")), 0);
        const std::string sealed = readAll(path("sealed"));
        const std::vector<size_t> lens = recordLengths(sealed);
        // Must stop the test on a mismatch, because broken framing gives an empty vector and
        // lens[0] and lens.back() are used below.
        ASSERT_EQ(lens.size(), r.records);
        EnvelopeView first = viewEnvelope(sealed.substr(4, lens[0]));
        EXPECT_EQ(first.recipientVersion, 4);
        // This is AES-256-CBC, used here without any call to put_DefaultCipher.
        EXPECT_EQ(first.contentOid, "2.16.840.1.101.3.4.1.42");
        if (r.size % kChunk == 0) {  // the last record holds an empty chunk: one padding block
            // The last envelope runs to the end of the file, so counting back its length lands
            // just behind its header.
            EXPECT_EQ(viewEnvelope(sealed.substr(sealed.size() - lens.back())).encContent.size(), 16u);
        }
        ASSERT_EQ(o->EnvOpenFile(path("sealed"), path("opened")), 0);
        // Compared as a bool so that a mismatch does not print two strings of 10 MiB.
        EXPECT_TRUE(readAll(path("opened")) == plain);
    }
}

TEST_F(SealedFiles, EveryCipherBothKeysAndTheSecondNames) {
    const std::string plain = pattern(70000);
    writeAll(path("plain"), plain);
    for (KeyType type : {KeyType::Rsa, KeyType::Sm2}) {
        Object o = device(type);
        ASSERT_TRUE(o);
        for (const char* cipher : {"aes256", "3des", "sm4", "sm1"}) {
            SCOPED_TRACE(std::string(cipher) + (type == KeyType::Rsa ? " rsa" : " sm2"));
            o->put_DefaultCipher(cipher);
            ASSERT_EQ(CertificateX_ExtSealFile(o.get(), path("plain").c_str(), path("sealed").c_str()), 0);
            const std::string sealed = readAll(path("sealed"));
            ASSERT_EQ(recordLengths(sealed).size(), 1u);
            // With a single record, everything after the four header bytes is the envelope. The
            // expected OIDs are rsaEncryption and SM2 public key encryption.
            EXPECT_EQ(viewEnvelope(sealed.substr(4)).keyEncOid,
                      type == KeyType::Rsa ? "1.2.840.113549.1.1.1" : "1.2.156.10197.1.301.3");
            ASSERT_EQ(CertificateX_ExtOpenFile(o.get(), path("sealed").c_str(), path("opened").c_str()), 0);
            EXPECT_TRUE(readAll(path("opened")) == plain);
        }
    }
    std::string report;
    // Both device objects went out of scope with the loop, so calls made by their destructors are
    // counted too.
    EXPECT_TRUE(key().callsBalanced(&report)) << report;
}

TEST_F(SealedFiles, PathsAndFiles) {
    Object o = device(KeyType::Rsa);
    ASSERT_TRUE(o);
    writeAll(path("plain"), "keep me");
    const std::string plain = path("plain"), out = path("out"), missing = path("missing");
    EXPECT_EQ(o->EnvSealFile(plain, plain), 76);
    EXPECT_EQ(o->EnvSealFile("", out), 76);
    EXPECT_EQ(o->EnvSealFile(plain, ""), 76);
    EXPECT_EQ(o->EnvSealFile(missing, out), 76);
    EXPECT_EQ(o->EnvOpenFile("", out), 76);
    // An empty output path has its own code when opening; sealing answers 76 for it.
    EXPECT_EQ(o->EnvOpenFile(plain, ""), 125);
    EXPECT_EQ(o->EnvOpenFile(missing, out), 76);
    // The content is no sealed file either, yet the code is 76 and not the 97 of DamagedFiles: the
    // path check wins.
    EXPECT_EQ(o->EnvOpenFile(plain, plain), 76);

    // The same file under two names, and through a link: refused, input untouched.
    ASSERT_EQ(symlink(plain.c_str(), path("link").c_str()), 0);
    // Differs from plain as text but names the same file, so comparing the strings would not catch
    // it.
    const std::string dotted = key().tree().root() + "/./plain";
    EXPECT_EQ(o->EnvSealFile(plain, dotted), 76);
    EXPECT_EQ(o->EnvSealFile(plain, path("link")), 76);
    EXPECT_EQ(o->EnvOpenFile(path("link"), plain), 76);
    EXPECT_EQ(readAll(plain), "keep me");
}

// Opening writes record by record: text from records before the damage stays in the output
// although the call returns 97.
TEST_F(SealedFiles, DamagedFiles) {
    Object o = device(KeyType::Rsa);
    ASSERT_TRUE(o);
    writeAll(path("plain"), "first record");
    ASSERT_EQ(o->EnvSealFile(path("plain"), path("one")), 0);
    const std::string one = readAll(path("one"));

    std::string badSecond = one + one;
    // Skips the first file and the second length header. The framing stays valid, so only the
    // envelope itself is at fault.
    badSecond[one.size() + 4] = 0x05;  // the second envelope's outer tag
    // The explicit count is needed because the literal starts with a NUL. The length it encodes,
    // 16, matches the 16 filler bytes.
    const std::string header = std::string("\x00\x00\x00\x10", 4);
    struct Row {
        const char* what;
        std::string file;
        std::string output;
    } rows[] = {
        {"damaged second record", badSecond, "first record"},
        {"garbage record", one + header + std::string(16, 'x'), "first record"},
        {"length beyond the file", one + std::string("\x00\x01\x00\x00", 4) + "short", "first record"},
        {"length over the maximum", one + std::string("\x7f\xff\xff\xff", 4), "first record"},
        {"header cut short", one + std::string("\x00\x00", 2), "first record"},
        {"record cut short", one.substr(0, one.size() - 1), ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        writeAll(path("damaged"), r.file);
        EXPECT_EQ(o->EnvOpenFile(path("damaged"), path("opened")), 97);
        // The row before the last leaves "first record" in this file, so the final "" also shows
        // that old output does not survive.
        EXPECT_EQ(readAll(path("opened")), r.output);
    }
}

}  // namespace
