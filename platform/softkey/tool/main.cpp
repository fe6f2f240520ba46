/*
 * Finds the running program's own path through /proc, falling back to argv[0], and passes it with
 * the arguments to runTool.
 */
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "Tool.h"

int main(int argc, char** argv) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string exePath = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(argv[0]);
    return softkey::runTool(exePath, std::vector<std::string>(argv + 1, argv + argc));
}
