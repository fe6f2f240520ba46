#include "setpindialog.h"

#include <QShowEvent>

#include "ui_setpindialog.h"

SetPinDialog::SetPinDialog(QWidget* parent) : QDialog(parent), ui(new Ui::SetPinDialog) {
    ui->setupUi(this);
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
}

SetPinDialog::~SetPinDialog() { delete ui; }

// Each prompt opens ready for typing.
void SetPinDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    ui->lineEdit->setFocus(Qt::OtherFocusReason);
}

// Runs after the button box's accept has ended the modal run, before exec returns.
void SetPinDialog::on_buttonBox_accepted() {
    m_strPin = ui->lineEdit->text();
    emit signalPinGot(m_strPin);
    ui->lineEdit->clear();
}

// A prompt left without OK gives the empty PIN, never the one of an earlier OK.
void SetPinDialog::reject() {
    ui->lineEdit->clear();
    emit signalPinGot(QString());
    QDialog::reject();
}
