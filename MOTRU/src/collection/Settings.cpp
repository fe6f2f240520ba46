#include "Settings.h"

#include <iniparser.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace motru {

namespace {

// The reader's syntax-error report quotes the offending line, which may hold
// a PIN or a key: keep the file and line number, drop the text.
int reportIniError(const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return n;
    if (char* quoted = std::strstr(buf, "\n-> ")) quoted[1] = '\0';
    return std::fputs(buf, stderr);
}

}  // namespace

void quietIniErrors() {
    static std::once_flag once;
    std::call_once(once, [] { iniparser_set_error_callback(reportIniError); });
}

LibrarySettings loadLibrarySettings(const char* path) {
    quietIniErrors();
    LibrarySettings s;
    if (access(path, R_OK) != 0) return s;
    dictionary* ini = iniparser_load(path);
    if (!ini) return s;
    const char* pin = iniparser_getstring(ini, "library:defaultuserpin", nullptr);
    if (pin && *pin) s.defaultUserPin = pin;
    const char* key = iniparser_getstring(ini, "library:deviceauthkey", nullptr);
    if (key && *key) s.deviceAuthKey = key;
    iniparser_freedict(ini);
    return s;
}

}  // namespace motru
