// The service's GUI calls: the PIN prompt and the file chooser.
#include <QApplication>
#include <QFileDialog>

#include <cstring>
#include <mutex>
#include <string.h>

#include "chosenFile.h"
#include "guiCall.h"
#include "libraryText.h"
#include "localService.h"
#include "pinGuard.h"

using motruText::kPinBufferSize;

namespace {

std::mutex g_seamMutex;
PinPrompt g_pinPrompt;
FileChooser g_fileChooser;

QString qtFileDialog() {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return QString();
    return QFileDialog::getOpenFileName(nullptr, QString::fromUtf8("请选择待签名的文件"), QStringLiteral("."),
                                        QString(), nullptr, QFileDialog::DontUseNativeDialog);
}

}  // namespace

void setPinPrompt(PinPrompt prompt) {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_pinPrompt = std::move(prompt);
}

void setFileChooser(FileChooser chooser) {
    std::lock_guard<std::mutex> lock(g_seamMutex);
    g_fileChooser = std::move(chooser);
}

void pinCallback(char* pin, void* context) {
    if (!pin) return;
    PinPrompt prompt;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        prompt = g_pinPrompt;
    }
    // The prompt writes into a buffer of ours, copied once it has run.
    char answer[kPinBufferSize] = {};
    const bool ran = runOnGuiThread([&] {
        if (prompt) prompt(answer, context);
    });
    const size_t n = ran ? ::strnlen(answer, kPinBufferSize - 1) : 0;
    std::memcpy(pin, answer, n);
    pin[n] = '\0';
    ::explicit_bzero(answer, sizeof answer);
    pinGuard::promptAnswered(n > 0);
}

QString chooseFile() {
    FileChooser chooser;
    {
        std::lock_guard<std::mutex> lock(g_seamMutex);
        chooser = g_fileChooser;
    }
    QString path;
    runOnGuiThread([&] { path = chooser ? chooser() : qtFileDialog(); });
    return path;
}
