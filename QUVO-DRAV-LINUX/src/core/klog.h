// File logger of the program: one whole line per event. A thread that gathers
// its lines (the service's handling threads) has them written together; every
// other thread's lines are written at once. The file is bounded: past its size
// limit it becomes the one previous generation (path + ".1") and a new file is
// started.
//
// The rule for gathered lines: every line is in the file at most
// kGatherDelay after W returned, whatever its thread does next (waits on a
// lock or for the GUI thread, blocks in a call, ends). The logger's own writer
// thread sees to it; a flush() or 64 KiB gathered writes them sooner.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

class KLog {
public:
    static constexpr const char* kDefaultPath = "/tmp/QUVO_DRAV_log.log";
    static constexpr int kInfo = 1;
    static constexpr off_t kDefaultMaxBytes = 16 * 1024 * 1024;
    static constexpr std::chrono::milliseconds kGatherDelay{50};

    enum class OnOpenFailure { Continue, Exit };

    // Opens path for appending (created when missing). The file is never
    // reached through a symbolic link. With OnOpenFailure::Exit a file that
    // cannot be opened ends the process with a message on standard error.
    explicit KLog(const std::string& path = kDefaultPath, int level = kInfo,
                  OnOpenFailure onFailure = OnOpenFailure::Continue, off_t maxBytes = kDefaultMaxBytes)
        : path_(path), level_(level), maxBytes_(maxBytes) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ < 0 && onFailure == OnOpenFailure::Exit) {
            std::fputs("Logfile create failed, please check the logfile's name and path.\n", stderr);
            std::exit(EXIT_FAILURE);
        }
        struct stat st {};
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0) size_ = st.st_size;
    }
    ~KLog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        pendingChanged_.notify_all();
        if (writer_.joinable()) writer_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        writePendingLocked();
        if (fd_ >= 0) ::close(fd_);
    }
    KLog(const KLog&) = delete;
    KLog& operator=(const KLog&) = delete;

    bool isOpen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fd_ >= 0;
    }

    template <typename T>
    void W(std::string_view sourcePath, int line, int level, std::string_view message, const T& value) {
        if (level < level_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd_ < 0) return;
        const std::time_t now = std::time(nullptr);
        if (now != stampSecond_) {
            std::tm tm{};
            localtime_r(&now, &tm);
            stamp_.clear();
            appendStamp(stamp_, tm);
            stampSecond_ = now;
        }
        const bool first = pending_.empty();
        pending_ += stamp_;
        appendEvent(pending_, sourcePath, line, message, value);
        if (gatheringFor() != this || pending_.size() >= kGatherBytes) {
            writePendingLocked();
        } else if (first) {
            writeLaterLocked();
        }
    }

    // From now on the calling thread's lines are gathered (see the rule above).
    void gatherOnThisThread() { gatheringFor() = this; }

    // Writes the gathered lines.
    void flush() {
        std::lock_guard<std::mutex> lock(mutex_);
        writePendingLocked();
    }

    // "Y-M-D h:m:s [INFO]: [path:line]:message:value\n", numbers without leading zeros.
    // The value as a stream writes it; whole numbers and texts without a stream.
    template <typename T>
    static std::string formatLine(const std::tm& tm, std::string_view sourcePath, int line, std::string_view message,
                                  const T& value) {
        std::string out;
        appendStamp(out, tm);
        appendEvent(out, sourcePath, line, message, value);
        return out;
    }

private:
    // "Y-M-D h:m:s [INFO]: [": the same for every line of a second.
    static void appendStamp(std::string& out, const std::tm& tm) {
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
    }

    // "path:line]:message:value\n".
    template <typename T>
    static void appendEvent(std::string& out, std::string_view sourcePath, int line, std::string_view message,
                            const T& value) {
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
        out.append(digits, static_cast<size_t>(r.ptr - digits));
    }

    // The lines gathered from now on are due within kGatherDelay; the writer
    // thread starts with the first of them, and is woken only when it waits
    // for lines without a time.
    void writeLaterLocked() {
        due_ = std::chrono::steady_clock::now() + kGatherDelay;
        if (!writer_.joinable()) writer_ = std::thread([this] { writeWhenDue(); });
        if (writerIdle_) pendingChanged_.notify_one();
    }

    // The writer thread: writes what has gathered once it is due.
    void writeWhenDue() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (pending_.empty()) {
                writerIdle_ = true;
                pendingChanged_.wait(lock);
                writerIdle_ = false;
            } else if (std::chrono::steady_clock::now() >= due_) {
                writePendingLocked();
            } else {
                pendingChanged_.wait_until(lock, due_);
            }
        }
    }

    static KLog*& gatheringFor() {
        static thread_local KLog* logger = nullptr;
        return logger;
    }

    // The gathered lines in one write: with O_APPEND they land whole at the end.
    void writePendingLocked() {
        if (pending_.empty() || fd_ < 0) {
            pending_.clear();
            return;
        }
        if (size_ > 0 && size_ + static_cast<off_t>(pending_.size()) > maxBytes_) rotateLocked();
        size_t off = 0;
        while (off < pending_.size()) {
            const ssize_t n = ::write(fd_, pending_.data() + off, pending_.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        size_ += static_cast<off_t>(off);
        pending_.clear();
        if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
    }

    // The file becomes the previous generation and a new one is started, made
    // afresh (never an existing file or a link). When either step fails the
    // file that is open starts again from empty, so the log stays bounded.
    void rotateLocked() {
        const std::string previous = path_ + ".1";
        if (::rename(path_.c_str(), previous.c_str()) == 0) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd_);
                fd_ = fd;
                size_ = 0;
                return;
            }
        }
        if (::ftruncate(fd_, 0) == 0) size_ = 0;
    }

    static constexpr size_t kGatherBytes = 64 * 1024;
    static constexpr size_t kKeptCapacity = 2 * kGatherBytes;

    const std::string path_;
    const int level_;
    const off_t maxBytes_;
    mutable std::mutex mutex_;
    // Under mutex_: the file, its size, the lines not written yet and when
    // they are due, the last second logged with its time stamp, and the end.
    int fd_ = -1;
    off_t size_ = 0;
    std::string pending_;
    std::chrono::steady_clock::time_point due_;
    std::time_t stampSecond_ = -1;
    std::string stamp_;
    bool stopping_ = false;
    bool writerIdle_ = true;  // the writer waits for lines, or has not started
    std::condition_variable pendingChanged_;
    std::thread writer_;  // started with the first gathered line
};

extern KLog g_mklog;
