// The certificate tab: reading the key, the pair of tables with paging,
// item clicks, export as DER, the expiry warning and the renewal gate.
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QMutexLocker>
#include <QTableWidget>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextFrameFormat>

#include <utility>

#include "config.h"
#include "libraryText.h"
#include "loadMOTRU.h"
#include "mainwindow.h"
#include "uKeyRenewalDialog.h"
#include "ui_mainwindow.h"

// Held through the whole of parseCert, so that two calls cannot mix the lists of one read with the
// handles of another.
QMutex g_parseCertMutex;

using certview::daysUntil;
using certview::delayLimit;

int MainWindow::parseCert() {
    QMutexLocker lock(&g_parseCertMutex);
    certview::KeyCertificates read = certview::readKeyCertificates(loadMOTRU::getInstance());
    m_signCertList = read.signCerts;
    m_encCertList = read.encCerts;
    m_signRows = read.lastSignRows;
    m_encRows = read.lastEncRows;
    // Without a signature certificate the expiry text of the earlier read stays in place.
    if (read.haveNotAfter) m_strNotAfter = read.notAfter;
    // The rows of the earlier read are gone: their certificate objects go too.
    m_certHandles = std::move(read.handles);
    return read.result;
}

namespace {

void fillTable(QTableWidget* table, const CertRows& rows) {
    for (const _tabledata& row : rows) {
        // This row carries a handle for library calls and has nothing to show.
        if (row.m_strName == QLatin1String(certview::kHandleRow)) continue;
        // Rows go below those already in the table, so the caller has to empty it first. The table
        // takes ownership of the new items.
        const int r = table->rowCount();
        table->insertRow(r);
        table->setItem(r, 0, new QTableWidgetItem(row.m_strName));
        table->setItem(r, 1, new QTableWidgetItem(row.m_strValue));
    }
}

}  // namespace

void MainWindow::insertCertTable() {
    for (QTableWidget* table : {ui->tableWidget_SignCert, ui->tableWidget_EncryptCert}) {
        table->setRowCount(0);
        table->clearContents();
    }
    // The paging buttons step the index without a check and rely on this clamp: with 3
    // certificates, 3 becomes 2 and -1 becomes 0. An empty list turns the index into -1 for a
    // moment, which the next test sets back to 0.
    if (m_nCertIndex < 0) m_nCertIndex = 0;
    if (m_nCertIndex >= m_signCertList.size()) m_nCertIndex = m_signCertList.size() - 1;
    if (m_signCertList.isEmpty()) {
        m_nCertIndex = 0;
        return;
    }
    fillTable(ui->tableWidget_SignCert, m_signCertList.at(m_nCertIndex));
    // encCertList is empty when the read found no encryption certificates, hence the separate
    // bound. An entry without rows, for an unpaired signature certificate, leaves the table blank.
    if (m_nCertIndex < m_encCertList.size()) fillTable(ui->tableWidget_EncryptCert, m_encCertList.at(m_nCertIndex));
}

void MainWindow::on_pushButton_CertPrev_clicked() {
    --m_nCertIndex;
    insertCertTable();
}

void MainWindow::on_pushButton_CertNext_clicked() {
    ++m_nCertIndex;
    insertCertTable();
}

// Centred both ways in the text box under the tables.
void MainWindow::showCertText(const QString& text) {
    QTextEdit* edit = ui->textEdit_CetInf;
    edit->setPlainText(text);
    QTextDocument* doc = edit->document();
    QTextCursor cursor(doc);
    cursor.select(QTextCursor::Document);
    QTextBlockFormat centred;
    centred.setAlignment(Qt::AlignHCenter);
    cursor.mergeBlockFormat(centred);

    const QRect box = edit->contentsRect();
    doc->setTextWidth(box.width());
    QTextFrameFormat frame = doc->rootFrame()->frameFormat();
    // The top margin is put back to its plain value before measuring; otherwise the padding added
    // for an earlier text would count as part of this one's height.
    frame.setTopMargin(doc->documentMargin());
    doc->rootFrame()->setFrameFormat(frame);
    const qreal spare = box.height() - doc->size().height();
    if (spare > 0) {
        // Half of the free height goes above the text: a box of 100 and a document of 40 leave 60,
        // so 30 is added. Text taller than the box keeps the plain margin.
        frame.setTopMargin(doc->documentMargin() + spare / 2);
        doc->rootFrame()->setFrameFormat(frame);
    }
}

void MainWindow::on_tableWidget_SignCert_itemClicked(QTableWidgetItem* item) {
    // The other table loses its selection so that the highlight agrees with m_nSelectedUsage,
    // which decides which certificate the export writes.
    ui->tableWidget_EncryptCert->setCurrentItem(nullptr);
    ui->tableWidget_EncryptCert->clearSelection();
    m_nSelectedUsage = MOTRU_KEYUSAGE_SIGNATURE;
    if (item) showCertText(item->text());
}

void MainWindow::on_tableWidget_EncryptCert_itemClicked(QTableWidgetItem* item) {
    ui->tableWidget_SignCert->setCurrentItem(nullptr);
    ui->tableWidget_SignCert->clearSelection();
    m_nSelectedUsage = MOTRU_KEYUSAGE_ENCRYPTION;
    if (item) showCertText(item->text());
}

void MainWindow::on_tableWidget_SignCert_itemSelectionChanged() {}

void MainWindow::on_tableWidget_EncryptCert_itemSelectionChanged() {}

int MainWindow::checkCertNotAfter() {
    const int days = daysUntil(m_strNotAfter);
    const int limit = delayLimit(Config::getInstance()->m_strEnableDelayDays);
    // The notice needs strictly fewer days than the limit: with a limit of 30 it appears at 29
    // days left, not at 30.
    if (limit > days) showCertText("证书即将过期 请及时进行延期");
    return 0;
}

void MainWindow::on_pushButton_CertRenewel_clicked() {
    const int days = daysUntil(m_strNotAfter);
    const int limit = delayLimit(Config::getInstance()->m_strEnableDelayDays);
    // Renewal opens at the limit itself: with 30 it is refused at 31 days left and allowed at 30.
    // An expired certificate has negative days and passes even with a limit of 0.
    if (limit < days) {
        QMessageBox::warning(this, "证书延期", "距离过期尚有时日，请勿延期");
        return;
    }
    uKeyRenewalDialog dlg(nullptr);
    dlg.exec();
}

void MainWindow::on_pushButton_CertOutput_clicked() {
    const CertRows* rows = nullptr;
    QString suggested;
    const bool inRange = m_nCertIndex >= 0;
    if (m_nSelectedUsage == MOTRU_KEYUSAGE_SIGNATURE && inRange && m_nCertIndex < m_signCertList.size()) {
        rows = &m_signCertList.at(m_nCertIndex);
        // An encryption entry must also have rows, since an unpaired signature certificate leaves
        // an empty one at its index; such a choice ends in the warning below.
        suggested = "SignCert.cer";
    } else if (m_nSelectedUsage == MOTRU_KEYUSAGE_ENCRYPTION && inRange && m_nCertIndex < m_encCertList.size() &&
               !m_encCertList.at(m_nCertIndex).isEmpty()) {
        rows = &m_encCertList.at(m_nCertIndex);
        suggested = "EncryptCert.cer";
    }
    if (!rows) {
        QMessageBox::warning(this, "QUVO-DRAV", "请先点击选中需要导出的证书");
        return;
    }

    // Only a certificate read whole is written.
    const loadMOTRU* api = loadMOTRU::getInstance();
    void* cert = certview::rowHandle(*rows);
    if (!api || !cert) return;
    // Read and decoded before the file dialog opens. The dialog runs its own event loop, in which
    // a key change can call parseCert and free this certificate, so neither rows nor cert may be
    // used after it.
    const QByteArray base64 = certview::readText(api->CertificateX_get_Content, cert);
    const auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty()) return;

    const QString path = QFileDialog::getSaveFileName(this, "另存为", suggested, "*.cer");
    if (path.isEmpty()) return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    // Writes the decoded DER bytes, not the Base64 text the library returned.
    file.write(decoded.decoded);
}
