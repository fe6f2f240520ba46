// The PIN tab against a virtual key, and the PIN prompt: what reaches the
// library's PIN buffer after OK, Cancel, Escape or closing.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>

#include <cstring>
#include <string>

#include "MOTRUCodes.h"
#include "WindowEnv.h"
#include "loadMOTRU.h"
#include "mainwindow.h"
#include "refusedPins.h"
#include "setpindialog.h"

using wintest::WindowEnv;

// Set and cleared by Prompt below, and used by promptCallback to open the dialog. A Prompt must
// therefore be alive before the library can ask for a PIN.
SetPinDialog* g_PinDlg = nullptr;

namespace {

// QPushButton::click() calls the connected slots before it returns, so a test can read the
// window's answer on the next line. A misspelt object name makes findChild return null.
void click(MainWindow& window, const char* button) { window.findChild<QPushButton*>(button)->click(); }
void type(MainWindow& window, const char* edit, const QString& text) {
    window.findChild<QLineEdit*>(edit)->setText(text);
}
QLineEdit* tips(MainWindow& window) { return window.findChild<QLineEdit*>("lineEdit_Tips"); }
// Reads the Active group only. VerifyAndChangeAgainstTheKey compares the other groups separately.
QColor tipsColour(MainWindow& window) { return tips(window)->palette().color(QPalette::Active, QPalette::Text); }

// The prompt as the program wires it: its PIN goes to the window.
struct Prompt {
    // The dialog is both a member of this struct and a Qt child of the window. The Prompt must
    // therefore be declared after the window and die before it: the dialog then leaves its
    // parent's child list, while in the other order the window would delete a member.
    explicit Prompt(MainWindow& window) : dialog(&window) {
        QObject::connect(&dialog, &SetPinDialog::signalPinGot, &window, &MainWindow::slotPinGot);
        g_PinDlg = &dialog;
    }
    // The body runs before the member dialog is destroyed, so the global never points to a dead
    // dialog.
    ~Prompt() { g_PinDlg = nullptr; }
    SetPinDialog dialog;
};

// Shows the prompt once; act types and leaves it as the user would.
void answer(Prompt& prompt, const std::function<void(SetPinDialog*)>& act, QString* fieldAtOpen = nullptr) {
    // Armed before exec(), because exec() blocks in its own event loop and the waiting action runs
    // inside that loop. The captured references stay valid as long as exec() has not returned. act
    // has to close the dialog, or exec() does not come back.
    wintest::onNextModal([&](QWidget* w) {
        auto* dialog = static_cast<SetPinDialog*>(w);
        // Read before act types, so it shows what the previous use of the same dialog left in the
        // field.
        if (fieldAtOpen) *fieldAtOpen = dialog->findChild<QLineEdit*>("lineEdit")->text();
        act(dialog);
    });
    prompt.dialog.exec();
}

void okWith(SetPinDialog* d, const QString& pin) {
    d->findChild<QLineEdit*>("lineEdit")->setText(pin);
    // Goes through the real OK button, not accept(), so the dialog's own handling of the button is
    // part of the test.
    d->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
}

// No key, no library: the prompt alone.
WindowEnv::Options bare() {
    // Skips copying the library and creating the demo key. The portal, the settings and the
    // private directory are still set up.
    WindowEnv::Options o;
    o.key = false;
    o.library = false;
    return o;
}

// Takes the PIN out of the window as the library would. The buffer starts full of 'x', so strnlen
// can only stop at a zero that pinDialogCB wrote. Without one, the whole run of 'x' comes back and
// no comparison with an empty PIN passes.
std::string handOver(MainWindow& window) {
    char buf[MOTRU_PIN_BUFFER_SIZE];
    std::memset(buf, 'x', sizeof buf);
    window.pinDialogCB(buf);
    return std::string(buf, strnlen(buf, sizeof buf));
}

}  // namespace

// One sequence on one key. Input refused for its form turns the status red and costs no try;
// whatever the key answers is green, even a refusal. The counter runs 10, 9, 8, back to 10 on the
// right PIN, then 9 for a wrong old PIN and 10 again after the change.
TEST(PinTab, VerifyAndChangeAgainstTheKey) {
    // Built before the window, so settings, portal, library and key are in place when the window
    // starts, and destroyed after it.
    WindowEnv env;
    MainWindow window;
    // Calls the slot for a click on the second tab by name. The tab itself need not become
    // current, since the fields are found by object name and filled directly.
    QMetaObject::invokeMethod(&window, "on_tabWidget_UKeyManager_tabBarClicked", Q_ARG(int, 1));
    const QColor red(Qt::red), green(Qt::green);
    // In order: each step leaves the key as the next expects it.
    const struct {
        const char* what;
        const char* button;
        // The limits differ by field. A PIN to verify of 7 characters and a new PIN of 7 or 17 are
        // refused unasked. An old PIN is refused at 3 or 17 characters, but one of 4 goes to the
        // key and costs a try.
        QString pin, oldPin, newPin, confirm;
        QString text;
        QColor colour;
        // The counter expected after the step, not before it.
        int triesLeft;
    } steps[] = {
        {"7 characters", "pushButton_Verify", "1234567", "", "", "", "您输入的密码长度错误！密码长度为8-16位", red, 10},
        {"wrong", "pushButton_Verify", "12345678", "", "", "", "您输入的密码有误!您还可以尝试9次", green, 9},
        {"20 characters asked", "pushButton_Verify", "12345678901234567890", "", "", "",
         "您输入的密码有误!您还可以尝试8次", green, 8},
        {"right", "pushButton_Verify", WindowEnv::kPin, "", "", "", "您输入的密码正确!", green, 10},
        {"old 3", "pushButton_Confirm", "", "123", "abcdefgh", "abcdefgh", "新密码长度为8-16位!", red, 10},
        {"new 17", "pushButton_Confirm", "", WindowEnv::kPin, "abcdefghijklmnopq", "abcdefghijklmnopq",
         "新密码长度为8-16位!", red, 10},
        {"old 17", "pushButton_Confirm", "", "abcdefghijklmnopq", "abcdefgh", "abcdefgh", "新密码长度为8-16位!", red,
         10},
        {"new 7", "pushButton_Confirm", "", WindowEnv::kPin, "abcdefg", "abcdefg", "新密码长度为8-16位!", red, 10},
        {"confirmation differs in case", "pushButton_Confirm", "", WindowEnv::kPin, "abcdefgh", "abcdefgH",
         "您两次输入的不一致!请重新输入", red, 10},
        {"old 4 wrong, key asked", "pushButton_Confirm", "", "1234", "abcdefgh", "abcdefgh",
         "修改密码失败!您还可以尝试9次", green, 9},
        {"changed", "pushButton_Confirm", "", WindowEnv::kPin, "NewPin#16chars!!", "NewPin#16chars!!", "修改密码成功!",
         green, 10},
        {"new PIN verified", "pushButton_Verify", "NewPin#16chars!!", "", "", "", "您输入的密码正确!", green, 10},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // All four fields are rewritten in each step, so nothing typed for an earlier step can
        // influence this one.
        type(window, "lineEdit_PIN", s.pin);
        type(window, "lineEdit_OldPin", s.oldPin);
        type(window, "lineEdit_NewPin", s.newPin);
        type(window, "lineEdit_NewPinVerify", s.confirm);
        click(window, s.button);
        EXPECT_EQ(tips(window)->text(), s.text);
        EXPECT_EQ(tipsColour(window), s.colour);
        // A palette holds one text colour per group. If only the Active one were set, the message
        // would change colour when the window lost focus or the field was disabled.
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            EXPECT_EQ(tips(window)->palette().color(group, QPalette::Text), s.colour);
        // Read from the key's own store, so it proves whether the key was really asked, whatever
        // the window says.
        EXPECT_EQ(env.triesLeft(), s.triesLeft);
    }

    // Reset empties the four fields; the status line keeps its text.
    click(window, "pushButton_Reset");
    for (const char* edit : {"lineEdit_PIN", "lineEdit_OldPin", "lineEdit_NewPin", "lineEdit_NewPinVerify"})
        EXPECT_TRUE(window.findChild<QLineEdit*>(edit)->text().isEmpty()) << edit;
    // This is still the message of the last step in the table.
    EXPECT_EQ(tips(window)->text(), "您输入的密码正确!");
}

TEST(PinTab, RemainingTriesAndLockedKey) {
    WindowEnv env;
    MainWindow window;
    // The common part of the softkey command; each case appends the counter it wants.
    const std::string pin = std::string("pin ") + WindowEnv::kDevice + " " + WindowEnv::kApp;
    const struct {
        // The message counts the try just used: starting at 6, the wrong PIN leaves 5. Starting at
        // 0, the key is locked and the text tells so instead of giving a number.
        int triesLeftBefore;
        const char* button;
        const char* text;
    } cases[] = {
        {6, "pushButton_Verify", "您输入的密码有误!您还可以尝试5次"},
        {0, "pushButton_Verify", "您的UKey已经锁定！请到营业厅进行解锁操作"},
        {6, "pushButton_Confirm", "修改密码失败!您还可以尝试5次"},
        {0, "pushButton_Confirm", "修改密码失败！您的UKey已经锁定！请到营业厅进行解锁操作"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Sets the counter afresh for each case, so the order of the cases does not matter. It is
        // an assertion because the expected text means nothing if the counter was not set.
        ASSERT_EQ(env.softkey(pin + " --tries-left " + std::to_string(c.triesLeftBefore)), 0);
        // Long enough to pass the length check but not the key's PIN, so the key itself has to
        // refuse it. Filling all fields lets the same input serve both buttons.
        type(window, "lineEdit_PIN", "12345678");
        type(window, "lineEdit_OldPin", "12345678");
        type(window, "lineEdit_NewPin", "abcdefgh");
        type(window, "lineEdit_NewPinVerify", "abcdefgh");
        click(window, c.button);
        EXPECT_EQ(tips(window)->text(), QString::fromUtf8(c.text));
        EXPECT_EQ(tipsColour(window), QColor(Qt::green));
    }
}

// A renewal remembers a key that refused the default PIN; a check or change
// of its PIN that succeeds on the PIN tab forgets it, and nothing else does.
TEST(PinTab, SuccessForgetsTheKeysRefusedDefaultPin) {
    WindowEnv env;
    MainWindow window;
    const QString keySN = env.keySerial();
    // A second serial that is never plugged in. It shows that a success drops the entry of the key
    // at hand and leaves the others.
    const QString other = "ANOTHER-KEY";
    const struct {
        const char* what;
        const char* button;
        QString pin, oldPin, newPin;
        // Whether the key's entry must be gone after the step. The steps run in order: "change
        // back" needs the PIN that "change" has set.
        bool forgotten;
    } steps[] = {
        {"check too short", "pushButton_Verify", "1234567", "", "", false},
        {"check refused", "pushButton_Verify", "12345678", "", "", false},
        {"change too short", "pushButton_Confirm", "", "123", "abcdefgh", false},
        {"change refused", "pushButton_Confirm", "", "12345678", "abcdefgh", false},
        {"check", "pushButton_Verify", WindowEnv::kPin, "", "", true},
        {"change", "pushButton_Confirm", "", WindowEnv::kPin, "abcdefgh", true},
        {"change back", "pushButton_Confirm", "", "abcdefgh", WindowEnv::kPin, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Noted again before each step, as a success in the step before has removed the key's
        // entry.
        refusedPins::note(keySN);
        refusedPins::note(other);
        type(window, "lineEdit_PIN", s.pin);
        type(window, "lineEdit_OldPin", s.oldPin);
        type(window, "lineEdit_NewPin", s.newPin);
        // The confirmation repeats the new PIN, so a mismatch is never the reason for a failed
        // change.
        type(window, "lineEdit_NewPinVerify", s.newPin);
        click(window, s.button);
        EXPECT_EQ(refusedPins::contains(keySN), !s.forgotten) << tips(window)->text().toStdString();
        EXPECT_TRUE(refusedPins::contains(other));
    }
    // No step forgets the other serial, so it is still noted here and has to be cleared after the
    // test.
    refusedPins::forgetAllBut(QString());
}

TEST(PinTab, WithoutAKeyAsksToInsertIt) {
    WindowEnv::Options options;
    // Only the key is left out. The library is still installed unless the options' default says
    // otherwise, and the PINs typed below have acceptable lengths, so the missing key is what the
    // window must report.
    options.key = false;
    WindowEnv env(options);
    MainWindow window;
    type(window, "lineEdit_PIN", WindowEnv::kPin);
    type(window, "lineEdit_OldPin", WindowEnv::kPin);
    type(window, "lineEdit_NewPin", "abcdefgh");
    type(window, "lineEdit_NewPinVerify", "abcdefgh");
    for (const char* button : {"pushButton_Verify", "pushButton_Confirm"}) {
        // Both buttons give the same text. Without clearing it, the second check could pass on the
        // message of the first.
        tips(window)->clear();
        click(window, button);
        EXPECT_EQ(tips(window)->text(), "请插入UKEY以后，再次验证密码!") << button;
        EXPECT_EQ(tipsColour(window), QColor(Qt::red));
    }
}

TEST(PinPrompt, OkHandsThePinOverOnceAndTheFieldIsEmptyNextTime) {
    WindowEnv env(bare());
    MainWindow window;
    Prompt prompt(window);
    answer(prompt, [](SetPinDialog* d) { okWith(d, "abc"); });

    // Uses its own buffer instead of handOver(), because the byte behind the terminating zero is
    // checked too.
    char buf[MOTRU_PIN_BUFFER_SIZE];
    std::memset(buf, 'x', sizeof buf);
    window.pinDialogCB(buf);
    // The length of 4 makes the comparison include the zero after "abc".
    EXPECT_EQ(std::string(buf, 4), std::string("abc\0", 4));
    EXPECT_EQ(buf[4], 'x');           // only the PIN and its zero are written
    EXPECT_EQ(handOver(window), "");  // handed over once, then forgotten

    QString field;
    // Opens the same dialog a second time. The field is read at opening, before the new PIN is
    // typed over it.
    answer(
        prompt, [](SetPinDialog* d) { okWith(d, "密码ab"); }, &field);
    EXPECT_TRUE(field.isEmpty());
    // The two Chinese characters take three bytes each, so eight bytes are handed over before the
    // zero.
    EXPECT_EQ(handOver(window), "密码ab");  // as UTF-8
}

TEST(PinPrompt, CancelEscapeAndClosingHandOverTheEmptyPin) {
    WindowEnv env(bare());
    MainWindow window;
    Prompt prompt(window);
    const struct {
        const char* how;
        std::function<void(SetPinDialog*)> leave;
    } cases[] = {
        {"Cancel",
         [](SetPinDialog* d) {
             d->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
         }},
        {"Escape",
         [](SetPinDialog* d) {
             // Sent to the dialog itself, where QDialog turns Escape into reject().
             QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QCoreApplication::sendEvent(d, &esc);
         }},
        {"close", [](SetPinDialog* d) { d->close(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // A PIN confirmed earlier but never used must not come back.
        window.slotPinGot("stale-PIN");
        QString field;
        answer(
            prompt,
            [&c](SetPinDialog* d) {
                // With text in the field and an older PIN in the window, two values could wrongly
                // be handed over. The empty result below rules out both.
                d->findChild<QLineEdit*>("lineEdit")->setText("typed");
                c.leave(d);
            },
            &field);
        EXPECT_EQ(prompt.dialog.result(), QDialog::Rejected);
        EXPECT_EQ(handOver(window), "");
        // Reopened only to read the field at opening; field is overwritten with what this second
        // prompt shows.
        answer(
            prompt, [](SetPinDialog* d) { d->reject(); }, &field);
        EXPECT_TRUE(field.isEmpty());
    }
}

TEST(PinPrompt, PinLongerThanTheBufferIsRefusedNotCut) {
    constexpr int kSize = MOTRU_PIN_BUFFER_SIZE;
    WindowEnv env(bare());
    MainWindow window;
    const struct {
        // Worked through for a buffer of 32: 31 letters fit and 32 do not. Ten three-byte
        // characters and an "a" make 31 bytes and fit, while eleven make 33 and do not, although
        // they are only 11 characters long.
        QString pin;
        bool fits;
    } cases[] = {
        // Up to the buffer's size less its zero, in UTF-8 bytes (the character is three).
        {QString(kSize - 1, 'a'), true},
        {QString(kSize, 'a'), false},
        {QString((kSize - 2) / 3, QChar(0x5BC6)) + "a", true},
        {QString((kSize + 2) / 3, QChar(0x5BC6)), false},
    };
    for (const auto& c : cases) {
        // Hands the PIN straight to the window, without a prompt, so only the buffer limit is
        // tested.
        window.slotPinGot(c.pin);
        EXPECT_EQ(handOver(window), c.fits ? c.pin.toUtf8().toStdString() : "") << c.pin.size();
    }
}

namespace {
// The PIN callback as the program installs it: the prompt, then the hand-over.
void promptCallback(char* pin, void* context) {
    // By the time exec() returns, an accepted PIN has already reached the window through
    // signalPinGot. After a cancel the window has none and gives out the empty PIN.
    g_PinDlg->exec();
    // The context is the window that sign() registered together with this callback.
    static_cast<MainWindow*>(context)->pinDialogCB(pin);
}

// Signs with a fresh certificate object of the key (which has no PIN cached).
std::string sign(const loadMOTRU& api, MainWindow& window) {
    // The callback and the key usage are set before Load. The certificate is freed before its
    // collection. If no certificate is found, the result stays empty, which the callers treat as a
    // failed signature.
    void* coll = nullptr;
    api.CertificateCollectionX_new(&coll);
    api.CertificateCollectionX_set_PinDialogCallback(coll, promptCallback, &window);
    api.CertificateCollectionX_set_CF_KeyUsage(coll, MOTRU_KEYUSAGE_SIGNATURE);
    api.CertificateCollectionX_Load(coll);
    void* cert = nullptr;
    api.CertificateCollectionX_GetAt(coll, 0, &cert);
    std::string out;
    if (cert) {
        int len = 0;
        // Called without a buffer first, to learn the length; the second call fills the buffer.
        api.CertificateX_PKCS1String(cert, "text to sign", nullptr, &len);
        // At least one zero byte, so &buf[0] can be used and the text reads as empty if nothing is
        // written.
        std::string buf(static_cast<size_t>(len > 0 ? len : 1), '\0');
        char* p = &buf[0];
        api.CertificateX_PKCS1String(cert, "text to sign", &p, &len);
        // Copies up to the first zero, which drops the terminator and any unused rest of the
        // buffer.
        out = buf.c_str();
        api.CertificateX_free(cert);
    }
    api.CertificateCollectionX_free(coll);
    return out;
}
}  // namespace

TEST(PinPrompt, LibraryOperationUsesThePromptedPinAndFailsWhenCancelled) {
    WindowEnv env;
    MainWindow window;
    Prompt prompt(window);
    const loadMOTRU* api = loadMOTRU::getInstance();
    ASSERT_NE(api, nullptr);

    // onNextModal() acts on one dialog only, so it is armed again before the second signature. It
    // must come before sign(), which blocks while the prompt is open.
    wintest::onNextModal([](QWidget* w) { okWith(static_cast<SetPinDialog*>(w), WindowEnv::kPin); });
    EXPECT_FALSE(sign(*api, window).empty());
    EXPECT_EQ(env.triesLeft(), 10);

    // Cancelled: the operation fails and the key is not tried.
    wintest::onNextModal([](QWidget* w) { static_cast<SetPinDialog*>(w)->reject(); });
    EXPECT_TRUE(sign(*api, window).empty());
    EXPECT_EQ(env.triesLeft(), 10);
}
