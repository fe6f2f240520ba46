// The PIN prompt that the library's PIN requests show: OK hands the typed
// PIN on through signalPinGot; Cancel, Escape and closing hand on the empty PIN.
#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class SetPinDialog;
}

class SetPinDialog : public QDialog {
    Q_OBJECT
public:
    explicit SetPinDialog(QWidget* parent);
    ~SetPinDialog() override;

signals:
    void signalPinGot(const QString& pin);

public slots:
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private slots:
    void on_buttonBox_accepted();

private:
    QString m_strPin;  // the text at the last OK
    Ui::SetPinDialog* ui;
};

// The one prompt of the program, owned by the main window.
extern SetPinDialog* g_PinDlg;
