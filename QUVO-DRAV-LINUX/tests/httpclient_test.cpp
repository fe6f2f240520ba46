// CHttpClient against real HTTP and HTTPS servers on the loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "FakeHttpServer.h"
#include "HttpClient.h"
#include "TestPki.h"

using peers::FakeHttpServer;
using peers::ScriptedReply;

namespace {

// Gives each test its own freshly started plain-HTTP server, so scripted replies and recorded
// requests never carry over. A test scripts a reply for a path, sends one or more requests through
// CHttpClient, then checks both ends: what the client reports (return value, body,
// m_nResponseCode, m_strError) and what the server recorded in requests(). Replies have to be set
// before the request that needs them.
class HttpClientTest : public ::testing::Test {
protected:
    // A fatal failure here makes the framework skip the test body, so no test runs against a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(server.start()); }
    // The path must begin with a slash, because it is appended to the base URL as it stands.
    std::string url(const std::string& path) const { return server.baseUrl() + path; }
    FakeHttpServer server;
};

// A loopback port with nothing listening on it.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port lets bind choose a free port, which getsockname then reads back. The
    // socket never listens, and once it is closed a connection to that port is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Only builds a name and creates nothing. The process id keeps parallel test processes apart, but
// the same name within one process gives the same path, so each use needs its own name.
std::string tempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

}  // namespace

TEST_F(HttpClientTest, GetReturnsBodyOf200) {
    server.setReply("/page", {200, "hello body", {}, 0});
    CHttpClient client;
    // The old content shows that the response replaces what the string held and is not appended to
    // it.
    std::string resp = "stale";
    ASSERT_TRUE(client.HttpGet(url("/page?x=1"), resp, 3));
    EXPECT_EQ(resp, "hello body");
    EXPECT_EQ(client.m_nResponseCode, 200);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // The reply was set for /page without the query, yet the recorded target keeps the query as
    // sent.
    EXPECT_EQ(reqs[0].target, "/page?x=1");
}

TEST_F(HttpClientTest, PostSendsBodyWholeIncludingZeroBytes) {
    server.setReply("/form", {200, "ok", {}, 0});
    CHttpClient client;
    // The explicit length is needed because the plain constructor would stop at the zero byte,
    // after 6 characters. The count is 6 for "a=1&b=", 1 for the zero, 3 for "two" and 12 for
    // "&projectid=P", 22 in all.
    const std::string body("a=1&b=\0two&projectid=P", 22);
    std::string resp;
    ASSERT_TRUE(client.HttpPost(url("/form"), body, resp, 3));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(reqs[0].hasHeader("Cookie"));
}

TEST_F(HttpClientTest, PutAndDeleteUseTheirMethods) {
    server.setDefaultReply({200, "done", {}, 0});
    CHttpClient client;
    std::string resp;
    ASSERT_TRUE(client.HttpPut(url("/r"), "data", resp, 3));
    ASSERT_TRUE(client.HttpDelete(url("/r"), resp, 3));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].body, "data");
    EXPECT_EQ(reqs[1].method, "DELETE");
    // Both requests use one client, so an empty body here shows that the PUT data is not sent
    // again with the DELETE.
    EXPECT_EQ(reqs[1].body, "");
}

// A status such as 404 or 500 makes the request methods return false although the exchange
// completed: the body and m_nResponseCode are still filled in.
TEST_F(HttpClientTest, NonOkStatusFailsWithStatusTextButProbeSucceeds) {
    server.setReply("/missing", {404, "not here", {}, 0});
    server.setReply("/broken", {500, "oops", {}, 0});
    CHttpClient client;
    std::string resp;
    EXPECT_FALSE(client.HttpPost(url("/missing"), "x=1", resp, 3));
    EXPECT_EQ(resp, "not here");
    EXPECT_EQ(client.m_nResponseCode, 404);
    EXPECT_EQ(client.m_strError, "HTTP status 404");
    EXPECT_FALSE(client.HttpGet(url("/broken"), resp, 3));
    EXPECT_EQ(client.m_strError, "HTTP status 500");
    // A later success keeps the last failure's text.
    server.setReply("/ok", {200, "", {}, 0});
    EXPECT_TRUE(client.HttpGet(url("/ok"), resp, 3));
    // The text therefore describes a failure only right after a call that returned false; it can't
    // be used to tell whether the latest call succeeded.
    EXPECT_EQ(client.m_strError, "HTTP status 500");
    // Any answer counts as reachable.
    EXPECT_TRUE(client.HttpState(url("/missing"), 2));
    EXPECT_TRUE(client.HttpState(url("/broken"), 2));
}

TEST(HttpClientTransport, RefusedConnectionGivesCurlText) {
    CHttpClient client;
    std::string resp;
    const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
    EXPECT_FALSE(client.HttpGet(url, resp, 2));
    // Comparing with the library's own text keeps the test independent of the wording in the
    // installed libcurl.
    EXPECT_EQ(client.m_strError, curl_easy_strerror(CURLE_COULDNT_CONNECT));
    // No status line ever arrived, so the code stays 0.
    EXPECT_EQ(client.m_nResponseCode, 0);
    EXPECT_FALSE(client.HttpState(url, 1));
}

TEST(HttpClientTransport, OnlyWebSchemesAreRequested) {
    const std::string file = tempPath("quvo-scheme");
    // The temporary stream closes at the end of this statement, so the file exists with its
    // content before the request. A failure below then comes from the scheme and not from a
    // missing file.
    std::ofstream(file) << "secret";
    CHttpClient client;
    std::string resp;
    EXPECT_FALSE(client.HttpGet("file://" + file, resp, 2));
    EXPECT_EQ(resp, "");
    EXPECT_FALSE(client.HttpState("file://" + file, 2));
    std::remove(file.c_str());
}

TEST_F(HttpClientTest, TimeOutEndsASlowRequest) {
    const std::chrono::milliseconds answerDelay{30000};
    // The last field is the delay in milliseconds. The cast is needed because count() returns a
    // wider type, which braces would refuse to narrow to int.
    server.setReply("/slow", {200, "late", {}, static_cast<int>(answerDelay.count())});
    CHttpClient client;
    std::string resp;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.HttpPost(url("/slow"), "a=b", resp, 1));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(client.m_strError, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    EXPECT_EQ(resp, "");
    // Ended by its time-out, well before the answer was due.
    EXPECT_LT(elapsed, answerDelay);
    // The time-out is 1 second; the lower bound leaves 100 ms for timer tolerance and catches a
    // request that failed early for some other reason.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_FALSE(client.HttpState(url("/slow"), 1));
}

TEST_F(HttpClientTest, CookieIsSentAndTheAnswersCookieCaptured) {
    server.setReply("/login", {200, "resultCode=0", {{"Set-Cookie", "JSESSIONID=ABC123; Path=/"}}, 0});
    CHttpClient client;
    std::string resp, cookieOut;
    ASSERT_TRUE(client.HttpPostWithCookie(url("/login"), "userid=M&projectid=P", resp, 3, "JSESSIONID=old", cookieOut));
    EXPECT_EQ(resp, "resultCode=0");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Cookie"), "JSESSIONID=old");
    EXPECT_EQ(reqs[0].body, "userid=M&projectid=P");

    // Netscape cookie-file line: domain, flag, path, secure, expiry, name, value.
    std::vector<std::string> fields;
    // The value is the last field, so the exact match on ABC123 below also shows that no line
    // break follows it.
    std::stringstream ss(cookieOut);
    for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 7u) << cookieOut;
    EXPECT_EQ(fields[0], "127.0.0.1");
    EXPECT_EQ(fields[2], "/");
    EXPECT_EQ(fields[5], "JSESSIONID");
    EXPECT_EQ(fields[6], "ABC123");
}

TEST_F(HttpClientTest, CookieOutUnchangedWithoutCookieOrOnFailure) {
    server.setReply("/plain", {200, "ok", {}, 0});
    // This reply does offer a cookie, so an unchanged cookieOut can only be due to the failed
    // status.
    server.setReply("/denied", {403, "", {{"Set-Cookie", "JSESSIONID=NEW"}}, 0});
    std::string resp, cookieOut = "previous";
    {
        CHttpClient client;
        // An empty cookie argument means that no Cookie header is sent at all, as the check on the
        // recorded request shows.
        ASSERT_TRUE(client.HttpPostWithCookie(url("/plain"), "projectid=P", resp, 3, "", cookieOut));
        EXPECT_EQ(cookieOut, "previous");
        EXPECT_FALSE(server.requests().at(0).hasHeader("Cookie"));
    }
    {
        CHttpClient client;
        EXPECT_FALSE(client.HttpPostWithCookie(url("/denied"), "projectid=P", resp, 3, "JSESSIONID=x", cookieOut));
        EXPECT_EQ(cookieOut, "previous");
    }
}

TEST_F(HttpClientTest, JsonPostCarriesItsContentType) {
    server.setReply("/rbq/wzn", {200, "{\"result\":\"0\"}", {{"Content-Type", "application/json"}}, 0});
    CHttpClient client;
    std::string resp;
    // The line break and the spaces must reach the server unchanged; the body is compared byte for
    // byte below.
    const std::string body = "{\n   \"certSN\" : \"01AB\"\n}";
    ASSERT_TRUE(client.HttpPostJson(url("/rbq/wzn?action=ADM_GetInfoByCertSN"), body, resp, 5));
    EXPECT_EQ(resp, "{\"result\":\"0\"}");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/rbq/wzn?action=ADM_GetInfoByCertSN");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json;charset=UTF-8");
    EXPECT_EQ(reqs[0].body, body);
    // The header does not leak into the next request of the same handle.
    ASSERT_TRUE(client.HttpPost(url("/rbq/wzn"), "a=b", resp, 5));
    EXPECT_EQ(server.requests().at(1).header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpClientTest, SaveWritesTheBodyAndRefusesLinks) {
    // The zero byte needs the explicit length 3, and together with 0xff it shows that the body is
    // saved as raw bytes.
    server.setReply("/file.bin", {404, std::string("\x01\x00\xff", 3), {}, 0});
    const std::string path = tempPath("quvo-save");
    CHttpClient client;
    EXPECT_TRUE(client.HttpSave(url("/file.bin"), path.c_str(), 3));  // any status
    EXPECT_EQ(client.m_nResponseCode, 404);
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, std::string("\x01\x00\xff", 3));
    std::remove(path.c_str());

    const std::string target = tempPath("quvo-save-target");
    const std::string link = tempPath("quvo-save-link");
    std::ofstream(target) << "keep";
    // The link points to an existing file with known content, so a save that followed it would
    // show as a change in the target.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(client.HttpSave(url("/file.bin"), link.c_str(), 3));
    EXPECT_EQ(client.m_strError, "??????????");
    std::ifstream t(target);
    std::string kept;
    t >> kept;
    EXPECT_EQ(kept, "keep");
    // Removes the link itself, not the file it points to, which is why the target is removed
    // separately.
    std::remove(link.c_str());
    std::remove(target.c_str());
}

TEST(HttpClientEncode, PercentEncoding) {
    // The second field lists characters to encode in addition to those that are always encoded:
    // "&" stays as it is with an empty list and becomes %26 when listed. In the last case "=" and
    // "?" are listed and encoded, while "/" is not listed and stays.
    struct Case {
        std::string src, reserved, want;
    } cases[] = {
        {"a b&c<d", "", "a%20b&c%3Cd"},
        {"a b&c<d", "&", "a%20b%26c%3Cd"},
        {"", "", ""},
        {"AZaz09-_.~", "-_.~", "AZaz09-_.~"},  // unreserved always stay
        {"%<>{}|\\\"^`", "", "%25%3C%3E%7B%7D%7C%5C%22%5E%60"},
        {std::string("\x01\x7f\x80\xff\n", 5), "", "%01%7F%80%FF%0A"},
        {"a=b/c?d", "=?", "a%3Db/c%3Fd"},
    };
    for (const Case& c : cases) {
        // The prefix shows that the encoded text is appended to the output, so a caller who wants
        // only the result must pass an empty string.
        std::string out = "pre:";
        CHttpClient::HttpUrlEncode(c.src, c.reserved, out);
        EXPECT_EQ(out, "pre:" + c.want) << c.src;
    }
}

// HTTPS: the server certificate is checked against the trust given to the client.
class HttpsClientTest : public ::testing::Test {
protected:
    // The certificates are made once and shared by the tests of this suite. The first set is
    // issued for the address the server is reached at, the second only for another host name.
    static void SetUpTestSuite() {
        good = new peers::TestPki(peers::TestPki::make({"127.0.0.1"}));
        other = new peers::TestPki(peers::TestPki::make({}, {"portal.example"}));
    }
    static void TearDownTestSuite() {
        delete good;
        delete other;
    }
    // Written anew for each test because TearDown removes it. It holds only the CA of the first
    // set.
    void SetUp() override {
        caFile = tempPath("quvo-ca.pem");
        ASSERT_TRUE(good->writeCaFile(caFile));
    }
    void TearDown() override { std::remove(caFile.c_str()); }

    static peers::TestPki* good;
    static peers::TestPki* other;
    std::string caFile;
};
peers::TestPki* HttpsClientTest::good = nullptr;
peers::TestPki* HttpsClientTest::other = nullptr;

TEST_F(HttpsClientTest, TrustedServerAnswers) {
    FakeHttpServer server(good->serverChainPem(), good->serverKeyPem);
    ASSERT_TRUE(server.start());
    server.setReply("/rbq/wzn", {200, "{\"result\":\"0\"}", {}, 0});
    CHttpClient client(caFile);
    std::string resp;
    ASSERT_TRUE(client.HttpPostJson(server.baseUrl() + "/rbq/wzn?action=ADM_GetAuthData", "", resp, 5))
        << client.m_strError;
    EXPECT_EQ(resp, "{\"result\":\"0\"}");
    // Explicit trust anchor, any status.
    CHttpClient plain;
    // This client was built without a CA file, so the trust comes from the argument of this call
    // alone. The path has no reply set, and unlike HttpGet the call returns true for the resulting
    // 404.
    EXPECT_TRUE(plain.HttpsGet(server.baseUrl() + "/nothing", resp, 5, caFile.c_str())) << plain.m_strError;
    EXPECT_EQ(plain.m_nResponseCode, 404);
}

TEST_F(HttpsClientTest, UntrustedOrWrongNameIsRefused) {
    {
        FakeHttpServer server(good->serverChainPem(), good->serverKeyPem);
        ASSERT_TRUE(server.start());
        server.setDefaultReply({200, "secret", {}, 0});
        CHttpClient client;  // system store only
        std::string resp;
        EXPECT_FALSE(client.HttpPostJson(server.baseUrl() + "/", "{}", resp, 5));
        EXPECT_EQ(resp, "");
        EXPECT_EQ(client.m_strError, curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
        EXPECT_FALSE(client.HttpsGet(server.baseUrl() + "/", resp, 5));
        // The handshake fails before any HTTP data is sent, so the server records no request and
        // the posted body never leaves the client.
        EXPECT_EQ(server.requestCount(), 0u);
    }
    {
        // Issued by a trusted CA, but for another name.
        FakeHttpServer server(other->serverChainPem(), other->serverKeyPem);
        ASSERT_TRUE(server.start());
        server.setDefaultReply({200, "secret", {}, 0});
        const std::string otherCa = tempPath("quvo-other-ca.pem");
        ASSERT_TRUE(other->writeCaFile(otherCa));
        // Trusting the issuing CA lets the chain verify, which leaves the name mismatch as the
        // only reason for refusal.
        CHttpClient client(otherCa);
        std::string resp;
        EXPECT_FALSE(client.HttpGet(server.baseUrl() + "/", resp, 5));
        EXPECT_EQ(client.m_strError, curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
        // Passing the CA with the call doesn't switch off the name check either.
        EXPECT_FALSE(client.HttpsPost(server.baseUrl() + "/", "x", resp, 5, otherCa.c_str()));
        EXPECT_EQ(server.requestCount(), 0u);
        std::remove(otherCa.c_str());
    }
}
