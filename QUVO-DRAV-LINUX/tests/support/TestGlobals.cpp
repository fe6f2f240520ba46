// The program's process-wide log and context for test executables: the log
// goes to a file of this process under the temporary directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Qt wants a runtime directory private to the user; test processes started outside a
// login session (CI, test discovery during the build) get one under the temporary directory.
struct PrivateRuntimeDir {
    PrivateRuntimeDir() {
        if (std::getenv("XDG_RUNTIME_DIR")) return;
        const std::string dir =
            (std::filesystem::temp_directory_path() / ("quvo-test-runtime-" + std::to_string(::getuid()))).string();
        ::mkdir(dir.c_str(), 0700);
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
            (st.st_mode & 0777) == 0700)
            ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
} g_runtimeDir;
}  // namespace

KLog g_mklog(g_testLog.path);
CAppContext g_AppContext;

// Leaks inside the font library and the offscreen platform plugin that Qt
// widgets load, and inside QtWebKit's caches (the window's web views), are not ours.
// Nor is the private part of a thread that Qt starts for itself and that is
// sometimes still going when the process ends: its allocation's stack stops
// inside QThread's constructor. A thread object of ours that leaks is still
// reported, through its own allocation.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libQt5WebKit.so\nleak:libqoffscreen.so\nleak:QThread::QThread\n";
}
