// Portal start-up and heartbeat against the fake portal: the first requests,
// the net state, the poll's timeline and the stop. The heartbeat period is cut
// to a few hundred milliseconds.
#include <QMutexLocker>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "PortalFixture.h"
#include "initThread.h"

using peers::FakePortal;

namespace {

class PortalStartupTest : public PortalFixture {
protected:
    // Records both net-state signals; the online flag follows them as the main window sets it.
    void watch(CInitThread& init) {
        QObject::connect(&init, &CInitThread::signalUpdateNetState, [this](int state) {
            g_AppContext.m_bOnline = state == 2;
            initStates.add(state);
        });
        QObject::connect(&init.m_heartBeat, &CHttpHeartBeat::signalUpdateNetState, [this](int state) {
            if (onHeartBeat) onHeartBeat(state);
            g_AppContext.m_bOnline = state == 2;
            beatStates.add(state);
        });
    }
    size_t listCount() {
        QMutexLocker s(&mutexServiceList);
        QMutexLocker c(&mutexChannelList);
        QMutexLocker r(&mutexRecommendList);
        return g_AppContext.m_listService.size() + g_AppContext.m_listChannel.size() +
               g_AppContext.m_listRecommendApp.size();
    }

    Recorder<int> initStates;
    Recorder<int> beatStates;
    std::function<void(int)> onHeartBeat;  // runs on the heartbeat thread before the state is taken
};

}  // namespace

TEST_F(PortalStartupTest, PortalUpAtStart) {
    portal.loadDefaultScript();
    portal.setEventReply("resultCode=0&eventType=1&id=1&title=T&content=C&URL=u");
    CInitThread init;
    watch(init);
    Recorder<QString> notices;
    QObject::connect(&init.m_heartBeat.m_getMsg, &CHttpGetMsg::signalUpdateNoticeInf,
                     [&](QString title, QString, QString) { notices.add(title); });
    init.start();
    ASSERT_TRUE(initStates.waitFor(1));
    ASSERT_TRUE(init.m_login.wait(60000));
    // Polls after the login carry its session (one sent before it ended may not); the notice comes
    // once the online state has arrived.
    const std::string session = "JSESSIONID=" + portal.lastSessionId();
    ASSERT_TRUE(testwait::waitUntil([&] {
        for (const auto& r : portal.requestsTo(FakePortal::kEventPath))
            if (r.header("Cookie") == session) return true;
        return false;
    }));
    ASSERT_TRUE(notices.waitFor(1));
    init.stopAndWait();

    EXPECT_EQ(initStates.values(), std::vector<int>{2});
    const auto reqs = portal.http().requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /");
    EXPECT_EQ(reqs[1].path, FakePortal::kVersionPath);
    EXPECT_EQ(reqs[1].body, "projectid=42");
    EXPECT_FALSE(reqs[1].hasHeader("Cookie"));
    for (const char* path : {FakePortal::kLoginPath, FakePortal::kChannelListPath, FakePortal::kVersionPath,
                             "/quvoPLVData/client/notice/42/notice.html"})
        EXPECT_EQ(portal.countOf(path), 1u) << path;
    EXPECT_EQ(portal.countOf(FakePortal::kServiceListPath), 2u);
    EXPECT_EQ(listCount(), 7u + 4u + 4u);
    EXPECT_TRUE(std::filesystem::exists(privateFile("notice.html")));
    for (const auto& poll : portal.requestsTo(FakePortal::kEventPath)) {
        const std::string cookie = poll.header("Cookie");
        EXPECT_TRUE(cookie.empty() || cookie == session) << cookie;
    }
    EXPECT_EQ(notices.values().size(), 1u);
    EXPECT_TRUE(g_AppContext.m_bServerReachable);
}

TEST_F(PortalStartupTest, PortalDownAtStart) {
    portal.loadDefaultScript();
    portal.setReachable(false);
    CInitThread init;
    watch(init);
    init.start();
    ASSERT_TRUE(initStates.waitFor(1));
    ASSERT_TRUE(beatStates.waitFor(3));
    init.stopAndWait();

    EXPECT_EQ(initStates.values(), std::vector<int>{1});
    for (int state : beatStates.values()) EXPECT_EQ(state, 1);
    EXPECT_EQ(portal.countOf(FakePortal::kVersionPath), 1u);
    for (const char* path : {FakePortal::kLoginPath, FakePortal::kServiceListPath, FakePortal::kChannelListPath,
                             FakePortal::kEventPath, "/quvoPLVData/client/notice/42/notice.html"})
        EXPECT_EQ(portal.countOf(path), 0u) << path;
    EXPECT_EQ(listCount(), 0u);
    EXPECT_FALSE(g_AppContext.m_bServerReachable);
}

// The cycle whose probe first succeeds reports state 2 but does not poll (the
// online flag is still off); the next cycle polls. Start-up fetches nothing later.
TEST_F(PortalStartupTest, PortalComingBackPollsFromTheNextCycle) {
    portal.loadDefaultScript();
    portal.setReachable(false);
    CInitThread init;
    size_t pollsByFirstSuccess = 99;
    bool seenUp = false;
    onHeartBeat = [&](int state) {
        if (state != 2 || seenUp) return;
        seenUp = true;
        init.m_heartBeat.m_getMsg.wait();  // whatever this cycle started is over
        pollsByFirstSuccess = portal.countOf(FakePortal::kEventPath);
    };
    watch(init);
    init.start();
    ASSERT_TRUE(initStates.waitFor(1));
    ASSERT_TRUE(beatStates.waitFor(1));
    portal.setReachable(true);
    ASSERT_TRUE(testwait::waitUntil([&] { return portal.countOf(FakePortal::kEventPath) >= 1; }));
    init.stopAndWait();

    EXPECT_EQ(pollsByFirstSuccess, 0u);
    EXPECT_EQ(initStates.values(), std::vector<int>{1});
    const std::vector<int> beats = beatStates.values();
    ASSERT_GE(beats.size(), 2u);
    EXPECT_EQ(beats.front(), 1);
    EXPECT_EQ(beats.back(), 2);
    for (const char* path : {FakePortal::kLoginPath, FakePortal::kServiceListPath, FakePortal::kChannelListPath})
        EXPECT_EQ(portal.countOf(path), 0u) << path;
}

// The heartbeat's pause ends at once when the portal client stops (the period
// here is an hour: a stop that waited for it would run into the test's time-out).
TEST_F(PortalStartupTest, StopEndsThePauseAtOnce) {
    CHttpHeartBeat::setPeriodMs(3600 * 1000);
    enum class Stop { StopAndWait, ClearFlag, Destroy };
    for (Stop how : {Stop::StopAndWait, Stop::ClearFlag, Stop::Destroy}) {
        SCOPED_TRACE(static_cast<int>(how));
        g_HttpHeartBeatLoop = 1;
        Recorder<int> beats;
        auto init = std::make_unique<CInitThread>();
        QObject::connect(&init->m_heartBeat, &CHttpHeartBeat::signalUpdateNetState,
                         [&beats](int state) { beats.add(state); });
        init->start();
        ASSERT_TRUE(beats.waitFor(1));
        switch (how) {
        case Stop::StopAndWait:
            init->stopAndWait();
            EXPECT_EQ(g_HttpHeartBeatLoop, 0);
            break;
        case Stop::ClearFlag:
            g_HttpHeartBeatLoop = 0;
            EXPECT_TRUE(init->m_heartBeat.wait());
            break;
        case Stop::Destroy: break;
        }
        init.reset();  // waits for every thread it owns
        EXPECT_EQ(beats.values().size(), 1u);
    }
}

// The heartbeat's pause as the program starts with it. Read in a fresh
// process: the tests above shorten it.
TEST(PortalHeartBeat, PeriodIsTwentySecondsByDefault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::fprintf(stderr, "period %d ms\n", CHttpHeartBeat::periodMs());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "period 20000 ms");
}
