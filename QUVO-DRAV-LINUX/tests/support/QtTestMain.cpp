// Test main with a Qt application object (offscreen unless a platform is set).
#include <gtest/gtest.h>

#include <QApplication>

namespace {
// Kept for the life of the process: the offscreen platform leaves its screen
// objects behind when the application object is destroyed.
QApplication* g_app = nullptr;
}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int qtArgc = 1;
    static char* qtArgv[] = {argv[0], nullptr};
    g_app = new QApplication(qtArgc, qtArgv);
    return RUN_ALL_TESTS();
}
