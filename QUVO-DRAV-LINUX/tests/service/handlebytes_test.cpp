// The handle store's budget of bytes, over real sockets against the real
// library and virtual keys with many containers or large certificates: what
// a handle is charged against what its objects hold, and pages that pin
// collections of a large key.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <QMutexLocker>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "OpensslPtr.h"
#include "RealLibrary.h"
#include "sanitizerBuild.h"

#if defined(QUVO_ASAN) || defined(QUVO_TSAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using servicetest::RealLibrary;

namespace {

const QJsonObject kOutOfDate{{"RetVal", ""}, {"ErrMsg", "Invalid or Out-Of-Date GUID"}};

// Bytes of this process's heap in use.
long heapBytes() {
#if defined(QUVO_ASAN) || defined(QUVO_TSAN)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
#endif
}

// What the store charges for the handle under guid, and for all.
qint64 chargedFor(const QString& guid) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    const auto found = g_AppContext.m_handles.byGuid.constFind(guid);
    return found == g_AppContext.m_handles.byGuid.constEnd() ? -1 : found.value()->bytes;
}
qint64 chargedInAll() {
    QMutexLocker lock(&g_AppContext.m_mutex);
    return g_AppContext.m_handles.bytes;
}
void setByteBudget(qint64 bytes) {
    QMutexLocker lock(&g_AppContext.m_mutex);
    g_AppContext.m_handles.byteBudget = bytes;
}

// A self-signed certificate with an extension of that many bytes.
std::string largeCertificateDer(int extensionBytes) {
    using KeyCtxPtr = motru::OpensslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
    const KeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx.get(), NID_X9_62_prime256v1) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return {};
    const motru::PKeyPtr key(raw);
    const motru::X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("large"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    X509_set_pubkey(cert.get(), key.get());
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(std::string(extensionBytes, 'x').data()),
                          extensionBytes);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.2.3.4.5", 1);
    X509_EXTENSION* extension = X509_EXTENSION_create_by_OBJ(nullptr, oid, 0, value);
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
    ASN1_OBJECT_free(oid);
    ASN1_OCTET_STRING_free(value);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return {};
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(size > 0 ? size : 0));
    OPENSSL_free(der);
    return out;
}

class HandleBytes : public RealLibrary {
protected:
    void TearDown() override {
        setByteBudget(ServiceHandles::kDefaultByteBudget);
        RealLibrary::TearDown();
    }

    // Containers with their certificates, SM2 for speed, until the key has that many.
    static void growKeyTo(int containers) {
        const std::string tool =
            motru_test::shellQuote(motru_test::stageBin("softkey")) + " --store " +
            motru_test::shellQuote(demo.store()) + " con add " + motru_test::shellQuote(demo.device().toStdString()) +
            " " + motru_test::shellQuote(demo.application().toStdString()) + " --alg sm2 --issue >/dev/null 2>&1";
        for (int have = containerFiles("sign.der").size(); have < containers; ++have) {
            ASSERT_EQ(motru_test::run(tool), 0);
        }
    }
    static std::vector<std::filesystem::path> containerFiles(const std::string& name) {
        std::vector<std::filesystem::path> files;
        const std::filesystem::path containers = std::filesystem::path(demo.store()) / "devices" /
                                                 demo.device().toStdString() / "apps" /
                                                 demo.application().toStdString() / "containers";
        for (const auto& c : std::filesystem::directory_iterator(containers)) {
            if (std::filesystem::exists(c.path() / name)) files.push_back(c.path() / name);
        }
        return files;
    }
    // A new collection, loaded; its GUID.
    static QString loaded() {
        const QString c = call(100, nullptr, QString()).toString();
        EXPECT_EQ(onColl(102, c), QJsonValue(0));
        return c;
    }
};

}  // namespace

// Measured with the heap of this process, which the library shares: what a
// handle holds never comes to more than it is charged, nor to much less.
TEST_F(HandleBytes, HandlesAreChargedAtLeastWhatTheirObjectsHold) {
    handleStoreProbe::setLimits({1 << 20, 1 << 20});
    setByteBudget(qint64{1} << 40);
    const std::string large = largeCertificateDer(100 * 1024);
    ASSERT_GT(large.size(), 100u * 1024);
    const struct {
        const char* name;
        int containers;
        bool largeCertificates;
    } cases[] = {
        {"16 containers", 16, false},
        {"64 containers", 64, false},
        {"64 containers of 100 KiB certificates", 64, true},
    };
    // Each handle made `rounds` times; what one holds, and what the last is charged.
    const auto measure = [](int rounds, const std::function<QString()>& make) {
        make();  // the allocator warmed up
        const long before = heapBytes();
        QString guid;
        for (int i = 0; i < rounds; ++i) guid = make();
        return std::make_pair(static_cast<double>(heapBytes() - before) / rounds, chargedFor(guid));
    };
    const auto expectCharged = [](const std::pair<double, qint64>& m, bool shared = false) {
        EXPECT_GE(m.second, m.first) << "held " << m.first << ", charged " << m.second;
        if (!shared) {
            EXPECT_LE(m.second, 2.5 * m.first) << "held " << m.first << ", charged " << m.second;
        }
    };
    std::vector<std::pair<std::filesystem::path, std::string>> replaced;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        growKeyTo(tc.containers);
        if (tc.largeCertificates) {
            for (const auto& file : containerFiles("sign.der")) {
                std::ifstream in(file, std::ios::binary);
                replaced.emplace_back(file, std::string(std::istreambuf_iterator<char>(in), {}));
                std::ofstream(file, std::ios::binary) << large;
            }
        }
        const QString c = loaded();
        ASSERT_EQ(onColl(112, c), QJsonValue(2 * tc.containers));
        expectCharged(measure(8, loaded));
    }
    // A certificate object shares its collection's certificate, which it
    // keeps once the collection has gone: it is charged as if it held it
    // alone. One made from a page's certificate holds its own.
    const QString c = loaded();
    expectCharged(measure(64, [&] { return onColl(103, c, {{"parameterValue1", 1}}).toString(); }), true);
    const QString base64 = QString::fromLatin1(QByteArray::fromStdString(large).toBase64());
    expectCharged(measure(16, [&] { return onColl(105, c, {{"parameterValue1", base64}}).toString(); }));
    for (const auto& [file, der] : replaced) std::ofstream(file, std::ios::binary) << der;
}

// A page that makes and keeps loaded collections of a key with 64 containers:
// the least recently used go once the store's budget is reached, what the
// live ones hold stays within it, and a collection the page keeps using stays.
TEST_F(HandleBytes, CollectionsOfA64ContainerKeyArePinnedWithinTheBudget) {
    growKeyTo(64);
    const QString kept = loaded();
    std::vector<QString> made;
    const long before = heapBytes();
    // Each holds about 680 KiB: far fewer than the cap of 256 fit.
    constexpr int kMade = 128;
    for (int i = 0; i < kMade; ++i) {
        made.push_back(loaded());
        if (i % 8 == 0) {
            ASSERT_EQ(onColl(112, kept), QJsonValue(128));
        }
        ASSERT_LE(chargedInAll(), ServiceHandles::kDefaultByteBudget);
    }
    const long grown = heapBytes() - before;
    EXPECT_LT(grown, ServiceHandles::kDefaultByteBudget);
    const int live = handleStoreProbe::count(handleStore::Kind::Collection);
    EXPECT_LT(live, kMade);
    EXPECT_GT(live, 16);
    // The most recent ones answer, the oldest are gone.
    for (int i = 1; i < live; ++i) EXPECT_EQ(onColl(112, made[made.size() - i]), QJsonValue(128)) << i;
    EXPECT_EQ(send({{"QUVOFunctionID", 112}, {"iccx_guid", made.front()}}), kOutOfDate);
    EXPECT_EQ(onColl(112, kept), QJsonValue(128));
}
