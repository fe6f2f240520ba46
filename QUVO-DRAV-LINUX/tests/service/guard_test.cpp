// The service against pages that misuse it, over real sockets against the
// real library and the virtual key: PINs guessed through function 280, loops
// that make handles without end, and clients that leave their PIN prompt.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QDialog>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "MOTRUCodes.h"
#include "RealLibrary.h"
#include "WaitUntil.h"
#include "functionTable.h"
#include "sanitizerBuild.h"

#if defined(QUVO_ASAN) || defined(QUVO_TSAN)
// The sanitizers' allocator (gcc ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using servicetest::kDemoPin;
using servicetest::RealLibrary;

namespace {

QJsonObject p1(const QJsonValue& v) { return {{"parameterValue1", v}}; }
QJsonObject p12(const QJsonValue& a, const QJsonValue& b) { return {{"parameterValue1", a}, {"parameterValue2", b}}; }

const QJsonObject kOutOfDate{{"RetVal", ""}, {"ErrMsg", "Invalid or Out-Of-Date GUID"}};

// Under a sanitizer, which keeps freed memory aside and adds shadow pages, the bytes its
// allocator has handed out and not got back.
long residentBytes() {
#if defined(QUVO_ASAN) || defined(QUVO_TSAN)
    return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#endif
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

std::string body(const QJsonObject& request) {
    return QJsonDocument(request).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace

TEST_F(RealLibrary, GuessedPagePinsCostTheKeyOneTryThenThePromptAsks) {
    setPinPrompt([](char* pin, void*) {
        ++prompts;
        pin[0] = '\0';  // the user cancels
    });
    const QString c = loadedCollection("rsa", true);
    const int triesBefore = demo.userTriesLeft();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const QString x = onColl(103, c, p1(0)).toString();
        EXPECT_EQ(onCert(280, x, p1("00000000")), QJsonValue(0));
        EXPECT_EQ(onCert(201, x, p1("guess")), QJsonValue(""));
        EXPECT_EQ(onCert(227, x), QJsonValue(ERR_CERTIFICATEX_VERIFYPIN));
    }
    EXPECT_GE(demo.userTriesLeft(), triesBefore - 1);
    EXPECT_GE(prompts, 19);  // every later guess went to the user
    EXPECT_LE(prompts, 20);

    // Even the right PIN from the page waits for the user now; the user types it.
    setPinPrompt([](char* pin, void*) {
        ++prompts;
        std::strcpy(pin, kDemoPin);
    });
    prompts = 0;
    const QString x = onColl(103, c, p1(0)).toString();
    EXPECT_EQ(onCert(280, x, p1(kDemoPin)), QJsonValue(0));
    EXPECT_NE(onCert(201, x, p1("typed")), QJsonValue(""));
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(demo.userTriesLeft(), triesBefore);  // the key took it and counts afresh

    // Accepted from the prompt: page-set PINs are taken again, without a prompt.
    const QString y = onColl(103, c, p1(0)).toString();
    EXPECT_EQ(onCert(280, y, p1(kDemoPin)), QJsonValue(0));
    EXPECT_NE(onCert(201, y, p1("page")), QJsonValue(""));
    EXPECT_EQ(prompts, 1);
}

// A page that sets a wrong PIN (function 280) on a fresh certificate object
// and calls a function on it, round after round: the key's tries.
class PagePinGuard : public RealLibrary {
protected:
    struct Case {
        std::string name;
        bool signature;  // on the signature certificate, else the encryption one
        int id;
        QJsonObject arguments;
        const char* cipher;  // set with function 286 first, when given
        bool reachesKey;     // the function presents the object's PIN to the key
    };

    void SetUp() override {
        RealLibrary::SetUp();
        for (const char* algorithm : {"rsa", "sm2"}) {
            Algorithm a{algorithm, loadedCollection(algorithm, true), loadedCollection(algorithm, false), {}};
            const QString e = onColl(103, a.encryption, p1(0)).toString();
            const QString cipherText = onCert(212, e, p1("secret")).toString();
            ASSERT_FALSE(cipherText.isEmpty());
            std::map<std::string, QString> envelopes;
            for (const char* cipher : kCiphers) {
                ASSERT_EQ(onCert(286, e, p1(cipher)), QJsonValue(0));
                envelopes[cipher] = onCert(214, e, p1("sealed")).toString();  // sm1 asks the prompt
                ASSERT_FALSE(envelopes[cipher].isEmpty()) << algorithm << " " << cipher;
            }
            const auto add = [&](std::string name, bool signature, int id, QJsonObject arguments, const char* cipher,
                                 bool reachesKey) {
                a.cases.push_back({algorithm + (" " + name), signature, id, arguments, cipher, reachesKey});
            };
            add("201", true, 201, p1("text"), nullptr, true);
            add("202", true, 202, p1("ZGF0YQ=="), nullptr, true);
            add("204", true, 204, p1("ZGF0YQ=="), nullptr, true);
            add("205", true, 205, p12("ZGF0YQ==", "sha1"), nullptr, false);
            add("209", true, 209, p12("text", "1"), nullptr, true);
            add("213", false, 213, p1(cipherText), nullptr, true);
            for (const char* cipher : kCiphers) {
                const bool inKey = std::string(cipher) == "sm1";
                add(std::string("214 ") + cipher, false, 214, p1("plain"), cipher, inKey);
                add(std::string("217 ") + cipher, false, 217, p1(envelopes[cipher]), cipher, true);
            }
            algorithms.push_back(a);
        }
        ASSERT_EQ(demo.userTriesLeft(), kMaxTries);
        setPinPrompt([](char* pin, void*) {
            ++prompts;
            pin[0] = '\0';  // the user cancels
        });
        prompts = 0;
    }

    // One round of the case: a fresh object, the wrong PIN, the function.
    void guess(const Case& tc) {
        const Algorithm& a = algorithmOf(tc);
        const QString x = onColl(103, tc.signature ? a.signature : a.encryption, p1(0)).toString();
        ASSERT_FALSE(x.isEmpty());
        EXPECT_EQ(onCert(280, x, p1("00000000")), QJsonValue(0));
        if (tc.cipher) {
            EXPECT_EQ(onCert(286, x, p1(tc.cipher)), QJsonValue(0));
        }
        EXPECT_FALSE(send(withId(tc.id, x, tc.arguments)).contains("ErrMsg"));
    }

    // The user types the right PIN into the prompt for a signing: the key
    // counts its tries afresh and page-set PINs are taken again.
    void userSigns() {
        setPinPrompt([](char* pin, void*) { std::strcpy(pin, kDemoPin); });
        const QString x = onColl(103, algorithms.front().signature, p1(0)).toString();
        EXPECT_NE(onCert(201, x, p1("typed")), QJsonValue(""));
        ASSERT_EQ(demo.userTriesLeft(), kMaxTries);
        setPinPrompt([](char* pin, void*) {
            ++prompts;
            pin[0] = '\0';
        });
    }

    std::vector<Case> allCases() const {
        std::vector<Case> all;
        for (const Algorithm& a : algorithms) all.insert(all.end(), a.cases.begin(), a.cases.end());
        return all;
    }

    static QJsonObject withId(int id, const QString& guid, QJsonObject request) {
        request["QUVOFunctionID"] = id;
        request["icx_guid"] = guid;
        return request;
    }

    static constexpr const char* kCiphers[] = {"3des", "aes256", "sm1", "sm4"};
    static constexpr int kMaxTries = 10;

private:
    struct Algorithm {
        std::string name;
        QString signature, encryption;  // loaded collections of the one certificate of each use
        std::vector<Case> cases;
    };
    const Algorithm& algorithmOf(const Case& tc) const {
        for (const Algorithm& a : algorithms) {
            if (tc.name.compare(0, a.name.size(), a.name) == 0) return a;
        }
        return algorithms.front();
    }
    std::vector<Algorithm> algorithms;
};

TEST_F(PagePinGuard, EachFunctionRepeatedCostsTheKeyOneTryAtMost) {
    for (const Case& tc : allCases()) {
        SCOPED_TRACE(tc.name);
        userSigns();
        for (int round = 0; round < 3; ++round) guess(tc);
        const int cost = kMaxTries - demo.userTriesLeft();
        EXPECT_LE(cost, 1);
        if (tc.reachesKey) {
            EXPECT_EQ(cost, 1);  // the first guess did reach the key
        }
    }
    userSigns();
}

TEST_F(PagePinGuard, EveryFunctionInOneLoopCostsTheKeyOneTry) {
    // Each function on the certificates, those above with their real inputs
    // and every other one with plain texts.
    std::vector<Case> cases = allCases();
    int count = 0;
    const service::FunctionRow* rows = service::functionRows(&count);
    for (int i = 0; i < count; ++i) {
        const service::FunctionRow& row = rows[i];
        if (row.target != service::Target::Certificate || row.id == 280) continue;
        cases.push_back({"plain " + std::to_string(row.id), i % 2 == 0, row.id, p12("dGV4dA==", "1"), nullptr, false});
    }
    userSigns();
    for (int round = 0; round < 2; ++round) {
        for (const Case& tc : cases) {
            SCOPED_TRACE(tc.name);
            guess(tc);
        }
    }
    EXPECT_EQ(kMaxTries - demo.userTriesLeft(), 1);
    userSigns();
}

TEST_F(PagePinGuard, PinsSetBeforeTheFirstRefusalAreNeverPresented) {
    userSigns();
    const QString c = loadedCollection("rsa", true);
    std::vector<QString> objects;
    for (int i = 0; i < 6; ++i) {
        const QString x = onColl(103, c, p1(0)).toString();
        EXPECT_EQ(onCert(280, x, p1(QString("1111111%1").arg(i))), QJsonValue(0));
        objects.push_back(x);
    }
    for (const QString& x : objects) EXPECT_EQ(onCert(201, x, p1("text")), QJsonValue(""));
    EXPECT_EQ(kMaxTries - demo.userTriesLeft(), 1);
    EXPECT_EQ(prompts, 5);  // the user was asked for each of the others
    userSigns();
}

TEST_F(PagePinGuard, APinMistypedIntoThePromptKeepsPagePinsWithheld) {
    userSigns();
    const Case signing = allCases().front();
    guess(signing);  // the key refuses the page's PIN
    ASSERT_EQ(kMaxTries - demo.userTriesLeft(), 1);

    // The user mistypes into the prompt: the key refuses that PIN too.
    setPinPrompt([](char* pin, void*) {
        ++prompts;
        std::strcpy(pin, "11111111");
    });
    prompts = 0;
    guess(signing);
    EXPECT_EQ(prompts, 1);
    EXPECT_EQ(kMaxTries - demo.userTriesLeft(), 2);

    // The page guesses on: its PINs still go no further than the prompt.
    setPinPrompt([](char* pin, void*) {
        ++prompts;
        pin[0] = '\0';
    });
    prompts = 0;
    for (int round = 0; round < 3; ++round) guess(signing);
    EXPECT_EQ(prompts, 3);
    EXPECT_EQ(kMaxTries - demo.userTriesLeft(), 2);
    userSigns();
}

TEST_F(RealLibrary, TheRightPinFromThePageSignsWithoutAPrompt) {
    const QString c = loadedCollection("sm2", true);
    const int triesBefore = demo.userTriesLeft();
    for (int i = 0; i < 3; ++i) {
        const QString x = onColl(103, c, p1(0)).toString();
        EXPECT_EQ(onCert(280, x, p1(kDemoPin)), QJsonValue(0));
        EXPECT_NE(onCert(201, x, p1("text")), QJsonValue(""));
        EXPECT_NE(onCert(209, x, {{"parameterValue1", "text"}, {"parameterValue2", "1"}}), QJsonValue(""));
    }
    EXPECT_EQ(prompts, 0);
    EXPECT_EQ(demo.userTriesLeft(), triesBefore);
}

TEST_F(RealLibrary, ACertificateOutlivesItsReleasedCollectionAndItsRecordedExpiry) {
    handleStoreProbe::setLimits({1, 16384});
    const QString c = loadedCollection("rsa", true);
    const QString x = onColl(103, c, p1(0)).toString();
    const QString subject = onCert(231, x).toString();
    EXPECT_EQ(onCert(280, x, p1(kDemoPin)), QJsonValue(0));

    call(100, nullptr, QString());  // past the cap of one collection: c goes
    EXPECT_EQ(send({{"QUVOFunctionID", 112}, {"iccx_guid", c}}), kOutOfDate);
    EXPECT_EQ(onCert(231, x), QJsonValue(subject));
    EXPECT_NE(onCert(201, x, p1("after")), QJsonValue(""));

    // A time-out in the past is recorded, and the GUID keeps working.
    EXPECT_EQ(onCert(231, x, {{"timeout", -5000}}), QJsonValue(subject));
    EXPECT_EQ(onCert(231, x), QJsonValue(subject));
    EXPECT_NE(onCert(201, x, p1("later")), QJsonValue(""));
}

TEST_F(RealLibrary, AHandleLoopKeepsMemoryFlatOnceAtTheCap) {
    constexpr int kCollections = 16, kCertificates = 64;
    handleStoreProbe::setLimits({kCollections, kCertificates});
    const QString c = loadedCollection("rsa", true);
    httptest::Client client;
    ASSERT_TRUE(client.connect(listeners->http->serverPort()));
    const std::string newCollection = body({{"QUVOFunctionID", 100}});
    const std::string newCertificate = body({{"QUVOFunctionID", 103}, {"iccx_guid", c}, {"parameterValue1", 0}});
    QString first;
    const auto loop = [&](int rounds) {
        for (int i = 0; i < rounds; ++i) {
            const httptest::Response made = client.post(newCertificate);
            ASSERT_EQ(made.status, 200);
            if (first.isEmpty())
                first = QJsonDocument::fromJson(QByteArray::fromStdString(made.body))["RetVal"].toString();
            if (i % 4 == 0) {
                ASSERT_EQ(client.post(newCollection).status, 200);
            }
        }
    };
    loop(500);  // past the caps, and the allocator warmed up
    const long before = residentBytes();
    loop(4000);  // about 30 MB of library objects if none were freed
    const long grown = residentBytes() - before;
    EXPECT_LT(grown, 4L * 1024 * 1024);
    EXPECT_EQ(handleStoreProbe::count(handleStore::Kind::Certificate), kCertificates);
    EXPECT_EQ(handleStoreProbe::count(handleStore::Kind::Collection), kCollections);
    EXPECT_EQ(send({{"QUVOFunctionID", 231}, {"icx_guid", first}}), kOutOfDate);
    EXPECT_EQ(onColl(112, c), QJsonValue(1));  // the collection in use stays
}

// The caps as the program starts: 256 collections, 2048 certificate objects.
// A new handle past its kind's cap releases the least recently used one.
TEST_F(RealLibrary, TheDefaultCapsKeep256CollectionsAnd2048Certificates) {
    constexpr int kCollections = 256, kCertificates = 2048;
    httptest::Client client;
    ASSERT_TRUE(client.connect(listeners->http->serverPort()));
    const auto post = [&](const QJsonObject& request) {
        const httptest::Response r = client.post(body(request));
        EXPECT_EQ(r.status, 200);
        return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
    };
    const auto subjectOf = [&](const QString& x) { return post({{"QUVOFunctionID", 231}, {"icx_guid", x}}); };
    const auto sizeOf = [&](const QString& c) { return post({{"QUVOFunctionID", 112}, {"iccx_guid", c}}); };

    const QString c = loadedCollection("rsa", true);
    const QJsonObject newCertificate{{"QUVOFunctionID", 103}, {"iccx_guid", c}, {"parameterValue1", 0}};
    std::vector<QString> certificates;
    for (int i = 0; i < kCertificates; ++i) certificates.push_back(post(newCertificate)["RetVal"].toString());
    const QJsonObject subject = subjectOf(certificates[0]);  // the first is still there, and now the latest used
    EXPECT_FALSE(subject["RetVal"].toString().isEmpty()) << QJsonDocument(subject).toJson().toStdString();
    certificates.push_back(post(newCertificate)["RetVal"].toString());
    EXPECT_EQ(subjectOf(certificates[1]), kOutOfDate);
    EXPECT_EQ(subjectOf(certificates[0]), subject);
    EXPECT_EQ(subjectOf(certificates[2]), subject);

    std::vector<QString> collections;
    for (int i = 0; i < kCollections; ++i) collections.push_back(post({{"QUVOFunctionID", 100}})["RetVal"].toString());
    const QJsonObject empty{{"RetVal", 0}};
    EXPECT_EQ(sizeOf(collections[0]), empty);
    EXPECT_EQ(sizeOf(c), kOutOfDate);  // used before all of them
    collections.push_back(post({{"QUVOFunctionID", 100}})["RetVal"].toString());
    EXPECT_EQ(sizeOf(collections[1]), kOutOfDate);
    EXPECT_EQ(sizeOf(collections[0]), empty);
    EXPECT_EQ(sizeOf(collections[2]), empty);
    EXPECT_EQ(handleStoreProbe::count(handleStore::Kind::Collection), kCollections);
    EXPECT_EQ(handleStoreProbe::count(handleStore::Kind::Certificate), kCertificates);
}

TEST_F(RealLibrary, LoadedObjectsAtTheDefaultCapsStayUnder64MiB) {
    // What one loaded collection and one certificate object hold, measured with
    // the caps out of the way, times the default caps.
    handleStoreProbe::setLimits({1 << 20, 1 << 20});
    httptest::Client client;
    ASSERT_TRUE(client.connect(listeners->http->serverPort()));
    QString c;
    const auto loadedCollection = [&] {
        const httptest::Response made = client.post(body({{"QUVOFunctionID", 100}}));
        c = QJsonDocument::fromJson(QByteArray::fromStdString(made.body))["RetVal"].toString();
        ASSERT_EQ(client.post(body({{"QUVOFunctionID", 102}, {"iccx_guid", c}})).body, R"({"RetVal":0})");
    };
    const auto certificate = [&] {
        const httptest::Response made =
            client.post(body({{"QUVOFunctionID", 103}, {"iccx_guid", c}, {"parameterValue1", 0}}));
        ASSERT_NE(made.body.find("RetVal\":\"{"), std::string::npos) << made.body;
    };
    const auto bytesEach = [&](int rounds, const std::function<void()>& round) {
        for (int i = 0; i < 16; ++i) round();  // the allocator warmed up
        const long before = residentBytes();
        for (int i = 0; i < rounds; ++i) round();
        return static_cast<double>(residentBytes() - before) / rounds;
    };
    const double perCollection = bytesEach(128, loadedCollection);
    const double perCertificate = bytesEach(512, certificate);
    EXPECT_GT(perCollection, 0);
    EXPECT_GT(perCertificate, 0);
    const handleStoreProbe::Limits caps;
    const double ceiling = caps.collections * perCollection + caps.certificates * perCertificate;
    EXPECT_LT(ceiling, 64.0 * 1024 * 1024)
        << perCollection << " bytes a collection, " << perCertificate << " a certificate";
}

TEST_F(RealLibrary, AClientThatLeavesItsPromptLeavesTheKeyAlone) {
    constexpr std::chrono::milliseconds kPromptOpenAtMost{30000};
    const QString c = loadedCollection("rsa", true);
    const QString x = onColl(103, c, p1(0)).toString();
    const QString subject = onCert(231, x).toString();
    const int triesBefore = demo.userTriesLeft();

    // The prompt stays open until it is withdrawn (or a minute has passed), or
    // the user types the PIN only once the program has withdrawn the prompt.
    struct Prompt {
        bool typesLate;
        bool withdrawn = false, timedOut = false;
        QDialog* open = nullptr;
    };
    for (bool typesLate : {false, true}) {
        SCOPED_TRACE(typesLate ? "typed after the client left" : "left open");
        Prompt prompt{typesLate};
        setPinPrompt(
            [&](char* pin, void*) {
                ++prompts;
                if (prompt.typesLate) {
                    EXPECT_TRUE(testwait::waitUntil([&] { return prompt.withdrawn; }, kPromptOpenAtMost,
                                                    [] { QCoreApplication::processEvents(); }));
                    std::strcpy(pin, kDemoPin);
                    return;
                }
                QDialog dialog;
                prompt.open = &dialog;
                QTimer::singleShot(kPromptOpenAtMost, &dialog, [&] {
                    prompt.timedOut = true;
                    dialog.reject();
                });
                if (dialog.exec() == QDialog::Accepted) std::strcpy(pin, kDemoPin);
                prompt.open = nullptr;
            },
            [&] {
                prompt.withdrawn = true;
                if (prompt.open) prompt.open->reject();
            });
        prompts = 0;
        const size_t mark = demo.callLog().size();
        servicetest::whileGuiRuns([&] {
            httptest::Client leaving;
            EXPECT_TRUE(leaving.connect(listeners->http->serverPort()));
            EXPECT_TRUE(leaving.sendRequest(
                "POST", body({{"QUVOFunctionID", 201}, {"icx_guid", x}, {"parameterValue1", "t"}})));
            EXPECT_TRUE(testwait::waitUntil([] { return prompts > 0; }));
            leaving.close();
            return 0;
        });
        EXPECT_EQ(prompts, 1);
        EXPECT_TRUE(prompt.withdrawn);
        EXPECT_FALSE(prompt.timedOut);
        // The next request on the other port is served; the key saw no PIN and no operation.
        EXPECT_EQ(onCert(231, x, {}, true), QJsonValue(subject));
        const std::string calls = demo.callLog().substr(mark);
        EXPECT_NE(calls.find("OpenContainer"), std::string::npos) << calls;  // the PIN was asked for
        EXPECT_EQ(calls.find("VerifyPIN"), std::string::npos) << calls;
        EXPECT_EQ(calls.find("SignData"), std::string::npos) << calls;
        EXPECT_EQ(demo.userTriesLeft(), triesBefore);
    }
}
