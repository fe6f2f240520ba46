// The renewal progress dialog: starts the renewal worker, shows each step and
// closes itself when the worker is done.
#pragma once

#include <QDialog>
#include <QPoint>
#include <QString>

#include "renewalThread.h"

class QMouseEvent;
namespace Ui {
class uKeyRenewalDialog;
}

class uKeyRenewalDialog : public QDialog {
    Q_OBJECT
public:
    explicit uKeyRenewalDialog(QWidget* parent = nullptr);
    // Waits for the worker before anything is destroyed.
    ~uKeyRenewalDialog() override;

    renewalThread& worker() { return m_worker; }

public slots:
    void slotsUpdatePrograss(QString text, int percent);
    void slotsCloseDlg();
    // Ignored while the renewal runs: it must not be cut short.
    void reject() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool m_bPressed = false;
    QPoint m_dragOffset;
    renewalThread m_worker;
    Ui::uKeyRenewalDialog* ui;
};
