// The virtual key's entry points, driven through dlopen of a private copy of
// the staged driver, and the softkey tool that prepares its store.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Internals.h"
#include "OpensslPtr.h"
#include "skf.h"
#include "softkey/Sm1Substitute.h"
#include "testca.h"
#include "WaitUntil.h"

namespace fs = std::filesystem;
using softkey::Bytes;

namespace {

// These structs cross the driver's C interface as raw memory, so the test build must agree with
// the driver byte for byte. The sizes also show packing: 294 is not a multiple of 4 although
// DEVINFO holds ULONG fields, and 373 is odd. A change in packing or field order stops the build
// here instead of giving garbled fields at run time.
static_assert(sizeof(DEVINFO) == 294 && offsetof(DEVINFO, SerialNumber) == 162, "DEVINFO layout");
static_assert(sizeof(RSAPRIVATEKEYBLOB) == 1164 && sizeof(ENVELOPEDKEYBLOB) == 373, "blob layout");
static_assert(sizeof(BLOCKCIPHERPARAM) == 44 && sizeof(ECCSIGNATUREBLOB) == 128, "blob layout");

// Set by the build as a macro. The tool is taken from bin below it and the driver variants from
// lib, so both must be staged before these tests run.
const std::string kStage = SOFTKEY_STAGE_DIR;

// Makes s one literal shell word. Inside single quotes only the quote itself is special, so each
// one closes the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. An empty
// string gives '', which is still an argument.
std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Returns the exit code of the command, or -1 when it could not be started or was ended by a
// signal. Only standard output is captured, which is why callers append 2>&1 when they want the
// messages too. out is filled on failure as well, so it can be printed with a failed assertion.
int shell(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // Must follow the read loop: the output is drained to its end first, so a child that writes
    // more than a pipe holds cannot block while it is being waited for.
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string makeTempDir() {
    std::string t = (fs::temp_directory_path() / "softkey-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable, NUL-terminated
    // copy of the path. An empty result means that no directory was made; otherwise the caller
    // removes it.
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

// Splits the driver's list format, where a NUL follows each name and one more ends the list. For
// "AB\0C\0\0" the index goes 0, 3, 5 and stops at the NUL found there. A buffer that starts with a
// NUL gives no names. The last name in the buffer must have its NUL, since the string constructor
// reads up to it.
std::vector<std::string> splitList(const std::vector<char>& buf) {
    std::vector<std::string> names;
    for (size_t i = 0; i < buf.size() && buf[i];) {
        std::string n(&buf[i]);
        names.push_back(n);
        i += n.size() + 1;
    }
    return names;
}

testca::Cert parseCert(const Bytes& der) {
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy. Bytes that
    // are not a certificate give a null result, which callers can test.
    const unsigned char* p = der.data();
    return testca::Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Bytes fromHex(const std::string& hex) {
    Bytes out;
    // Takes two digits per byte, so a single digit left at the end is dropped. std::stoi throws on
    // a pair that does not start with a hexadecimal digit.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// PKCS#1 v1.5 encryption for the holder of the private key. The first call only asks for the
// output size, which is the modulus length, such as 256 bytes for a 2048-bit key. The padding is
// random, so two calls with the same input differ and tests compare only what is decrypted.
Bytes rsaEncrypt(EVP_PKEY* pub, const Bytes& in) {
    motru::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    size_t len = 0;
    EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in.data(), in.size());
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    out.resize(len);
    return out;
}

Bytes sm2EncryptDer(EVP_PKEY* pub, const Bytes& in) {
    motru::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(pub, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    size_t len = 0;
    EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in.data(), in.size());
    Bytes out(len);
    EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    // The size query gives an upper bound, because the two DER integers in the result vary in
    // length with their leading bits. The second call sets the real length, and without this cut
    // the DER would carry trailing bytes.
    out.resize(len);
    return out;
}

// DER SM2Cipher -> ECCCIPHERBLOB head + cipher bytes.
Bytes sm2DerToBlob(const Bytes& der) {
    // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING c2 }
    size_t i = 0;
    // Reads a DER length at i and moves past it. Below 0x80 the byte is the length itself;
    // otherwise its low seven bits count the length bytes that follow, so 81 90 means 144.
    auto readLen = [&](void) -> size_t {
        size_t len = der[i++];
        if (len & 0x80) {
            int n = len & 0x7F;
            len = 0;
            while (n--) len = (len << 8) | der[i++];
        }
        return len;
    };
    Bytes blob(ECCCIPHERBLOB_HEAD);
    // Skips the tag and length of the outer SEQUENCE, leaving i at the first of the four fields.
    // Tags are stepped over without being checked, so the input has to be a well-formed SM2
    // ciphertext.
    i++;
    readLen();
    for (int field = 0; field < 4; ++field) {
        i++;
        size_t len = readLen();
        const uint8_t* v = &der[i];
        i += len;
        // A DER integer has a leading zero byte when its top bit is set and is shorter when its
        // leading bytes are zero. The first is cut and the second is right-aligned in the 64-byte
        // field. For x, 33 bytes are cut to 32 and land at offset 32, while 31 bytes land at 33; y
        // goes 64 bytes further on.
        if (field < 2) {
            while (len > 32) ++v, --len;
            memcpy(blob.data() + field * 64 + 64 - len, v, len);
        } else if (field == 2) {
            memcpy(blob.data() + 128, v, 32);
        } else {
            // The length of the cipher bytes sits at offset 160 as a four-byte ULONG, right after
            // the 32-byte hash at 128. The bytes themselves are appended behind the head, so the
            // blob grows with the message.
            ULONG cl = static_cast<ULONG>(len);
            memcpy(blob.data() + 160, &cl, 4);
            blob.insert(blob.end(), v, v + len);
        }
    }
    return blob;
}

// The reference encryption that driver results are compared with. The IV is all zero, as in
// devEncrypt, so CBC results of the two can be compared directly. With pad, 37 bytes become 48;
// without it the input must already be a multiple of 16 bytes.
Bytes sm4(const char* name, const Bytes& key, const Bytes& in, bool pad) {
    motru::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    uint8_t iv[16] = {};
    EVP_EncryptInit_ex(ctx.get(), EVP_get_cipherbyname(name), nullptr, key.data(), iv);
    EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0);
    // Padding adds between 1 and 16 bytes, so one spare block is enough in every case.
    Bytes out(in.size() + 16);
    int n = 0, m = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// Looks up an entry point and casts it to its function type in one step: SKF(ConnectDev) becomes
// fn<PFN_SKF_ConnectDev>("SKF_ConnectDev"). fn is a member of the fixture, so the macro works only
// inside SoftKey and its tests.
#define SKF(name) fn<PFN_SKF_##name>("SKF_" #name)

// Gives each test its own driver and store. The suite runs the tool's demo command once into a
// template directory, and SetUp copies that template and loads the copied library, so a test may
// lock PINs, delete applications or unplug the device without touching the next one. The store
// lies beside the library as its path plus ".d", and tool() works on that same directory; changes
// made through the tool therefore reach the loaded driver while it runs.
class SoftKey : public ::testing::Test {
protected:
    // Static because SetUpTestSuite runs before any fixture object exists. Tests only copy from
    // it, so each of them starts from the same keys, PINs and counters.
    static std::string s_template;

    static void SetUpTestSuite() {
        s_template = makeTempDir();
        ASSERT_FALSE(s_template.empty());
        std::string out;
        ASSERT_EQ(shell(quote(kStage + "/bin/softkey") + " demo " + quote(s_template) + " 2>&1", &out), 0) << out;
    }
    static void TearDownTestSuite() { fs::remove_all(s_template); }

    void SetUp() override {
        m_dir = makeTempDir();
        // The target already exists, so the contents of the template are copied into it. The copy
        // has to be complete before dlopen, and its new path makes the loader treat it as a
        // library of its own, with its own global state, and not as one loaded by an earlier test.
        fs::copy(s_template, m_dir, fs::copy_options::recursive);
        m_driver = m_dir + "/drivers/libsoftkey.so";
        m_lib = dlopen(m_driver.c_str(), RTLD_NOW);
        ASSERT_NE(m_lib, nullptr) << dlerror();
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string store() const { return m_driver + ".d"; }

    // Runs the tool on this test's store and returns its exit code. args goes to the shell as it
    // stands, so a caller must quote anything special itself. Error text is merged into out.
    int tool(const std::string& args, std::string* out = nullptr) {
        return shell(quote(kStage + "/bin/softkey") + " --store " + quote(store()) + " " + args + " 2>&1", out);
    }

    template <class F>
    F fn(const char* name) {
        void* p = dlsym(m_lib, name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

    // The entry points take non-const strings, hence the casts here and below. A failed connection
    // is reported but does not end the test, and the handle then stays null.
    DEVHANDLE connect(const char* dev = "VirtualKey01") {
        DEVHANDLE h = nullptr;
        EXPECT_EQ(SKF(ConnectDev)(const_cast<char*>(dev), &h), SAR_OK);
        return h;
    }
    HAPPLICATION openApp(DEVHANDLE d) {
        HAPPLICATION h = nullptr;
        EXPECT_EQ(SKF(OpenApplication)(d, const_cast<char*>("QUVOAPPLICATION_RSA"), &h), SAR_OK);
        return h;
    }
    // Returns the driver's answer unchecked, so that tests can also use it where a refusal is
    // expected. Tests that care about the remaining tries call the entry point themselves.
    ULONG login(HAPPLICATION a, const char* pin = "60753924") {
        ULONG retry = 99;
        return SKF(VerifyPIN)(a, USER_TYPE, const_cast<char*>(pin), &retry);
    }
    // The container of type 1 (RSA) or 2 (SM2).
    HCONTAINER openCon(HAPPLICATION a, ULONG type) {
        ULONG size = 0;
        EXPECT_EQ(SKF(EnumContainer)(a, nullptr, &size), SAR_OK);
        std::vector<char> buf(size);
        EXPECT_EQ(SKF(EnumContainer)(a, buf.data(), &size), SAR_OK);
        for (const auto& name : splitList(buf)) {
            HCONTAINER h = nullptr;
            EXPECT_EQ(SKF(OpenContainer)(a, const_cast<char*>(name.c_str()), &h), SAR_OK);
            ULONG t = 0;
            EXPECT_EQ(SKF(GetContainerType)(h, &t), SAR_OK);
            if (t == type) return h;
            SKF(CloseContainer)(h);
        }
        ADD_FAILURE() << "no container of type " << type;
        return nullptr;
    }
    // Size query, then fetch. sign picks the signature certificate, false the encryption
    // certificate of the same container.
    Bytes exportCert(HCONTAINER c, bool sign) {
        ULONG len = 0;
        EXPECT_EQ(SKF(ExportCertificate)(c, sign, nullptr, &len), SAR_OK);
        Bytes der(len);
        EXPECT_EQ(SKF(ExportCertificate)(c, sign, der.data(), &len), SAR_OK);
        der.resize(len);
        return der;
    }
    Bytes devEncrypt(DEVHANDLE d, const Bytes& key, ULONG alg, const Bytes& in, ULONG padding) {
        HANDLE hk = nullptr;
        EXPECT_EQ(SKF(SetSymmKey)(d, const_cast<BYTE*>(key.data()), alg, &hk), SAR_OK);
        // Zeroed first, so the IV is all zero. IVLen must be 16 for the two CBC algorithms and 0
        // for the others. A padding of 1 asks for PKCS#5 and 0 for none, in which case the input
        // must be whole blocks.
        BLOCKCIPHERPARAM p{};
        p.IVLen = (alg == SGD_SM1_CBC || alg == SGD_SMS4_CBC) ? 16 : 0;
        p.PaddingType = padding;
        EXPECT_EQ(SKF(EncryptInit)(hk, p), SAR_OK);
        ULONG len = 0;
        EXPECT_EQ(SKF(Encrypt)(hk, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), nullptr, &len), SAR_OK);
        Bytes out(len);
        EXPECT_EQ(SKF(Encrypt)(hk, const_cast<BYTE*>(in.data()), static_cast<ULONG>(in.size()), out.data(), &len),
                  SAR_OK);
        out.resize(len);
        return out;
    }

    std::string m_dir, m_driver;
    void* m_lib = nullptr;
};

std::string SoftKey::s_template;

TEST_F(SoftKey, NameListsAnswerSizeQueriesAndShortBuffers) {
    // A second device that exists in the store but is not plugged in, which makes the two forms of
    // EnumDev differ: TRUE lists present devices only, FALSE lists both, in sorted order.
    ASSERT_EQ(tool("dev add Second --absent"), 0);
    struct Case {
        BOOL present;
        std::vector<std::string> names;
    } cases[] = {{TRUE, {"VirtualKey01"}}, {FALSE, {"Second", "VirtualKey01"}}};
    for (const auto& c : cases) {
        ULONG size = 0;
        ASSERT_EQ(SKF(EnumDev)(c.present, nullptr, &size), SAR_OK);
        // Filled with 'x' so that the later check for a final NUL proves that the driver wrote the
        // terminator.
        std::vector<char> buf(size, 'x');
        // One byte short must be refused, and the needed size must be written back, so that a
        // caller can allocate again and retry without another query.
        ULONG small = size - 1;
        EXPECT_EQ(SKF(EnumDev)(c.present, buf.data(), &small), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(small, size);
        ASSERT_EQ(SKF(EnumDev)(c.present, buf.data(), &size), SAR_OK);
        EXPECT_EQ(buf.back(), '\0');
        EXPECT_EQ(splitList(buf), c.names);
    }
    // Empty list: one NUL, or two where the setting asks for it.
    ASSERT_EQ(tool("unplug VirtualKey01"), 0);
    for (auto [setting, want] : {std::pair<const char*, ULONG>{"empty_list_nuls=1", 1}, {"empty_list_nuls=2", 2}}) {
        ASSERT_EQ(tool(std::string("setting ") + setting), 0);
        ULONG size = 0;
        ASSERT_EQ(SKF(EnumDev)(TRUE, nullptr, &size), SAR_OK);
        EXPECT_EQ(size, want) << setting;
    }
    ASSERT_EQ(tool("plug VirtualKey01"), 0);

    DEVHANDLE d = connect();
    ULONG size = 0;
    ASSERT_EQ(SKF(EnumApplication)(d, nullptr, &size), SAR_OK);
    std::vector<char> apps(size);
    ASSERT_EQ(SKF(EnumApplication)(d, apps.data(), &size), SAR_OK);
    EXPECT_EQ(splitList(apps), std::vector<std::string>{"QUVOAPPLICATION_RSA"});
    HAPPLICATION a = nullptr;
    EXPECT_EQ(SKF(OpenApplication)(d, const_cast<char*>("NOSUCHAPP"), &a), SAR_APPLICATION_NOT_EXISTS);
    // This name would climb out of the applications directory if it were joined to the path. It
    // breaks the rules for a path component and is answered like an application that does not
    // exist.
    EXPECT_EQ(SKF(OpenApplication)(d, const_cast<char*>("../../devices"), &a), SAR_APPLICATION_NOT_EXISTS);
    a = openApp(d);
    size = 0;
    ASSERT_EQ(SKF(EnumContainer)(a, nullptr, &size), SAR_OK);
    // A UUID is 36 characters and has a NUL behind it, so two take 74 bytes and the list
    // terminator makes 75.
    EXPECT_EQ(size, 2u * 37 + 1);  // two upper-case UUIDs
    HCONTAINER c = nullptr;
    EXPECT_NE(SKF(OpenContainer)(a, const_cast<char*>("missing"), &c), SAR_OK);
    EXPECT_EQ(SKF(CloseApplication)(a), SAR_OK);
    // A closed handle has to be recognised as such, and so has a pointer the driver never gave
    // out, as in the last line of this test.
    EXPECT_EQ(SKF(CloseApplication)(a), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF(DisConnectDev)(d), SAR_OK);
    EXPECT_EQ(SKF(DisConnectDev)(reinterpret_cast<DEVHANDLE>(0x1234)), SAR_INVALIDHANDLEERR);
}

TEST_F(SoftKey, DevInfoFillsSerialAndLabel) {
    // A serial shorter than the field, one that fills it exactly, and one that is too long. 40
    // characters are cut to 32.
    struct Case {
        std::string serial, expect;
    } cases[] = {{"VK0000000001", "VK0000000001"},
                 {std::string(32, 'S'), std::string(32, 'S')},
                 {std::string(40, 'T'), std::string(32, 'T')}};
    for (const auto& c : cases) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the driver reads it.
        std::ofstream(store() + "/devices/VirtualKey01/serial") << c.serial << "\n";
        DEVHANDLE d = connect();
        DEVINFO info;
        // The fill makes untouched bytes visible: the check of the last reserved byte passes only
        // if the driver cleared the struct to its end.
        memset(&info, 0xEE, sizeof info);
        ASSERT_EQ(SKF(GetDevInfo)(d, &info), SAR_OK);
        // A 32-character serial leaves no room for a NUL, so the length is limited by strnlen;
        // reading it as a C string would run into the next field.
        EXPECT_EQ(std::string(info.SerialNumber, strnlen(info.SerialNumber, 32)), c.expect);
        EXPECT_EQ(std::string(info.Label), "VirtualKey01");
        // The braces make a copy. The field lies in a packed struct, and the comparison macros
        // take references, which cannot be bound to a packed field.
        EXPECT_EQ(ULONG{info.DevAuthAlgId}, static_cast<ULONG>(SGD_SM1_ECB));
        EXPECT_EQ(info.Reserved[63], 0);
        SKF(DisConnectDev)(d);
    }
}

TEST_F(SoftKey, PinCountersLockAndUserStatePerApplicationHandle) {
    DEVHANDLE d = connect();
    HAPPLICATION a = openApp(d);
    ULONG retry = 0;
    // The counter starts at 10, so this wrong try leaves 9. The empty PIN below is an ordinary
    // wrong try as well and leaves 8. The tool then reads the same 8, which shows that the counter
    // lives in the store and not in the driver's memory. A correct PIN sets it back to 10.
    EXPECT_EQ(SKF(VerifyPIN)(a, USER_TYPE, const_cast<char*>("000000"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 9u);
    EXPECT_EQ(SKF(VerifyPIN)(a, USER_TYPE, const_cast<char*>(""), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 8u);
    std::string out;
    ASSERT_EQ(tool("pin VirtualKey01 QUVOAPPLICATION_RSA", &out), 0);
    EXPECT_NE(out.find("\"tries_left\" : 8"), std::string::npos) << out;
    EXPECT_EQ(SKF(VerifyPIN)(a, USER_TYPE, const_cast<char*>("60753924"), &retry), SAR_OK);
    EXPECT_EQ(retry, 10u);

    // The state belongs to the handle that verified.
    HAPPLICATION other = openApp(d);
    // Both handles open the same container of the same application, so the different answers below
    // can come only from the application handle behind them. Clearing the state of that handle
    // ends the login for a container already open under it.
    HCONTAINER mine = openCon(a, CONTAINER_SM2), theirs = openCon(other, CONTAINER_SM2);
    uint8_t e[32] = {1};
    ECCSIGNATUREBLOB sig;
    EXPECT_EQ(SKF(ECCSignData)(mine, e, 32, &sig), SAR_OK);
    EXPECT_EQ(SKF(ECCSignData)(theirs, e, 32, &sig), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SKF(ClearSecureState)(a), SAR_OK);
    EXPECT_EQ(SKF(ECCSignData)(mine, e, 32, &sig), SAR_USER_NOT_LOGGED_IN);

    // Lock: the last wrong try locks; then even the right PIN is refused.
    ASSERT_EQ(tool("pin VirtualKey01 QUVOAPPLICATION_RSA --tries-left 1"), 0);
    // The try that uses up the counter is still answered as incorrect, with 0 left; only the next
    // call reports the lock.
    EXPECT_EQ(SKF(VerifyPIN)(a, USER_TYPE, const_cast<char*>("1"), &retry), SAR_PIN_INCORRECT);
    EXPECT_EQ(retry, 0u);
    // Preset to a value the driver would not return, so that the 0 below shows the counter is
    // written for a locked PIN too.
    retry = 5;
    EXPECT_EQ(SKF(VerifyPIN)(a, USER_TYPE, const_cast<char*>("60753924"), &retry), SAR_PIN_LOCKED);
    EXPECT_EQ(retry, 0u);
    EXPECT_EQ(SKF(ChangePIN)(a, USER_TYPE, const_cast<char*>("60753924"), const_cast<char*>("11111111"), &retry),
              SAR_PIN_LOCKED);
    // The administrator unblocks with a new user PIN.
    EXPECT_EQ(SKF(UnblockPIN)(a, const_cast<char*>("12345678"), const_cast<char*>("22222222"), &retry), SAR_OK);
    // Unblocking replaces the user PIN and restores the tries. After the change below, the old PIN
    // costs one try and the new one resets the counter, which is why GetPINInfo then reports 10 of
    // 10.
    EXPECT_EQ(login(a, "22222222"), SAR_OK);
    EXPECT_EQ(SKF(ChangePIN)(a, USER_TYPE, const_cast<char*>("22222222"), const_cast<char*>("33333333"), &retry),
              SAR_OK);
    EXPECT_EQ(login(a, "22222222"), SAR_PIN_INCORRECT);
    EXPECT_EQ(login(a, "33333333"), SAR_OK);
    ULONG max = 0, left = 0;
    BOOL def = TRUE;
    EXPECT_EQ(SKF(GetPINInfo)(a, USER_TYPE, &max, &left, &def), SAR_OK);
    EXPECT_EQ(max, 10u);
    EXPECT_EQ(left, 10u);
    for (HCONTAINER c : {mine, theirs}) SKF(CloseContainer)(c);
    SKF(CloseApplication)(other);
    SKF(CloseApplication)(a);
    SKF(DisConnectDev)(d);
}

TEST_F(SoftKey, UnplugRemovesDeviceAndReportsEvents) {
    DEVHANDLE d = connect();
    HAPPLICATION a = openApp(d);
    // 9 is no valid state, so a call that succeeds without writing would be noticed. 1 means
    // present and 0 absent.
    ULONG state = 9;
    ASSERT_EQ(SKF(GetDevState)(const_cast<char*>("VirtualKey01"), &state), SAR_OK);
    EXPECT_EQ(state, 1u);

    // Events are reported against the presence the first call saw: this one sees the key in and
    // returns at once, so a waiter reports the unplug whether it starts waiting before or after.
    EXPECT_EQ(SKF(WaitForDevEvent)(nullptr, nullptr, nullptr), SAR_INVALIDPARAMERR);
    char name[64] = {};
    ULONG nameLen = sizeof name, event = 0;
    // The event a tool command causes while a waiter waits; SAR_FAIL when none came by the deadline.
    const auto eventOf = [&](const std::string& command) {
        // In and out parameter: the last event left the length of its name here, so the full
        // buffer size must be restored before the next wait.
        nameLen = sizeof name;
        ULONG rv = SAR_FAIL;
        // Tells the waiting loop that the driver call has ended. It is set after rv, but rv, name
        // and event are read only after the join.
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            rv = SKF(WaitForDevEvent)(name, &nameLen, &event);
            returned = true;
        });
        EXPECT_EQ(tool(command), 0) << command;
        if (!testwait::waitUntil([&] { return returned.load(); })) {
            // The waiter refers to local variables, so it must be joined before they go out of
            // scope. Cancelling makes the blocked call return; without it the join could wait for
            // ever.
            SKF(CancelWaitForDevEvent)();
            waiter.join();
            return static_cast<ULONG>(SAR_FAIL);
        }
        waiter.join();
        return rv;
    };
    ASSERT_EQ(eventOf("unplug VirtualKey01"), SAR_OK);
    EXPECT_STREQ(name, "VirtualKey01");
    EXPECT_EQ(event, 2u);

    ASSERT_EQ(SKF(GetDevState)(const_cast<char*>("VirtualKey01"), &state), SAR_OK);
    EXPECT_EQ(state, 0u);
    ULONG size = 0;
    EXPECT_EQ(SKF(EnumDev)(TRUE, nullptr, &size), SAR_OK);
    EXPECT_EQ(size, 1u);
    DEVHANDLE again = nullptr;
    EXPECT_EQ(SKF(ConnectDev)(const_cast<char*>("VirtualKey01"), &again), SAR_DEVICE_REMOVED);
    DEVINFO info;
    // Handles outlive the unplugging. They answer that the device was removed, not that the handle
    // is invalid, and the same application handle accepts a login again once the device is back.
    EXPECT_EQ(SKF(GetDevInfo)(d, &info), SAR_DEVICE_REMOVED);
    EXPECT_EQ(login(a), SAR_DEVICE_REMOVED);

    ASSERT_EQ(eventOf("plug VirtualKey01"), SAR_OK);
    EXPECT_EQ(event, 1u);
    EXPECT_EQ(login(a), SAR_OK);
    SKF(CloseApplication)(a);
    SKF(DisConnectDev)(d);
}

TEST_F(SoftKey, FaultFileFailsNamedEntryEveryOrNthCall) {
    // Without a suffix the named entry fails at every call, as the two attempts below show. The
    // faults are read from the store while the driver runs, so no reload is needed.
    ASSERT_EQ(tool("fault set SKF_ConnectDev=SAR_DEVICE_REMOVED"), 0);
    DEVHANDLE d = nullptr;
    EXPECT_EQ(SKF(ConnectDev)(const_cast<char*>("VirtualKey01"), &d), SAR_DEVICE_REMOVED);
    EXPECT_EQ(SKF(ConnectDev)(const_cast<char*>("VirtualKey01"), &d), SAR_DEVICE_REMOVED);
    // Changed mid-run: only the second call after the change fails.
    ASSERT_EQ(tool("fault set SKF_GetDevState=1"), 0);
    ASSERT_EQ(tool("fault clear SKF_ConnectDev"), 0);
    // The part after @ picks one call, counted from this change: the first GetDevInfo succeeds,
    // the second returns 0x0A000001, which is SAR_FAIL, and the third succeeds again.
    ASSERT_EQ(tool("fault set SKF_GetDevInfo=0x0A000001@2"), 0);
    d = connect();
    DEVINFO info;
    EXPECT_EQ(SKF(GetDevInfo)(d, &info), SAR_OK);
    EXPECT_EQ(SKF(GetDevInfo)(d, &info), SAR_FAIL);
    EXPECT_EQ(SKF(GetDevInfo)(d, &info), SAR_OK);
    ULONG state = 0;
    EXPECT_EQ(SKF(GetDevState)(const_cast<char*>("VirtualKey01"), &state), 1u);
    // Without a name, all remaining faults are removed.
    ASSERT_EQ(tool("fault clear"), 0);
    EXPECT_EQ(SKF(GetDevState)(const_cast<char*>("VirtualKey01"), &state), SAR_OK);
    EXPECT_EQ(SKF(DisConnectDev)(d), SAR_OK);
}

TEST_F(SoftKey, CallLogCheckFindsUnclosedAndMisorderedHandles) {
    // Starts the log anew, so the checks see the handles of this test alone. Removing a file that
    // does not exist is no error.
    fs::remove(store() + "/calls.log");
    DEVHANDLE d = connect();
    HAPPLICATION a = openApp(d);
    HCONTAINER c = openCon(a, CONTAINER_RSA);
    SKF(CloseContainer)(c);
    SKF(CloseApplication)(a);
    SKF(DisConnectDev)(d);
    std::string out;
    EXPECT_EQ(tool("calls --check", &out), 0) << out;

    d = connect();
    a = openApp(d);
    // The device and the application are still open here, so the check must fail and name the call
    // that opened the handle.
    EXPECT_NE(tool("calls --check", &out), 0);
    EXPECT_NE(out.find("SKF_OpenApplication"), std::string::npos) << out;
    SKF(DisConnectDev)(d);  // before its application
    SKF(CloseApplication)(a);
    EXPECT_NE(tool("calls --check", &out), 0);
    EXPECT_NE(out.find("before closing"), std::string::npos) << out;

    // The log shows the calls and never a PIN.
    ASSERT_EQ(tool("calls --clear"), 0);
    d = connect();
    a = openApp(d);
    login(a, "60753924");
    SKF(CloseApplication)(a);
    SKF(DisConnectDev)(d);
    ASSERT_EQ(tool("calls", &out), 0);
    EXPECT_NE(out.find("SKF_VerifyPIN"), std::string::npos);
    // Only the length of the PIN is logged, 8 for the one used above. The last line searches the
    // whole output for the digits themselves.
    EXPECT_NE(out.find("\"pinlen\" : \"8\""), std::string::npos) << out;
    EXPECT_EQ(out.find("60753924"), std::string::npos);
}

TEST_F(SoftKey, CallLogCheckTracksKeyAndHashHandles) {
    fs::remove(store() + "/calls.log");
    BYTE key[16] = {};
    DEVHANDLE d = connect();
    HANDLE hash = nullptr, sym = nullptr;
    ASSERT_EQ(SKF(DigestInit)(d, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    ASSERT_EQ(SKF(SetSymmKey)(d, key, SGD_SMS4_ECB, &sym), SAR_OK);
    std::string out;
    EXPECT_NE(tool("calls --check", &out), 0);
    EXPECT_NE(out.find("SKF_DigestInit"), std::string::npos) << out;
    EXPECT_NE(out.find("SKF_SetSymmKey"), std::string::npos) << out;
    EXPECT_EQ(SKF(CloseHandle)(hash), SAR_OK);
    EXPECT_EQ(SKF(CloseHandle)(sym), SAR_OK);
    // The second close is refused and logged too, yet the check below still passes: a refused
    // close does not upset the balance of opened and closed handles.
    EXPECT_EQ(SKF(CloseHandle)(sym), SAR_INVALIDHANDLEERR);
    SKF(DisConnectDev)(d);
    EXPECT_EQ(tool("calls --check", &out), 0) << out;
    // The summary counts the handles that were opened, not those still open: both are closed by
    // now and each count is 1.
    EXPECT_NE(out.find("\"hash_handles\" : 1"), std::string::npos) << out;
    EXPECT_NE(out.find("\"key_handles\" : 1"), std::string::npos) << out;

    // Disconnecting does not free a hash object: it is still open, and closing
    // it after its device is out of order.
    d = connect();
    ASSERT_EQ(SKF(DigestInit)(d, SGD_SHA256, nullptr, nullptr, 0, &hash), SAR_OK);
    SKF(DisConnectDev)(d);
    EXPECT_NE(tool("calls --check", &out), 0);
    EXPECT_NE(out.find("before closing the handle of SKF_DigestInit"), std::string::npos) << out;
    BYTE abc[] = {'a', 'b', 'c'};
    ULONG len = 0;
    // After the disconnect the hash object can no longer be used, but its handle remains known and
    // must still be closed.
    EXPECT_EQ(SKF(Digest)(hash, abc, 3, nullptr, &len), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF(CloseHandle)(hash), SAR_OK);
}

TEST_F(SoftKey, SignaturesVerifyWithCertificateKeys) {
    DEVHANDLE d = connect();
    HAPPLICATION a = openApp(d);
    ASSERT_EQ(login(a), SAR_OK);

    // RSA: PKCS#1 v1.5 type 1 over the bytes as given.
    HCONTAINER rc = openCon(a, CONTAINER_RSA);
    testca::Cert rsaCert = parseCert(exportCert(rc, true));
    ASSERT_TRUE(rsaCert);
    for (size_t len : {32u, 35u, 51u}) {
        Bytes data(len);
        RAND_bytes(data.data(), static_cast<int>(len));
        ULONG sigLen = 0;
        ASSERT_EQ(SKF(RSASignData)(rc, data.data(), static_cast<ULONG>(len), nullptr, &sigLen), SAR_OK);
        // The size query returns the modulus length, so 256 bytes means a 2048-bit key.
        ASSERT_EQ(sigLen, 256u);
        Bytes sig(sigLen);
        ASSERT_EQ(SKF(RSASignData)(rc, data.data(), static_cast<ULONG>(len), sig.data(), &sigLen), SAR_OK);
        motru::PKeyCtxPtr v(EVP_PKEY_CTX_new(X509_get0_pubkey(rsaCert.get()), nullptr));
        EVP_PKEY_verify_init(v.get());
        // No digest is set on the context, so the recovered bytes are compared with data directly.
        // This fails if the driver hashed the input or wrapped it in a DigestInfo.
        EVP_PKEY_CTX_set_rsa_padding(v.get(), RSA_PKCS1_PADDING);
        EXPECT_EQ(EVP_PKEY_verify(v.get(), sig.data(), sigLen, data.data(), len), 1) << len;
    }
    // PKCS#1 v1.5 needs at least 11 bytes of the block for padding, so a 256-byte modulus takes at
    // most 245 bytes of data. 246 is the first length that must be refused.
    Bytes tooLong(246);
    ULONG sigLen = 256;
    Bytes sig(256);
    EXPECT_EQ(SKF(RSASignData)(rc, tooLong.data(), 246, sig.data(), &sigLen), SAR_INDATALENERR);

    // SM2: e from the device digest with Z, signed as given, verifies with the standard ID.
    HCONTAINER sc = openCon(a, CONTAINER_SM2);
    testca::Cert smCert = parseCert(exportCert(sc, true));
    ASSERT_TRUE(smCert);
    ULONG blobLen = sizeof(ECCPUBLICKEYBLOB);
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF(ExportPublicKey)(sc, TRUE, reinterpret_cast<BYTE*>(&pub), &blobLen), SAR_OK);
    HANDLE h = nullptr;
    // With a public key and an ID, the digest starts from Z, the SM3 hash over the ID, the curve
    // and the key, so the result is e = SM3(Z || message). Without them it would be a plain hash,
    // and the signature would not verify below.
    ASSERT_EQ(SKF(DigestInit)(d, SGD_SM3, &pub, reinterpret_cast<BYTE*>(const_cast<char*>(testca::kSm2Id)), 16, &h),
              SAR_OK);
    std::string msg = "message to sign";
    uint8_t e[32];
    ULONG eLen = 32;
    ASSERT_EQ(SKF(Digest)(h, reinterpret_cast<BYTE*>(msg.data()), static_cast<ULONG>(msg.size()), e, &eLen), SAR_OK);
    ECCSIGNATUREBLOB blob;
    ASSERT_EQ(SKF(ECCSignData)(sc, e, 32, &blob), SAR_OK);
    motru::EcdsaSigPtr es(ECDSA_SIG_new());
    // r and s are 32-byte numbers right-aligned in 64-byte fields, hence the offset of 32.
    // ECDSA_SIG_set0 takes over both numbers, so they are not freed here.
    ECDSA_SIG_set0(es.get(), BN_bin2bn(blob.r + 32, 32, nullptr), BN_bin2bn(blob.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(es.get(), &der);
    EVP_PKEY* smKey = X509_get0_pubkey(smCert.get());
    motru::MdCtxPtr md(EVP_MD_CTX_new());
    motru::PKeyCtxPtr pctx(EVP_PKEY_CTX_new(smKey, nullptr));
    // OpenSSL works out Z itself and needs the same ID for it, set before the message is hashed.
    // Another ID gives another e, and a correct signature would be rejected.
    EVP_PKEY_CTX_set1_id(pctx.get(), testca::kSm2Id, 16);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, smKey), 1);
    EXPECT_EQ(EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLen), reinterpret_cast<const uint8_t*>(msg.data()),
                               msg.size()),
              1);
    OPENSSL_free(der);
    EXPECT_EQ(SKF(ECCSignData)(sc, e, 31, &blob), SAR_INDATALENERR);
    // The RSA container holds no SM2 key, which is reported as a missing key and not as a bad
    // parameter.
    EXPECT_EQ(SKF(ECCSignData)(rc, e, 32, &blob), SAR_KEYNOTFOUNDERR);

    // The certificates come from the store's CA, SM2 signed with the standard ID.
    testca::Ca ca = testca::Ca::load(store() + "/ca/sm2/cert.pem", store() + "/ca/sm2/key.pem");
    EXPECT_TRUE(testca::verifyCertificate(smCert.get(), ca.key()));
    // Compared for equality, so an extra usage bit fails as well. A certificate without the
    // extension would give all bits set and fail too. The encryption certificate below must have
    // the opposite pair of usages.
    EXPECT_EQ(X509_get_key_usage(smCert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION));
    testca::Cert enc = parseCert(exportCert(sc, false));
    EXPECT_EQ(X509_get_key_usage(enc.get()), static_cast<uint32_t>(KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT));
    for (HCONTAINER c : {rc, sc}) SKF(CloseContainer)(c);
    SKF(CloseApplication)(a);
    SKF(DisConnectDev)(d);
}

TEST_F(SoftKey, DigestsMatchOpenSsl) {
    DEVHANDLE d = connect();
    struct Case {
        ULONG alg;
        const char* hex;
    } cases[] = {{SGD_SM3, "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
                 {SGD_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
                 {SGD_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}};
    for (const auto& c : cases) {
        HANDLE h = nullptr;
        ASSERT_EQ(SKF(DigestInit)(d, c.alg, nullptr, nullptr, 0, &h), SAR_OK);
        BYTE abc[] = {'a', 'b', 'c'};
        ULONG len = 0;
        // The size query must leave the hash untouched: the same handle digests the same three
        // bytes right after it and has to give the published value.
        ASSERT_EQ(SKF(Digest)(h, abc, 3, nullptr, &len), SAR_OK);
        Bytes out(len);
        ASSERT_EQ(SKF(Digest)(h, abc, 3, out.data(), &len), SAR_OK);
        EXPECT_EQ(out, fromHex(c.hex)) << c.alg;
    }
    SKF(DisConnectDev)(d);
}

TEST_F(SoftKey, SymmetricCiphersAndDeviceAuthentication) {
    DEVHANDLE d = connect();
    // GM/T 0002 vector under the SM4 id and under the SM1 stand-in.
    Bytes v = fromHex("0123456789abcdeffedcba9876543210");
    for (ULONG alg : {static_cast<ULONG>(SGD_SMS4_ECB), static_cast<ULONG>(SGD_SM1_ECB)})
        EXPECT_EQ(devEncrypt(d, v, alg, v, 0), fromHex("681edf34d206965e86b3e94f536e4246")) << alg;
    // The stand-in agrees with the shared table for both SM1 ids.
    Bytes data(37, 0x5A);
    for (const auto& s : softkey::kSm1Substitutes)
        EXPECT_EQ(devEncrypt(d, v, s.sm1AlgId, data, 1), sm4(s.cipherName, v, data, true)) << s.cipherName;

    // CBC with PKCS#5 round-trips; a corrupt pad is refused; no padding needs whole blocks.
    HANDLE hk = nullptr;
    ASSERT_EQ(SKF(SetSymmKey)(d, v.data(), SGD_SM1_CBC, &hk), SAR_OK);
    Bytes ct = devEncrypt(d, v, SGD_SM1_CBC, data, 1);
    BLOCKCIPHERPARAM p{};
    p.IVLen = 16;
    p.PaddingType = 1;
    ASSERT_EQ(SKF(DecryptInit)(hk, p), SAR_OK);
    ULONG len = 0;
    ASSERT_EQ(SKF(Decrypt)(hk, ct.data(), static_cast<ULONG>(ct.size()), nullptr, &len), SAR_OK);
    Bytes pt(len);
    ASSERT_EQ(SKF(Decrypt)(hk, ct.data(), static_cast<ULONG>(ct.size()), pt.data(), &len), SAR_OK);
    // pt is not shortened after the call, so this also demands that the size query returned the
    // exact plain length of 37 and not the 48 bytes of the ciphertext.
    EXPECT_EQ(pt, data);
    // Changing one bit of the last ciphertext block scrambles the whole last plaintext block, and
    // with it the padding. Key and data are fixed, so the outcome is the same at each run.
    // DecryptInit is called again because the previous decryption completed the operation.
    ct.back() ^= 1;
    ASSERT_EQ(SKF(DecryptInit)(hk, p), SAR_OK);
    len = static_cast<ULONG>(pt.size());
    EXPECT_EQ(SKF(Decrypt)(hk, ct.data(), static_cast<ULONG>(ct.size()), pt.data(), &len), SAR_DECRYPTPADERR);
    HANDLE ecb = nullptr;
    ASSERT_EQ(SKF(SetSymmKey)(d, v.data(), SGD_SMS4_ECB, &ecb), SAR_OK);
    BLOCKCIPHERPARAM none{};
    ASSERT_EQ(SKF(EncryptInit)(ecb, none), SAR_OK);
    len = 64;
    Bytes out(64);
    // 17 bytes are one block and one byte over. Without padding there is nothing to fill the
    // second block with, so the length is refused.
    EXPECT_EQ(SKF(Encrypt)(ecb, data.data(), 17, out.data(), &len), SAR_INDATALENERR);

    // DevAuth: E(auth key, challenge) under alg 257; the challenge is used up either way.
    Bytes authKey(reinterpret_cast<const uint8_t*>("9081726354637281"),
                  reinterpret_cast<const uint8_t*>("9081726354637281") + 16);
    // Deleting an application needs device authentication first. The same call succeeds further
    // down, after DevAuth.
    EXPECT_NE(SKF(DeleteApplication)(d, const_cast<char*>("QUVOAPPLICATION_RSA")), SAR_OK);
    Bytes challenge(16);
    // GenRandom also sets the challenge that DevAuth will check, so the order is fixed: fetch
    // random bytes, encrypt them, authenticate. Each attempt, successful or not, needs a fresh
    // call.
    ASSERT_EQ(SKF(GenRandom)(d, challenge.data(), 16), SAR_OK);
    Bytes wrong = devEncrypt(d, Bytes(16, 0x11), SGD_SM1_ECB, challenge, 0);
    EXPECT_NE(SKF(DevAuth)(d, wrong.data(), 16), SAR_OK);
    Bytes right = devEncrypt(d, authKey, SGD_SM1_ECB, challenge, 0);
    EXPECT_NE(SKF(DevAuth)(d, right.data(), 16), SAR_OK);  // challenge already used
    ASSERT_EQ(SKF(GenRandom)(d, challenge.data(), 16), SAR_OK);
    right = devEncrypt(d, authKey, SGD_SM1_ECB, challenge, 0);
    EXPECT_EQ(SKF(DevAuth)(d, right.data(), 16), SAR_OK);
    EXPECT_EQ(SKF(DeleteApplication)(d, const_cast<char*>("QUVOAPPLICATION_RSA")), SAR_OK);
    EXPECT_EQ(SKF(DeleteApplication)(d, const_cast<char*>("QUVOAPPLICATION_RSA")), SAR_APPLICATION_NOT_EXISTS);
    // Looks at the store itself, so a driver that merely hid the application would fail.
    EXPECT_FALSE(fs::exists(store() + "/devices/VirtualKey01/apps/QUVOAPPLICATION_RSA"));
    SKF(DisConnectDev)(d);
    // Key handles stay until closed, but are useless without their device handle.
    BLOCKCIPHERPARAM zero{};
    EXPECT_EQ(SKF(EncryptInit)(ecb, zero), SAR_INVALIDHANDLEERR);
    for (HANDLE h : {hk, ecb}) EXPECT_EQ(SKF(CloseHandle)(h), SAR_OK);
}

TEST_F(SoftKey, ContainersCertificatesAndKeyGeneration) {
    DEVHANDLE d = connect();
    HAPPLICATION a = openApp(d);
    HCONTAINER c = nullptr;
    char name[] = "NEWCON";
    // Creating a container needs a logged-in user. Afterwards the same name is refused a second
    // time, and so is a name that would leave the directory.
    EXPECT_EQ(SKF(CreateContainer)(a, name, &c), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(a), SAR_OK);
    ASSERT_EQ(SKF(CreateContainer)(a, name, &c), SAR_OK);
    HCONTAINER dup = nullptr;
    EXPECT_NE(SKF(CreateContainer)(a, name, &dup), SAR_OK);
    EXPECT_NE(SKF(CreateContainer)(a, const_cast<char*>("../escape"), &dup), SAR_OK);
    ULONG type = 9;
    EXPECT_EQ(SKF(GetContainerType)(c, &type), SAR_OK);
    // 0 is a container without keys, 1 RSA and 2 SM2. The type follows the keys generated below.
    EXPECT_EQ(type, 0u);
    ULONG len = 0;
    EXPECT_EQ(SKF(ExportCertificate)(c, TRUE, nullptr, &len), SAR_CERTNOTFOUNDERR);

    RSAPUBLICKEYBLOB blob;
    EXPECT_EQ(SKF(GenRSAKeyPair)(c, 1000, &blob), SAR_INVALIDPARAMERR);
    ASSERT_EQ(SKF(GenRSAKeyPair)(c, 1024, &blob), SAR_OK);
    EXPECT_EQ(ULONG{blob.AlgID}, static_cast<ULONG>(SGD_RSA));
    EXPECT_EQ(ULONG{blob.BitLen}, 1024u);
    // Numbers are right-aligned in fixed fields: the 128 bytes of a 1024-bit modulus fill the
    // second half of the 256-byte field, so index 128 is its first byte and must have the top bit
    // set. The exponent 65537 is 00 01 00 01.
    EXPECT_GE(blob.Modulus[128], 0x80);  // full length, right-aligned
    EXPECT_EQ(Bytes(blob.PublicExponent, blob.PublicExponent + 4), (Bytes{0, 1, 0, 1}));
    EXPECT_EQ(SKF(GetContainerType)(c, &type), SAR_OK);
    EXPECT_EQ(type, 1u);

    // Import a certificate for the new key; garbage is refused.
    testca::Ca ca = testca::Ca::load(store() + "/ca/rsa/cert.pem", store() + "/ca/rsa/key.pem");
    // The key is read straight from the store, because a certificate can be issued only for the
    // key pair the driver has just generated.
    softkey::PKey key =
        softkey::loadKey(store() + "/devices/VirtualKey01/apps/QUVOAPPLICATION_RSA/containers/NEWCON/sign.key.pem");
    ASSERT_TRUE(key);
    testca::IssueRequest req;
    req.subject = {{"CN", "New"}};
    req.serial = {0x01, 0x02};
    testca::Cert cert = ca.issue(key.get(), req);
    Bytes der = testca::toDer(cert.get());
    // One byte is cut off, so the outer DER length no longer fits the data. The import must leave
    // the container usable for the complete certificate that follows.
    EXPECT_EQ(SKF(ImportCertificate)(c, TRUE, der.data(), static_cast<ULONG>(der.size() - 1)), SAR_INDATAERR);
    ASSERT_EQ(SKF(ImportCertificate)(c, TRUE, der.data(), static_cast<ULONG>(der.size())), SAR_OK);
    EXPECT_EQ(exportCert(c, TRUE), der);
    ULONG small = 10;
    Bytes buf(10);
    EXPECT_EQ(SKF(ExportCertificate)(c, TRUE, buf.data(), &small), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, der.size());

    ECCPUBLICKEYBLOB ecc;
    EXPECT_EQ(SKF(GenECCKeyPair)(c, SGD_SM2_3, &ecc), SAR_NOTSUPPORTYETERR);
    // Generating an SM2 pair in a container that held RSA keys turns it into an SM2 container, as
    // the type check shows.
    ASSERT_EQ(SKF(GenECCKeyPair)(c, SGD_SM2_1, &ecc), SAR_OK);
    EXPECT_EQ(ULONG{ecc.BitLen}, 256u);
    EXPECT_EQ(SKF(GetContainerType)(c, &type), SAR_OK);
    EXPECT_EQ(type, 2u);

    EXPECT_EQ(SKF(CloseContainer)(c), SAR_OK);
    EXPECT_EQ(SKF(DeleteContainer)(a, name), SAR_OK);
    EXPECT_NE(SKF(DeleteContainer)(a, name), SAR_OK);
    SKF(CloseApplication)(a);
    SKF(DisConnectDev)(d);
}

// Builds the standard RSA private key blob of key.
Bytes rsaPrivateBlob(EVP_PKEY* key) {
    RSAPRIVATEKEYBLOB b;
    memset(&b, 0, sizeof b);
    b.AlgID = SGD_RSA;
    b.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    // Byte lengths of the modulus and of each prime. For 1024 bits they are 128 and 64.
    int n = static_cast<int>(b.BitLen / 8), h = n / 2;
    // Writes one number of the key right-aligned into its field, padded on the left with zeros.
    // For a 1024-bit key the modulus starts at 256 - 128 = 128 and a prime at 128 - 64 = 64.
    // EVP_PKEY_get_bn_param allocates the number because bn is null, so it is freed here.
    auto put = [&](const char* param, BYTE* field, int fieldLen, int used) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, param, &bn);
        BN_bn2binpad(bn, field + fieldLen - used, used);
        BN_free(bn);
    };
    put(OSSL_PKEY_PARAM_RSA_N, b.Modulus, 256, n);
    put(OSSL_PKEY_PARAM_RSA_E, b.PublicExponent, 4, 4);
    put(OSSL_PKEY_PARAM_RSA_D, b.PrivateExponent, 256, n);
    put(OSSL_PKEY_PARAM_RSA_FACTOR1, b.Prime1, 128, h);
    put(OSSL_PKEY_PARAM_RSA_FACTOR2, b.Prime2, 128, h);
    put(OSSL_PKEY_PARAM_RSA_EXPONENT1, b.Prime1Exponent, 128, h);
    put(OSSL_PKEY_PARAM_RSA_EXPONENT2, b.Prime2Exponent, 128, h);
    put(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, b.Coefficient, 128, h);
    return Bytes(reinterpret_cast<uint8_t*>(&b), reinterpret_cast<uint8_t*>(&b) + sizeof b);
}

Bytes pkcs8(EVP_PKEY* key) {
    // A null pointer makes OpenSSL allocate the buffer, which must go back through OPENSSL_free
    // once its bytes are copied.
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(key, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

TEST_F(SoftKey, ImportRsaKeyPairFromBlobOrPkcs8) {
    DEVHANDLE d = connect();
    HAPPLICATION a = openApp(d);
    ASSERT_EQ(login(a), SAR_OK);
    HCONTAINER c = openCon(a, CONTAINER_RSA);
    testca::Cert signCert = parseCert(exportCert(c, true));
    testca::PKey fresh = testca::generateKey(testca::KeyAlg::Rsa1024);
    Bytes session(16);
    RAND_bytes(session.data(), 16);
    // The session key is wrapped for the signature key the container already has. The driver first
    // recovers it with that key and then decrypts the new pair with it.
    Bytes wrapped = rsaEncrypt(X509_get0_pubkey(signCert.get()), session);

    struct Case {
        const char* what;
        ULONG alg;
        Bytes plain;
        bool corruptPad;
        bool ok;
    } cases[] = {
        {"blob, SM4", SGD_SMS4_ECB, rsaPrivateBlob(fresh.get()), false, true},
        {"PKCS#8, SM1 stand-in", SGD_SM1_ECB, pkcs8(fresh.get()), false, true},
        {"bad padding", SGD_SMS4_ECB, rsaPrivateBlob(fresh.get()), true, false},
        {"not a key", SGD_SMS4_ECB, Bytes(100, 7), false, false},
    };
    for (const auto& t : cases) {
        // The SM1 case uses the same cipher, because the driver stands in SM4 for SM1. Only the
        // algorithm id passed to the import differs.
        Bytes enc = sm4("SM4-ECB", session, t.plain, true);
        if (t.corruptPad) {
            // A full pad block whose bytes disagree with its last byte.
            Bytes padded = t.plain;
            // The 1164-byte blob leaves 12 bytes in its last block, so pad is 4. Flipping a bit
            // turns 04 04 04 04 into 04 04 44 04: the last byte still asks for 4 bytes, but they
            // no longer agree. A check of the last byte alone would accept this.
            size_t pad = 16 - padded.size() % 16;
            padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
            padded[padded.size() - 2] ^= 0x40;
            enc = sm4("SM4-ECB", session, padded, false);
        }
        ULONG rv = SKF(ImportRSAKeyPair)(c, t.alg, wrapped.data(), static_cast<ULONG>(wrapped.size()), enc.data(),
                                         static_cast<ULONG>(enc.size()));
        EXPECT_EQ(rv == SAR_OK, t.ok) << t.what << " " << std::hex << rv;
        if (!t.ok) continue;
        // The imported pair is the encryption pair: slot 78 decrypts to it.
        Bytes msg = {1, 2, 3, 4, 5};
        Bytes ct = rsaEncrypt(fresh.get(), msg);
        ULONG len = 0;
        ASSERT_EQ(SKF(ExportPublicKey)(c, FALSE, nullptr, &len), SAR_OK);
        RSAPUBLICKEYBLOB pub;
        ASSERT_EQ(SKF(ExportPublicKey)(c, FALSE, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
        EXPECT_EQ(ULONG{pub.BitLen}, 1024u);
        auto dec = fn<PFN_SKF_RSAPrvKeyDecrypt>("SKF_RSAPrvKeyDecrypt");
        Bytes out(128);
        len = 128;
        ASSERT_EQ(dec(c, ct.data(), static_cast<ULONG>(ct.size()), out.data(), &len), SAR_OK) << t.what;
        // The decryption returns the whole 128-byte block with its padding still in front, so the
        // message is found in its last 5 bytes.
        EXPECT_EQ(Bytes(out.end() - 5, out.end()), msg);
    }
    SKF(CloseContainer)(c);
    SKF(CloseApplication)(a);
    SKF(DisConnectDev)(d);
}

TEST_F(SoftKey, ImportEccKeyPairFromEnvelope) {
    DEVHANDLE d = connect();
    HAPPLICATION a = openApp(d);
    ASSERT_EQ(login(a), SAR_OK);
    HCONTAINER c = openCon(a, CONTAINER_SM2);
    testca::Cert signCert = parseCert(exportCert(c, true));
    testca::PKey fresh = testca::generateKey(testca::KeyAlg::Sm2);
    Bytes session(16);
    RAND_bytes(session.data(), 16);
    Bytes cipherBlob = sm2DerToBlob(sm2EncryptDer(X509_get0_pubkey(signCert.get()), session));

    auto build = [&](ULONG alg, bool wrongPub) {
        // The wrapped session key is 16 bytes long and its cipher bytes run past the fixed struct,
        // so the buffer is made larger than ENVELOPEDKEYBLOB by that much.
        Bytes mem(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
        auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(mem.data());
        env->Version = 1;
        env->ulSymmAlgID = alg;
        env->ulBits = 256;
        uint8_t dbytes[32];
        BIGNUM* dbn = nullptr;
        EVP_PKEY_get_bn_param(fresh.get(), OSSL_PKEY_PARAM_PRIV_KEY, &dbn);
        // Padded to 32 bytes even when the private number is shorter. That gives exactly two
        // cipher blocks, so no padding is used, and they go into the second half of the 64-byte
        // field.
        BN_bn2binpad(dbn, dbytes, 32);
        BN_free(dbn);
        Bytes encD = sm4("SM4-ECB", session, Bytes(dbytes, dbytes + 32), false);
        memcpy(env->cbEncryptedPriKey + 32, encD.data(), 32);
        softkey::eccPublicBlob(fresh.get(), &env->PubKey);
        // The envelope stays readable, but the public key no longer belongs to the private key
        // inside. The import must notice that the two do not match.
        if (wrongPub) env->PubKey.XCoordinate[63] ^= 1;
        memcpy(&env->ECCCipherBlob, cipherBlob.data(), cipherBlob.size());
        return mem;
    };
    Bytes bad = build(SGD_SM1_ECB, true);
    EXPECT_NE(SKF(ImportECCKeyPair)(c, reinterpret_cast<ENVELOPEDKEYBLOB*>(bad.data())), SAR_OK);
    // Only the algorithm id is wrong here: CBC is refused for the envelope, while both ECB ids are
    // accepted below.
    Bytes wrongAlg = build(SGD_SM1_CBC, false);
    EXPECT_NE(SKF(ImportECCKeyPair)(c, reinterpret_cast<ENVELOPEDKEYBLOB*>(wrongAlg.data())), SAR_OK);
    for (ULONG alg : {static_cast<ULONG>(SGD_SM1_ECB), static_cast<ULONG>(SGD_SMS4_ECB)}) {
        Bytes good = build(alg, false);
        ASSERT_EQ(SKF(ImportECCKeyPair)(c, reinterpret_cast<ENVELOPEDKEYBLOB*>(good.data())), SAR_OK) << alg;
    }
    ECCPUBLICKEYBLOB pub, want;
    ULONG len = sizeof pub;
    ASSERT_EQ(SKF(ExportPublicKey)(c, FALSE, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
    softkey::eccPublicBlob(fresh.get(), &want);
    // Compares the whole struct, unused leading bytes of the coordinates included, so both sides
    // must fill every byte.
    EXPECT_EQ(memcmp(&pub, &want, sizeof pub), 0);
    SKF(CloseContainer)(c);
    SKF(CloseApplication)(a);
    SKF(DisConnectDev)(d);
}

TEST_F(SoftKey, VendorDecryptionEntries) {
    DEVHANDLE d = connect();
    HAPPLICATION a = openApp(d);
    HCONTAINER rc = openCon(a, CONTAINER_RSA), sc = openCon(a, CONTAINER_SM2);
    testca::Cert rsaEnc = parseCert(exportCert(rc, false)), rsaSign = parseCert(exportCert(rc, true));
    testca::Cert smEnc = parseCert(exportCert(sc, false));
    Bytes key(16, 0xA5);
    Bytes toEnc = rsaEncrypt(X509_get0_pubkey(rsaEnc.get()), key);
    Bytes toSign = rsaEncrypt(X509_get0_pubkey(rsaSign.get()), key);
    auto v78 = fn<PFN_SKF_RSAPrvKeyDecrypt>("SKF_RSAPrvKeyDecrypt");
    auto v79 = fn<PFN_SKF_PrvKeyDecrypt>("SKF_PrvKeyDecrypt");
    auto v80 = fn<PFN_SKFEX_RSADecrypt>("SKFEX_RSADecrypt");
    auto v81 = fn<PFN_SKF_RSADecrypt_S>("SKF_RSADecrypt_S");
    ULONG len = 256;
    Bytes out(256);
    // Decryption needs a login as well; the same call is made again after it.
    EXPECT_EQ(v78(rc, toEnc.data(), 256, out.data(), &len), SAR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(a), SAR_OK);

    // Raw blocks from 78 and 80 mode 1, with either key; size query first.
    for (const Bytes* in : {&toEnc, &toSign}) {
        len = 0;
        ASSERT_EQ(v78(rc, const_cast<BYTE*>(in->data()), 256, nullptr, &len), SAR_OK);
        EXPECT_EQ(len, 256u);
        ASSERT_EQ(v78(rc, const_cast<BYTE*>(in->data()), 256, out.data(), &len), SAR_OK);
        // The block comes back as 00 02, random bytes, 00, then the data. The 16-byte key is
        // therefore at the end, and the caller has to remove the padding itself.
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 2);
        EXPECT_EQ(Bytes(out.end() - 16, out.end()), key);
        len = 256;
        Bytes out80(256);
        ASSERT_EQ(v80(rc, const_cast<BYTE*>(in->data()), 256, out80.data(), &len, 1), SAR_OK);
        EXPECT_EQ(out80, out);
    }
    // Bare session keys with the signature key: 80 mode 2 and 81.
    len = 260;
    Bytes bare(260);
    ASSERT_EQ(v80(rc, toSign.data(), 256, bare.data(), &len, 2), SAR_OK);
    // Here the padding is already removed and len is set to the length of the key. The comparison
    // fails unless it is 16.
    EXPECT_EQ(Bytes(bare.begin(), bare.begin() + len), key);
    len = 260;
    ASSERT_EQ(v81(rc, toSign.data(), 256, bare.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(bare.begin(), bare.begin() + len), key);
    len = 260;
    // This entry uses the signature key only, so a block encrypted for the encryption key must not
    // open.
    EXPECT_NE(v81(rc, toEnc.data(), 256, bare.data(), &len), SAR_OK);
    len = 4;
    EXPECT_EQ(v78(rc, toEnc.data(), 256, out.data(), &len), SAR_BUFFER_TOO_SMALL);

    // SM2 through 79, query first.
    Bytes msg = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes blob = sm2DerToBlob(sm2EncryptDer(X509_get0_pubkey(smEnc.get()), msg));
    auto* cb = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    len = 0;
    ASSERT_EQ(v79(sc, 1, cb, nullptr, &len), SAR_OK);
    Bytes plain(len);
    ASSERT_EQ(v79(sc, 1, cb, plain.data(), &len), SAR_OK);
    plain.resize(len);
    EXPECT_EQ(plain, msg);
    // Offset 130 lies in the hash at 128 to 159. The cipher bytes stay intact, so only a driver
    // that checks the hash after decryption reports the change.
    blob[130] ^= 1;  // C3 no longer matches
    len = 64;
    EXPECT_NE(v79(sc, 1, cb, plain.data(), &len), SAR_OK);

    // A size query decrypts nothing: a ciphertext no key opens still gets its
    // length (the modulus, the length of C2); the decryption then fails.
    len = 0;
    EXPECT_EQ(v79(sc, 1, cb, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, msg.size());
    // 0x5A has its top bit clear while that of the modulus is set, so this number is below the
    // modulus and the RSA operation itself can run. The result then lacks a valid padding, and
    // both modes must say so.
    Bytes junk(256, 0x5A);
    for (int mode : {1, 2}) {
        len = 0;
        EXPECT_EQ(v80(rc, junk.data(), 256, nullptr, &len, mode), SAR_OK) << mode;
        EXPECT_EQ(len, 256u);
        Bytes buf(len);
        EXPECT_NE(v80(rc, junk.data(), 256, buf.data(), &len, mode), SAR_OK) << mode;
    }
    for (HCONTAINER c : {rc, sc}) SKF(CloseContainer)(c);
    SKF(CloseApplication)(a);
    SKF(DisConnectDev)(d);
}

TEST_F(SoftKey, PinCounterIsSharedAcrossProcesses) {
    // Two processes, each with its own handle, spend wrong tries concurrently.
    auto spend = [this](int n) {
        DEVHANDLE d = connect();
        HAPPLICATION a = openApp(d);
        for (int i = 0; i < n; ++i) login(a, "bad");
        SKF(CloseApplication)(a);
        SKF(DisConnectDev)(d);
    };
    std::vector<pid_t> kids;
    for (int k = 0; k < 2; ++k) {
        // Each child connects for itself, so the two share the store but no handles. With 3 wrong
        // tries each, 10 must drop to 4. An update that was read and written without the lock
        // could be lost and leave more.
        pid_t pid = fork();
        if (pid == 0) {
            spend(3);
            // Ends the child at once, so it does not go on with the parent's remaining tests or
            // run its exit handlers.
            _exit(0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        // Both children must have finished before the tool reads the counter and the log.
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    std::string out;
    ASSERT_EQ(tool("pin VirtualKey01 QUVOAPPLICATION_RSA", &out), 0);
    EXPECT_NE(out.find("\"tries_left\" : 4"), std::string::npos) << out;
    std::string c;
    // The calls of both processes are mixed in one log, and handle values may be equal in the two.
    // The check has to keep them apart to find each one closed.
    EXPECT_EQ(tool("calls --check", &c), 0) << c;
    // No temporary files are left behind.
    for (const auto& e : fs::recursive_directory_iterator(store()))
        EXPECT_EQ(e.path().string().find(".tmp."), std::string::npos) << e.path();
}

TEST(SoftKeyVariants, ExportWhatTheyShould) {
    const char* vendor[] = {"SKF_RSAPrvKeyDecrypt", "SKF_PrvKeyDecrypt",    "SKFEX_ECCDecrypt",
                            "SKFEX_RSADecrypt",     "SKF_RSADecrypt",       "SKF_RSADecrypt_S",
                            "SKF_EnumDev",          "SKF_GetContainerType", "SKF_DigestInit"};
    struct Case {
        const char* file;
        // Position n belongs to name n in the list above. For example, 000100111 has
        // SKFEX_RSADecrypt and the last three names, and nothing else. A change in the order of
        // the names means changing every row.
        const char* has;  // one letter per name above
    } cases[] = {
        {"libsoftkey.so", "110101111"},          {"libsoftkey_noenum.so", "110101011"},
        {"libsoftkey_novendor.so", "010000111"}, {"libsoftkey_only80.so", "000100111"},
        {"libsoftkey_fallback.so", "001010111"}, {"libsoftkey_both79.so", "111101111"},
        {"libsoftkey_partial.so", "110101100"},
    };
    for (const auto& c : cases) {
        // RTLD_LOCAL keeps the symbols of a variant out of the global scope, and it is closed
        // before the next is opened, so one variant cannot supply an entry another lacks.
        void* h = dlopen((kStage + "/lib/" + c.file).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        for (size_t i = 0; i < 9; ++i)
            EXPECT_EQ(dlsym(h, vendor[i]) != nullptr, c.has[i] == '1') << c.file << " " << vendor[i];
        EXPECT_NE(dlsym(h, "SKF_ConnectDev"), nullptr);
        // This is the mangled name of softkey::loadKey. The driver must export its C entry points
        // but not its internal C++ functions, which could otherwise clash with the same functions
        // in a program that loads it.
        EXPECT_EQ(dlsym(h, "_ZN7softkey8loadKeyERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"), nullptr);
        dlclose(h);
    }
}

TEST(SoftKeyTool, DemoAppendsSecondProviderWithItsOwnStore) {
    std::string dir = makeTempDir();
    std::string out;
    ASSERT_EQ(shell(quote(kStage + "/bin/softkey") + " demo " + quote(dir) + " --alg sm2 --pin 11112222 2>&1", &out), 0)
        << out;
    EXPECT_NE(out.find("\"provider\" : \"virtual key csp\""), std::string::npos) << out;
    ASSERT_EQ(
        shell(quote(kStage + "/bin/softkey") + " demo " + quote(dir) + " --alg rsa1024 --name 'Second Key' 2>&1", &out),
        0)
        << out;
    // The library's file name is made from the provider name, in lower case and without the space,
    // and the store follows from that. The second provider thus gets its own devices although both
    // are called VirtualKey01.
    EXPECT_TRUE(fs::exists(dir + "/drivers/libsecondkey.so.d/devices/VirtualKey01"));
    EXPECT_TRUE(fs::is_directory(dir + "/bin"));
    std::ifstream conf(dir + "/drivers/provider.conf");
    std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
    // The second run must append its section and leave the first as it was. The text is compared
    // in full, so the order of the sections and of their keys counts too.
    EXPECT_EQ(text, "[Virtual Key CSP]\nSKFSOPath=" + dir +
                        "/drivers/libsoftkey.so\nAUTHKEY=0\n[Second Key]\nSKFSOPath=" + dir +
                        "/drivers/libsecondkey.so\nAUTHKEY=0\n");
    // A second run with the same name refuses to overwrite.
    EXPECT_NE(shell(quote(kStage + "/bin/softkey") + " demo " + quote(dir) + " 2>&1"), 0);
    // Bad input is a usage error, not a crash.
    EXPECT_EQ(shell(quote(kStage + "/bin/softkey") + " --store " + quote(dir) + "/s dev add ../x 2>&1"), 2);
    fs::remove_all(dir);
}

TEST(SoftKeyTool, RenewIssuesForARequestWithTheStoreCa) {
    std::string dir = makeTempDir();
    std::string out;
    ASSERT_EQ(shell(quote(kStage + "/bin/softkey") + " demo " + quote(dir) + " --alg sm2 2>&1", &out), 0) << out;
    std::string req = dir + "/req.b64";
    ASSERT_EQ(
        shell("openssl genpkey -algorithm SM2 -out " + quote(dir + "/k.pem") + " 2>&1 && openssl req -new -key " +
                  quote(dir + "/k.pem") + " -subj /CN=renew -outform DER 2>/dev/null | base64 -w0 > " + quote(req),
              &out),
        0)
        << out;
    std::string store = dir + "/drivers/libsoftkey.so.d";
    ASSERT_EQ(shell(quote(kStage + "/bin/softkey") + " --store " + quote(store) + " renew --p10 @" + quote(req) +
                        " --sign-serial 0A1B 2>&1",
                    &out),
              0)
        << out;
    for (const char* key : {"signP7b", "doubleP7b", "doubleEncryptedSessionKey", "doubleEncryptedPrivateKey"})
        EXPECT_NE(out.find(std::string("\"") + key + "\": \"M"), std::string::npos) << key << out;
    // The serial number given on the command line must come back unchanged, leading zero included.
    EXPECT_NE(out.find("\"certSn\": \"0A1B\""), std::string::npos) << out;
    fs::remove_all(dir);
}

}  // namespace
