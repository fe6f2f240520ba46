// Portal session against the fake portal: the session cookie, login, logout,
// click reports and the notice page.
#include <sys/stat.h>
#include <unistd.h>

#include <QMutexLocker>

#include "PortalFixture.h"
#include "httpCallChannel.h"
#include "httpCallService.h"
#include "httpGetPage.h"
#include "httpLogin.h"
#include "httpLogout.h"
#include "portalProtocol.h"

using peers::FakePortal;
using peers::RecordedRequest;
using peers::ScriptedReply;

namespace {

// Follows the session cookie from the portal's Set-Cookie header into g_AppContext and back out in
// the Cookie header of later logins, logouts and click reports. The notice page is fetched without
// a cookie and checked through the file it leaves in the private directory. Tests set the shared
// context first, run each client thread to its end, and only then look at the recorded requests,
// the stored cookie or the file. The cookie-line test stands apart: it calls the parser directly
// and needs no portal.
class PortalSessionTest : public PortalFixture {
protected:
    // What the main window records before a click report, then the two reports.
    static void runClickReports(const std::string& channelId, const std::string& serviceCode) {
        {
            // The ids travel through the context because start() takes no arguments; the block
            // releases the mutex before the threads that use them start.
            QMutexLocker lock(&g_AppContext.m_mutex);
            g_AppContext.m_strChannelId = channelId;
            g_AppContext.m_curService.m_strServiceCode = serviceCode;
        }
        CHttpCallChannel channel;
        channel.start();
        // The channel report ends before the service report is created, so the two never overlap.
        // A failed ASSERT leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(channel.wait(60000));
        CHttpCallService service;
        service.start();
        ASSERT_TRUE(service.wait(60000));
    }
};

// Returns void because the ASSERT macros need it; a time-out is recorded as a failure, but the
// caller continues after it.
template <typename Thread>
void runOnce(Thread& thread) {
    thread.start();
    ASSERT_TRUE(thread.wait(60000));
}

// The MAC address depends on the machine, so it is read at run time; 42 is the project id that the
// fixture's SetUp configures.
std::string macBody() { return "userid=" + util::getFirstMacAddress().toStdString() + "&projectid=42"; }

}  // namespace

// The rule on the cookie line as libcurl gives it; the server's Set-Cookie goes
// through the real client.
TEST_F(PortalSessionTest, LoginKeepsTheSessionIdTheServerSets) {
    struct Case {
        const char* setCookie;  // nullptr: none
        int status;
        std::string expected;
    };
    // Only the name and value are kept: "JSESSIONID=S-1; Path=/" is stored as "JSESSIONID=S-1".
    const Case cases[] = {
        {"JSESSIONID=S-1; Path=/", 200, "JSESSIONID=S-1"},
        {"JSESSIONID=S-2", 200, "JSESSIONID=S-2"},
        {"JSESSIONID=", 200, "JSESSIONID="},         // empty value is still a session id field
        {"OTHER=x; Path=/", 200, "JSESSIONID=old"},  // another name leaves it
        {nullptr, 200, "JSESSIONID=old"},            // no cookie at all
        {"JSESSIONID=S-3", 500, "JSESSIONID=old"},   // only a 200 answer brings a cookie
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setCookie ? c.setCookie : "(none)");
        // Each case starts from the same cookie. Otherwise the "OTHER=x" case would find the
        // "JSESSIONID=" left by the case before it, not the old value.
        setCookie("JSESSIONID=old");
        ScriptedReply reply = FakePortal::gbkReply("resultCode=0");
        reply.status = c.status;
        if (c.setCookie) reply.headers.emplace_back("Set-Cookie", c.setCookie);
        portal.http().setReply(FakePortal::kLoginPath, reply);
        CHttpLogin login;
        runOnce(login);
        EXPECT_EQ(cookie(), c.expected);
    }
}

TEST(CookieLine, SessionIdIsTheFieldAfterTheFirstJsessionid) {
    struct Case {
        std::string line;
        bool found;
        std::string id;
    };
    // Fields are separated by tabs and the name is searched for, not taken from a fixed column: in
    // the "a" line it is the second field and "first" is the answer. A tab after the name gives a
    // found but empty id; without that tab nothing is found.
    const Case cases[] = {
        {"127.0.0.1\tFALSE\t/\tFALSE\t0\tJSESSIONID\tABC123", true, "ABC123"},
        {"#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tJSESSIONID\tX", true, "X"},
        {"127.0.0.1\tFALSE\t/\tFALSE\t0\tJSESSIONID\t", true, ""},
        {"a\tJSESSIONID\tfirst\tJSESSIONID\tsecond", true, "first"},
        {"127.0.0.1\tFALSE\t/\tFALSE\t0\tSID\tABC", false, ""},
        {"127.0.0.1\tFALSE\t/\tFALSE\t0\tJSESSIONID", false, ""},  // last field: nothing follows
        {"", false, ""},
    };
    for (const Case& c : cases) {
        // The preset value shows that the output argument is left untouched when no id is found.
        std::string id = "unchanged";
        EXPECT_EQ(portal::sessionIdFromCookieLine(c.line, id), c.found) << c.line;
        EXPECT_EQ(id, c.found ? c.id : "unchanged") << c.line;
    }
}

TEST_F(PortalSessionTest, LoginSendsMacAndProjectAndNoCookieBeforeTheFirstSession) {
    portal.setNextSessionId("FIRST");
    CHttpLogin first;
    runOnce(first);
    portal.setNextSessionId("SECOND");
    CHttpLogin again;
    runOnce(again);

    const auto logins = portal.requestsTo(FakePortal::kLoginPath);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].method, "POST");
    EXPECT_EQ(logins[0].body, macBody());
    EXPECT_FALSE(logins[0].hasHeader("Cookie"));
    // The second login sends the cookie it held when it started; SECOND replaces it only with the
    // reply.
    EXPECT_EQ(logins[1].header("Cookie"), "JSESSIONID=FIRST");
    EXPECT_EQ(cookie(), "JSESSIONID=SECOND");
}

TEST_F(PortalSessionTest, LogoutAndClickReportsCarryTheSession) {
    setCookie("JSESSIONID=S-9");
    // The click reports need this flag: with it off they send nothing, as the offline test below
    // shows.
    g_AppContext.m_bOnline = true;
    runClickReports("2000", "S1003");
    CHttpLogout logout;
    runOnce(logout);

    const std::pair<const char*, std::string> expected[] = {
        {FakePortal::kCallChannelPath, "channelID=2000&projectid=42"},
        {FakePortal::kCallServicePath, "serviceCode=S1003&projectid=42"},
        {FakePortal::kLogoutPath, "projectid=42"},
    };
    for (const auto& [path, body] : expected) {
        const auto reqs = portal.requestsTo(path);
        ASSERT_EQ(reqs.size(), 1u) << path;
        EXPECT_EQ(reqs[0].method, "POST");
        EXPECT_EQ(reqs[0].body, body);
        EXPECT_EQ(reqs[0].header("Cookie"), "JSESSIONID=S-9");
    }
}

TEST_F(PortalSessionTest, ClickReportsWhileOfflineSendNothing) {
    g_AppContext.m_bOnline = false;
    runClickReports("5000", "S1001");
    // Counts requests to every path, so a report sent to an unexpected address would fail the test
    // too.
    EXPECT_EQ(portal.http().requestCount(), 0u);
}

TEST_F(PortalSessionTest, NoticePageIsSavedAsServedFromTheProjectPath) {
    struct Case {
        std::string project;
        std::string path;
    };
    // With an empty project id the whole path segment goes, slash included, so no "//" is left in
    // the path.
    const Case cases[] = {
        {"42", "/quvoPLVData/client/notice/42/notice.html"},
        {"", "/quvoPLVData/client/notice/notice.html"},
    };
    // Bytes that are neither UTF-8 nor text: kept as they are.
    const std::string page = "<html>\xB9\xAB\xB8\xE6\x00\xFF</html>" + std::string(20000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Gives the new id to both the portal and the INI file, so that the two sides agree on the
        // notice path.
        configure(c.project);
        portal.setNoticePage(page);
        // Drops the requests of the earlier case, so that the count of 1 below covers this
        // download alone.
        portal.http().clearRequests();
        CHttpGetPage getPage;
        EXPECT_TRUE(getPage.getNotificationPage());
        const auto reqs = portal.http().requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, c.path);
        EXPECT_FALSE(reqs[0].hasHeader("Cookie"));
        EXPECT_EQ(readFile(privateFile("notice.html")), page);
    }
}

TEST_F(PortalSessionTest, FailedNoticeDownloadKeepsTheEarlierPage) {
    portal.setNoticePage("first page");
    CHttpGetPage getPage;
    runOnce(getPage);
    // Must hold before the failing download is tried; without an earlier page the last check would
    // prove nothing.
    ASSERT_EQ(readFile(privateFile("notice.html")), "first page");

    // The 404 reply has a body of its own, so saving the body without regard to the status would
    // show up as "not here" in the file.
    portal.http().setReply("/quvoPLVData/client/notice/42/notice.html", ScriptedReply{404, "not here", {}, 0});
    EXPECT_FALSE(getPage.getNotificationPage());
    EXPECT_EQ(readFile(privateFile("notice.html")), "first page");
}

// A link planted at the notice file's name is replaced, never written through,
// and no temporary file is left behind.
TEST_F(PortalSessionTest, NoticePageNeverFollowsALink) {
    // The fixture only names this directory, and the link needs it to exist. A result of 0 also
    // proves that nothing had created it before.
    ASSERT_EQ(::mkdir(privateDir().c_str(), 0700), 0);
    const std::string victim = m_dir + "/victim";
    std::ofstream(victim) << "keep me";
    ASSERT_EQ(::symlink(victim.c_str(), privateFile("notice.html").c_str()), 0);
    portal.setNoticePage("served page");

    CHttpGetPage getPage;
    EXPECT_TRUE(getPage.getNotificationPage());
    EXPECT_EQ(readFile(victim), "keep me");
    struct stat st {};
    // lstat looks at the name itself. stat would follow a remaining link and report the regular
    // file behind it, so the check would pass wrongly.
    ASSERT_EQ(::lstat(privateFile("notice.html").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(privateFile("notice.html")), "served page");
    // Only notice.html may be here; the victim file lies one level up in m_dir and is not counted.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(privateDir()), {}), 1);
}
