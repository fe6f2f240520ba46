// File logger of the program: one whole line per event, flushed at once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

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
    void W(std::string_view sourcePath, int line, int level, std::string_view message, const T& value) {
        if (fd_ < 0 || level < level_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        const std::time_t now = std::time(nullptr);
        if (now != stampSecond_) {
            localtime_r(&now, &stamp_);
            stampSecond_ = now;
        }
        line_.clear();
        appendLine(line_, stamp_, sourcePath, line, message, value);
        writeAll(line_);
        if (line_.capacity() > kKeptLineCapacity) std::string().swap(line_);
    }

    // "Y-M-D h:m:s [INFO]: [path:line]:message:value\n", numbers without leading zeros.
    // The value as a stream writes it; whole numbers and texts without a stream.
    template <typename T>
    static std::string formatLine(const std::tm& tm, std::string_view sourcePath, int line, std::string_view message,
                                  const T& value) {
        std::string out;
        appendLine(out, tm, sourcePath, line, message, value);
        return out;
    }

private:
    template <typename T>
    static void appendLine(std::string& out, const std::tm& tm, std::string_view sourcePath, int line,
                           std::string_view message, const T& value) {
        out.reserve(out.size() + 48 + sourcePath.size() + message.size());
        appendNumber(out, tm.tm_year + 1900);
        out += '-';
        appendNumber(out, tm.tm_mon + 1);
        out += '-';
        appendNumber(out, tm.tm_mday);
        out += ' ';
        appendNumber(out, tm.tm_hour);
        out += ':';
        appendNumber(out, tm.tm_min);
        out += ':';
        appendNumber(out, tm.tm_sec);
        out += " [INFO]: [";
        out += sourcePath;
        out += ':';
        appendNumber(out, line);
        out += "]:";
        out += message;
        out += ':';
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                      !std::is_same_v<T, signed char> && !std::is_same_v<T, unsigned char>) {
            appendNumber(out, value);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            out += std::string_view(value);
        } else {
            std::ostringstream text;
            text << value;
            out += text.str();
        }
        out += '\n';
    }

    template <typename N>
    static void appendNumber(std::string& out, N n) {
        char digits[24];
        const auto r = std::to_chars(digits, digits + sizeof digits, n);
        out.append(digits, r.ptr);
    }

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

    static constexpr size_t kKeptLineCapacity = 4096;

    int fd_ = -1;  // the log file, opened for appending
    int level_;
    std::mutex mutex_;
    // Under mutex_: the line being written, and the time stamp of the last second logged.
    std::string line_;
    std::time_t stampSecond_ = -1;
    std::tm stamp_{};
};

extern KLog g_mklog;
