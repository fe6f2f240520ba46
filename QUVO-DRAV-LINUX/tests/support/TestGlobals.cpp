// The program's process-wide log and context for test executables: the log
// goes to a file of this process under the temporary directory.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "appContext.h"
#include "klog.h"

namespace {
std::string testLogPath() {
    return (std::filesystem::temp_directory_path() / ("quvo-test-" + std::to_string(::getpid()) + ".log")).string();
}
struct RemoveAtExit {
    std::string path = testLogPath();
    ~RemoveAtExit() { std::remove(path.c_str()); }
} g_testLog;
}  // namespace

KLog g_mklog(g_testLog.path);
CAppContext g_AppContext;

// Leaks inside the font library and the offscreen platform plugin that Qt
// widgets load, and inside QtWebKit's caches (the window's web views), are not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libQt5WebKit.so\nleak:libqoffscreen.so\n";
}
