// File logger of the program: one whole line per event, flushed at once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>

class KLog {
public:
    static constexpr const char* kDefaultPath = "/tmp/QUVO_DRAV_log.log";
    static constexpr int kInfo = 1;

    enum class OnOpenFailure { Continue, Exit };

    // Opens path for appending (created when missing). The file is never
    // reached through a symbolic link. With OnOpenFailure::Exit a file that
    // cannot be opened ends the process with a message on standard error.
    explicit KLog(const std::string& path = kDefaultPath, int level = kInfo,
                  OnOpenFailure onFailure = OnOpenFailure::Continue)
        : level_(level) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0 && onFailure == OnOpenFailure::Exit) {
            std::fputs("Logfile create failed, please check the logfile's name and path.\n", stderr);
            std::exit(EXIT_FAILURE);
        }
    }
    ~KLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    KLog(const KLog&) = delete;
    KLog& operator=(const KLog&) = delete;

    bool isOpen() const { return fd_ >= 0; }

    template <typename T>
    void W(const std::string& sourcePath, int line, int level, const std::string& message, const T& value) {
        if (fd_ < 0 || level < level_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        const std::string text = formatLine(tm, sourcePath, line, message, value);
        writeAll(text);
    }

    // "Y-M-D h:m:s [INFO]: [path:line]:message:value\n", numbers without leading zeros.
    template <typename T>
    static std::string formatLine(const std::tm& tm, const std::string& sourcePath, int line,
                                  const std::string& message, const T& value) {
        std::ostringstream out;
        out << (tm.tm_year + 1900) << '-' << (tm.tm_mon + 1) << '-' << tm.tm_mday << ' ' << tm.tm_hour << ':'
            << tm.tm_min << ':' << tm.tm_sec << " [INFO]: [" << sourcePath << ':' << line << "]:" << message << ':'
            << value << '\n';
        return out.str();
    }

private:
    // One write per line: with O_APPEND the line lands whole at the end.
    void writeAll(const std::string& text) {
        size_t off = 0;
        while (off < text.size()) {
            ssize_t n = ::write(fd_, text.data() + off, text.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    int fd_ = -1;  // the log file, opened for appending
    int level_;
    std::mutex mutex_;
};

extern KLog g_mklog;
