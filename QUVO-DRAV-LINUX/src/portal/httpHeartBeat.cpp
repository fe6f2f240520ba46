/*
 * Loops on its own thread through probe, report and pause until the global flag is cleared or
 * requestStop is called. A successful probe also starts the event poll, which runs on a separate
 * thread, so a slow poll does not delay the next probe.
 */
#include "httpHeartBeat.h"

#include <QDeadlineTimer>
#include <QMutexLocker>

#include "appContext.h"
#include "util.h"

std::atomic<int> g_HttpHeartBeatLoop{1};

namespace {
std::atomic<int> s_periodMs{20000};
// A cleared g_HttpHeartBeatLoop is seen within this time even without a wake-up.
constexpr int kFlagCheckMs = 100;
}  // namespace

void CHttpHeartBeat::setPeriodMs(int ms) { s_periodMs = ms; }
int CHttpHeartBeat::periodMs() { return s_periodMs; }

CHttpHeartBeat::~CHttpHeartBeat() {
    requestStop();
    wait();
}

void CHttpHeartBeat::requestStop() {
    QMutexLocker lock(&m_pauseMutex);
    // Set under the mutex that pause() holds while it checks, so the wake-up cannot fall between
    // that check and the wait.
    m_stop = true;
    m_wake.wakeAll();
}

bool CHttpHeartBeat::running() const { return g_HttpHeartBeatLoop != 0 && !m_stop; }

void CHttpHeartBeat::updateNetState(int state) { emit signalUpdateNetState(state); }

void CHttpHeartBeat::run() {
    while (running()) {
        if (util::checkNetstate()) {
            g_AppContext.m_bServerReachable = true;
            // The poll sees the online flag as the previous cycles left it.
            if (running()) m_getMsg.startPoll(g_AppContext.m_bOnline);
            updateNetState(2);
        } else {
            updateNetState(1);
        }
        pause();
    }
}

void CHttpHeartBeat::pause() {
    QDeadlineTimer deadline(s_periodMs.load());
    QMutexLocker lock(&m_pauseMutex);
    while (running() && !deadline.hasExpired()) {
        const qint64 left = deadline.remainingTime();
        // Waits in slices: a 20000 ms period is about 200 waits of 100 ms, with both stop flags
        // checked between them.
        m_wake.wait(&m_pauseMutex, static_cast<unsigned long>(qMin<qint64>(left, kFlagCheckMs)));
    }
}
