// Renders the window's pages, the PIN prompt and the message boxes to PNG
// files under build/screenshots/, so the window can be looked at without a display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPushButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include "WindowEnv.h"
#include "mainwindow.h"
#include "setpindialog.h"
#include "windowSupport.h"

using wintest::WindowEnv;
using wintest::waitUntil;

namespace {

void save(QWidget* widget, const QString& name) {
    // Widgets added to layouts show up (and lay out) from the event loop.
    for (int pass = 0; pass < 5; ++pass) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    QDir().mkpath(QUVO_SCREENSHOT_DIR);
    const QString path = QString(QUVO_SCREENSHOT_DIR) + "/" + name + ".png";
    ASSERT_TRUE(widget->grab().save(path)) << path.toStdString();
}

bool webViewShows(const MainWindow& window, const QString& text) {
    for (QWebView* view : window.findChildren<QWebView*>())
        if (view->page()->mainFrame()->toPlainText().contains(text)) return true;
    return false;
}

void click(MainWindow& window, const char* button) { window.findChild<QPushButton*>(button)->click(); }

}  // namespace

TEST(WindowScreenshots, PagesPromptAndBoxes) {
    if (!wintest::libraryUsable()) GTEST_SKIP() << "the real library cannot be bound under AddressSanitizer";
    WindowEnv env;
    env.addContainer("B");
    wintest::CertSpec spec;
    spec.notAfterDays = 12;
    spec.commonName = "张三";
    spec.extensions = {{"1.2.156.10260.4.1.1", "110101199003070000"}, {"2.4.16.11.7.3", "91110000MA01"}};
    env.reissue("A", true, spec);
    env.reissue("B", true, spec);
    windowDelays().refreshListsMs = 10000;
    windowDelays().checkStepMaxMs = 1;
    env.writeNotice();  // the view shows the page of the last download

    MainWindow window;
    window.show();
    ASSERT_TRUE(waitUntil([&] { return webViewShows(window, "系统维护公告"); }));
    ASSERT_TRUE(waitUntil([&] { return !window.statusBar()->currentMessage().contains("检测中"); }));
    // The lists and recommended applications, as a refresh fetches them.
    QMetaObject::invokeMethod(&window, "m_RefreshAction");
    window.checkCertNotAfter();

    // Key page: the certificate pair with the expiry warning.
    save(&window, "01-certificates-expiry-warning");
    wintest::onNextModal([](QWidget* box) {
        save(box, "08-box-select-certificate");
        static_cast<QMessageBox*>(box)->accept();
    });
    QMetaObject::invokeMethod(&window, "on_pushButton_CertOutput_clicked");
    auto* sign = window.findChild<QTableWidget*>("tableWidget_SignCert");
    ASSERT_GT(sign->rowCount(), 3);
    sign->setCurrentCell(2, 1);
    QMetaObject::invokeMethod(&window, "on_tableWidget_SignCert_itemClicked", Q_ARG(QTableWidgetItem*, sign->item(2, 1)));
    save(&window, "02-certificates-value-clicked");

    // A certificate far from its expiry may not be renewed.
    env.reissue("A", true, wintest::CertSpec{});
    env.reissue("B", true, wintest::CertSpec{});
    window.parseCert();
    wintest::onNextModal([](QWidget* box) {
        save(box, "09-box-renewal-refused");
        static_cast<QMessageBox*>(box)->accept();
    });
    click(window, "pushButton_CertRenewel");

    // PIN tab with a wrong PIN.
    auto* tabs = window.findChild<QTabWidget*>("tabWidget_UKeyManager");
    QMetaObject::invokeMethod(&window, "on_tabWidget_UKeyManager_tabBarClicked", Q_ARG(int, 1));
    tabs->setCurrentIndex(1);
    window.findChild<QLineEdit*>("lineEdit_PIN")->setText("12345678");
    click(window, "pushButton_Verify");
    save(&window, "03-pin-tab-wrong-pin");

    click(window, "pushButton_Diagnose");
    click(window, "pushButton_OneKeyCheck");
    save(&window, "04-diagnose-checked");

    click(window, "pushButton_UserService");
    ASSERT_TRUE(waitUntil([&] { return webViewShows(window, "User service"); }));
    save(&window, "05-user-service");

    click(window, "pushButton_BussinessService");
    save(&window, "06-business-services");

    SetPinDialog prompt(&window);
    wintest::onNextModal([](QWidget* dialog) {
        dialog->findChild<QLineEdit*>("lineEdit")->setText("abcdefgh");
        save(dialog, "07-pin-prompt");
        static_cast<QDialog*>(dialog)->reject();
    });
    prompt.exec();
}
