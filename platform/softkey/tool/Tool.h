// The softkey command-line tool: creates, changes and lists virtual key stores.
#pragma once

#include <string>
#include <vector>

namespace softkey {

// Runs one command line (without the program name); prints JSON to stdout,
// errors to stderr; returns the exit status.
int runTool(const std::string& exePath, const std::vector<std::string>& args);

}  // namespace softkey
