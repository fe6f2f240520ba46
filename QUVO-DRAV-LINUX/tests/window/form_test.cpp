// The main window's form and look, and the PIN prompt's form: what they do,
// not the figures they are built from.
#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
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

// Neither virtual key nor library: the form checks need just the widgets, and the window must come
// up without both.
WindowEnv::Options noKey() {
    WindowEnv::Options o;
    o.key = false;
    o.library = false;
    return o;
}

}  // namespace

// Inspects a freshly made window, and shows it only for the tab measurements. The page buttons are
// then pressed there and back to see that checking one releases the other.
TEST(WindowForm, FramelessFixedWindowWithPasswordFieldsAndOnePageButtonChecked) {
    WindowEnv env(noKey());
    MainWindow window;
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::FramelessWindowHint));
    // Equal minimum and maximum sizes leave neither the user nor a layout any room to resize the
    // window.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());  // cannot be resized
    EXPECT_FALSE(window.windowIcon().isNull());
    // Until the first net state arrives (no event has run yet).
    EXPECT_EQ(window.statusBar()->currentMessage(), "网络连接状态检测中...");

    // All four fields share one assertion, so the field name is streamed to tell which one failed.
    for (const char* edit : {"lineEdit_PIN", "lineEdit_OldPin", "lineEdit_NewPin", "lineEdit_NewPinVerify"})
        EXPECT_EQ(window.findChild<QLineEdit*>(edit)->echoMode(), QLineEdit::Password) << edit;
    EXPECT_TRUE(window.findChild<QLineEdit*>("lineEdit_Tips")->isReadOnly());

    auto* tabs = window.findChild<QTabWidget*>("tabWidget_UKeyManager");
    // Shown before measuring, so that style and layout have been applied to the tab bar.
    window.show();
    for (int i = 0; i < 2; ++i) {
        const QRect r = tabs->tabBar()->tabRect(i);
        // Lower bounds rather than exact sizes, as the width of a tab also depends on the font.
        EXPECT_GE(r.width(), 100);
        EXPECT_GE(r.height(), 30);
    }

    // The page buttons: one checked at a time, the key page first.
    const QStringList pageButtons = {"pushButton_UKey", "pushButton_Diagnose", "pushButton_UserService",
                                     "pushButton_BussinessService"};
    // Collects the names of all checked page buttons. Comparing the list with a single name
    // therefore proves both that this button is checked and that the other three are not.
    auto checked = [&] {
        QStringList on;
        for (const QString& b : pageButtons)
            if (window.findChild<QPushButton*>(b)->isChecked()) on << b;
        return on;
    };
    EXPECT_EQ(checked(), QStringList{"pushButton_UKey"});
    window.findChild<QPushButton*>("pushButton_Diagnose")->click();
    EXPECT_EQ(checked(), QStringList{"pushButton_Diagnose"});
    // Pressing back the other way shows that the diagnosis button is released again and does not
    // stay down.
    window.findChild<QPushButton*>("pushButton_UKey")->click();
    EXPECT_EQ(checked(), QStringList{"pushButton_UKey"});
}

// Checks the built-in pictures against the frame size their buttons use. A strip holds three
// frames side by side, so a 23 x 21 button needs a 69 x 21 picture and an 85 x 78 one a 255 x 78
// picture.
TEST(WindowForm, PicturesAreThreeFrameSpritesOfTheirButtons) {
    WindowEnv env(noKey());
    MainWindow window;  // registers the pictures
    const struct {
        const char* file;
        QSize frame;
    } sprites[] = {{"close.bmp", {23, 21}}, {"min.bmp", {23, 21}}, {"refresh.bmp", {23, 21}}, {"uk.bmp", {85, 78}},
                   {"ec.bmp", {85, 78}},    {"us.bmp", {85, 78}},  {"bs.bmp", {85, 78}}};
    // A picture that is missing or cannot be decoded gives a null QImage of size 0 x 0, so the
    // size check covers that as well.
    for (const auto& s : sprites) {
        const QImage image(QString(":/new/prefix1/skin/") + s.file);
        EXPECT_EQ(image.size(), QSize(3 * s.frame.width(), s.frame.height())) << s.file;
    }
    // For these pictures it is enough that the resource exists and decodes; their sizes are left
    // open.
    for (const char* file : {"bg.bmp", "bg_color.bmp", "tabbar_normal.png", "tabbar_hover.png", "btn.png", "btn2.png",
                             "btn3.png", "sign.png", "pin.png", "pin_left.png", "diagnose.png", "bg_re.png",
                             "progress_fore.png", "set.bmp", "tabbar_pushed.png"})
        EXPECT_FALSE(QImage(QString(":/new/prefix1/skin/") + file).isNull()) << file;
    EXPECT_EQ(QImage(":/new/prefix1/skin/bg.bmp").size(), QSize(900, 100));
    EXPECT_FALSE(QIcon(":/ico/DRAV.ico").isNull());
}

// Builds the prompt alone, without a window or environment, and reads its properties without ever
// showing it.
TEST(PinPromptForm, FramelessPasswordPromptWithOkAndCancel) {
    SetPinDialog dialog(nullptr);
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
    auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(box, nullptr);
    // Compares the complete set of buttons, so an additional button fails as well as a missing
    // one.
    EXPECT_EQ(box->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    auto* edit = dialog.findChild<QLineEdit*>("lineEdit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
}

// Feeds a generated strip of 90 x 30 pixels with three frames to the style helpers. The frame
// width is 90 / 3 = 30, which fixes the button at 30 x 30 and gives the offsets in the style
// sheet: 0 normal, 30 hover, 60 pressed and checked, 90 disabled.
TEST(WindowForm, ButtonSpriteStyles) {
    // The strip has to be a real file, since the helper is given a path and takes the frame size
    // from the picture. The directory is deleted when the test ends.
    QTemporaryDir dir;
    const QString strip = dir.filePath("btn.png");
    QImage image(90, 30, QImage::Format_ARGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(strip));

    QPushButton push;
    SetButtonStyle(&push, strip, 3);
    // Minimum and maximum are both set to one frame, so a layout cannot stretch the button and
    // show part of the next frame.
    EXPECT_EQ(push.minimumSize(), QSize(30, 30));
    EXPECT_EQ(push.maximumSize(), QSize(30, 30));
    const QString u = "url(" + strip + ")";
    // Compared character by character, doubled spaces included, so a change of spacing in the
    // helper has to be repeated here. The order of the rules matters as well: in Qt style sheets
    // the later of two equally specific rules wins, so a pressed button under the mouse shows the
    // pressed frame and not the hover frame.
    EXPECT_EQ(push.styleSheet(), "QPushButton{border-width: 41px; border-image: " + u +
                                     "  0 0 0 0 repeat  repeat;border-width: 0px; border-radius: 0px;}"
                                     "QPushButton::hover{border-image: " +
                                     u +
                                     " 0 0 0 30  repeat  repeat;}"
                                     "QPushButton::pressed{border-image: " +
                                     u +
                                     " 0  0 0 60 repeat  repeat;}"
                                     "QPushButton::checked{border-image: " +
                                     u +
                                     " 0  0 0 60 repeat  repeat;}"
                                     "QPushButton::disabled{border-image: " +
                                     u +
                                     " 0  0 0 90 repeat  repeat;}"
                                     "QPushButton::menu-indicator{image:none;}");

    QToolButton tool;
    SetButtonStyle(&tool, strip, 3);
    EXPECT_EQ(tool.maximumSize(), QSize(30, 30));
    // The same rules under the other class name, but without the closing menu-indicator rule that
    // the push button gets.
    EXPECT_EQ(tool.styleSheet(), "QToolButton{border-width: 41px; border-image: " + u +
                                     "  0 0 0 0 repeat  repeat;border-width: 0px; border-radius: 0px;}"
                                     "QToolButton::hover{border-image: " +
                                     u +
                                     " 0 0 0 30  repeat  repeat;}"
                                     "QToolButton::pressed{border-image: " +
                                     u +
                                     " 0  0 0 60 repeat  repeat;}"
                                     "QToolButton::checked{border-image: " +
                                     u +
                                     " 0  0 0 60 repeat  repeat;}"
                                     "QToolButton::disabled{border-image: " +
                                     u + " 0  0 0 90 repeat  repeat;}");

    // A "%" in the path is kept as it is.
    EXPECT_TRUE(buttonStyleSheet("QPushButton", ":/skin/a%2b.png", 10, false)
                    .startsWith("QPushButton{border-width: 41px; border-image: url(:/skin/a%2b.png)  0 0 0 0 "));
}
