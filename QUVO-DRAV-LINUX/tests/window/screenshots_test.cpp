// Renders the window's pages, the PIN prompt and the message boxes to PNG
// files under build/screenshots/, so the window can be looked at without a
// display, and checks that each picture shows what its page is for.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>
#include <QWebFrame>
#include <QWebPage>
#include <QWebView>

#include "WindowEnv.h"
#include "mainwindow.h"
#include "setpindialog.h"
#include "windowSupport.h"

using wintest::waitUntil;
using wintest::WindowEnv;

namespace {

void save(QWidget* widget, const QString& name) {
    // Widgets added to layouts show up (and lay out) from the event loop.
    for (int pass = 0; pass < 5; ++pass) {
        // Delivers posted events such as layout requests. Handling them can post further ones,
        // hence several passes before the picture is taken.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    // The directory comes from a macro set by the build. mkpath() also succeeds if it already
    // exists.
    QDir().mkpath(QUVO_SCREENSHOT_DIR);
    const QString path = QString(QUVO_SCREENSHOT_DIR) + "/" + name + ".png";
    // grab() draws the widget and its children into a pixmap, so nothing has to be on a screen. A
    // failed assertion here leaves only save(); the calling test goes on.
    ASSERT_TRUE(widget->grab().save(path)) << path.toStdString();
}

// The texts a user sees in root: its title and those of its visible labels,
// buttons, fields, text boxes, tables, tabs, web pages and status bar.
QStringList visibleTexts(QWidget* root) {
    QStringList out = {root->windowTitle()};
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    // findChildren() looks through all levels but leaves out root itself.
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        // A widget is not visible if a parent is hidden. This drops the pages behind the current
        // one and the contents of other tabs, which the hidden lists of expectShows() rely on.
        if (!w->isVisible()) continue;
        if (auto* l = qobject_cast<QLabel*>(w)) out << l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) out << b->text();
        if (auto* e = qobject_cast<QLineEdit*>(w)) out << e->text();
        if (auto* t = qobject_cast<QTextEdit*>(w)) out << t->toPlainText();
        if (auto* s = qobject_cast<QStatusBar*>(w)) out << s->currentMessage();
        // Text inside a page is not made of widgets, so it has to be taken from the web frame.
        if (auto* v = qobject_cast<QWebView*>(w)) out << v->page()->mainFrame()->toPlainText();
        // Titles of all tabs are listed, current or not. A tab's title therefore does not prove
        // that its page is open.
        if (auto* bar = qobject_cast<QTabBar*>(w))
            for (int i = 0; i < bar->count(); ++i) out << bar->tabText(i);
        if (auto* table = qobject_cast<QTableWidget*>(w)) {
            // Header and cell items are null where none was set, so each is tested before its text
            // is read.
            for (int c = 0; c < table->columnCount(); ++c)
                if (table->horizontalHeaderItem(c)) out << table->horizontalHeaderItem(c)->text();
            for (int r = 0; r < table->rowCount(); ++r)
                for (int c = 0; c < table->columnCount(); ++c)
                    if (table->item(r, c)) out << table->item(r, c)->text();
        }
    }
    return out;
}

// Every text of shown is seen somewhere in root (as part of a text), none of hidden is.
void expectShows(QWidget* root, const QStringList& shown, const QStringList& hidden = {}) {
    // Joined with line breaks, so a searched text cannot match across the end of one widget's text
    // and the start of the next.
    const QString all = visibleTexts(root).join('\n');
    // Expectations rather than assertions, so one run reports each missing or unwanted text.
    for (const QString& t : shown) EXPECT_TRUE(all.contains(t)) << "not shown: " << t.toStdString();
    for (const QString& t : hidden) EXPECT_FALSE(all.contains(t)) << "shown: " << t.toStdString();
}

// Looks at hidden web views as well, unlike visibleTexts(). It serves to wait for a page to load,
// not to prove that the user sees it.
bool webViewShows(const MainWindow& window, const QString& text) {
    for (QWebView* view : window.findChildren<QWebView*>())
        if (view->page()->mainFrame()->toPlainText().contains(text)) return true;
    return false;
}

void click(MainWindow& window, const char* button) { window.findChild<QPushButton*>(button)->click(); }

QString currentPage(const MainWindow& window) {
    return window.findChild<QStackedWidget*>("stackedWidget")->currentWidget()->objectName();
}

// The visible buttons of a grid, in their cells' order.
QStringList gridButtons(const MainWindow& window, const char* grid) {
    QStringList out;
    // Layouts are QObjects with names too, so findChild() finds the grid directly.
    QGridLayout* layout = window.findChild<QGridLayout*>(grid);
    for (int i = 0; i < layout->count(); ++i) {
        QWidget* w = layout->itemAt(i)->widget();
        // Spacers and nested layouts have no widget and are passed over. Each visible widget in
        // these grids must be a button, as the cast is used without a test.
        if (w && w->isVisible()) out << qobject_cast<QAbstractButton*>(w)->text();
    }
    return out;
}

// What every page shows beside its own content: the connection state, the
// notices and the recommended applications.
const QStringList kFrame = {"  √已连接至服务器", "系统维护公告", "最新公告", "推荐应用", "应用0", "应用3"};

}  // namespace

TEST(WindowScreenshots, PagesPromptAndBoxes) {
    WindowEnv env;
    env.addContainer("B");
    wintest::CertSpec spec;
    // Near enough to expiry for the warning and for renewal. The default CertSpec used further
    // down gives the opposite case.
    spec.notAfterDays = 12;
    spec.commonName = "张三";
    spec.extensions = {{"1.2.156.10260.4.1.1", "110101199003070000"}, {"2.4.16.11.7.3", "91110000MA01"}};
    // Only the two signing certificates are replaced; the encryption certificates stay as the key
    // tool issued them.
    env.reissue("A", true, spec);
    env.reissue("B", true, spec);
    // Both delays are set before the window exists. The long refresh delay leaves the fetching of
    // the lists to the explicit call below, and the short step limit keeps the later check quick.
    windowDelays().refreshListsMs = 10000;
    windowDelays().checkStepMaxMs = 1;
    env.writeNotice();  // the view shows the page of the last download

    MainWindow window;
    // Without show() no widget counts as visible and visibleTexts() would find next to nothing.
    window.show();
    // The page loads through the event loop, so it is not there when show() returns. The same
    // holds for the connection state awaited next, which each picture is expected to show as
    // connected.
    ASSERT_TRUE(waitUntil([&] { return webViewShows(window, "系统维护公告"); }));
    ASSERT_TRUE(waitUntil([&] { return !window.statusBar()->currentMessage().contains("检测中"); }));
    // The lists and recommended applications, as a refresh fetches them.
    QMetaObject::invokeMethod(&window, "m_RefreshAction");
    window.checkCertNotAfter();

    // Key page: the certificate pair with the expiry warning.
    save(&window, "01-certificates-expiry-warning");
    EXPECT_EQ(currentPage(window), "page_UKey");
    // Four applications, matching the count WindowEnv scripts into its portal.
    EXPECT_EQ(gridButtons(window, "gridLayout_App"), (QStringList{"应用0", "应用1", "应用2", "应用3"}));
    expectShows(&window,
                kFrame + QStringList{"查看证书", "修改PIN", "签名证书", "加密证书", "张三", "身份证号",
                                     "110101199003070000", "2.4.16.11.7.3", "91110000MA01", "证书过期时间",
                                     "证书即将过期 请及时进行延期", "导出证书", "延期证书"},
                {"hcx", "校 验", "一键检查", "业务0"});
    EXPECT_GT(window.findChild<QTableWidget*>("tableWidget_EncryptCert")->rowCount(), 5);

    // No certificate is selected yet, so the export only opens a message box. The action is armed
    // first because the box blocks the slot, and its accept() lets the slot return.
    wintest::onNextModal([](QWidget* box) {
        save(box, "08-box-select-certificate");
        expectShows(box, {"QUVO-DRAV", "请先点击选中需要导出的证书", "OK"});
        static_cast<QMessageBox*>(box)->accept();
    });
    QMetaObject::invokeMethod(&window, "on_pushButton_CertOutput_clicked");
    auto* sign = window.findChild<QTableWidget*>("tableWidget_SignCert");
    // An assertion, because row 2 is used directly below.
    ASSERT_GT(sign->rowCount(), 3);
    // Selecting a cell in code does not emit itemClicked, so the slot is called by name with the
    // same item.
    sign->setCurrentCell(2, 1);
    QMetaObject::invokeMethod(&window, "on_tableWidget_SignCert_itemClicked",
                              Q_ARG(QTableWidgetItem*, sign->item(2, 1)));
    save(&window, "02-certificates-value-clicked");
    EXPECT_EQ(sign->item(2, 0)->text(), "证书主题");
    EXPECT_TRUE(sign->item(2, 1)->isSelected());
    // A click on a value copies it in full to the text box below the tables.
    EXPECT_EQ(window.findChild<QTextEdit*>("textEdit_CetInf")->toPlainText(), sign->item(2, 1)->text());
    EXPECT_TRUE(sign->item(2, 1)->text().contains("张三"));

    // A certificate far from its expiry may not be renewed.
    env.reissue("A", true, wintest::CertSpec{});
    env.reissue("B", true, wintest::CertSpec{});
    // The files on the key have changed behind the window's back, so it has to read the
    // certificates again before the renewal is tried.
    window.parseCert();
    wintest::onNextModal([](QWidget* box) {
        save(box, "09-box-renewal-refused");
        expectShows(box, {"证书延期", "距离过期尚有时日，请勿延期", "OK"});
        static_cast<QMessageBox*>(box)->accept();
    });
    click(window, "pushButton_CertRenewel");

    // PIN tab with a wrong PIN.
    auto* tabs = window.findChild<QTabWidget*>("tabWidget_UKeyManager");
    // Two steps for one user click: the slot does the work of the click, and setCurrentIndex()
    // brings the page to the front. Neither implies the other, as setCurrentIndex() does not emit
    // tabBarClicked.
    QMetaObject::invokeMethod(&window, "on_tabWidget_UKeyManager_tabBarClicked", Q_ARG(int, 1));
    tabs->setCurrentIndex(1);
    // The first wrong try on this key takes the counter from 10 to 9, the number expected in the
    // message.
    window.findChild<QLineEdit*>("lineEdit_PIN")->setText("12345678");
    click(window, "pushButton_Verify");
    save(&window, "03-pin-tab-wrong-pin");
    auto* tips = window.findChild<QLineEdit*>("lineEdit_Tips");
    EXPECT_EQ(tips->palette().color(QPalette::Text), QColor(Qt::green));
    expectShows(&window,
                kFrame + QStringList{"验证PIN", "请输入PIN：", "校 验", "修改PIN", "请输入旧PIN：", "请输入新PIN：",
                                     "请确认新PIN：", "您输入的密码有误!您还可以尝试9次", "确 定", "重 置"},
                {"签名证书", "导出证书"});

    click(window, "pushButton_Diagnose");
    click(window, "pushButton_OneKeyCheck");
    save(&window, "04-diagnose-checked");
    EXPECT_EQ(currentPage(window), "page_Diagnose");
    // A full bar and the closing text together show that the check ran to its end.
    EXPECT_EQ(window.findChild<QProgressBar*>("progressBar_OneKeyCheck")->value(), 100);
    expectShows(&window, kFrame + QStringList{"一键检查", "系统检测完成！"}, {"校 验", "签名证书", "业务0"});

    click(window, "pushButton_UserService");
    // The page comes from the fake portal over HTTP, so its text has to be awaited before the
    // picture.
    ASSERT_TRUE(waitUntil([&] { return webViewShows(window, "User service"); }));
    save(&window, "05-user-service");
    EXPECT_EQ(currentPage(window), "page_UserService");
    expectShows(&window, kFrame + QStringList{"User service", "Help"}, {"一键检查", "业务0"});

    click(window, "pushButton_BussinessService");
    save(&window, "06-business-services");
    EXPECT_EQ(currentPage(window), "page_BussinessService");
    // Seven services, again the count scripted by WindowEnv.
    EXPECT_EQ(gridButtons(window, "gridLayout_BussinessService"),
              (QStringList{"业务0", "业务1", "业务2", "业务3", "业务4", "业务5", "业务6"}));
    // The user page is still loaded in its web view but hidden now, so its text must no longer be
    // found.
    expectShows(&window, kFrame, {"User service", "一键检查"});

    SetPinDialog prompt(&window);
    wintest::onNextModal([](QWidget* dialog) {
        auto* edit = dialog->findChild<QLineEdit*>("lineEdit");
        // Typed before saving, so the picture shows how the field masks its characters.
        edit->setText("abcdefgh");
        save(dialog, "07-pin-prompt");
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
        EXPECT_TRUE(edit->isVisible());
        expectShows(dialog, {"请输入PIN码：", "OK", "Cancel"});
        // Ends exec() below; without it the test would hang in the prompt.
        static_cast<QDialog*>(dialog)->reject();
    });
    prompt.exec();
}
