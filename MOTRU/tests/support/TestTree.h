// A temporary deployment tree for library tests: <root>/bin (the working
// directory while the tree lives), <root>/lib and <root>/drivers.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace motru_test {

class TestTree {
public:
    TestTree();
    ~TestTree();
    TestTree(const TestTree&) = delete;
    TestTree& operator=(const TestTree&) = delete;

    const std::string& root() const { return m_root; }
    std::string bin() const { return m_root + "/bin"; }
    std::string lib() const { return m_root + "/lib"; }
    std::string drivers() const { return m_root + "/drivers"; }
    std::string path(const std::string& rel) const { return m_root + "/" + rel; }

    void writeFile(const std::string& rel, const std::string& content) const;
    std::string readFile(const std::string& rel) const;

    // Writes drivers/provider.conf with one section per (name, SKFSOPath).
    void writeProviderConf(const std::vector<std::pair<std::string, std::string>>& providers) const;

private:
    std::string m_root;
    std::string m_oldCwd;
};

// Staged build outputs.
std::string stageDir();
std::string stageBin(const std::string& name);
std::string stageLib(const std::string& name);

// Runs a shell command; returns its exit status and, when out is given, its standard output.
int run(const std::string& command, std::string* out = nullptr);
std::string shellQuote(const std::string& s);

}  // namespace motru_test
