#include "TestTree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace motru_test {

TestTree::TestTree() {
    char tmpl[] = "/tmp/motru-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    m_root = tmpl;
    for (const char* d : {"/bin", "/lib", "/drivers"}) mkdir((m_root + d).c_str(), 0700);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) m_oldCwd = cwd;
    if (chdir(bin().c_str()) != 0) throw std::runtime_error("chdir");
}

TestTree::~TestTree() {
    if (!m_oldCwd.empty() && chdir(m_oldCwd.c_str()) != 0) std::perror("chdir");
    if (!std::getenv("MOTRU_KEEP_TREES")) run("rm -rf " + shellQuote(m_root));
}

void TestTree::writeFile(const std::string& rel, const std::string& content) const {
    std::ofstream f(path(rel), std::ios::binary | std::ios::trunc);
    f << content;
}

std::string TestTree::readFile(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void TestTree::writeProviderConf(const std::vector<std::pair<std::string, std::string>>& providers) const {
    std::string text;
    for (const auto& p : providers) {
        text += "[" + p.first + "]\n";
        text += "SKFSOPath = \"" + p.second + "\"\n";
        text += "AUTHKEY = \"0000\"\n\n";
    }
    writeFile("drivers/provider.conf", text);
}

std::string stageDir() { return MOTRU_STAGE_DIR; }
std::string stageBin(const std::string& name) { return stageDir() + "/bin/" + name; }
std::string stageLib(const std::string& name) { return stageDir() + "/lib/" + name; }

int run(const std::string& command, std::string* out) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int status = pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuote(const std::string& s) {
    std::string r = "'";
    for (char c : s) {
        if (c == '\'')
            r += "'\\''";
        else
            r += c;
    }
    return r + "'";
}

}  // namespace motru_test
