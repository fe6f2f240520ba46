#include "renewalThread.h"

#include <QMutex>
#include <QMutexLocker>

#include <atomic>

namespace {
std::atomic<int> g_pauseMs{3000};
QMutex g_caMutex;
QString g_caFile;
}  // namespace

renewalThread::renewalThread() {}

renewalThread::~renewalThread() { wait(); }

void renewalThread::setPauseMs(int ms) { g_pauseMs = ms < 0 ? 0 : ms; }
int renewalThread::pauseMs() { return g_pauseMs; }

void renewalThread::setCaFile(const QString& path) {
    QMutexLocker lock(&g_caMutex);
    g_caFile = path;
}

QString renewalThread::caFile() {
    QMutexLocker lock(&g_caMutex);
    return g_caFile;
}

void renewalThread::updatePrograss(QString text, int percent) { emit signalsUptdatePrograss(text, percent); }

void renewalThread::closeDlg() { emit signalsCloseDlg(); }

void renewalThread::run() {
    updatePrograss(QString::fromUtf8("延期结束 请重新插拔一下UKey 稍后窗口将自动关闭"), 100);
    msleep(static_cast<unsigned long>(pauseMs()));
    closeDlg();
}
