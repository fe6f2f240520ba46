// The file log: line format, whole lines under concurrency, gathered lines,
// the bounded file, safe opening.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "WaitUntil.h"
#include "klog.h"

namespace {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/quvo-klog-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::tm at(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return tm;
}

}  // namespace

TEST(KLogFormat, NumbersWithoutLeadingZerosAndValueKinds) {
    EXPECT_EQ(KLog::formatLine(at(2024, 3, 5, 9, 7, 2), "src/main.cpp", 480, "start", 0),
              "2024-3-5 9:7:2 [INFO]: [src/main.cpp:480]:start:0\n");
    EXPECT_EQ(KLog::formatLine(at(2025, 12, 31, 23, 59, 59), "a.cpp", 7, "ret", -42),
              "2025-12-31 23:59:59 [INFO]: [a.cpp:7]:ret:-42\n");
    const char text[] = "{0f8fad5b-d9cb-469f-a165-70867728950e}";
    EXPECT_EQ(KLog::formatLine(at(2024, 1, 10, 0, 0, 0), "b.cpp", 1, "guid", text),
              "2024-1-10 0:0:0 [INFO]: [b.cpp:1]:guid:{0f8fad5b-d9cb-469f-a165-70867728950e}\n");
    // Other values as a stream writes them.
    const std::tm t = at(2024, 1, 1, 1, 1, 1);
    EXPECT_EQ(KLog::formatLine(t, "c.cpp", 2, "m", std::string("s")), "2024-1-1 1:1:1 [INFO]: [c.cpp:2]:m:s\n");
    EXPECT_EQ(KLog::formatLine(t, "c.cpp", 2, "m", -9223372036854775807LL - 1),
              "2024-1-1 1:1:1 [INFO]: [c.cpp:2]:m:-9223372036854775808\n");
    EXPECT_EQ(KLog::formatLine(t, "c.cpp", 2, "m", 2.5), "2024-1-1 1:1:1 [INFO]: [c.cpp:2]:m:2.5\n");
    EXPECT_EQ(KLog::formatLine(t, "c.cpp", 2, "m", 'c'), "2024-1-1 1:1:1 [INFO]: [c.cpp:2]:m:c\n");
    EXPECT_EQ(KLog::formatLine(t, "c.cpp", 2, "m", true), "2024-1-1 1:1:1 [INFO]: [c.cpp:2]:m:1\n");
}

TEST(KLogFile, AppendsLinesAndHonoursLevel) {
    TempDir dir;
    const std::string path = dir.file("log.log");
    std::ofstream(path) << "earlier line\n";
    {
        KLog log(path, 2);
        ASSERT_TRUE(log.isOpen());
        log.W(__FILE__, __LINE__, 1, "below level", 1);
        log.W(__FILE__, 10, 2, "kept", 5);
    }
    {
        KLog log(path);
        log.W("x.cpp", 20, 1, "again", "text");
    }
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier line");
    const std::regex stamp(R"(^[0-9]{4}-[1-9][0-9]?-[1-9][0-9]? [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2} \[INFO\]: \[)");
    EXPECT_TRUE(std::regex_search(lines[1], stamp)) << lines[1];
    EXPECT_NE(lines[1].find(std::string(__FILE__) + ":10]:kept:5"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("[x.cpp:20]:again:text"), std::string::npos) << lines[2];
}

TEST(KLogFile, ConcurrentWritersProduceWholeLines) {
    TempDir dir;
    const std::string path = dir.file("log.log");
    constexpr int kThreads = 4, kLines = 400;
    {
        KLog log(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, t] {
                const std::string message = "thread" + std::to_string(t) + std::string(200, 'a' + t);
                for (int i = 0; i < kLines; ++i) log.W("c.cpp", t, 1, message, i);
            });
        }
        for (auto& th : threads) th.join();
    }
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex whole(R"(^\S+ \S+ \[INFO\]: \[c\.cpp:([0-9])\]:thread([0-9])([a-z]{200}):([0-9]+)$)");
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
        const int t = std::stoi(m[1]);
        ASSERT_EQ(std::stoi(m[2]), t);
        ASSERT_EQ(m[3].str(), std::string(200, 'a' + t));
        ASSERT_EQ(std::stoi(m[4]), next[t]++);  // each thread's lines in order
    }
}

TEST(KLogFile, GatheredLinesKeepTheirOrderAndAFlushWritesThemAtOnce) {
    TempDir dir;
    const std::string path = dir.file("log.log");
    {
        KLog log(path);
        std::thread([&] {
            log.gatherOnThisThread();
            log.W("g.cpp", 1, 1, "gathered", 1);
            log.W("g.cpp", 2, 1, "gathered", 2);
        }).join();
        log.W("o.cpp", 3, 1, "other", 3);  // written at once, after what was gathered before it
        auto lines = readLines(path);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].find("[g.cpp:1]:gathered:1"), std::string::npos) << lines[0];
        EXPECT_NE(lines[2].find("[o.cpp:3]:other:3"), std::string::npos) << lines[2];

        std::thread([&] {
            log.gatherOnThisThread();
            log.W("g.cpp", 4, 1, "flushed", 4);
            log.flush();
            EXPECT_EQ(readLines(path).size(), 4u);
            log.W("g.cpp", 5, 1, "at the end", 5);
        }).join();
    }
    auto lines = readLines(path);  // at the latest, the logger's end writes what was gathered
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[4].find("[g.cpp:5]:at the end:5"), std::string::npos) << lines[4];
}

TEST(KLogFile, AGatheredLineReachesTheFileWhileItsThreadBlocks) {
    TempDir dir;
    const std::string path = dir.file("log.log");
    KLog log(path);
    std::promise<void> release;
    std::thread blocked([&] {
        log.gatherOnThisThread();
        log.W("g.cpp", 1, 1, "before blocking", 1);
        release.get_future().wait();  // no flush: the thread blocks
        log.W("g.cpp", 2, 1, "after", 2);
    });
    const auto written = [&](size_t n) { return [&, n] { return readLines(path).size() == n; }; };
    EXPECT_TRUE(testwait::waitUntil(written(1), std::chrono::seconds(30)));
    release.set_value();
    blocked.join();
    EXPECT_TRUE(testwait::waitUntil(written(2), std::chrono::seconds(30)));  // and after the thread ended
}

// A gathered line is due 50 ms after W. The time from before W to the line in
// the file is never less than the writer's wait, and more only by the
// machine's delays (scheduling, polling): the quickest of a few rounds shows
// the wait. The bound, eight times the rule, leaves a slow or busy machine
// that room.
TEST(KLogFile, AGatheredLineIsInTheFileWellWithinHalfASecond) {
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::milliseconds kBound{400};
    TempDir dir;
    const std::string path = dir.file("log.log");
    KLog log(path);
    Clock::duration quickest = Clock::duration::max();
    std::thread([&] {
        log.gatherOnThisThread();
        for (size_t round = 0; round < 10 && quickest >= kBound; ++round) {
            const Clock::time_point start = Clock::now();
            log.W("g.cpp", 1, 1, "gathered", round);
            ASSERT_TRUE(
                testwait::waitUntil([&] { return readLines(path).size() == round + 1; }, std::chrono::seconds(30)));
            quickest = std::min(quickest, Clock::now() - start);
        }
    }).join();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(quickest).count(), kBound.count());
}

TEST(KLogFile, PastItsLimitTheFileBecomesTheOnePreviousGeneration) {
    TempDir dir;
    const std::string path = dir.file("log.log");
    const std::string previous = path + ".1";
    // A link where the previous generation goes is replaced, never followed.
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "victim\n";
    ASSERT_EQ(::symlink(victim.c_str(), previous.c_str()), 0);
    constexpr off_t kLimit = 4096;
    constexpr int kLines = 300;  // about three limits' worth
    {
        KLog log(path, 1, KLog::OnOpenFailure::Continue, kLimit);
        std::thread([&] {
            log.gatherOnThisThread();
            for (int i = 0; i < kLines / 2; ++i) log.W("r.cpp", 1, 1, "gathered", i);
            log.flush();
        }).join();
        for (int i = kLines / 2; i < kLines; ++i) log.W("r.cpp", 1, 1, "line", i);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"log.log", "log.log.1", "victim"}));
    EXPECT_EQ(readLines(victim), std::vector<std::string>{"victim"});
    struct stat st {};
    ASSERT_EQ(::lstat(previous.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_LE(st.st_size, kLimit);
    EXPECT_GT(st.st_size, kLimit - 128);  // filled up to the line that no longer fit
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_LE(st.st_size, kLimit);

    // Whole lines, the newest in the file, those before them in the previous generation.
    auto lines = readLines(previous);
    const auto current = readLines(path);
    ASSERT_FALSE(lines.empty());
    ASSERT_FALSE(current.empty());
    lines.insert(lines.end(), current.begin(), current.end());
    const std::regex whole(R"(^\S+ \S+ \[INFO\]: \[r\.cpp:1\]:(gathered|line):([0-9]+)$)");
    int expected = kLines - static_cast<int>(lines.size());
    EXPECT_GT(expected, 0);  // the oldest lines are gone
    for (const auto& l : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, whole)) << l;
        EXPECT_EQ(std::stoi(m[2]), expected++);
    }
    EXPECT_EQ(expected, kLines);
}

// The bytes of the line that W("b.cpp", 1, 1, "line", 1) writes now.
off_t lineLength(const TempDir& dir) {
    const std::string path = dir.file("measure.log");
    std::filesystem::remove(path);
    KLog(path).W("b.cpp", 1, 1, "line", 1);
    return static_cast<off_t>(std::filesystem::file_size(path));
}

TEST(KLogFile, TheDefaultBoundIs16MiB) {
    constexpr off_t kBound = 16 * 1024 * 1024;
    TempDir dir;
    const std::string path = dir.file("log.log");
    // Whether one more line, written to a file of this size, made it the previous generation.
    const auto rotatesAt = [&](off_t size) {
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".1");
        std::ofstream(path).close();
        std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
        KLog(path).W("b.cpp", 1, 1, "line", 1);
        return std::filesystem::exists(path + ".1");
    };
    EXPECT_FALSE(rotatesAt(kBound - 2048));
    EXPECT_TRUE(rotatesAt(kBound - 10));
    EXPECT_EQ(std::filesystem::file_size(path + ".1"), static_cast<std::uintmax_t>(kBound - 10));
    EXPECT_EQ(readLines(path).size(), 1u);

    // A line that ends exactly at the bound stays, one byte more does not; the
    // time stamp's length is measured before and after, and the cases are
    // taken again when it changed.
    bool measured = false;
    for (int attempt = 0; attempt < 10 && !measured; ++attempt) {
        const off_t line = lineLength(dir);
        const bool rotatedAtBound = rotatesAt(kBound - line);
        const std::uintmax_t sizeAtBound = std::filesystem::file_size(path);
        const bool rotatedPastBound = rotatesAt(kBound - line + 1);
        if (lineLength(dir) != line) continue;
        measured = true;
        EXPECT_FALSE(rotatedAtBound);
        EXPECT_EQ(sizeAtBound, static_cast<std::uintmax_t>(kBound));
        EXPECT_TRUE(rotatedPastBound);
    }
    EXPECT_TRUE(measured);
}

TEST(KLogFile, WithoutAPreviousGenerationTheFileStartsAgainFromEmpty) {
    const struct {
        const char* name;
        std::function<void(const std::string& path)> place;
        bool keptDirectory;
    } cases[] = {
        // A directory where the previous generation goes: the file cannot become it.
        {"directory", [](const std::string& path) { std::filesystem::create_directories(path + ".1/kept"); }, true},
        // The previous generation another name of the file: renaming leaves the
        // file at its path, where no new file can be made afresh.
        {"second name",
         [](const std::string& path) {
             std::ofstream(path).close();
             ASSERT_EQ(::link(path.c_str(), (path + ".1").c_str()), 0);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("log.log");
        c.place(path);
        constexpr off_t kLimit = 4096;
        {
            KLog log(path, 1, KLog::OnOpenFailure::Continue, kLimit);
            for (int i = 0; i < 300; ++i) log.W("r.cpp", 1, 1, "line", i);
        }
        if (c.keptDirectory) {
            EXPECT_TRUE(std::filesystem::is_directory(path + ".1/kept"));
        }
        EXPECT_LE(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kLimit));
        const auto lines = readLines(path);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find("]:line:299"), std::string::npos) << lines.back();
    }
}

TEST(KLogFile, NeverFollowsALinkAndWritesNothingWhenClosed) {
    TempDir dir;
    const std::string target = dir.file("victim");
    std::ofstream(target) << "victim\n";
    const std::string link = dir.file("QUVO_DRAV_log.log");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    KLog log(link);
    EXPECT_FALSE(log.isOpen());
    log.W("d.cpp", 1, 1, "dropped", 1);
    EXPECT_EQ(readLines(target), std::vector<std::string>{"victim"});

    KLog missing(dir.file("no/such/dir.log"));
    EXPECT_FALSE(missing.isOpen());
    missing.W("d.cpp", 1, 1, "dropped", 1);  // no crash, nothing written
}

TEST(KLogDeathTest, StartupLogThatCannotOpenEndsTheProgram) {
    EXPECT_EXIT(KLog("/nonexistent-dir/QUVO_DRAV_log.log", 1, KLog::OnOpenFailure::Exit),
                ::testing::ExitedWithCode(EXIT_FAILURE),
                "^Logfile create failed, please check the logfile's name and path\\.\n$");
}
