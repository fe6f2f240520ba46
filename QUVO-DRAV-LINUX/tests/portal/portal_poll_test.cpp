// The event poll against the fake portal: urgent notices once per id, the
// re-login on an expired session, and the replies that show nothing.
#include <tuple>

#include "PortalFixture.h"
#include "httpGetMsg.h"

using peers::FakePortal;
using peers::ScriptedReply;

namespace {

using Notice = std::tuple<QString, QString, QString>;

class PortalPollTest : public PortalFixture {
protected:
    void SetUp() override {
        PortalFixture::SetUp();
        QObject::connect(&poll, &CHttpGetMsg::signalUpdateNoticeInf,
                         [this](QString title, QString content, QString url) {
                             notices.add(Notice{title, content, url});
                         });
    }
    CHttpGetMsg poll;
    Recorder<Notice> notices;
};

}  // namespace

TEST_F(PortalPollTest, UrgentMessageIsShownOncePerId) {
    setCookie("JSESSIONID=S-1");
    portal.setEventReply("resultCode=0&eventType=1&id=7&title=证书到期提醒&content=请及时更新=证书&URL=http://h/n?a=b");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(poll.doGetMsgEvent(), 0);
    portal.setEventReply("resultCode=0&eventType=1&id=8&title=T8&content=C8&URL=u8");
    EXPECT_EQ(poll.doGetMsgEvent(), 0);
    EXPECT_EQ(poll.doGetMsgEvent(), 0);

    const std::vector<Notice> expected = {
        Notice{QString::fromUtf8("证书到期提醒"), QString::fromUtf8("请及时更新=证书"), "http://h/n?a=b"},
        Notice{"T8", "C8", "u8"}};
    EXPECT_EQ(notices.values(), expected);
    const auto polls = portal.requestsTo(FakePortal::kEventPath);
    ASSERT_EQ(polls.size(), 5u);
    EXPECT_EQ(polls[0].method, "POST");
    EXPECT_EQ(polls[0].body, "projectid=42");
    EXPECT_EQ(polls[0].header("Cookie"), "JSESSIONID=S-1");
}

TEST_F(PortalPollTest, RepliesThatShowNothing) {
    const char* replies[] = {
        "resultCode=0&eventType=2&id=9&title=T&content=C&URL=u",  // not urgent
        "resultCode=0&eventType=&id=9&title=T",
        "resultCode=0",
        "",  // empty body
        "not key value",
        "resultCode=1004x&eventType=2",
    };
    for (const char* reply : replies) {
        portal.setEventReply(reply);
        EXPECT_EQ(poll.doGetMsgEvent(), 0) << reply;
    }
    EXPECT_TRUE(notices.values().empty());
    EXPECT_EQ(portal.countOf(FakePortal::kLoginPath), 0u);
}

// A message without id still counts as one message: shown once.
TEST_F(PortalPollTest, UrgentMessageWithoutIdIsShownOnce) {
    portal.setEventReply("eventType=1&title=T");
    poll.doGetMsgEvent();
    poll.doGetMsgEvent();
    EXPECT_EQ(notices.values(), (std::vector<Notice>{Notice{"T", "", ""}}));
}

// Each "1004" reply leads to exactly one re-login, sent with the cookie held;
// the urgent message of that reply is not shown; the next poll uses the new session.
TEST_F(PortalPollTest, ExpiredSessionLeadsToOneReLogin) {
    setCookie("JSESSIONID=OLD");
    portal.setRequireSession(true);
    portal.setNextSessionId("NEW");
    portal.setEventReply("resultCode=0&eventType=1&id=5&title=T");
    // Served to the first poll with a live session: expired again.
    portal.queueEventReply("resultCode=1004&eventType=1&id=4&title=expired");

    EXPECT_EQ(poll.doGetMsgEvent(), 0);  // 1004: log in again
    EXPECT_EQ(cookie(), "JSESSIONID=NEW");
    EXPECT_TRUE(notices.values().empty());
    EXPECT_EQ(poll.doGetMsgEvent(), 0);  // now served from the queue: 1004 again, one more login
    EXPECT_EQ(poll.doGetMsgEvent(), 0);  // the standing reply
    EXPECT_EQ(poll.doGetMsgEvent(), 0);

    const auto logins = portal.requestsTo(FakePortal::kLoginPath);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0].body, "userid=" + util::getFirstMacAddress().toStdString() + "&projectid=42");
    EXPECT_EQ(logins[0].header("Cookie"), "JSESSIONID=OLD");
    const auto polls = portal.requestsTo(FakePortal::kEventPath);
    ASSERT_EQ(polls.size(), 4u);
    EXPECT_EQ(polls[1].header("Cookie"), "JSESSIONID=NEW");
    EXPECT_EQ(notices.values(), (std::vector<Notice>{Notice{"T", "", ""}}));
}

TEST_F(PortalPollTest, FailedPollChangesNothing) {
    setCookie("JSESSIONID=KEEP");
    ScriptedReply reply =
        FakePortal::gbkReply("resultCode=1004&eventType=1&id=1&title=T", {{"Set-Cookie", "JSESSIONID=LOST"}});
    reply.status = 503;
    portal.http().setReply(FakePortal::kEventPath, reply);
    EXPECT_EQ(poll.doGetMsgEvent(), 1);
    EXPECT_EQ(cookie(), "JSESSIONID=KEEP");
    EXPECT_EQ(portal.countOf(FakePortal::kLoginPath), 0u);
    EXPECT_TRUE(notices.values().empty());

    // A successful poll applies a cookie it brings.
    portal.http().setReply(FakePortal::kEventPath,
                           FakePortal::gbkReply("resultCode=0", {{"Set-Cookie", "JSESSIONID=FROMPOLL"}}));
    EXPECT_EQ(poll.doGetMsgEvent(), 0);
    EXPECT_EQ(cookie(), "JSESSIONID=FROMPOLL");
}

TEST_F(PortalPollTest, PollThreadRunsOnlyWhenOnline) {
    g_AppContext.m_bOnline = true;
    poll.startPoll(false);  // the flag handed over wins over the context's
    ASSERT_TRUE(poll.wait(60000));
    EXPECT_EQ(portal.countOf(FakePortal::kEventPath), 0u);

    g_AppContext.m_bOnline = false;
    poll.startPoll(true);
    ASSERT_TRUE(poll.wait(60000));
    EXPECT_EQ(portal.countOf(FakePortal::kEventPath), 1u);

    // Started directly: the context's flag.
    poll.start();
    ASSERT_TRUE(poll.wait(60000));
    EXPECT_EQ(portal.countOf(FakePortal::kEventPath), 1u);
    g_AppContext.m_bOnline = true;
    poll.start();
    ASSERT_TRUE(poll.wait(60000));
    EXPECT_EQ(portal.countOf(FakePortal::kEventPath), 2u);
}
