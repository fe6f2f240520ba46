// Static helpers: single-instance lock, reachability, reply parsing, MAC
// selection, directories, text log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>
#include <fstream>
#include <regex>

#include "FakeHttpServer.h"
#include "config.h"
#include "util.h"

namespace {

// Runs checkOnly(path) in a child; returns its result and what it wrote to stderr.
// With holdFd, the child keeps running until a byte arrives on it.
struct Child {
    // Stays -1 when the pipe or the fork fails.
    pid_t pid = -1;
    // The read end of the result pipe. resultOf() closes it, so ask each child once.
    int resultFd = -1;
};

// The child answers '1' or '0' through the pipe. It never unlocks by itself: the lock is given up
// only by the process ending.
Child spawnLocker(const std::string& lockPath, const std::string& errPath, int holdFd) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        // The helper's messages go to a file, where the parent can match them after the child has
        // ended.
        std::freopen(errPath.c_str(), "w", stderr);
        char ok = util::checkOnly(lockPath.c_str()) ? '1' : '0';
        // The child leaves through _exit(), which flushes no stdio buffers.
        std::fflush(stderr);
        // The answer goes out before the wait below, so the parent can learn it while the lock is
        // still held.
        ssize_t ignored = ::write(pipeFds[1], &ok, 1);
        (void)ignored;
        if (holdFd >= 0) {
            char c;
            ignored = ::read(holdFd, &c, 1);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

bool resultOf(const Child& child) {
    char c = 0;
    // Blocks until the child has tried the lock. If the child dies first, read() returns 0 at end
    // of file, because the parent closed its own write end; the expectation fails and the result
    // is false.
    EXPECT_EQ(::read(child.resultFd, &c, 1), 1);
    ::close(child.resultFd);
    return c == '1';
}

void reap(const Child& child) {
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

// A file that cannot be opened reads as empty text, so a prefix check on it fails.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(UtilLock, SecondProcessIsRefusedUntilTheFirstEnds) {
    QTemporaryDir dir;
    const std::string lock = dir.filePath("lockfile").toStdString();
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);

    Child first = spawnLocker(lock, dir.filePath("err1").toStdString(), hold[0]);
    // Waiting for this answer makes sure the lock is held before the second process tries it.
    EXPECT_TRUE(resultOf(first));

    Child second = spawnLocker(lock, dir.filePath("err2").toStdString(), -1);
    EXPECT_FALSE(resultOf(second));
    reap(second);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(readAll(dir.filePath("err2").toStdString()).rfind("lock file error/n: ", 0), 0u);

    // The byte is needed: the child inherited hold[1] too, so closing it here would not end its
    // read().
    ASSERT_EQ(::write(hold[1], "x", 1), 1);  // let the first end
    reap(first);
    ::close(hold[0]);
    ::close(hold[1]);

    // The first process ended without any clean-up call, so success here shows that its end alone
    // freed the lock.
    Child third = spawnLocker(lock, dir.filePath("err3").toStdString(), -1);
    EXPECT_TRUE(resultOf(third));
    reap(third);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(UtilLock, LockFileThatIsALinkIsNotFollowed) {
    QTemporaryDir dir;
    const std::string target = dir.filePath("target").toStdString();
    const std::string link = dir.filePath("lockfile").toStdString();
    // The link dangles on purpose: an open that followed it could create the target, which the
    // last expectation rules out.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    Child child = spawnLocker(link, dir.filePath("err").toStdString(), -1);
    EXPECT_FALSE(resultOf(child));
    reap(child);
    // The refusal comes from opening the file, with another message than the one for a lock
    // already held.
    EXPECT_EQ(readAll(dir.filePath("err").toStdString()).rfind("open lockfile/n: ", 0), 0u);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(target)));
}

TEST(UtilParse, ReplyPairs) {
    // Each piece between '&' is split at its first '=', so the url value keeps its own "a=b".
    // Pieces without '=' are dropped, an empty key is allowed and percent signs are not decoded.
    // For a repeated key the last value wins: "a=&=b&a=c" first gives a an empty value, then "c".
    struct Case {
        QString text;
        QHash<QString, QString> want;
    } cases[] = {
        {"resultCode=0&url=http://h/p?a=b&x", {{"resultCode", "0"}, {"url", "http://h/p?a=b"}}},
        {"a=&=b&a=c", {{"a", "c"}, {"", "b"}}},
        {"noequals", {}},
        {"&&k=v&&", {{"k", "v"}}},
        {"title=%E4=x&content=line one", {{"title", "%E4=x"}, {"content", "line one"}}},
    };
    for (const Case& c : cases) {
        QHash<QString, QString> out;
        EXPECT_EQ(util::parseResponse(c.text, out), 0) << c.text.toStdString();
        EXPECT_EQ(out, c.want) << c.text.toStdString();
    }
    // Parsing adds to the given hash without clearing it. Empty text is the one input here that
    // gives -1, and it leaves the hash alone; "noequals" above yields no pairs but still gives 0.
    QHash<QString, QString> kept{{"old", "1"}};
    EXPECT_EQ(util::parseResponse("", kept), -1);
    EXPECT_EQ(kept, (QHash<QString, QString>{{"old", "1"}}));
    EXPECT_EQ(util::parseResponse("new=2", kept), 0);
    EXPECT_EQ(kept, (QHash<QString, QString>{{"old", "1"}, {"new", "2"}}));

    QString value;
    EXPECT_EQ(util::getResponseValue(kept, "new", value), 0);
    EXPECT_EQ(value, "2");
    value = "unchanged";
    // A missing key also gives 0 and leaves value as it was, so the status does not tell whether
    // the key was found.
    EXPECT_EQ(util::getResponseValue(kept, "missing", value), 0);
    EXPECT_EQ(value, "unchanged");
}

TEST(UtilMac, FirstUpRunningNonLoopbackInterface) {
    using F = QNetworkInterface;
    const auto upRunning = F::InterfaceFlags(F::IsUp | F::IsRunning);
    // This entry is up and running, so only the loopback flag can exclude it.
    const QList<util::NetIf> loopbackOnly{{"00:00:00:00:00:00", upRunning | F::IsLoopBack}};
    EXPECT_EQ(util::firstMacAddress(loopbackOnly), "");
    // Entry 01 is up but not running and 02 is running but not up. 03 and 04 both qualify, and the
    // list's order decides for 03.
    const QList<util::NetIf> noCable{{"00:00:00:00:00:00", upRunning | F::IsLoopBack},
                                     {"AA:BB:CC:00:00:01", F::InterfaceFlags(F::IsUp)},
                                     {"AA:BB:CC:00:00:02", F::InterfaceFlags(F::IsRunning)},
                                     {"AA:BB:CC:00:00:03", upRunning | F::CanBroadcast},
                                     {"AA:BB:CC:00:00:04", upRunning}};
    EXPECT_EQ(util::firstMacAddress(noCable), "AA:BB:CC:00:00:03");
    EXPECT_EQ(util::firstMacAddress({}), "");

    // The machine running the test may have no suitable interface, so an empty result is accepted.
    const QString mac = util::getFirstMacAddress();
    EXPECT_TRUE(mac.isEmpty() || QRegularExpression("^([0-9A-F]{2}:){5}[0-9A-F]{2}$").match(mac).hasMatch())
        << mac.toStdString();
}

TEST(UtilDir, CreatesPrivateDirectoryAndRefusesOthers) {
    QTemporaryDir dir;
    const QString fresh = dir.filePath("QUVO-DRAV");
    EXPECT_TRUE(util::isDirExist(fresh));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(util::isDirExist(fresh));  // exists already

    EXPECT_FALSE(util::isDirExist(dir.filePath("a/b")));  // parents are not created

    std::ofstream(dir.filePath("file").toStdString()) << "x";
    EXPECT_FALSE(util::isDirExist(dir.filePath("file")));

    const QString link = dir.filePath("link");
    // The link points to the directory accepted above, so it is refused for being a link and not
    // for its target.
    ASSERT_EQ(::symlink(fresh.toUtf8().constData(), link.toUtf8().constData()), 0);
    EXPECT_FALSE(util::isDirExist(link));

    // Giving a directory to another owner needs root, so other users skip this part.
    if (::geteuid() == 0) {
        const QString foreign = dir.filePath("foreign");
        ASSERT_EQ(::mkdir(foreign.toUtf8().constData(), 0777), 0);
        ASSERT_EQ(::chown(foreign.toUtf8().constData(), 65534, 65534), 0);
        EXPECT_FALSE(util::isDirExist(foreign));
    }
}

// The portal's request threads create the directory at the same moment: every one of them succeeds.
TEST(UtilDir, ConcurrentCreationSucceedsEverywhere) {
    // One thread's mkdir wins, and the others may find the directory there after having seen it
    // missing; that must count as success. A new parent in each round makes the creation happen
    // again, which gives the race 50 chances to show.
    for (int round = 0; round < 50; ++round) {
        QTemporaryDir dir;
        const QString fresh = dir.filePath("QUVO-DRAV");
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i) threads.emplace_back([&] { ok += util::isDirExist(fresh) ? 1 : 0; });
        for (auto& t : threads) t.join();
        ASSERT_EQ(ok.load(), 6) << "round " << round;
    }
}

TEST(UtilNet, ProbeCountsAnyAnswerAsReachable) {
    QTemporaryDir dir;
    peers::FakeHttpServer server;
    ASSERT_TRUE(server.start());
    // Even an error status is an answer: the probe asks whether the server replies, not what it
    // says.
    server.setDefaultReply({404, "", {}, 0});
    const QString ini = dir.filePath("QUVO-DRAV.ini");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // configuration is read.
    std::ofstream(ini.toStdString()) << "[SERVER]\nINTERFACEIP=127.0.0.1\nINTERFACEPORT=" << server.port() << "\n";
    Config::setConfigPath(ini);
    EXPECT_TRUE(util::checkNetstate());
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/");

    // Nothing listens on the configured port any more, so the same probe must now fail.
    server.stop();
    EXPECT_FALSE(util::checkNetstate());
    // The configuration is process-wide; without this, later tests would keep a path into the
    // deleted temporary directory.
    Config::Release();
    Config::setConfigPath(Config::kDefaultPath);
}

TEST(UtilLog, AppendsStampedLines) {
    QTemporaryDir dir;
    const QString path = dir.filePath("QUVO-DRAV.log");
    EXPECT_EQ(util::QUVOLog("", path), -1);
    EXPECT_EQ(util::QUVOLog("first", path), 0);
    EXPECT_EQ(util::QUVOLog("second", path), 0);
    // A missing parent directory is not created and has its own status, apart from the -1 for
    // empty text.
    EXPECT_EQ(util::QUVOLog("x", dir.filePath("no/such/file")), -2);
    const std::string text = readAll(path.toStdString());
    // The match covers the whole file: two lines with millisecond stamps and CRLF ends, and
    // nothing left by the rejected empty text.
    const std::regex lines(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} first\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} second\r\n$)");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}
