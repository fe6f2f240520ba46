/*
 * Turns an error code into a GBK message, stores it as an object's last error and, when debugging
 * is on, appends it to a log file. ErrorState::record drives this: it calls errorText, which
 * searches the family's part of errArr, then the fixed texts of extraText, and ends with a bare
 * family prefix. The log path is shared by all threads and is read and changed under a mutex,
 * while errArr is only read here. Failures to log are swallowed, so recording an error does not
 * depend on the log.
 */
#include "Errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "MOTRU.h"

extern "C" {
MOTRU_ErrEntry errArr[MOTRU_ERRARR_ROWS] = {
#include "ErrorTable.inc"
};
}

namespace motru {
namespace {

constexpr int kCollectionRows = 66;  // rows 0..65
constexpr int kCertificateFirstRow = 66;
// Exclusive end of the certificate search, which therefore covers rows 66 to 135.
constexpr int kFilledRows = 136;

// Codes that some operations record although the table has no row for them.
const char* extraText(ErrFamily family, int code) {
    if (family == ErrFamily::Collection) {
        switch (code) {
        case ERR_CERTIFICATECOLLECTIONX_DEVAUTHRANDOM:
            return "\xD6\xA4\xCA\xE9\xBC\xAF\x3A\xC9\xE8\xB1\xB8\xC8\xCF\xD6\xA4\xC8\xA1\xCB\xE6\xBB\xFA\xCA\xFD\xCA"
                   "\xA7\xB0\xDC";  // 证书集:设备认证取随机数失败
        case ERR_CERTIFICATECOLLECTIONX_DEVAUTHSETKEY:
            return "\xD6\xA4\xCA\xE9\xBC\xAF\x3A\xC9\xE8\xB1\xB8\xC8\xCF\xD6\xA4\xB5\xBC\xC8\xEB\xC3\xDC\xD4\xBF\xCA"
                   "\xA7\xB0\xDC";  // 证书集:设备认证导入密钥失败
        case ERR_CERTIFICATECOLLECTIONX_DEVAUTHENCRYPTINIT:
            return "\xD6\xA4\xCA\xE9\xBC\xAF\x3A\xC9\xE8\xB1\xB8\xC8\xCF\xD6\xA4\xBC\xD3\xC3\xDC\xB3\xF5\xCA\xBC\xBB"
                   "\xAF\xCA\xA7\xB0\xDC";  // 证书集:设备认证加密初始化失败
        case ERR_CERTIFICATECOLLECTIONX_DEVAUTHENCRYPT:
            return "\xD6\xA4\xCA\xE9\xBC\xAF\x3A\xC9\xE8\xB1\xB8\xC8\xCF\xD6\xA4\xBC\xD3\xC3\xDC\xCA\xA7\xB0\xDC";  // 证书集:设备认证加密失败
        default: break;
        }
    } else {
        switch (code) {
        case ERR_CERTIFICATEX_GETDEVINFO:
            return "\xD6\xA4\xCA\xE9\x3A\xBB\xF1\xC8\xA1\xC9\xE8\xB1\xB8\xD0\xC5\xCF\xA2\xCA\xA7\xB0\xDC";  // 证书:获取设备信息失败
        case ERR_CERTIFICATEX_NOKEYSN:
            return "\xD6\xA4\xCA\xE9\x3A\xC9\xE8\xB1\xB8\xD0\xF2\xC1\xD0\xBA\xC5\xCE\xAA\xBF\xD5";  // 证书:设备序列号为空
        default: break;
        }
    }
    // Null sends errorText on to its bare family prefix.
    return nullptr;
}

std::mutex g_logPathMutex;
std::string g_logPath = std::string("/tmp/libMOTRU/log/") + "/motrudebug.log";

}  // namespace

std::string errorText(ErrFamily family, int code) {
    int first = family == ErrFamily::Collection ? 0 : kCertificateFirstRow;
    int last = family == ErrFamily::Collection ? kCollectionRows : kFilledRows;
    // Only the family's own rows are searched, so a code number can't pick up the other family's
    // message. The first row that has both the code and a text wins.
    for (int row = first; row < last; ++row) {
        if (errArr[row].code == code && errArr[row].text) return errArr[row].text;
    }
    // Reached only after the certificate rows had no match. The nested call uses the Collection
    // family, so it can't come back here and recursion stops at one level.
    if (family == ErrFamily::Certificate && code == ERR_CERTIFICATECOLLECTIONX_BASE64DECODE)
        return errorText(ErrFamily::Collection, ERR_CERTIFICATECOLLECTIONX_BASE64DECODE);
    if (const char* t = extraText(family, code)) return t;
    // Never selected in practice: every recorded code has a row or a text above.
    return family == ErrFamily::Collection ? "\xD6\xA4\xCA\xE9\xBC\xAF\x3A" : "\xD6\xA4\xCA\xE9\x3A";
}

void logtoqvlog(const char* message) {
    std::string path;
    {
        // The path is copied under the lock and the lock dropped before any file access, so a slow
        // disk doesn't hold up other threads.
        std::lock_guard<std::mutex> lock(g_logPathMutex);
        path = g_logPath;
    }
    // The log lives under /tmp: never written through a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    // O_CREAT makes the file but not its directory, so a missing directory ends here.
    if (fd < 0) return;
    const char* p = message ? message : "";
    size_t left = std::strlen(p);
    // A write may take only part of the text, so the loop advances by what was accepted. No
    // newline is added.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}

void setDebugLogPathForTests(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_logPathMutex);
    g_logPath = path;
}

int ErrorState::record(ErrFamily family, int code) {
    LastError = code;
    ErrorString = errorText(family, code);
    // Exactly 1 turns logging on; other non-zero values don't.
    if (Debug == 1) motru::logtoqvlog(ErrorString.c_str());
    return code;
}

}  // namespace motru

extern "C" void logtoqvlog(char* message) { motru::logtoqvlog(message); }
