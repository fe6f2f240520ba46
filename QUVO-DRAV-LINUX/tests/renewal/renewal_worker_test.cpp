// The renewal worker against the fake renewal server, on a virtual key through
// the real library: full renewals, one certificate per pass, the failure of
// each step, the start-up refusals and the PIN that is not the default.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <filesystem>
#include <map>
#include <memory>

#include <openssl/pem.h>

#include "OpensslPtr.h"
#include "RenewalBed.h"
#include "loadMOTRU.h"
#include "refusedPins.h"
#include "renewalThread.h"

using peers::RenewalFault;
using peers::RenewalStep;
using renewal_test::Progress;
using renewal_test::RenewalBed;
using renewal_test::u;
namespace fs = std::filesystem;

namespace {

#define ASSERT_BENCH(bed) ASSERT_TRUE((bed).error.empty()) << (bed).error

const char* const kNotice = "延期操作将会花费几分钟时间 在此期间请不要拔出UKey";
const char* const kEnd = "延期结束 请重新插拔一下UKey 稍后窗口将自动关闭";

// The reports of one pass that gets through.
std::vector<Progress> passSteps() {
    return {{u("正在获取证书类型..."), 30},
            {u("正在向服务器核对证书信息..."), 40},
            {u("正在验证数据.."), 50},
            {u("正在创建P10请求.."), 60},
            {u("正在向服务器发送延期请求.."), 70}};
}

std::vector<Progress> successfulRun(int passes) {
    std::vector<Progress> out = {{u(kNotice), 0}, {u("正在查询Ukey..."), 20}};
    for (int i = 0; i < passes; ++i)
        for (const Progress& p : passSteps()) out.push_back(p);
    out.push_back({u(kEnd), 100});
    return out;
}

using PKey = motru::PKeyPtr;
PKey readKey(const std::string& path) {
    motru::BioPtr bio(BIO_new_file(path.c_str(), "r"));
    return PKey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Text of a library export through the text-out convention.
template <class F>
std::string libText(F&& call) {
    int len = 0;
    call(nullptr, &len);
    std::vector<char> buf(static_cast<size_t>(len > 0 ? len : 1) + 1, '\0');
    char* p = buf.data();
    call(&p, &len);
    return buf.data();
}

// Signs and verifies with the certificate whose serial is signSn, and
// decrypts what the certificate serialled encSn encrypts, both in the key.
void expectKeyWorks(const std::string& signSn, const std::string& encSn) {
    loadMOTRU* lib = loadMOTRU::getInstance();
    ASSERT_NE(lib, nullptr);
    void* coll = nullptr;
    ASSERT_EQ(lib->CertificateCollectionX_new(&coll), 0);
    ASSERT_EQ(lib->CertificateCollectionX_Load(coll), 0);
    void* sign = nullptr;
    void* enc = nullptr;
    lib->CertificateCollectionX_FindByCertId(coll, signSn.c_str(), &sign);
    lib->CertificateCollectionX_FindByCertId(coll, encSn.c_str(), &enc);
    ASSERT_NE(sign, nullptr);
    ASSERT_NE(enc, nullptr);
    for (void* c : {sign, enc}) lib->CertificateX_set_UserPIN(c, "60753924");

    const std::string signature =
        libText([&](char** p, int* len) { return lib->CertificateX_PKCS1String(sign, "renewed", p, len); });
    EXPECT_FALSE(signature.empty());
    EXPECT_EQ(lib->CertificateX_PKCS1Verify(sign, signature.c_str(), "renewed"), 0);
    const std::string cipher =
        libText([&](char** p, int* len) { return lib->CertificateX_PublicEncrypt(enc, "secret", p, len); });
    ASSERT_FALSE(cipher.empty());
    EXPECT_EQ(
        libText([&](char** p, int* len) { return lib->CertificateX_PrivateDecrypt(enc, cipher.c_str(), p, len); }),
        "secret");
    lib->CertificateX_free(sign);
    lib->CertificateX_free(enc);
    lib->CertificateCollectionX_free(coll);
}

// The new container holds exactly what the server issued for it.
void expectIssuedInKey(const RenewalBed& bed, const peers::RenewalIssue& issue) {
    const std::string dir = bed.containerDir(issue.container);
    ASSERT_TRUE(fs::is_directory(dir)) << issue.container;
    EXPECT_EQ(bytes(renewal_test::readFile(dir + "/sign.der")), renewal_test::der(issue.issued->signCert.get()));
    EXPECT_EQ(bytes(renewal_test::readFile(dir + "/enc.der")), renewal_test::der(issue.issued->encCert.get()));
    PKey encKey = readKey(dir + "/enc.key.pem");
    PKey signKey = readKey(dir + "/sign.key.pem");
    ASSERT_TRUE(encKey && signKey);
    EXPECT_EQ(EVP_PKEY_eq(encKey.get(), issue.issued->encKey.get()), 1);
    EXPECT_EQ(EVP_PKEY_eq(signKey.get(), X509_get0_pubkey(issue.issued->signCert.get())), 1);
}

// The successful calls of the virtual key, in order: entry and its "name" field.
std::vector<std::pair<std::string, std::string>> keyCalls(const RenewalBed& bed) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream log(renewal_test::readFile(bed.store() + "/calls.log"));
    for (std::string line; std::getline(log, line);) {
        if (line.find("\tstatus=0x0") == std::string::npos) continue;
        std::string entry, name;
        std::istringstream fields(line);
        for (std::string f; std::getline(fields, f, '\t');) {
            if (f.rfind("entry=", 0) == 0) entry = f.substr(6);
            if (f.rfind("name=", 0) == 0) name = f.substr(5);
        }
        out.emplace_back(entry, name);
    }
    return out;
}

}  // namespace

TEST(RenewalWorker, RenewsSm2AndRsaCertificates) {
    struct Case {
        const char* alg;
        const char* keyAlg;
        std::vector<uint8_t> serial;  // of the new signature certificate; empty: random
    };
    const Case cases[] = {
        {"sm2", "SM2", {}},
        {"rsa1024", "RSA1024", {}},
        {"rsa2048", "RSA2048", {}},
        {"sm2", "SM2", {0x80, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},  // top bit set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.alg) + (c.serial.empty() ? "" : " with a top-bit serial"));
        RenewalBed bed(c.alg);
        ASSERT_BENCH(bed);
        if (!c.serial.empty()) bed.server->setSerials(c.serial, {});
        const auto [oldContainer, oldSerial] = bed.demoContainers.at(0);

        renewal_test::WorkerRun run = renewal_test::runWorker();
        EXPECT_EQ(run.progress, successfulRun(1));
        EXPECT_EQ(run.closes, 1);

        // Exactly the three requests, in order, with the expected members.
        const auto requests = bed.server->requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].action, "ADM_GetInfoByCertSN");
        EXPECT_EQ(requests[1].action, "ADM_GetAuthData");
        EXPECT_EQ(requests[2].action, "ADM_DelayCertByCertSN");
        for (const auto& r : requests) {
            EXPECT_EQ(r.method, "POST");
            EXPECT_EQ(r.contentType, "application/json;charset=UTF-8");
        }
        EXPECT_EQ(requests[0].members,
                  (std::map<std::string, std::string>{{"certSN", oldSerial}, {"ukeySN", bed.keySN}}));
        EXPECT_TRUE(requests[0].allStrings);
        EXPECT_EQ(requests[0].body.find("{\n    \"certSN\": "), 0u) << requests[0].body;  // indented, sorted
        EXPECT_TRUE(requests[1].body.empty());
        ASSERT_EQ(bed.server->issues().size(), 1u);
        const peers::RenewalIssue issue = bed.server->issues()[0];
        EXPECT_EQ(issue.keyAlg, c.keyAlg);
        const auto& renew = requests[2].members;
        EXPECT_EQ(renew.size(), 5u);
        EXPECT_EQ(renew.at("certSN"), peers::FakeRenewalServer::kServerSerialPrefix + oldSerial);
        EXPECT_EQ(renew.at("ukeySN"), bed.keySN);
        EXPECT_EQ(renew.at("ukeyCSP"), RenewalBed::kProvider);
        EXPECT_EQ(renew.at("container"), issue.container);
        EXPECT_EQ(requests[2].body.find("{\n    \"P10\": "), 0u);

        // The old container is gone; the new one holds the issued certificates and key pair.
        EXPECT_EQ(bed.containers(), (std::set<std::string>{issue.container}));
        expectIssuedInKey(bed, issue);
        expectKeyWorks(renewalca::serialText(issue.issued->signCert.get()),
                       renewalca::serialText(issue.issued->encCert.get()));
    }
}

TEST(RenewalWorker, EmptyContainersGoBeforeTheNewKeyPairAndOnlyOnce) {
    RenewalBed bed("sm2,sm2");
    ASSERT_BENCH(bed);
    // A container without certificates, and one holding only an encryption certificate and its key.
    ASSERT_EQ(bed.softkey("con add VirtualKey01 QUVOAPPLICATION_RSA --alg sm2 --name EMPTY-ONE"), 0);
    ASSERT_EQ(bed.softkey("con add VirtualKey01 QUVOAPPLICATION_RSA --alg sm2 --issue --name ENC-ONLY"), 0);
    fs::remove(bed.containerDir("ENC-ONLY") + "/sign.der");
    const std::string encOnly = renewal_test::readFile(bed.containerDir("ENC-ONLY") + "/enc.der");
    const std::string encOnlyKey = renewal_test::readFile(bed.containerDir("ENC-ONLY") + "/enc.key.pem");
    bed.softkey("calls --clear");

    renewal_test::WorkerRun run = renewal_test::runWorker();
    EXPECT_EQ(run.progress, successfulRun(2));
    EXPECT_TRUE(run.failures().empty());

    // Each pass renewed its own certificate once.
    const auto queries = bed.server->requests(RenewalStep::Query);
    ASSERT_EQ(queries.size(), 2u);
    std::set<std::string> asked = {queries[0].members.at("certSN"), queries[1].members.at("certSN")};
    EXPECT_EQ(asked, (std::set<std::string>{bed.demoContainers[0].second, bed.demoContainers[1].second}));
    const auto issues = bed.server->issues();
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(bed.containers(), (std::set<std::string>{"ENC-ONLY", issues[0].container, issues[1].container}));
    for (const auto& issue : issues) expectIssuedInKey(bed, issue);
    // The encryption certificate and its key are kept.
    EXPECT_EQ(renewal_test::readFile(bed.containerDir("ENC-ONLY") + "/enc.der"), encOnly);
    EXPECT_EQ(renewal_test::readFile(bed.containerDir("ENC-ONLY") + "/enc.key.pem"), encOnlyKey);

    // The empty container went first, before the first new container; each old one after its
    // new certificates were written.
    std::vector<std::string> order;
    for (const auto& [entry, name] : keyCalls(bed)) {
        if (entry == "SKF_DeleteContainer") order.push_back("delete " + name);
        if (entry == "SKF_CreateContainer") order.push_back("create");
    }
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], "delete EMPTY-ONE");
    EXPECT_EQ(order[1], "create");
    EXPECT_EQ(order[2].rfind("delete ", 0), 0u);
    EXPECT_EQ(order[3], "create");
    EXPECT_EQ(
        std::set<std::string>({order[2], order[4]}),
        (std::set<std::string>{"delete " + bed.demoContainers[0].first, "delete " + bed.demoContainers[1].first}));
}

TEST(RenewalWorker, FailureAtEachStepKeepsTheOldCertificate) {
    struct Case {
        const char* name;
        RenewalStep step;
        const char* fault;     // scripted on the server; "" none
        const char* keyFault;  // a driver fault line; "" none
        const char* expected;  // the failure text
    };
    const Case cases[] = {
        {"query transport", RenewalStep::Query, "http", "", "延期失败 HTTP status 500"},
        {"query refused", RenewalStep::Query, "refuse:证书不存在", "", "延期失败 证书不存在"},
        {"query result as a number", RenewalStep::Query, "number", "", "延期失败 "},
        {"auth refused", RenewalStep::Auth, "refuse:no code", "", "延期失败 no code"},
        {"auth not JSON", RenewalStep::Auth, "notjson", "", "延期失败 "},
        {"renew transport", RenewalStep::Renew, "http:503", "", "延期失败 HTTP status 503"},
        {"renew without doubleP7b", RenewalStep::Renew, "missing:doubleP7b", "",
         "延期失败 延期时部分服务端返回部分参数为空"},
        {"renew with an empty certSn", RenewalStep::Renew, "empty:certSn", "",
         "延期失败 延期时部分服务端返回部分参数为空"},
        {"renew result as a number", RenewalStep::Renew, "number", "", "延期失败 "},
        {"write into the key", RenewalStep::Renew, "", "SKF_ImportCertificate=SAR_FAIL", "延期失败 写Key失败"},
        {"key pair generation", RenewalStep::Renew, "", "SKF_GenECCKeyPair=SAR_FAIL", "延期失败 生成P10请求失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RenewalBed bed("sm2");
        ASSERT_BENCH(bed);
        RenewalFault fault;
        if (*c.fault) {
            ASSERT_TRUE(peers::parseRenewalFault(c.fault, &fault));
            bed.server->setFault(c.step, fault);
        }
        if (*c.keyFault) {
            ASSERT_EQ(bed.softkey(std::string("fault set ") + c.keyFault), 0);
        }
        const auto [oldContainer, oldSerial] = bed.demoContainers.at(0);
        const std::string oldSign = renewal_test::readFile(bed.containerDir(oldContainer) + "/sign.der");

        renewal_test::WorkerRun run = renewal_test::runWorker();
        EXPECT_EQ(run.failures(), std::vector<QString>{u(c.expected)});
        ASSERT_GE(run.progress.size(), 2u);
        EXPECT_EQ(run.progress.back(), (Progress{u(kEnd), 100}));
        EXPECT_EQ(run.progress[run.progress.size() - 2], (Progress{u(c.expected), 0}));
        EXPECT_EQ(run.closes, 1);
        // The old signature certificate and its container stay.
        EXPECT_EQ(renewal_test::readFile(bed.containerDir(oldContainer) + "/sign.der"), oldSign);
        for (const std::string& name : bed.containers()) {
            if (name == oldContainer) continue;
            EXPECT_FALSE(fs::exists(bed.containerDir(name) + "/sign.der")) << name;  // nothing written
        }
    }
}

namespace {
// The signature certificate of each container (empty for none).
std::map<std::string, std::string> signatureCertificates(const RenewalBed& bed) {
    std::map<std::string, std::string> out;
    for (const std::string& name : bed.containers())
        out[name] = renewal_test::readFile(bed.containerDir(name) + "/sign.der");
    return out;
}
}  // namespace

// A new signature certificate of another key leaves its container nothing
// usable: it goes. An encryption certificate of another key is refused as the
// key pair is written, before any certificate: the new container stays with
// its key pairs. Either way the old containers stay as they were.
TEST(RenewalWorker, CertificateOfAnotherKeyFailsThePassAndTheOldOnesStay) {
    struct Case {
        const char* alg;
        const char* fault;
        bool newContainerStays;
    };
    const Case cases[] = {{"sm2", "foreign:sign", false},
                          {"rsa2048", "foreign:sign", false},
                          {"sm2", "foreign:enc", true},
                          {"rsa2048", "foreign:enc", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.alg) + " " + c.fault);
        RenewalBed bed(std::string(c.alg) + ",sm2");
        ASSERT_BENCH(bed);
        RenewalFault fault;
        ASSERT_TRUE(peers::parseRenewalFault(std::string(c.fault) + "@1", &fault));
        bed.server->setFault(RenewalStep::Renew, fault);
        std::map<std::string, std::string> before = signatureCertificates(bed);

        renewal_test::WorkerRun run = renewal_test::runWorker();
        EXPECT_EQ(run.failures(), std::vector<QString>{u("延期失败 写Key失败")});
        EXPECT_EQ(run.progress.back(), (Progress{u(kEnd), 100}));
        const auto issues = bed.server->issues();
        ASSERT_EQ(issues.size(), 2u);
        // The second pass renewed its own certificate.
        std::map<std::string, std::string> after = signatureCertificates(bed);
        ASSERT_EQ(after.count(issues[1].container), 1u);
        after.erase(issues[1].container);
        const std::string renewed = bed.server->requests(RenewalStep::Query)[1].members.at("certSN");
        for (const auto& [name, serial] : bed.demoContainers)
            if (serial == renewed) before.erase(name);
        expectIssuedInKey(bed, issues[1]);
        // The first pass's new container, and every old container as it was.
        ASSERT_EQ(after.count(issues[0].container), c.newContainerStays ? 1u : 0u);
        if (c.newContainerStays) {
            EXPECT_EQ(after[issues[0].container], "");
            EXPECT_TRUE(fs::exists(bed.containerDir(issues[0].container) + "/sign.key.pem"));
            after.erase(issues[0].container);
        }
        EXPECT_EQ(after, before);
    }
}

// Only the encryption certificate's import fails: the new container keeps the
// signature certificate and key pairs already written, and the old container
// stays; unless that signature certificate is another key's.
TEST(RenewalWorker, FailedWriteKeepsWhatItWroteUnlessItsSignatureCertificateIsAnotherKeys) {
    struct Case {
        const char* alg;
        const char* serverFault;  // "" none
        bool newContainerStays;
    };
    const Case cases[] = {
        {"sm2", "", true}, {"rsa2048", "", true}, {"sm2", "foreign:sign", false}, {"rsa1024", "foreign:sign", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.alg) + " " + c.serverFault);
        RenewalBed bed(c.alg);
        ASSERT_BENCH(bed);
        if (*c.serverFault) {
            RenewalFault fault;
            ASSERT_TRUE(peers::parseRenewalFault(c.serverFault, &fault));
            bed.server->setFault(RenewalStep::Renew, fault);
        }
        ASSERT_EQ(bed.softkey("fault set SKF_ImportCertificate=0x0A000001@2"), 0);
        std::map<std::string, std::string> before = signatureCertificates(bed);

        renewal_test::WorkerRun run = renewal_test::runWorker();
        EXPECT_EQ(run.failures(), std::vector<QString>{u("延期失败 写Key失败")});
        EXPECT_EQ(run.progress.back(), (Progress{u(kEnd), 100}));
        EXPECT_EQ(run.closes, 1);
        const auto issues = bed.server->issues();
        ASSERT_EQ(issues.size(), 1u);
        const peers::RenewalIssue& renewed = issues[0];
        std::map<std::string, std::string> after = signatureCertificates(bed);
        ASSERT_EQ(after.count(renewed.container), c.newContainerStays ? 1u : 0u);
        if (c.newContainerStays) {
            const std::string dir = bed.containerDir(renewed.container);
            EXPECT_EQ(bytes(after[renewed.container]), renewal_test::der(renewed.issued->signCert.get()));
            PKey signKey = readKey(dir + "/sign.key.pem");
            PKey encKey = readKey(dir + "/enc.key.pem");
            ASSERT_TRUE(signKey && encKey);
            EXPECT_EQ(EVP_PKEY_eq(signKey.get(), X509_get0_pubkey(renewed.issued->signCert.get())), 1);
            EXPECT_EQ(EVP_PKEY_eq(encKey.get(), renewed.issued->encKey.get()), 1);
            EXPECT_FALSE(fs::exists(dir + "/enc.der"));
            after.erase(renewed.container);
        }
        EXPECT_EQ(after, before);
    }
}

// The encryption key pair is the library's to check as it writes it: what an
// SM2 envelope declares as its public key is not read.
TEST(RenewalWorker, Sm2EnvelopeDeclaringAnotherPublicKeyStillRenews) {
    for (const char* declared : {"envkey:other", "envkey:empty"}) {
        SCOPED_TRACE(declared);
        RenewalBed bed("sm2");
        ASSERT_BENCH(bed);
        RenewalFault fault;
        ASSERT_TRUE(peers::parseRenewalFault(declared, &fault));
        bed.server->setFault(RenewalStep::Renew, fault);

        renewal_test::WorkerRun run = renewal_test::runWorker();
        EXPECT_EQ(run.progress, successfulRun(1));
        const auto issues = bed.server->issues();
        ASSERT_EQ(issues.size(), 1u);
        EXPECT_EQ(bed.containers(), (std::set<std::string>{issues[0].container}));
        expectIssuedInKey(bed, issues[0]);
        expectKeyWorks(renewalca::serialText(issues[0].issued->signCert.get()),
                       renewalca::serialText(issues[0].issued->encCert.get()));
    }
}

TEST(RenewalWorker, OnlyTheRenewedContainerIsDeletedWhenALaterPassFails) {
    RenewalBed bed("sm2,rsa1024");
    ASSERT_BENCH(bed);
    RenewalFault second;
    ASSERT_TRUE(peers::parseRenewalFault("refuse:later@2", &second));
    bed.server->setFault(RenewalStep::Renew, second);

    renewal_test::WorkerRun run = renewal_test::runWorker();
    EXPECT_EQ(run.failures(), std::vector<QString>{u("延期失败 later")});
    const auto issues = bed.server->issues();
    ASSERT_EQ(issues.size(), 1u);  // the refused renewal issued nothing usable
    // The certificate of the failed pass keeps its container; the renewed one's is replaced.
    const auto queries = bed.server->requests(RenewalStep::Query);
    ASSERT_EQ(queries.size(), 2u);
    std::string kept;
    for (const auto& [name, serial] : bed.demoContainers)
        if (serial == queries[1].members.at("certSN")) kept = name;
    std::set<std::string> expected = {kept, issues[0].container};
    std::set<std::string> present;
    for (const std::string& name : bed.containers())
        if (fs::exists(bed.containerDir(name) + "/sign.der")) present.insert(name);
    EXPECT_EQ(present, expected);
}

TEST(RenewalWorker, StartRefusalsCloseTheDialogWithoutARequest) {
    {
        SCOPED_TRACE("two keys");
        RenewalBed bed("sm2");
        ASSERT_BENCH(bed);
        ASSERT_EQ(bed.softkey("dev add VirtualKey02 --serial VK0000000002"), 0);
        ASSERT_EQ(bed.softkey("app add VirtualKey02 QUVOAPPLICATION_RSA"), 0);
        renewal_test::WorkerRun run = renewal_test::runWorker();
        EXPECT_EQ(run.progress, (std::vector<Progress>{{u(kNotice), 0}, {u("延期失败 请仅插入一把UKey"), 0}}));
        EXPECT_EQ(run.closes, 1);
        EXPECT_TRUE(bed.server->requests().empty());
    }
    {
        SCOPED_TRACE("no signature certificate");
        RenewalBed bed("sm2");
        ASSERT_BENCH(bed);
        fs::remove(bed.containerDir(bed.demoContainers[0].first) + "/sign.der");
        renewal_test::WorkerRun run = renewal_test::runWorker();
        EXPECT_EQ(run.progress,
                  (std::vector<Progress>{
                      {u(kNotice), 0}, {u("正在查询Ukey..."), 20}, {u("延期失败 UKEY内没有找到证书"), 0}}));
        EXPECT_EQ(run.closes, 1);
        EXPECT_TRUE(bed.server->requests().empty());
        // The container with only an encryption certificate is untouched: no pass ran.
        EXPECT_TRUE(fs::exists(bed.containerDir(bed.demoContainers[0].first)));
    }
}

TEST(RenewalWorker, KeyWhosePinIsNotTheDefaultLosesOneTryInTheWholeRunAndNothingIsWritten) {
    RenewalBed bed("sm2", "11223344");
    ASSERT_BENCH(bed);
    ASSERT_EQ(bed.softkey("con add VirtualKey01 QUVOAPPLICATION_RSA --alg sm2 --name EMPTY-ONE"), 0);
    ASSERT_EQ(bed.softkey("con add VirtualKey01 QUVOAPPLICATION_RSA --alg sm2 --name EMPTY-TWO"), 0);
    const std::set<std::string> before = bed.containers();

    renewal_test::WorkerRun run = renewal_test::runWorker();
    EXPECT_EQ(run.failures(),
              (std::vector<QString>{u("删除空容器失败 容器名:EMPTY-ONE"), u("删除空容器失败 容器名:EMPTY-TWO"),
                                    u("延期失败 生成P10请求失败")}));
    EXPECT_EQ(bed.containers(), before);
    EXPECT_TRUE(bed.server->requests(RenewalStep::Renew).empty());
    EXPECT_EQ(renewal_test::readFile(bed.appDir() + "/tries_left"), "9\n");

    // A later renewal of the key fails at once: no request, no try.
    const size_t requests = bed.server->requests().size();
    run = renewal_test::runWorker();
    EXPECT_EQ(run.progress,
              (std::vector<Progress>{
                  {u(kNotice), 0}, {u("正在查询Ukey..."), 20}, {u("延期失败 生成P10请求失败"), 0}, {u(kEnd), 100}}));
    EXPECT_EQ(run.closes, 1);
    EXPECT_EQ(bed.server->requests().size(), requests);
    EXPECT_EQ(bed.containers(), before);
    EXPECT_EQ(renewal_test::readFile(bed.appDir() + "/tries_left"), "9\n");

    // Another key is renewed as usual.
    RenewalBed other("sm2");
    ASSERT_BENCH(other);
    EXPECT_TRUE(renewal_test::runWorker().failures().empty());
    EXPECT_EQ(other.server->issues().size(), 1u);
}

// A key set back to the default PIN is renewed once the window has forgotten
// its refusal (its PIN checked on the PIN tab, or the key pulled out).
TEST(RenewalWorker, ForgottenRefusalPresentsTheDefaultPinAgain) {
    RenewalBed bed("sm2", "11223344");
    ASSERT_BENCH(bed);
    EXPECT_EQ(renewal_test::runWorker().failures(), std::vector<QString>{u("延期失败 生成P10请求失败")});
    ASSERT_EQ(bed.softkey(std::string("pin ") + RenewalBed::kDevice + " " + RenewalBed::kApp + " --set 60753924"), 0);

    // Remembered: refused at once, nothing asked.
    const size_t requests = bed.server->requests().size();
    EXPECT_EQ(renewal_test::runWorker().failures(), std::vector<QString>{u("延期失败 生成P10请求失败")});
    EXPECT_EQ(bed.server->requests().size(), requests);

    refusedPins::forget(QString::fromStdString(bed.keySN));
    renewal_test::WorkerRun run = renewal_test::runWorker();
    EXPECT_EQ(run.progress, successfulRun(1));
    ASSERT_EQ(bed.server->issues().size(), 1u);
    EXPECT_EQ(bed.containers(), (std::set<std::string>{bed.server->issues()[0].container}));
}

namespace {
// Runs a worker in a tree without the library; 0 when it stopped as it must.
int runWithoutLibrary() {
    motru_test::TestTree tree;
    renewal_test::configure(tree, 1, "");
    renewal_test::WorkerRun run = renewal_test::runWorker();
    const std::vector<Progress> expected = {{u(kNotice), 0}, {u("延期失败 读取证书集失败"), 0}};
    return run.closes == 1 && run.progress == expected ? 0 : 1;
}
}  // namespace

// The worker never calls through a missing library table (checked in a fresh
// process, as this one may have bound the library already).
TEST(RenewalWorkerDeathTest, UnboundLibraryStopsAtTheFirstStep) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(runWithoutLibrary()), ::testing::ExitedWithCode(0), "");
}
