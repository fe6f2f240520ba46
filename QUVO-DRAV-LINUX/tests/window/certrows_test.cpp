// Reading the key's certificates through a fake library table: texts longer
// than the usual 256 bytes come whole, pairs follow the containers, and every
// library object is released once nothing refers to it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "MOTRUCodes.h"
#include "certRows.h"
#include "loadMOTRU.h"

namespace {

// A test fills g_key.certs and passes a table of fake functions to readKeyCertificates(). Through
// it a collection is created, given a usage, loaded and read by index, and each certificate handed
// out is a new Handle pointing into g_key.certs. That vector must therefore stay unchanged while
// collections or handles live. g_key also tracks the live handles and collections, which the tests
// compare with the objects behind the returned rows.
struct FakeCert {
    std::string container;
    bool sign = true;
    std::string subject;
    std::map<std::string, std::string> extensions;
};

// A global, because the table's entries are plain functions with no argument that could carry a
// test's own state.
struct FakeKey {
    std::vector<FakeCert> certs;
    std::set<void*> liveCerts;
    int liveCollections = 0;
    int textCalls = 0;
} g_key;

struct Collection {
    int usage = 0;
    std::vector<const FakeCert*> loaded;
};
// A new object for each GetAt, even for the same certificate, so each one must be freed
// separately.
struct Handle {
    const FakeCert* cert;
};

// The text-out convention: the hint first, a null buffer is a size query.
int textOut(const std::string& text, char** pbuf, int* plen) {
    // The size counts the terminating zero and is never reported below 256: "x" reports 256, a
    // subject of 703 bytes reports 704.
    ++g_key.textCalls;
    *plen = static_cast<int>(text.size()) + 1 > 256 ? static_cast<int>(text.size()) + 1 : 256;
    // A null pointer to the buffer and a pointer to a null buffer both count as size queries.
    if (!pbuf || !*pbuf) return 0;
    // The incoming length is not looked at, so the caller's buffer must have the size reported by
    // the query. Afterwards the length is exact: 2 for "x", not 256.
    std::memcpy(*pbuf, text.c_str(), text.size() + 1);
    *plen = static_cast<int>(text.size()) + 1;
    return 0;
}

const FakeCert& certOf(void* h) { return *static_cast<Handle*>(h)->cert; }

int collNew(void** o) {
    *o = new Collection;
    ++g_key.liveCollections;
    return 0;
}
int collFree(void* h) {
    delete static_cast<Collection*>(h);
    --g_key.liveCollections;
    return 0;
}
int collUsage(void* h, int mask) {
    static_cast<Collection*>(h)->usage = mask;
    return 0;
}
// Any usage other than MOTRU_KEYUSAGE_SIGNATURE selects the encryption certificates. Loading again
// replaces the earlier result instead of adding to it, and the order of g_key.certs is kept.
int collLoad(void* h) {
    auto* c = static_cast<Collection*>(h);
    c->loaded.clear();
    for (const FakeCert& cert : g_key.certs)
        if (cert.sign == (c->usage == MOTRU_KEYUSAGE_SIGNATURE)) c->loaded.push_back(&cert);
    return 0;
}
int collSize(void* h, int* n) {
    *n = static_cast<int>(static_cast<Collection*>(h)->loaded.size());
    return 0;
}
int collGetAt(void* h, int i, void** cert) {
    auto* c = static_cast<Collection*>(h);
    *cert = nullptr;
    // An index out of range still gives status 0, so only the null certificate tells the caller
    // that nothing was found.
    if (i < 0 || i >= static_cast<int>(c->loaded.size())) return 0;
    *cert = new Handle{c->loaded[static_cast<size_t>(i)]};
    // Recorded by address until certFree(), so a test can ask whether one particular handle is
    // still alive.
    g_key.liveCerts.insert(*cert);
    return 0;
}
int certFree(void* h) {
    g_key.liveCerts.erase(h);
    delete static_cast<Handle*>(h);
    return 0;
}
int subject(void* h, char** b, int* l) { return textOut(certOf(h).subject, b, l); }
int container(void* h, char** b, int* l) { return textOut(certOf(h).container, b, l); }
// The same for every certificate, so it cannot tell one container's certificates from another's.
int provider(void*, char** b, int* l) { return textOut("fake csp", b, l); }
int friendly(void* h, char** b, int* l) { return textOut("user " + certOf(h).container, b, l); }
// The two kinds expire in different years, so a test can see which kind notAfter was taken from.
int notAfter(void* h, char** b, int* l) {
    return textOut(certOf(h).sign ? "2030-01-02 03:04:05" : "2031-01-01 00:00:00", b, l);
}
// Serves the fields whose text these tests do not check.
int other(void*, char** b, int* l) { return textOut("x", b, l); }
// An extension the certificate lacks comes back as empty text with status 0, not as an error.
int extension(void* h, const char* oid, int, char** b, int* l) {
    const auto& ext = certOf(h).extensions;
    const auto it = ext.find(oid);
    return textOut(it == ext.end() ? std::string() : it->second, b, l);
}

// Holds the entries these tests rely on; when readKeyCertificates() starts to call another export,
// that one needs a fake here as well.
loadMOTRU fakeTable() {
    loadMOTRU t;
    t.CertificateCollectionX_new = collNew;
    t.CertificateCollectionX_free = collFree;
    t.CertificateCollectionX_set_CF_KeyUsage = collUsage;
    t.CertificateCollectionX_Load = collLoad;
    t.CertificateCollectionX_get_Size = collSize;
    t.CertificateCollectionX_GetAt = collGetAt;
    t.CertificateX_free = certFree;
    t.CertificateX_get_Subject = subject;
    t.CertificateX_get_ContainerName = container;
    t.CertificateX_get_ProviderName = provider;
    t.CertificateX_get_FriendlyName = friendly;
    t.CertificateX_get_NotAfterSystemTime = notAfter;
    t.CertificateX_get_NotBeforeSystemTime = other;
    t.CertificateX_get_SerialNumber = other;
    t.CertificateX_get_Algorithm = other;
    t.CertificateX_get_Issuer = other;
    t.CertificateX_GetExtensionString = extension;
    return t;
}

QString rowValue(const CertRows& rows, const char* label) { return certview::rowValue(rows, QString::fromUtf8(label)); }

class CertRowsTest : public ::testing::Test {
protected:
    // Clears certificates and counters, so a leak in one test is not counted in the next.
    void SetUp() override { g_key = FakeKey(); }
    loadMOTRU api = fakeTable();
};

}  // namespace

TEST_F(CertRowsTest, LongTextsAreReadWholeWithABufferOfTheReportedSize) {
    const std::string longSubject = "CN=" + std::string(700, 'n');
    // With the terminating zero these need 704 and 401 bytes, both more than the 256 reported for
    // short texts.
    g_key.certs = {{"A", true, longSubject, {{"1.2.86.11.7.1", std::string(400, '7')}}}};
    certview::KeyCertificates read = certview::readKeyCertificates(&api);
    ASSERT_EQ(read.signCerts.size(), 1);
    EXPECT_EQ(rowValue(read.signCerts[0], "证书主题").toStdString(), longSubject);
    EXPECT_EQ(rowValue(read.signCerts[0], "身份证号").toStdString(), std::string(400, '7'));
    EXPECT_EQ(read.notAfter, "2030-01-02 03:04:05");
    EXPECT_EQ(read.result, -2);  // no encryption certificate
}

TEST_F(CertRowsTest, PairsByContainerLastMatchWinsAndUnusedObjectsAreReleased) {
    // Containers A and B can sign. A has no encryption partner, B has two, and C has no signature
    // certificate, so its certificate belongs to no pair.
    g_key.certs = {{"A", true, "CN=a", {}},
                   {"B", true, "CN=b", {}},
                   {"B", false, "CN=b-enc-1", {}},
                   {"C", false, "CN=c", {}},
                   {"B", false, "CN=b-enc-2", {}}};
    {
        certview::KeyCertificates read = certview::readKeyCertificates(&api);
        ASSERT_EQ(read.result, 0);
        ASSERT_EQ(read.signCerts.size(), 2);
        // Runs parallel to signCerts: index 0 is A's empty place and index 1 holds B's partner,
        // the later of its two.
        ASSERT_EQ(read.encCerts.size(), 2);
        EXPECT_TRUE(read.encCerts[0].isEmpty());
        EXPECT_EQ(rowValue(read.encCerts[1], "证书主题"), "CN=b-enc-2");
        EXPECT_EQ(rowValue(read.lastEncRows, "证书主题"), "CN=b-enc-2");
        EXPECT_EQ(read.notAfter, "2030-01-02 03:04:05");  // a signature certificate's

        // Kept: the objects behind the rows (two signature, one encryption certificate).
        EXPECT_EQ(g_key.liveCerts.size(), 3u);
        for (const auto* list : {&read.signCerts, &read.encCerts})
            for (const CertRows& rows : *list)
                if (!rows.isEmpty()) {
                    EXPECT_TRUE(g_key.liveCerts.count(certview::rowHandle(rows)));
                }
        // The collection is already freed, while the certificates taken from it live on behind the
        // rows.
        EXPECT_EQ(g_key.liveCollections, 0);

        // A later read replaces the handles: the earlier ones are freed.
        const std::set<void*> earlier = g_key.liveCerts;
        // The second read finishes while held still owns the first handles, so no new handle can
        // reuse an old address and the check by address below is reliable. The assignment then
        // frees the old ones; had it not, six would be alive instead of three.
        certview::CertificateSet held = std::move(read.handles);
        held = certview::readKeyCertificates(&api).handles;
        EXPECT_EQ(g_key.liveCerts.size(), 3u);
        for (void* h : earlier) EXPECT_FALSE(g_key.liveCerts.count(h));
    }
    // Leaving the block destroys held, the last owner, and with it the remaining handles.
    EXPECT_TRUE(g_key.liveCerts.empty());
}

TEST_F(CertRowsTest, NoSignatureCertificateOrNoTable) {
    g_key.certs = {{"B", false, "CN=enc", {}}};
    certview::KeyCertificates read = certview::readKeyCertificates(&api);
    // Without a signature certificate the result is -1, even though an encryption certificate was
    // found.
    EXPECT_EQ(read.result, -1);
    EXPECT_TRUE(read.signCerts.isEmpty());
    EXPECT_FALSE(read.haveNotAfter);
    // read is still in scope here, so the unpaired encryption certificate was released during the
    // reading itself.
    EXPECT_TRUE(g_key.liveCerts.empty());
    // A null table gives the same -1 and is not called into.
    EXPECT_EQ(certview::readKeyCertificates(nullptr).result, -1);
}

TEST(CertExpiry, DaysAreCalendarDatesAndTheLimitIsBaseTen) {
    // One minute before midnight, so that counting by elapsed hours and counting by dates give
    // different answers.
    const QDateTime now(QDate(2024, 3, 5), QTime(23, 59, 0));
    // Only 61 seconds later, but on the next date, hence 1.
    EXPECT_EQ(certview::daysUntil("2024-03-06 00:00:01", now), 1);  // one midnight
    EXPECT_EQ(certview::daysUntil("2024-03-05 00:00:00", now), 0);
    EXPECT_EQ(certview::daysUntil("2024-03-03 12:00:00", now), -2);  // passed
    // 26 days to 31 March and 4 more into April make 30.
    EXPECT_EQ(certview::daysUntil("2024-04-04 10:00:00", now), 30);
    // Unreadable and empty dates give 0, the same as a certificate that expires today.
    EXPECT_EQ(certview::daysUntil("not a date", now), 0);
    EXPECT_EQ(certview::daysUntil("", now), 0);
    EXPECT_EQ(certview::delayLimit("30"), 30);
    EXPECT_EQ(certview::delayLimit(""), 0);
    // The second character is the letter O: a partly numeric text gives 0, not 3.
    EXPECT_EQ(certview::delayLimit("3O"), 0);
    // Read as hexadecimal this would be 30; in base ten it is no number.
    EXPECT_EQ(certview::delayLimit("0x1e"), 0);
}
