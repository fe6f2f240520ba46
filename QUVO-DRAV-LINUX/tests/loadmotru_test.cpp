// Binding the certificate library's 92 entry points in a temporary tree
// (working directory <tmp>/bin, library <tmp>/lib/libMOTRU.so).
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "TestTree.h"
#include "loadMOTRU.h"

namespace fs = std::filesystem;
using motru_test::TestTree;

namespace {

// Installs a library file as <tree>/lib/libMOTRU.so: a new file each time,
// so the loader never sees a file it opened before.
void install(const TestTree& tree, const std::string& from) {
    const fs::path tmp = tree.path("lib/.libMOTRU.so.new");
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, tree.path("lib/libMOTRU.so"));
}

QString g_debugText;
void captureDebug(QtMsgType, const QMessageLogContext&, const QString& msg) { g_debugText += msg + "\n"; }

}  // namespace

TEST(LoadMotru, BindsAll92NamesInTheirSlots) {
    TestTree tree;
    install(tree, QUVO_STUB_LIB);
    const std::string lib = tree.path("lib/libMOTRU.so");
    loadMOTRU table;
    ASSERT_EQ(table.dlsymAllInterface(lib.c_str()), 0);

    void* handle = ::dlopen(lib.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    int count = 0;
#define CHECK_SLOT(slot, name)                                                       \
    EXPECT_EQ(reinterpret_cast<void*>(table.name), ::dlsym(handle, #name)) << #name; \
    EXPECT_NE(table.name, nullptr) << #name;                                         \
    ++count;
    MOTRU_EXPORTS(CHECK_SLOT)
#undef CHECK_SLOT
    EXPECT_EQ(count, 92);
    // Each stub answers 1000 + its slot.
    EXPECT_EQ(table.CertificateX_new(nullptr), 1000);
    EXPECT_EQ(table.CertificateX_DigestFinal(nullptr, 0, nullptr, nullptr), 1062);
    EXPECT_EQ(table.CertificateCollectionX_new(nullptr), 1063);
    EXPECT_EQ(table.CertificateCollectionX_ChangeUserPin(nullptr, "", "", "", "", "", nullptr), 1091);
    ::dlclose(handle);
}

TEST(LoadMotru, LibraryMissingOneNameIsRefused) {
    TestTree tree;
    install(tree, QUVO_STUB_MISSING_LIB);
    const std::string lib = tree.path("lib/libMOTRU.so");
    loadMOTRU table;
    EXPECT_EQ(table.dlsymAllInterface(lib.c_str()), -2);
    EXPECT_EQ(table.CertificateCollectionX_ChangeUserPin, nullptr);
    EXPECT_NE(table.CertificateCollectionX_VerifyUserPin, nullptr);  // the others did resolve

    // The singleton hands out no table for such a library (checked in a
    // child process, so this process's singleton stays unbound).
    EXPECT_EXIT(std::exit(loadMOTRU::getInstance() == nullptr ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(LoadMotru, MissingFileGivesMinusOneAndTheLoadersText) {
    TestTree tree;
    g_debugText.clear();
    QtMessageHandler old = qInstallMessageHandler(captureDebug);
    loadMOTRU table;
    EXPECT_EQ(table.dlsymAllInterface(), -1);
    qInstallMessageHandler(old);
    EXPECT_TRUE(g_debugText.contains("../lib/libMOTRU.so")) << g_debugText.toStdString();
    EXPECT_EQ(table.CertificateX_new, nullptr);
}

TEST(LoadMotru, SingletonRetriesAfterFailureAndBindsOnce) {
    TestTree tree;
    EXPECT_EQ(loadMOTRU::getInstance(), nullptr);
    EXPECT_EQ(loadMOTRU::getInstance(), nullptr);  // tries again, fails again

    install(tree, QUVO_STUB_LIB);
    std::vector<loadMOTRU*> got(8, nullptr);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            got[i] = loadMOTRU::getInstance();
        });
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(std::set<loadMOTRU*>(got.begin(), got.end()).size(), 1u);
    EXPECT_EQ(got[0]->CertificateCollectionX_ChangeUserPin(nullptr, "", "", "", "", "", nullptr), 1091);

    // Bound for good: the file no longer matters.
    fs::remove(tree.path("lib/libMOTRU.so"));
    EXPECT_EQ(loadMOTRU::getInstance(), got[0]);
}

TEST(LoadMotru, BindsTheRealLibrary) {
    const std::string real = std::string(QUVO_STAGE_DIR) + "/lib/libMOTRU.so";
    if (!fs::exists(real)) GTEST_SKIP() << "the library is not built: " << real;
    TestTree tree;
    install(tree, real);
    loadMOTRU table;
    ASSERT_EQ(table.dlsymAllInterface(tree.path("lib/libMOTRU.so").c_str()), 0);
    // Every export but the constructors answers 1 for a null handle.
    int version = 0;
    EXPECT_EQ(table.CertificateX_get_Version(nullptr, &version), 1);
    EXPECT_EQ(table.CertificateCollectionX_free(nullptr), 1);
    void* collection = nullptr;
    ASSERT_EQ(table.CertificateCollectionX_new(&collection), 0);
    ASSERT_NE(collection, nullptr);
    EXPECT_EQ(table.CertificateCollectionX_free(collection), 0);
}
