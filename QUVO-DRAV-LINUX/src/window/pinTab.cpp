// The PIN tab (verify and change the key's user PIN) and the window's side
// of the PIN prompt.
#include <QColor>
#include <QLineEdit>
#include <QPalette>

#include <cstring>

#include "libraryText.h"
#include "loadMOTRU.h"
#include "mainwindow.h"
#include "refusedPins.h"
#include "ui_mainwindow.h"

namespace {
const char* const kApplicationName = "QUVOAPPLICATION_RSA";
}  // namespace

// Input errors show in red. Every answer of the key shows in green on purpose,
// a refused PIN and a locked key included.
void MainWindow::setTips(const QString& text, const QColor& color) {
    ui->lineEdit_Tips->setText(text);
    QPalette pal = ui->lineEdit_Tips->palette();
    pal.setColor(QPalette::Text, color);
    ui->lineEdit_Tips->setPalette(pal);
}

// The provider of the last signature certificate read; false when there is none.
bool MainWindow::findProvider(QByteArray& provider) const {
    for (const _tabledata& row : m_signRows) {
        if (row.m_strName == QLatin1String(certview::kProviderRow)) {
            provider = row.m_strValue.toUtf8();
            return true;
        }
    }
    return false;
}

void MainWindow::askKey(const PinCall& call, const char* done, const char* locked, const char* triesLeft) {
    const loadMOTRU* api = loadMOTRU::getInstance();
    certview::Collection coll(api);
    if (coll.load(MOTRU_KEYUSAGE_SIGNATURE) == 0) {
        setTips("请插入UKEY以后，再次验证密码!", Qt::red);
        return;
    }
    QByteArray provider;
    if (!findProvider(provider)) return;
    unsigned int retry = 0;
    const int rc = call(*api, coll.handle(), provider.constData(), &retry);
    if (rc == 0) {
        // The user knows the key's PIN now: a renewal may present the default PIN to it again.
        const QString keySN = coll.onlyKeySerial();
        if (!keySN.isEmpty()) refusedPins::forget(keySN);
        setTips(done, Qt::green);
    } else if (retry == 0)
        setTips(locked, Qt::green);
    else
        setTips(triesLeft + QString::number(retry) + "次", Qt::green);
}

void MainWindow::on_pushButton_Verify_clicked() {
    const QString pin = ui->lineEdit_PIN->text();
    if (pin.length() < 8) {
        setTips("您输入的密码长度错误！密码长度为8-16位", Qt::red);
        return;
    }
    const QByteArray pinBytes = pin.toUtf8();
    askKey(
        [&](const loadMOTRU& api, void* coll, const char* provider, unsigned int* retry) {
            return api.CertificateCollectionX_VerifyUserPin(coll, "", provider, kApplicationName, pinBytes.constData(),
                                                            retry);
        },
        "您输入的密码正确!", "您的UKey已经锁定！请到营业厅进行解锁操作", "您输入的密码有误!您还可以尝试");
}

void MainWindow::on_pushButton_Confirm_clicked() {
    const QString oldPin = ui->lineEdit_OldPin->text();
    const QString newPin = ui->lineEdit_NewPin->text();
    const QString confirm = ui->lineEdit_NewPinVerify->text();
    if (oldPin.length() < 4 || newPin.length() < 8 || oldPin.length() > 16 || newPin.length() > 16) {
        setTips("新密码长度为8-16位!", Qt::red);
        return;
    }
    if (newPin != confirm) {
        setTips("您两次输入的不一致!请重新输入", Qt::red);
        return;
    }
    const QByteArray oldBytes = oldPin.toUtf8();
    const QByteArray newBytes = newPin.toUtf8();
    askKey(
        [&](const loadMOTRU& api, void* coll, const char* provider, unsigned int* retry) {
            return api.CertificateCollectionX_ChangeUserPin(coll, "", provider, kApplicationName, oldBytes.constData(),
                                                            newBytes.constData(), retry);
        },
        "修改密码成功!", "修改密码失败！您的UKey已经锁定！请到营业厅进行解锁操作", "修改密码失败!您还可以尝试");
}

void MainWindow::on_pushButton_Reset_clicked() {
    ui->lineEdit_PIN->clear();
    ui->lineEdit_NewPin->clear();
    ui->lineEdit_OldPin->clear();
    ui->lineEdit_NewPinVerify->clear();
}

void MainWindow::slotPinGot(const QString& pin) { m_strPin = pin; }

void MainWindow::pinDialogCB(char* pin) {
    if (!pin) return;
    const QByteArray bytes = m_strPin.toUtf8();
    m_strPin.clear();  // handed over once: a later cancelled prompt never resends it
    if (bytes.size() >= MOTRU_PIN_BUFFER_SIZE) {
        pin[0] = '\0';  // too long for the buffer: refused, never cut
        return;
    }
    std::memset(pin, 0, static_cast<size_t>(bytes.size()) + 1);
    std::memcpy(pin, bytes.constData(), static_cast<size_t>(bytes.size()));
}
