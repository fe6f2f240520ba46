// The certificate tab against a virtual key: the pairs of tables, paging, the
// identity-code rows, the expiry warning and renewal gate, export, USB events.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QMetaObject>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>

#include "WindowEnv.h"
#include "loadMOTRU.h"
#include "mainwindow.h"
#include "refusedPins.h"
#include "renewalThread.h"
#include "windowSupport.h"

using wintest::CertSpec;
using wintest::WindowEnv;

namespace {

using Rows = QList<QPair<QString, QString>>;

// Turns the table into label and value pairs, column 0 then column 1, in display order, so two
// snapshots can be compared with ==. The table must exist under that object name and hold an item
// in both columns of each row, because both are dereferenced here without a check.
Rows rowsOf(const MainWindow& window, const char* table) {
    auto* t = window.findChild<QTableWidget*>(table);
    Rows rows;
    for (int r = 0; r < t->rowCount(); ++r) rows.append({t->item(r, 0)->text(), t->item(r, 1)->text()});
    return rows;
}

// Takes the first row with that label. An absent label gives a null QString, so a check against a
// non-empty text fails instead of the lookup.
QString value(const Rows& rows, const QString& label) {
    for (const auto& row : rows)
        if (row.first == label) return row.second;
    return QString();
}

// Keeps the display order, so comparing the result with a literal list checks the order of the
// rows as well as their presence.
QStringList labels(const Rows& rows) {
    QStringList out;
    for (const auto& row : rows) out << row.first;
    return out;
}

// click() runs directly connected slots before it returns, which is why the tests read the tables
// on the very next line. A disabled button ignores the call.
void click(MainWindow& window, const char* button) { window.findChild<QPushButton*>(button)->click(); }

// Each pair is a container name and whether that container also holds an encryption certificate:
// {"A", false} leaves the encryption table empty in the pairing test, {"B", true} fills it.
WindowEnv::Options withContainers(std::vector<std::pair<std::string, bool>> containers) {
    WindowEnv::Options o;
    o.containers = std::move(containers);
    return o;
}

// Pages forward from the first pair to the one whose signature certificate has that user name.
bool showPairOf(MainWindow& window, const QString& user) {
    // Paging stops at the first pair, so surplus presses do no harm. Ten of them rewind from
    // wherever an earlier call left off, as long as there are at most eleven pairs.
    for (int i = 0; i < 10; ++i) click(window, "pushButton_CertPrev");
    // Looks before it presses, so the first pair is tested too and up to ten pairs are examined.
    // With fewer pairs the last one is simply read again until the loop ends and false is
    // returned.
    for (int i = 0; i < 10; ++i) {
        if (value(rowsOf(window, "tableWidget_SignCert"), "用户名") == user) return true;
        click(window, "pushButton_CertNext");
    }
    return false;
}

}  // namespace

TEST(CertificateView, PairsEachSignatureCertificateWithItsContainersEncryptionCertificate) {
    // One container without an encryption certificate and one with it, so the two pages differ in
    // whether the second table is filled.
    WindowEnv env(withContainers({{"A", false}, {"B", true}}));
    MainWindow window;

    const Rows firstSign = rowsOf(window, "tableWidget_SignCert");
    EXPECT_EQ(value(firstSign, "用户名"), "Test User A");
    EXPECT_EQ(value(firstSign, "UKEY"), "virtual key csp");
    EXPECT_EQ(value(firstSign, "证书签名算法"), "SM2");
    // The whole list is compared, so an extra row, such as an identity code, fails here just as a
    // missing or moved one does.
    EXPECT_EQ(labels(firstSign), (QStringList{"UKEY", "用户名", "证书主题", "证书生效时间", "证书过期时间",
                                              "证书序列号", "证书签名算法", "颁发者"}));
    EXPECT_TRUE(rowsOf(window, "tableWidget_EncryptCert").isEmpty());

    click(window, "pushButton_CertNext");
    const Rows secondSign = rowsOf(window, "tableWidget_SignCert");
    const Rows secondEnc = rowsOf(window, "tableWidget_EncryptCert");
    EXPECT_EQ(value(secondSign, "用户名"), "Test User B");
    EXPECT_EQ(value(secondEnc, "用户名"), "Test User B");
    // Both certificates carry the same user name. The differing serial number is what shows that
    // the encryption table is not a second copy of the signature certificate.
    EXPECT_NE(value(secondEnc, "证书序列号"), value(secondSign, "证书序列号"));
    EXPECT_FALSE(labels(secondEnc).contains("hcx"));

    // Paging stops at both ends.
    click(window, "pushButton_CertNext");
    // The surplus press on the last of two pairs must neither wrap to the first pair nor empty the
    // table.
    EXPECT_EQ(rowsOf(window, "tableWidget_SignCert"), secondSign);
    // Two presses from the second pair: one reaches the first pair, the other tests the stop at
    // that end.
    click(window, "pushButton_CertPrev");
    click(window, "pushButton_CertPrev");
    EXPECT_EQ(rowsOf(window, "tableWidget_SignCert"), firstSign);
}

// Reissues the signature certificate of five containers with chosen extensions, then lets one
// window page to each. 1.2.156.10260.4.1.1 supplies the 身份证号 row and 1.2.86.11.7.1 stands in when
// it is absent: "both" carries "old" and "new", and "new" must be shown.
TEST(CertificateView, IdentityCodeRowsFromTheFirstOrTheFallbackExtension) {
    WindowEnv env(withContainers(
        {{"first", false}, {"fallback", false}, {"both", false}, {"neither", false}, {"family", false}}));
    // The rows are listed in display order, which is not the order of the extensions: in "both"
    // the organisation code was issued third but is shown first. An unrelated extension adds no
    // row ("neither"), while in "family" the OID itself is the label.
    const struct {
        const char* container;
        std::vector<std::pair<std::string, std::string>> extensions;
        std::vector<std::pair<QString, QString>> rows;  // identity rows expected, in order
    } cases[] = {
        {"first", {{"1.2.156.10260.4.1.1", "110101199003070011"}}, {{"身份证号", "110101199003070011"}}},
        {"fallback", {{"1.2.86.11.7.1", "110101199003070022"}}, {{"身份证号", "110101199003070022"}}},
        {"both",
         {{"1.2.86.11.7.1", "old"},
          {"1.2.156.10260.4.1.1", "new"},
          {"1.2.86.11.7.3", "ORG-1"},
          {"1.2.156.10260.4.1.5", "TAX-1"}},
         {{"组织机构代码", "ORG-1"}, {"身份证号", "new"}, {"企业税号", "TAX-1"}}},
        {"neither", {{"1.2.3.4", "other"}}, {}},
        {"family", {{"2.4.16.11.7.3", "code three"}}, {{"2.4.16.11.7.3", "code three"}}},
    };
    // All certificates are reissued before the window is made, so its first reading of the key
    // already finds the extensions.
    for (const auto& c : cases) {
        CertSpec spec;
        spec.extensions = c.extensions;
        env.reissue(c.container, true, spec);
    }
    MainWindow window;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        // An assertion rather than an expectation, since the rows read next would otherwise belong
        // to another container's certificate.
        ASSERT_TRUE(showPairOf(window, QString("Test User ") + c.container));
        // UKEY, user name and subject take rows 0 to 2, so the codes start at 3. With three codes
        // the validity label is at index 6 and mid(3, 3) keeps exactly those; with none it is at 3
        // and mid(3, 0) is empty.
        QStringList shown = labels(rowsOf(window, "tableWidget_SignCert"));
        // Between the subject and the validity rows: the identity codes only.
        shown = shown.mid(3, shown.indexOf("证书生效时间") - 3);
        QStringList expected;
        for (const auto& row : c.rows) {
            expected << row.first;
            // Values are looked up by label here; the list comparison after the loop adds their
            // order and the absence of further codes.
            EXPECT_EQ(value(rowsOf(window, "tableWidget_SignCert"), row.first), row.second);
        }
        EXPECT_EQ(shown, expected);
    }
}

// The three units have 72 characters, 216 bytes in UTF-8, and the rest of the subject takes it
// past 256 bytes. The subject must still appear from the first unit to the common name.
TEST(CertificateView, SubjectLongerThanTheUsualBufferShowsWhole) {
    WindowEnv env;
    CertSpec spec;
    spec.units = {"北京市海淀区中关村大街一号院科技园区第一研发中心证书服务部门",
                  "第二研发中心密码设备与安全接入测试实验室", "第三研发中心电子认证服务运营保障支撑团队成员"};
    env.reissue("A", true, spec);
    MainWindow window;
    const QString subject = value(rowsOf(window, "tableWidget_SignCert"), "证书主题");
    // Guards the test's own premise. The size is taken in UTF-8 because QString::size() counts
    // UTF-16 units, about a third of the bytes for this text.
    EXPECT_GT(subject.toUtf8().size(), 256);
    for (const std::string& unit : spec.units) EXPECT_TRUE(subject.contains(QString::fromStdString(unit))) << unit;
    // The user name comes last in the subject, so finding it at the end shows that the tail was
    // not cut off.
    EXPECT_TRUE(subject.endsWith("Test User A")) << subject.toStdString();
}

// Builds a fresh environment per case, with a certificate that ends in the given number of days,
// and checks the text shown at start and the answer to the renewal button. The warning needs fewer
// days than the limit, renewal allows the limit itself: 30 of 30 gives no warning but opens the
// dialog. An empty or non-numeric limit acts like 0, so 1 day gives neither.
TEST(CertificateView, ExpiryWarningAndRenewalGateAroundEnableDelayDays) {
    renewalThread::setPauseMs(0);
    const struct {
        int days;
        const char* enableDelayDays;
        bool warning;
        bool renewal;
    } cases[] = {
        {29, "30", true, true}, {30, "30", false, true}, {31, "30", false, false},
        {-2, "", true, true},   {1, "", false, false},   {1, "abc", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.days) + " days, EnableDelayDays " + c.enableDelayDays);
        WindowEnv::Options options;
        options.enableDelayDays = c.enableDelayDays;
        WindowEnv env(options);
        CertSpec spec;
        spec.notAfterDays = c.days;
        env.reissue("A", true, spec);
        MainWindow window;
        // Read before any button is pressed, so the text comes from the window's start and not
        // from the renewal attempt.
        const QString text = window.findChild<QTextEdit*>("textEdit_CetInf")->toPlainText();
        // Compares two booleans, so the same line checks that the warning appears and, in the
        // other cases, that it does not.
        EXPECT_EQ(text == "证书即将过期 请及时进行延期", c.warning) << text.toStdString();

        wintest::DialogsShown dialogs;  // the renewal dialog closes itself once its worker is done
        click(window, "pushButton_CertRenewel");
        // An exact one-element list: the renewal dialog must not come with a message box, nor the
        // refusal with the dialog.
        EXPECT_EQ(dialogs.shown,
                  QStringList{c.renewal ? "uKeyRenewalDialog" : "QMessageBox:证书延期:距离过期尚有时日，请勿延期"});
    }
}

// Goes through export with nothing selected, with each table's certificate selected in turn, and
// with the file dialog cancelled. What gets exported is the certificate clicked last, in either
// table.
TEST(CertificateView, ExportWritesTheClickedCertificateAsDer) {
    WindowEnv env;
    MainWindow window;
    const std::string dir = env.tree.path("out");
    QDir().mkpath(QString::fromStdString(dir));

    // Nothing clicked yet: the user is asked to pick a certificate.
    QString warning;
    // The handler is registered before the press because the modal box runs inside click(), which
    // returns only once the box is closed.
    wintest::onNextModal([&warning](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        ASSERT_NE(box, nullptr);
        warning = box->windowTitle() + ":" + box->text();
        box->accept();
    });
    click(window, "pushButton_CertOutput");
    EXPECT_EQ(warning, "QUVO-DRAV:请先点击选中需要导出的证书");

    // The signature certificate comes last and so remains the selected one for the cancelled
    // export at the end, which looks for SignCert.cer.
    const struct {
        const char* table;
        const char* slot;
        const char* proposed;
        bool sign;
    } cases[] = {{"tableWidget_EncryptCert", "on_tableWidget_EncryptCert_itemClicked", "EncryptCert.cer", false},
                 {"tableWidget_SignCert", "on_tableWidget_SignCert_itemClicked", "SignCert.cer", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        auto* table = window.findChild<QTableWidget*>(c.table);
        // Item (1, 1) is the value of the user name row, so the text view must then show "Test
        // User A". The slot is called by name with the item, as a mouse click would pass it.
        QMetaObject::invokeMethod(&window, c.slot, Q_ARG(QTableWidgetItem*, table->item(1, 1)));
        EXPECT_EQ(window.findChild<QTextEdit*>("textEdit_CetInf")->toPlainText(), "Test User A");

        const QString path = QString::fromStdString(dir) + "/" + c.proposed;
        QString title, proposed;
        // Capturing locals by reference works because the dialog opens and closes within the
        // click() below, while they are still alive.
        wintest::onNextModal([&](QWidget* w) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            title = dialog->windowTitle();
            // The proposed name has to be read before selectFile() replaces it with the test's own
            // path.
            proposed = QFileInfo(dialog->selectedFiles().value(0)).fileName();
            dialog->selectFile(path);
            // QFileDialog::accept() is protected, so it is reached through the meta-object.
            QMetaObject::invokeMethod(dialog, "accept");
        });
        click(window, "pushButton_CertOutput");
        EXPECT_EQ(title, "另存为");
        EXPECT_EQ(proposed, c.proposed);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // A byte-for-byte comparison: the file is opened without the text flag, and std::string
        // keeps the zero bytes that DER may contain.
        EXPECT_EQ(file.readAll().toStdString(), env.certificateDer("A", c.sign));
    }

    // A cancelled dialog writes nothing.
    QFile::remove(QString::fromStdString(dir) + "/SignCert.cer");
    wintest::onNextModal([](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    click(window, "pushButton_CertOutput");
    // The loop's own export was removed beforehand, so a file found here could only come from the
    // cancelled dialog.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir) + "/SignCert.cer"));
}

TEST(CertificateView, UsbEventReadsTheKeyAgain) {
    windowDelays().usbSettleMs = 0;
    WindowEnv env;
    MainWindow window;
    ASSERT_EQ(value(rowsOf(window, "tableWidget_SignCert"), "用户名"), "Test User A");

    env.addContainer("B");
    // The slot is called directly in place of a USB monitor. The window was made when the key held
    // only container A, so finding B proves that the key was read again.
    window.slotUpdateUSB("证书设备插入", "检测到海泰UKey");
    EXPECT_TRUE(showPairOf(window, "Test User B"));

    // The key must be gone before the event is sent, since the slot reads whatever is inserted at
    // that moment. A command that failed would leave the tables filled, hence the assertion.
    ASSERT_EQ(env.softkey(std::string("unplug ") + WindowEnv::kDevice), 0);
    window.slotUpdateUSB("证书设备拔出", "检测到海泰UKey拔出");
    EXPECT_TRUE(rowsOf(window, "tableWidget_SignCert").isEmpty());
    EXPECT_TRUE(rowsOf(window, "tableWidget_EncryptCert").isEmpty());
}

// A removal does not say which key went: the refused default PINs of the keys
// no longer inserted are forgotten, those of keys still there are kept.
TEST(CertificateView, UsbRemovalForgetsTheRefusedPinsOfKeysPulledOut) {
    windowDelays().usbSettleMs = 0;
    WindowEnv env;
    MainWindow window;
    // Three serials with different fates: the environment's own key, a key added in the third step
    // under this serial, and one that is never inserted.
    const QString first = env.keySerial();
    const QString second = "VK0000000002";
    const QString gone = "PULLED-EARLIER";
    const QString inserted = "证书设备插入", removed = "证书设备拔出";
    // The steps build on each other, as each starts with the keys the one before left inserted.
    // With exactly one key left, its note alone survives; with two, nothing is dropped, not even
    // the serial that was never inserted; with none, all three go.
    const struct {
        const char* what;
        const char* keyChange;  // softkey arguments; "" none
        QString title;
        bool firstKept, secondKept, goneKept;
    } steps[] = {
        {"an insertion forgets nothing", "", inserted, true, true, true},
        {"one key left", "", removed, true, false, false},
        {"two keys: which went cannot be told", "dev add VirtualKey02 --serial VK0000000002", removed, true, true,
         true},
        {"the first key pulled", "unplug VirtualKey01", removed, false, true, false},
        {"none left", "unplug VirtualKey02", removed, false, false, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        // Noted afresh in each step, because the step before may have forgotten some of them.
        for (const QString& key : {first, second, gone}) refusedPins::note(key);
        if (*s.keyChange) {
            ASSERT_EQ(env.softkey(s.keyChange), 0);
        }
        // The message text is the same in all steps; the title alone tells an insertion from a
        // removal.
        window.slotUpdateUSB(s.title, "检测到海泰UKey");
        EXPECT_EQ(refusedPins::contains(first), s.firstKept);
        EXPECT_EQ(refusedPins::contains(second), s.secondKept);
        EXPECT_EQ(refusedPins::contains(gone), s.goneKept);
    }
    // The noted serials are kept outside the window and would carry over into later tests of the
    // same process.
    refusedPins::forgetAllBut(QString());
}

// Without the library the
// window runs with empty tables and nothing calls through a missing table.
TEST(CertificateView, WithoutTheLibraryTheTabsStayEmptyAndHarmless) {
    WindowEnv::Options options;
    options.library = false;
    WindowEnv env(options);
    // The library is bound once per process. When an instance already exists, the state this test
    // needs cannot be reached any more, so it is skipped rather than failed.
    if (loadMOTRU::getInstance()) GTEST_SKIP() << "an earlier test of this process bound the library for good";
    MainWindow window;
    EXPECT_TRUE(rowsOf(window, "tableWidget_SignCert").isEmpty());
    // With no pairs at all, both paging buttons must leave the tables as they are.
    click(window, "pushButton_CertNext");
    click(window, "pushButton_CertPrev");
    EXPECT_TRUE(rowsOf(window, "tableWidget_SignCert").isEmpty());

    QString warning;
    wintest::onNextModal([&warning](QWidget* w) {
        warning = static_cast<QMessageBox*>(w)->text();
        static_cast<QMessageBox*>(w)->accept();
    });
    click(window, "pushButton_CertOutput");
    EXPECT_EQ(warning, "请先点击选中需要导出的证书");

    // A PIN is filled in so that an empty field cannot be the reason for the refusal; the tip has
    // to ask for a key.
    window.findChild<QLineEdit*>("lineEdit_PIN")->setText("60753924");
    click(window, "pushButton_Verify");
    EXPECT_EQ(window.findChild<QLineEdit*>("lineEdit_Tips")->text(), "请插入UKEY以后，再次验证密码!");
}
