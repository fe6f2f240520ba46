/*
 * Shows the progress of a renewal that runs on the dialog's own worker thread, started at the end
 * of the constructor. The worker's progress signal fills the bar and its close signal ends the
 * dialog, while a user's attempt to close is ignored as long as the thread runs. The destructor
 * joins the thread before it frees the form. The mouse handlers move the window, which has no
 * frame to drag.
 */
#include "uKeyRenewalDialog.h"

#include <QApplication>
#include <QBrush>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>

#include "ui_uKeyRenewalDialog.h"

uKeyRenewalDialog::uKeyRenewalDialog(QWidget* parent) : QDialog(parent), ui(new Ui::uKeyRenewalDialog) {
    ui->setupUi(this);
    setWindowFlags(Qt::FramelessWindowHint);
    QPalette pal = palette();
    pal.setBrush(QPalette::Window, QBrush(QPixmap(QStringLiteral(":/new/prefix1/skin/bg_color.bmp"))));
    setPalette(pal);

    ui->progressBar->setStyleSheet(
        QStringLiteral("QProgressBar::chunk{background-color: rgb(122,197,49);   width: 20px;}"));
    ui->progressBar->setAlignment(Qt::AlignLeft | Qt::AlignHCenter | Qt::AlignVCenter);
    ui->progressBar->setFormat(QString::fromUtf8("正在初始化..."));
    ui->progressBar->setValue(0);

    // Both connections are made before the start, so no early signal is lost. Signals emitted on
    // the worker thread are queued, and the slots touch the widgets on the GUI thread.
    connect(&m_worker, &renewalThread::signalsUptdatePrograss, this, &uKeyRenewalDialog::slotsUpdatePrograss);
    connect(&m_worker, &renewalThread::signalsCloseDlg, this, &uKeyRenewalDialog::slotsCloseDlg);
    m_worker.start();
}

uKeyRenewalDialog::~uKeyRenewalDialog() {
    m_worker.wait();
    delete ui;
}

void uKeyRenewalDialog::slotsUpdatePrograss(QString text, int percent) {
    ui->progressBar->setFormat(text);
    ui->progressBar->setValue(percent);
}

// Calls the base class on purpose: the thread may still be finishing when this signal arrives, and
// the dialog's own reject would then ignore the request.
void uKeyRenewalDialog::slotsCloseDlg() { QDialog::reject(); }

void uKeyRenewalDialog::reject() {
    if (m_worker.isRunning()) return;
    QDialog::reject();
}

void uKeyRenewalDialog::mousePressEvent(QMouseEvent* event) {
    m_bPressed = true;
    m_dragOffset = event->globalPos() - pos();
}

void uKeyRenewalDialog::mouseMoveEvent(QMouseEvent* event) {
    if (!m_bPressed || event->buttons() == Qt::NoButton) return;
    const QPoint target = event->globalPos() - m_dragOffset;
    if (target.manhattanLength() > QApplication::startDragDistance()) {
        move(target);
        m_dragOffset = event->globalPos() - pos();
    }
}

void uKeyRenewalDialog::mouseReleaseEvent(QMouseEvent*) { m_bPressed = false; }
