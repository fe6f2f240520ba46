// The fake portal itself: its default script is usable by the real program
// (lists, pages, icons that decode as images), and the command-line tool.
#include <QImage>
#include <QProcess>

#include <signal.h>

#include "HttpClient.h"
#include "PortalFixture.h"
#include "httpGetChannelList.h"
#include "httpGetServiceList.h"
#include "httpRecommendAppList.h"

using peers::FakePortal;

namespace {
// Tests the fake portal from the client's side: one test follows the links its default lists
// return, one checks its GBK encoding on known bytes, and one runs it as a separate process. The
// first test relies on the fixture, because the list calls append to the shared g_AppContext and
// the test reads the results back from there. The other two use neither the fixture's portal nor
// that context; the process test finds its portal through the address the tool prints.
class FakePortalTest : public PortalFixture {};
}  // namespace

TEST_F(FakePortalTest, DefaultScriptServesWhatTheListsPointAt) {
    portal.loadDefaultScript();
    CHttpGetServiceList business;
    CHttpRecommendAppList recommended;
    CHttpGetChannelList channels;
    ASSERT_EQ(business.getOneServiceList(), 0);
    ASSERT_EQ(recommended.getRecommendList(), 0);
    ASSERT_EQ(channels.getChannelList(), 0);

    // The list calls above ran directly on this thread, not through start(), so the lists are read
    // here without their mutexes.
    QList<CServiceApp> all = g_AppContext.m_listService + g_AppContext.m_listRecommendApp;
    ASSERT_GE(all.size(), 7);
    CHttpClient client;
    for (const CServiceApp& app : all) {
        SCOPED_TRACE(app.m_strServiceName);
        std::string body;
        ASSERT_TRUE(client.HttpGet(app.m_strServicePicUrl, body, 3));
        QImage icon;
        ASSERT_TRUE(icon.loadFromData(QByteArray::fromStdString(body), "PNG"));
        EXPECT_EQ(icon.size(), QSize(64, 64));
        EXPECT_TRUE(client.HttpGet(app.m_strServiceUrl, body, 3));
    }
    int userService = 0;
    for (const CChannel& channel : g_AppContext.m_listChannel) {
        // The match is counted, so a missing or doubled channel fails the test instead of passing
        // with nothing fetched.
        if (channel.m_strChannelName != "用户服务") continue;
        ++userService;
        std::string page;
        EXPECT_TRUE(client.HttpGet(channel.m_strChannelUrl, page, 3));
        EXPECT_NE(page.find("<html>"), std::string::npos);
    }
    EXPECT_EQ(userService, 1);
    std::string notice;
    EXPECT_TRUE(client.HttpGet(portal.baseUrl() + "/quvoPLVData/client/notice/42/notice.html", notice, 3));
}

TEST(FakePortalWire, RepliesAreGbk) {
    // Each of the four Chinese characters becomes two bytes and the ASCII tail stays as it is: 8 +
    // 4 = 12 bytes.
    EXPECT_EQ(FakePortal::toGbk("用户服务&x=1"), "\xD3\xC3\xBB\xA7\xB7\xFE\xCE\xF1&x=1");
    EXPECT_EQ(FakePortal::gbkReply("a=b").status, 200);
}

TEST(FakePortalTool, ServesUntilSignalled) {
    QProcess tool;
    // Port 0 lets the system pick a free port, so the address has to be read from the tool's first
    // output line.
    tool.start(FAKEPORTAL_TOOL, {"--port", "0", "--project", "7"});
    ASSERT_TRUE(tool.waitForStarted(30000));
    ASSERT_TRUE(tool.waitForReadyRead(30000));
    const std::string base = tool.readLine().trimmed().toStdString();
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;

    CHttpClient client;
    std::string resp;
    EXPECT_TRUE(client.HttpState(base + "/", 3));
    ASSERT_TRUE(client.HttpPost(base + FakePortal::kServiceListPath, "channelID=3000&projectid=7", resp, 3));
    EXPECT_NE(resp.find("<SERVICELIST><SERVICE>"), std::string::npos);
    EXPECT_TRUE(client.HttpGet(base + "/quvoPLVData/client/notice/7/notice.html", resp, 3));
    std::string cookieLine;
    CHttpClient login;  // one client per cookie request, as the portal client does
    ASSERT_TRUE(
        login.HttpPostWithCookie(base + FakePortal::kLoginPath, "userid=&projectid=7", resp, 3, "", cookieLine));
    EXPECT_NE(cookieLine.find("JSESSIONID"), std::string::npos);
    CHttpClient poll;
    ASSERT_TRUE(poll.HttpPostWithCookie(base + FakePortal::kEventPath, "projectid=7", resp, 3, "", cookieLine));
    EXPECT_EQ(resp, "");  // answers nothing by default

    ::kill(static_cast<pid_t>(tool.processId()), SIGTERM);
    ASSERT_TRUE(tool.waitForFinished(30000));
    // An unhandled SIGTERM would be reported as CrashExit, so a normal exit with code 0 shows that
    // the tool ends itself on the signal.
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0);
    const QString log = QString::fromUtf8(tool.readAllStandardError());
    EXPECT_TRUE(log.contains("POST /quvoPLV/getServiceList channelID=3000&projectid=7")) << log.toStdString();
}
