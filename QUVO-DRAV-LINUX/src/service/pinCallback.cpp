// The service's GUI calls: the PIN prompt and the file chooser.
#include <QApplication>
#include <QFileDialog>
#include <QPointer>

#include <cstring>
#include <mutex>
#include <string.h>

#include "chosenFile.h"
#include "guiCall.h"
#include "libraryText.h"
#include "localService.h"
#include "pinGuard.h"

namespace {

// Guards the four functions below. It is held just to copy or replace them, not while waiting for
// the GUI thread, where a setter call would then block for good.
std::mutex g_seamMutex;
PinPrompt g_pinPrompt;
Withdraw g_withdrawPrompt;
FileChooser g_fileChooser;
Withdraw g_withdrawChooser;

QPointer<QFileDialog> g_qtFileDialog;  // GUI thread only: Qt's chooser while it is open

QString qtFileDialog() {
    // A widget dialog needs a QApplication; with a plain QCoreApplication, or none, the result is
    // the same as a cancelled choice.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return QString();
    QFileDialog dialog(nullptr, QString::fromUtf8("请选择待签名的文件"), QStringLiteral("."), QString());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::ExistingFile);
    g_qtFileDialog = &dialog;
    // exec runs a nested event loop, which is what lets a queued withdrawQtFileDialog arrive while
    // the dialog is open.
    const bool chosen = dialog.exec() == QDialog::Accepted;
    return chosen ? dialog.selectedFiles().value(0) : QString();
}

// The QPointer turns null when the dialog is destroyed, so a late withdraw does nothing.
void withdrawQtFileDialog() {
    if (g_qtFileDialog) g_qtFileDialog->reject();
}

}  // namespace

void setPinPrompt(PinPrompt prompt, Withdraw withdraw) {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_pinPrompt = std::move(prompt);
    g_withdrawPrompt = std::move(withdraw);
}

void setFileChooser(FileChooser chooser, Withdraw withdraw) {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_fileChooser = std::move(chooser);
    g_withdrawChooser = std::move(withdraw);
}

// pin needs room for MOTRU_PIN_BUFFER_SIZE bytes: the longest answer is one byte less, plus the
// zero.
void pinCallback(char* pin, void* context) {
    if (!pin) return;
    PinPrompt prompt;
    Withdraw withdraw;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        prompt = g_pinPrompt;
        withdraw = g_withdrawPrompt;
    }
    // The prompt writes into a buffer of ours, copied once it has run. A PIN
    // typed for a client that has gone is not used.
    char answer[MOTRU_PIN_BUFFER_SIZE] = {};
    const bool ran = runOnGuiThread(
        [&] {
            if (prompt) prompt(answer, context);
        },
        withdraw);
    const size_t n = ran && !clientGone() ? ::strnlen(answer, MOTRU_PIN_BUFFER_SIZE - 1) : 0;
    std::memcpy(pin, answer, n);
    pin[n] = '\0';
    ::explicit_bzero(answer, sizeof answer);
    // Called here rather than inside the prompt, because pinGuard keeps this per thread and the
    // prompt may run on the GUI thread.
    pinGuard::promptAnswered(n > 0);
}

QString chooseFile() {
    FileChooser chooser;
    Withdraw withdraw;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        chooser = g_fileChooser;
        withdraw = g_withdrawChooser;
    }
    // Qt's own dialog is paired with its own withdraw, whatever withdraw was installed without a
    // chooser.
    if (!chooser) withdraw = withdrawQtFileDialog;
    QString path;
    // If the call never runs, path keeps its empty text, which reads as cancelled.
    runOnGuiThread([&] { path = chooser ? chooser() : qtFileDialog(); }, withdraw);
    return clientGone() ? QString() : path;
}
