// The fake renewal server: the three actions over verified TLS, its scripted
// faults, its checks of the renew request, and the command-line tool.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <json/json.h>
#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "FakeRenewalServer.h"
#include "OpensslPtr.h"

using peers::FakeRenewalServer;
using peers::RenewalFault;
using peers::RenewalStep;
namespace fs = std::filesystem;

namespace {

// libcurl calls this once for each chunk that arrives, so the body builds up by appending. It must
// return the full byte count, because a smaller number makes libcurl abort the transfer with a
// write error.
size_t collect(char* data, size_t size, size_t n, std::string* out) {
    out->append(data, size * n);
    return size * n;
}

// Transport and protocol results are kept apart: if the connection or TLS handshake fails, rc
// holds the curl error, status stays 0 and json is null. A null json alone therefore does not tell
// a failed connection from a reply that is not JSON.
struct Reply {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string body;
    Json::Value json;  // null unless the body is JSON
};

// Sends one blocking POST and reports failure through the returned Reply, not by an exception.
// Peer and host name checks keep libcurl's defaults, so caFile must hold the CA behind the
// server's certificate.
Reply post(const std::string& url, const std::string& body, const std::string& caFile) {
    Reply r;
    CURL* c = curl_easy_init();
    // Replaces the form content type that libcurl sends with POSTFIELDS. The first test compares
    // this exact text with what the server recorded.
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type:application/json;charset=UTF-8");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl keeps only the pointer, so body has to stay alive until the transfer ends. The
    // caller's string does.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    r.rc = curl_easy_perform(c);
    // The status must be read before the cleanup below, which frees the handle. The header list is
    // also freed only after the transfer has used it.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(r.body);
    // Resetting on failure keeps the rule that json is null for an unparsable body, even if the
    // parser had stored part of a value.
    if (!Json::parseFromStream(b, in, &r.json, &errs)) r.json = Json::Value();
    return r;
}

// Starting from an object value makes an empty map come out as {} and not as null.
std::string jsonBody(const std::map<std::string, std::string>& members) {
    Json::Value v(Json::objectValue);
    for (const auto& [k, val] : members) v[k] = val;
    return Json::writeString(Json::StreamWriterBuilder(), v);
}

// A Base64 PKCS#10 request for key (signed, though the server does not check).
std::string p10For(EVP_PKEY* key) {
    motru::X509ReqPtr req(X509_REQ_new());
    X509_REQ_set_pubkey(req.get(), key);
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("request"), -1, -1, 0);
    // The digest follows the key type: SM3 for an SM2 key, SHA-256 for the RSA keys.
    X509_REQ_sign(req.get(), key, testca::isSm2(key) ? EVP_sm3() : EVP_sha256());
    // The first call only measures the encoding and the second writes it. The second also moves
    // its pointer past the end, which is why p is separate from the buffer.
    int n = i2d_X509_REQ(req.get(), nullptr);
    std::vector<unsigned char> der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509_REQ(req.get(), &p);
    // Base64 takes four characters for each three bytes begun, plus the terminator EVP_EncodeBlock
    // writes. For 200 bytes that is 4 * 67 + 1 = 269, and the resize then drops the terminator to
    // leave 268.
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), der.data(), n)));
    return b64;
}

// Each test gets its own CA, server and CA file, so faults, recorded requests and issued
// certificates do not carry over from one test to the next.
class FakeRenewal : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed assertion in SetUp keeps the test body from running, so no test posts to a
        // server that did not start or trusts a CA file that was not written.
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.writeTlsCaFile(caFile));
    }
    void TearDown() override { fs::remove(caFile); }

    std::string url(RenewalStep step) const {
        return server.baseUrl() + "/rbq/wzn?action=" + peers::renewalAction(step);
    }
    // Query then renew for key; returns the renew reply.
    Reply renew(EVP_PKEY* key, const std::string& container = "0F8FAD5B-D9CB-469F-A165-70867728950E") {
        // The renew request must carry the serial from this reply, not the "0A" asked for. A fault
        // set on the query step could leave that member absent, and asString would then give an
        // empty serial, so the tests that call this helper script faults on the renew step only.
        Reply q = post(url(RenewalStep::Query), jsonBody({{"certSN", "0A"}, {"ukeySN", "KEY1"}}), caFile);
        return post(url(RenewalStep::Renew),
                    jsonBody({{"P10", p10For(key)},
                              {"certSN", q.json["certSN"].asString()},
                              {"container", container},
                              {"ukeyCSP", "virtual key csp"},
                              {"ukeySN", "KEY1"}}),
                    caFile);
    }

    // Members are built in declaration order, and server takes ca in its constructor, so ca has to
    // stay above it.
    testca::Ca ca = testca::Ca::create(testca::KeyAlg::Sm2, "Issuing CA");
    FakeRenewalServer server{ca};
    // The process ID keeps test processes running at the same time from overwriting or deleting
    // each other's CA file.
    std::string caFile =
        (fs::temp_directory_path() / ("fakerenewal-ca-" + std::to_string(::getpid()) + ".pem")).string();
};

}  // namespace

TEST_F(FakeRenewal, AnswersTheThreeActionsAndIssuesForTheRequestKey) {
    Reply q = post(url(RenewalStep::Query), jsonBody({{"certSN", "0A1B"}, {"ukeySN", "KEY1"}}), caFile);
    ASSERT_EQ(q.rc, CURLE_OK);
    EXPECT_EQ(q.json["result"], "0");
    // The server answers with a serial of its own making, here the queried one behind "SRV-", so a
    // client that echoes its own serial can be told apart.
    EXPECT_EQ(q.json["certSN"], "SRV-0A1B");

    Reply a = post(url(RenewalStep::Auth), "", caFile);
    EXPECT_EQ(a.json["result"], "0");
    EXPECT_EQ(a.json["authCode"].asString().size(), 32u);

    // The two algorithms take different envelope paths in the issuing code: a DER structure for
    // SM2 and two joined Base64 parts for RSA.
    for (testca::KeyAlg alg : {testca::KeyAlg::Sm2, testca::KeyAlg::Rsa1024}) {
        testca::PKey key = testca::generateKey(alg);
        Reply r = renew(key.get());
        ASSERT_EQ(r.json["result"], "0") << r.body;
        for (const char* m :
             {"signP7b", "certSn", "doubleP7b", "doubleSn", "doubleEncryptedSessionKey", "doubleEncryptedPrivateKey"})
            EXPECT_FALSE(r.json[m].asString().empty()) << m;
        const peers::RenewalIssue issue = server.issues().back();
        EXPECT_EQ(issue.keyAlg, alg == testca::KeyAlg::Sm2 ? "SM2" : "RSA1024");
        // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative number when they
        // cannot be compared, so the result is compared with 1 and not used as a boolean.
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(issue.issued->signCert.get()), key.get()), 1);
        EXPECT_EQ(r.json["certSn"], renewalca::serialText(issue.issued->signCert.get()));
    }
    // Every request is recorded with its action and members.
    auto queries = server.requests(RenewalStep::Query);
    // One query was posted directly and each of the two renew calls made another, which gives
    // three.
    ASSERT_EQ(queries.size(), 3u);
    EXPECT_EQ(queries[0].members.at("certSN"), "0A1B");
    EXPECT_EQ(queries[0].contentType, "application/json;charset=UTF-8");
    EXPECT_EQ(server.requests(RenewalStep::Renew).size(), 2u);
}

TEST_F(FakeRenewal, ScriptedFaultsShapeTheReply) {
    // A null check means that only the status is compared. A null expected value means that the
    // member must be absent, which differs from present but empty.
    struct Case {
        const char* spec;
        long status;
        const char* check;  // member to look at
        Json::Value expected;
    };
    // The "number" row expects the integer 0 where a normal reply has the string "0"; JsonCpp
    // treats values of different types as unequal. "http" without a status gives 500.
    const Case cases[] = {
        {"http", 500, nullptr, Json::Value()},
        {"http:503", 503, nullptr, Json::Value()},
        {"refuse:no such certificate", 200, "resultDesc", "no such certificate"},
        {"number", 200, "result", 0},
        {"missing:certSN", 200, "certSN", Json::Value()},
        {"empty:certSN", 200, "certSN", ""},
        {"notjson", 200, nullptr, Json::Value()},
    };
    for (const Case& c : cases) {
        RenewalFault f;
        ASSERT_TRUE(peers::parseRenewalFault(c.spec, &f)) << c.spec;
        server.setFault(RenewalStep::Query, f);
        Reply r = post(url(RenewalStep::Query), jsonBody({{"certSN", "0A"}, {"ukeySN", "K"}}), caFile);
        EXPECT_EQ(r.status, c.status) << c.spec;
        if (c.check) {
            const Json::Value& reply = r.json;
            // Presence is tested apart from the value because get returns the null default for an
            // absent member. "missing:certSN" must give false here, while "empty:certSN" must give
            // true and then match "".
            EXPECT_EQ(reply.isMember(c.check), !c.expected.isNull()) << c.spec;
            EXPECT_EQ(reply.get(c.check, Json::Value()), c.expected) << c.spec << ": " << r.body;
        }
        if (std::string(c.spec) == "notjson") {
            EXPECT_TRUE(r.json.isNull()) << r.body;
        }
    }
    // Only the n-th call fails.
    RenewalFault second;
    ASSERT_TRUE(peers::parseRenewalFault("refuse@2", &second));
    // The query step still has the "notjson" fault from the last row, so the script is emptied
    // before the next part.
    server.clearFaults();
    server.setFault(RenewalStep::Auth, second);
    // No auth call came earlier in this test, so these are calls 1, 2 and 3, and "@2" must refuse
    // the middle one alone.
    EXPECT_EQ(post(url(RenewalStep::Auth), "", caFile).json["result"], "0");
    EXPECT_EQ(post(url(RenewalStep::Auth), "", caFile).json["result"], "1");
    EXPECT_EQ(post(url(RenewalStep::Auth), "", caFile).json["result"], "0");

    // Rejected in turn: no fault, an unknown name, a member fault without its member, a success
    // status for http, a call number below 1 and a call number that is not numeric.
    for (const char* bad : {"", "bogus", "missing", "http:200", "refuse@0", "number@x"}) {
        RenewalFault f;
        EXPECT_FALSE(peers::parseRenewalFault(bad, &f)) << bad;
    }
}

TEST_F(FakeRenewal, ForeignFaultIssuesThatCertificateForAnotherKey) {
    for (const char* which : {"sign", "enc"}) {
        SCOPED_TRACE(which);
        RenewalFault f;
        ASSERT_TRUE(peers::parseRenewalFault(std::string("foreign:") + which, &f));
        server.setFault(RenewalStep::Renew, f);
        testca::PKey key = testca::generateKey(testca::KeyAlg::Sm2);
        // The reply still reports success with this fault; the mismatch shows only when the
        // certificates are compared with the keys.
        ASSERT_EQ(renew(key.get()).json["result"], "0");
        const auto issued = server.issues().back().issued;
        const bool foreignSign = std::string(which) == "sign";
        // Exactly one of the two comparisons fails in each round. For "sign", the signature
        // certificate no longer matches the request key while the encryption certificate still
        // matches encKey; for "enc" it is the other way round.
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(issued->signCert.get()), key.get()), foreignSign ? 0 : 1);
        EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(issued->encCert.get()), issued->encKey.get()), foreignSign ? 1 : 0);
    }
    RenewalFault f;
    EXPECT_FALSE(peers::parseRenewalFault("foreign:other", &f));
}

TEST_F(FakeRenewal, EnvelopeKeyFaultChangesOnlyTheDeclaredPublicKey) {
    // EVP_DecodeBlock counts "=" padding as zero bytes, so the result can be up to two bytes too
    // long. The code below therefore relies on DER lengths or compares prefixes.
    const auto unbase64 = [](const std::string& base64) {
        std::string der(base64.size() / 4 * 3 + 3, '\0');
        const int n =
            EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&der[0]),
                            reinterpret_cast<const unsigned char*>(base64.data()), static_cast<int>(base64.size()));
        der.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return der;
    };
    // The DER of each member of a Base64 DER SEQUENCE.
    const auto members = [&](const std::string& base64) {
        const std::string der = unbase64(base64);
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        const unsigned char* const end = p + der.size();
        long length = 0;
        int tag = 0, cls = 0;
        std::vector<std::string> out;
        // Bit 0x80 of the result marks an unreadable header. The list then comes back empty or
        // short, and the size assertions of the callers catch it.
        if (ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80) return out;
        // The end is taken from the header's length and not from the buffer, which leaves out the
        // zero bytes that decoding may have added.
        const unsigned char* const contentEnd = p + length;
        while (p < contentEnd) {
            // ASN1_get_object moves p past the header, so the start is kept to store each element
            // with its tag and length.
            const unsigned char* start = p;
            if (ASN1_get_object(&p, &length, &tag, &cls, contentEnd - p) & 0x80) break;
            p += length;
            out.emplace_back(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
        }
        return out;
    };
    testca::PKey key = testca::generateKey(testca::KeyAlg::Sm2);
    ASSERT_EQ(renew(key.get()).json["result"], "0");
    // The renewal without a fault gives the baseline: algorithm, wrapped session key, public key
    // and encrypted private key, in that order.
    const std::vector<std::string> plain = members(server.issues().back().issued->doubleEncryptedPrivateKey);
    ASSERT_EQ(plain.size(), 4u);
    ASSERT_EQ(plain[2].size(), 2u + 1 + 65);  // BIT STRING: 04 X Y

    const struct {
        const char* fault;
        size_t keyBytes;  // content of the declared key
    } cases[] = {{"envkey:other", 65}, {"envkey:empty", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        RenewalFault f;
        ASSERT_TRUE(peers::parseRenewalFault(c.fault, &f));
        server.setFault(RenewalStep::Renew, f);
        const Reply r = renew(key.get());
        ASSERT_EQ(r.json["result"], "0");
        const auto issued = server.issues().back().issued;
        EXPECT_EQ(r.json["doubleEncryptedPrivateKey"].asString(), issued->doubleEncryptedPrivateKey);
        const std::vector<std::string> changed = members(issued->doubleEncryptedPrivateKey);
        ASSERT_EQ(changed.size(), 4u);
        const std::string declared = changed[2];
        ASSERT_EQ(declared.size(), 2u + 1 + c.keyBytes);
        // The length byte counts the unused-bits byte as well. A 65-byte key gives 03 42 00 (1 +
        // 65 = 66 = 0x42) and an empty one gives 03 01 00.
        EXPECT_EQ(declared.substr(0, 3), std::string("\x03", 1) + static_cast<char>(1 + c.keyBytes) + '\0');
        // Not the key the envelope carries.
        std::vector<unsigned char> point(65);
        size_t n = 0;
        ASSERT_EQ(EVP_PKEY_get_octet_string_param(issued->encKey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                                  point.data(), point.size(), &n),
                  1);
        // For the empty key, declared is exactly three bytes long; substr(3) is still valid there
        // and gives an empty string.
        EXPECT_NE(declared.substr(3), std::string(point.begin(), point.begin() + static_cast<long>(n)));
        // The wrapped session key is the one the reply names.
        EXPECT_EQ(changed[1], unbase64(issued->doubleEncryptedSessionKey).substr(0, changed[1].size()));
    }
    RenewalFault f;
    EXPECT_FALSE(peers::parseRenewalFault("envkey:sign", &f));
}

TEST_F(FakeRenewal, RenewRefusesRequestsARealServerWouldRefuse) {
    testca::PKey key = testca::generateKey(testca::KeyAlg::Sm2);
    // The certificate's own serial instead of the server's, a bad container name, an unreadable request.
    Reply q = post(url(RenewalStep::Query), jsonBody({{"certSN", "0A"}, {"ukeySN", "KEY1"}}), caFile);
    const std::string serverSerial = q.json["certSN"].asString();
    // Each round below changes one member of this valid body, so a refusal can be traced to that
    // member.
    const std::map<std::string, std::string> good = {{"P10", p10For(key.get())},
                                                     {"certSN", serverSerial},
                                                     {"container", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                                                     {"ukeyCSP", "csp"},
                                                     {"ukeySN", "KEY1"}};
    // "AAAA" is valid Base64 for three zero bytes, so it passes decoding and fails only as a
    // PKCS#10 request.
    const std::pair<const char*, const char*> changes[] = {
        {"certSN", "0A"}, {"ukeySN", "KEY2"}, {"container", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"ukeyCSP", ""},  {"P10", "AAAA"},
    };
    for (const auto& [member, value] : changes) {
        auto body = good;
        body[member] = value;
        Reply r = post(url(RenewalStep::Renew), jsonBody(body), caFile);
        EXPECT_EQ(r.json["result"], "1") << member;
    }
    EXPECT_TRUE(server.issues().empty());
    // The unchanged body must still succeed, which shows that the refusals came from the changed
    // members and did not use up the server's serial.
    EXPECT_EQ(post(url(RenewalStep::Renew), jsonBody(good), caFile).json["result"], "0");
    // A client that does not trust the test CA is refused by TLS.
    Reply untrusted = post(url(RenewalStep::Auth), "", "/dev/null");
    // /dev/null supplies no CA certificates. The check accepts any curl error, since the transfer
    // has to fail before there is an HTTP reply to inspect.
    EXPECT_NE(untrusted.rc, CURLE_OK);
}

TEST(FakeRenewalTool, ServesUntilSigtermAndKeepsItsMaterial) {
    const fs::path dir = fs::temp_directory_path() / ("fakerenewal-tool-" + std::to_string(::getpid()));
    const fs::path cwd = fs::temp_directory_path() / ("fakerenewal-cwd-" + std::to_string(::getpid()));
    // Leftovers under a reused process ID would make the first round load old material, or make
    // the working directory look written to.
    fs::remove_all(dir);
    fs::remove_all(cwd);
    fs::create_directories(cwd);
    // Twice with a directory (the material is made once, then reused), then
    // without: the material goes to the build tree, never to the working directory.
    const struct {
        bool withDir;
        fs::path material;
    } rounds[] = {{true, dir}, {true, dir}, {false, FAKERENEWAL_DEFAULT_DIR}};
    std::string firstCa;
    for (const auto& round : rounds) {
        SCOPED_TRACE(round.material.string());
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            // The child leaves through _exit so that it does not run the test program's exit
            // handlers or flush its copied buffers. Codes 126 and 127 tell a failed chdir from a
            // failed exec.
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (round.withDir)
                ::execl(FAKERENEWAL_BIN, "fakerenewal", "--port", "0", "--dir", dir.c_str(), "--fail",
                        "renew=refuse:down", static_cast<char*>(nullptr));
            else
                ::execl(FAKERENEWAL_BIN, "fakerenewal", "--port", "0", "--fail", "renew=refuse:down",
                        static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its write end, so a child that dies early produces end of file and
        // fgets returns null instead of waiting forever.
        FILE* in = ::fdopen(out[0], "r");
        char line[4096] = {0};
        // This read also synchronizes the two processes: the tool prints the line only once it
        // listens, and with port 0 the line is the only source of the real port.
        ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);
        Json::Value ready;
        std::istringstream s(line);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), s, &ready, nullptr)) << line;
        const std::string base = ready["url"].asString();
        EXPECT_EQ(base, "https://127.0.0.1:" + std::to_string(ready["port"].asInt()));
        EXPECT_EQ(ready["tlsCa"].asString(), (round.material / "tls-ca.pem").string());
        // The default directory can hold material from earlier runs, so its CA is not compared
        // with the one made here.
        if (round.withDir) {
            std::ifstream caIn(dir / "tls-ca.pem");
            const std::string ca((std::istreambuf_iterator<char>(caIn)), std::istreambuf_iterator<char>());
            if (firstCa.empty()) firstCa = ca;
            EXPECT_EQ(ca, firstCa);  // made once, reused by the next run
        }

        // An empty object is enough, because the scripted refusal is expected whatever the members
        // are.
        Reply r = post(base + "/rbq/wzn?action=ADM_DelayCertByCertSN", "{}", ready["tlsCa"].asString());
        EXPECT_EQ(r.json["resultDesc"], "down");
        ASSERT_NE(std::fgets(line, sizeof line, in), nullptr);  // the request's line
        EXPECT_NE(std::string(line).find("\"action\":\"ADM_DelayCertByCertSN\""), std::string::npos) << line;

        ::kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The tool blocks SIGTERM and takes it with sigwait, so it must end by a normal return of
        // 0 and not be killed by the signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::fclose(in);
    }
    EXPECT_TRUE(fs::is_empty(cwd));
    fs::remove_all(cwd);
    EXPECT_TRUE(fs::exists(dir / "ca-key.pem"));
    // The server's private key must not be readable by the group, whatever the umask of the run.
    EXPECT_EQ(fs::status(dir / "server-key.pem").permissions() & fs::perms::group_read, fs::perms::none);
    fs::remove_all(dir);
}
