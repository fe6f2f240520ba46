// Entry of the desktop program.
#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "loadMOTRU.h"
#include "util.h"

int main(int argc, char** argv) {
    if (!util::checkOnly()) {
        QApplication app(argc, argv);
        QMessageBox box(QMessageBox::NoIcon, QString(), "Please don't run twice!");
        box.exec();
        return 0;
    }

    QApplication app(argc, argv);

    if (!loadMOTRU::getInstance()) {
        QMessageBox box(QMessageBox::NoIcon, QString(), QString::fromUtf8("MOTRU接口加载失败"));
        box.exec();
    }

    // The main window, tray and local service are not built yet: nothing to run.
    return 0;
}
