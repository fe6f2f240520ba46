// The main window's form and look, and the PIN prompt's form.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTabBar>
#include <QTabWidget>

#include "WindowEnv.h"
#include "mainwindow.h"
#include "setpindialog.h"
#include "windowSupport.h"

using wintest::WindowEnv;

namespace {

WindowEnv::Options noKey() {
    WindowEnv::Options o;
    o.key = false;
    o.library = false;
    return o;
}

struct Placed {
    const char* name;
    const char* cls;
    const char* parent;
    QRect geometry;
    const char* text;  // nullptr: not checked
};

const Placed kForm[] = {
    {"widgetTitle", "QWidget", "centralWidget", {0, 0, 900, 100}, nullptr},
    {"pushButton_close", "QPushButton", "widgetTitle", {877, 0, 23, 21}, ""},
    {"pushButton_minimum", "QPushButton", "widgetTitle", {854, 0, 23, 21}, ""},
    {"pushButton_refresh", "QPushButton", "widgetTitle", {831, 0, 23, 21}, ""},
    {"pushButton_UKey", "QPushButton", "widgetTitle", {159, 22, 85, 78}, ""},
    {"pushButton_Diagnose", "QPushButton", "widgetTitle", {244, 22, 85, 78}, ""},
    {"pushButton_UserService", "QPushButton", "widgetTitle", {329, 22, 85, 78}, ""},
    {"pushButton_BussinessService", "QPushButton", "widgetTitle", {414, 22, 85, 78}, ""},
    {"stackedWidget", "QStackedWidget", "centralWidget", {0, 100, 650, 476}, nullptr},
    {"tabWidget_UKeyManager", "QTabWidget", "page_UKey", {0, 0, 650, 476}, nullptr},
    {"widget_CertTitle", "QWidget", "tab_CheckCert", {0, 0, 648, 90}, nullptr},
    {"tableWidget_SignCert", "QTableWidget", "tab_CheckCert", {0, 90, 324, 250}, nullptr},
    {"tableWidget_EncryptCert", "QTableWidget", "tab_CheckCert", {324, 90, 324, 250}, nullptr},
    {"textEdit_CetInf", "QTextEdit", "tab_CheckCert", {25, 350, 600, 40}, nullptr},
    {"pushButton_CertPrev", "QPushButton", "tab_CheckCert", {290, 400, 30, 30}, "<"},
    {"pushButton_CertNext", "QPushButton", "tab_CheckCert", {325, 400, 30, 30}, ">"},
    {"pushButton_CertOutput", "QPushButton", "tab_CheckCert", {170, 400, 104, 30}, "导出证书"},
    {"pushButton_CertRenewel", "QPushButton", "tab_CheckCert", {370, 400, 104, 30}, "延期证书"},
    {"widget_PinModifyTitle", "QWidget", "tab_PinModify", {0, 0, 648, 90}, nullptr},
    {"widget_PinLeft", "QWidget", "tab_PinModify", {0, 90, 200, 356}, nullptr},
    {"label", "QLabel", "tab_PinModify", {200, 100, 70, 20}, "验证PIN"},
    {"label_2", "QLabel", "tab_PinModify", {200, 130, 70, 15}, "请输入PIN："},
    {"lineEdit_PIN", "QLineEdit", "tab_PinModify", {320, 130, 200, 23}, ""},
    {"pushButton_Verify", "QPushButton", "tab_PinModify", {530, 130, 83, 24}, "校 验"},
    {"label_3", "QLabel", "tab_PinModify", {200, 190, 70, 20}, "修改PIN"},
    {"label_4", "QLabel", "tab_PinModify", {200, 220, 91, 16}, "请输入旧PIN："},
    {"label_5", "QLabel", "tab_PinModify", {200, 250, 91, 16}, "请输入新PIN："},
    {"label_6", "QLabel", "tab_PinModify", {200, 280, 91, 16}, "请确认新PIN："},
    {"lineEdit_OldPin", "QLineEdit", "tab_PinModify", {320, 220, 200, 23}, ""},
    {"lineEdit_NewPin", "QLineEdit", "tab_PinModify", {320, 250, 200, 23}, ""},
    {"lineEdit_NewPinVerify", "QLineEdit", "tab_PinModify", {320, 280, 200, 23}, ""},
    {"lineEdit_Tips", "QLineEdit", "tab_PinModify", {200, 310, 440, 40}, "提示：新PIN长度为8-16位，区分大小写"},
    {"pushButton_Confirm", "QPushButton", "tab_PinModify", {200, 380, 94, 30}, "确 定"},
    {"pushButton_Reset", "QPushButton", "tab_PinModify", {350, 380, 94, 30}, "重 置"},
    {"widget_DiagnoseTitle", "QWidget", "page_Diagnose", {0, 0, 648, 90}, nullptr},
    {"pushButton_OneKeyCheck", "QPushButton", "widget_DiagnoseTitle", {500, 30, 125, 36}, "一键检查"},
    {"progressBar_OneKeyCheck", "QProgressBar", "widget_DiagnoseTitle", {110, 20, 360, 15}, nullptr},
    {"label_OneKeyCheck", "QLabel", "widget_DiagnoseTitle", {120, 50, 141, 16}, ""},
    {"verticalLayoutWidget", "QWidget", "page_UserService", {0, 0, 641, 471}, nullptr},
    {"gridLayoutWidget", "QWidget", "page_BussinessService", {0, 0, 641, 471}, nullptr},
    {"widget_Right", "QWidget", "centralWidget", {650, 100, 250, 476}, nullptr},
    {"widget_News", "QWidget", "widget_Right", {0, 0, 250, 25}, nullptr},
    {"label_News", "QLabel", "widget_News", {10, 5, 61, 15}, "最新公告"},
    {"verticalLayoutWidget_2", "QWidget", "widget_Right", {0, 30, 251, 151}, nullptr},
    {"widget_App", "QWidget", "widget_Right", {0, 180, 250, 25}, nullptr},
    {"label_App", "QLabel", "widget_App", {10, 7, 61, 15}, "推荐应用"},
    {"gridLayoutWidget_2", "QWidget", "widget_Right", {0, 210, 251, 261}, nullptr},
};

QString textOf(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return QString();
}

}  // namespace

TEST(WindowForm, WidgetsHaveTheirNamesPlacesAndTexts) {
    WindowEnv env(noKey());
    MainWindow window;
    for (const Placed& p : kForm) {
        SCOPED_TRACE(p.name);
        auto* w = window.findChild<QWidget*>(p.name);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->inherits(p.cls)) << w->metaObject()->className();
        ASSERT_NE(w->parentWidget(), nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QString(p.parent));
        EXPECT_EQ(w->geometry(), p.geometry);
        if (p.text) {
            EXPECT_EQ(textOf(w), QString::fromUtf8(p.text));
        }
    }
    for (const char* edit : {"lineEdit_PIN", "lineEdit_OldPin", "lineEdit_NewPin", "lineEdit_NewPinVerify"})
        EXPECT_EQ(window.findChild<QLineEdit*>(edit)->echoMode(), QLineEdit::Password) << edit;
    auto* tips = window.findChild<QLineEdit*>("lineEdit_Tips");
    EXPECT_TRUE(tips->isReadOnly());
    EXPECT_EQ(tips->alignment(), Qt::AlignCenter);

    auto* stack = window.findChild<QStackedWidget*>("stackedWidget");
    const QStringList pages = {"page_UKey", "page_Diagnose", "page_UserService", "page_BussinessService"};
    ASSERT_EQ(stack->count(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stack->widget(i)->objectName(), pages[i]);
    EXPECT_EQ(stack->currentIndex(), 0);
    auto* tabs = window.findChild<QTabWidget*>("tabWidget_UKeyManager");
    EXPECT_EQ(tabs->tabText(0), "查看证书");
    EXPECT_EQ(tabs->tabText(1), "修改PIN");
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_TRUE(tabs->font().bold());
}

TEST(WindowForm, LookOfTheFrameTitleAndTabs) {
    WindowEnv env(noKey());
    MainWindow window;
    EXPECT_EQ(window.objectName(), "MainWindow");
    EXPECT_EQ(window.windowTitle(), "Kavodrin");
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(window.minimumSize(), QSize(900, 625));
    EXPECT_EQ(window.maximumSize(), QSize(900, 625));
    EXPECT_FALSE(window.windowIcon().isNull());
    // Until the first net state arrives (no event has run yet).
    EXPECT_EQ(window.statusBar()->currentMessage(), "网络连接状态检测中...");

    const struct {
        const char* button;
        const char* tip;
    } tips[] = {{"pushButton_close", "关闭"}, {"pushButton_minimum", "最小化"}, {"pushButton_refresh", "刷新"}};
    for (const auto& t : tips) EXPECT_EQ(window.findChild<QPushButton*>(t.button)->toolTip(), t.tip);

    auto* tabs = window.findChild<QTabWidget*>("tabWidget_UKeyManager");
    EXPECT_EQ(tabs->styleSheet(),
              "QTabWidget::pane{border: 0.5px solid gray;}"
              "QTabBar::tab{background-image:url(:/new/prefix1/skin/tabbar_normal.png);min-width:100px; "
              "min-height:30px; }"
              "QTabBar::tab:hover{background-image:url(:/new/prefix1/skin/tabbar_hover.png);}"
              "QTabBar::tab:selected{background-image:url(:/new/prefix1/skin/btn.png);}");
    window.show();
    for (int i = 0; i < 2; ++i) {
        const QRect r = tabs->tabBar()->tabRect(i);
        EXPECT_GE(r.width(), 100);
        EXPECT_GE(r.height(), 30);
    }
    EXPECT_EQ(window.findChild<QWidget*>("pushButton_CertOutput")->styleSheet(), MainWindow::kImageButtonStyle);

    // The page buttons: one checked at a time, the key page first.
    const QStringList pageButtons = {"pushButton_UKey", "pushButton_Diagnose", "pushButton_UserService",
                                     "pushButton_BussinessService"};
    auto checked = [&] {
        QStringList on;
        for (const QString& b : pageButtons)
            if (window.findChild<QPushButton*>(b)->isChecked()) on << b;
        return on;
    };
    EXPECT_EQ(checked(), QStringList{"pushButton_UKey"});
    window.findChild<QPushButton*>("pushButton_Diagnose")->click();
    EXPECT_EQ(checked(), QStringList{"pushButton_Diagnose"});
    window.findChild<QPushButton*>("pushButton_UKey")->click();
    EXPECT_EQ(checked(), QStringList{"pushButton_UKey"});
}

TEST(WindowForm, PicturesAreThreeFrameSpritesOfTheirButtons) {
    WindowEnv env(noKey());
    MainWindow window;  // registers the pictures
    const struct {
        const char* file;
        QSize frame;
    } sprites[] = {{"close.bmp", {23, 21}}, {"min.bmp", {23, 21}}, {"refresh.bmp", {23, 21}}, {"uk.bmp", {85, 78}},
                   {"ec.bmp", {85, 78}},    {"us.bmp", {85, 78}},  {"bs.bmp", {85, 78}}};
    for (const auto& s : sprites) {
        const QImage image(QString(":/new/prefix1/skin/") + s.file);
        EXPECT_EQ(image.size(), QSize(3 * s.frame.width(), s.frame.height())) << s.file;
    }
    for (const char* file : {"bg.bmp", "bg_color.bmp", "tabbar_normal.png", "tabbar_hover.png", "btn.png",
                             "btn2.png", "btn3.png", "sign.png", "pin.png", "pin_left.png", "diagnose.png",
                             "bg_re.png", "progress_fore.png", "set.bmp", "tabbar_pushed.png"})
        EXPECT_FALSE(QImage(QString(":/new/prefix1/skin/") + file).isNull()) << file;
    EXPECT_EQ(QImage(":/new/prefix1/skin/bg.bmp").size(), QSize(900, 100));
    EXPECT_FALSE(QIcon(":/ico/DRAV.ico").isNull());
}

TEST(PinPromptForm, FramelessPasswordPromptWithOkAndCancel) {
    SetPinDialog dialog(nullptr);
    EXPECT_EQ(dialog.objectName(), "SetPinDialog");
    EXPECT_EQ(dialog.size(), QSize(400, 100));
    EXPECT_EQ(dialog.windowTitle(), "Dialog");
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
    auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->geometry(), QRect(290, 10, 81, 221));
    EXPECT_EQ(box->orientation(), Qt::Vertical);
    EXPECT_EQ(box->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    auto* edit = dialog.findChild<QLineEdit*>("lineEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->geometry(), QRect(50, 40, 201, 36));
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    auto* label = dialog.findChild<QLabel*>("label");
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->geometry(), QRect(60, 10, 101, 22));
    EXPECT_EQ(label->text(), "请输入PIN码：");
}

TEST(WindowForm, ButtonSpriteStyles) {
    QTemporaryDir dir;
    const QString strip = dir.filePath("btn.png");
    QImage image(90, 30, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(strip));

    QPushButton push;
    SetButtonStyle(&push, strip, 3);
    EXPECT_EQ(push.minimumSize(), QSize(30, 30));
    EXPECT_EQ(push.maximumSize(), QSize(30, 30));
    const QString u = "url(" + strip + ")";
    EXPECT_EQ(push.styleSheet(),
              "QPushButton{border-width: 41px; border-image: " + u +
                  "  0 0 0 0 repeat  repeat;border-width: 0px; border-radius: 0px;}"
                  "QPushButton::hover{border-image: " + u + " 0 0 0 30  repeat  repeat;}"
                  "QPushButton::pressed{border-image: " + u + " 0  0 0 60 repeat  repeat;}"
                  "QPushButton::checked{border-image: " + u + " 0  0 0 60 repeat  repeat;}"
                  "QPushButton::disabled{border-image: " + u + " 0  0 0 90 repeat  repeat;}"
                  "QPushButton::menu-indicator{image:none;}");

    QToolButton tool;
    SetButtonStyle(&tool, strip, 3);
    EXPECT_EQ(tool.maximumSize(), QSize(30, 30));
    EXPECT_EQ(tool.styleSheet(),
              "QToolButton{border-width: 41px; border-image: " + u +
                  "  0 0 0 0 repeat  repeat;border-width: 0px; border-radius: 0px;}"
                  "QToolButton::hover{border-image: " + u + " 0 0 0 30  repeat  repeat;}"
                  "QToolButton::pressed{border-image: " + u + " 0  0 0 60 repeat  repeat;}"
                  "QToolButton::checked{border-image: " + u + " 0  0 0 60 repeat  repeat;}"
                  "QToolButton::disabled{border-image: " + u + " 0  0 0 90 repeat  repeat;}");

    // A "%" in the path is kept as it is.
    EXPECT_TRUE(buttonStyleSheet("QPushButton", ":/skin/a%2b.png", 10, false)
                    .startsWith("QPushButton{border-width: 41px; border-image: url(:/skin/a%2b.png)  0 0 0 0 "));
}
