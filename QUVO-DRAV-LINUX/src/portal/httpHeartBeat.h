// The portal heartbeat: probes the server every period, reports the net state
// and starts the event poll after each successful probe.
#pragma once

#include <QMutex>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

#include "httpGetMsg.h"

// The heartbeat runs while this is non-zero (1 at start).
extern std::atomic<int> g_HttpHeartBeatLoop;

class CHttpHeartBeat : public QThread {
    Q_OBJECT
public:
    CHttpHeartBeat() = default;
    ~CHttpHeartBeat() override;

    void updateNetState(int state);
    // Ends the loop (and its pause) of this heartbeat at once.
    void requestStop();

    // Pause between two probes (20 s; tests shorten it).
    static void setPeriodMs(int ms);
    static int periodMs();

    CHttpGetMsg m_getMsg;

signals:
    void signalUpdateNetState(int state);

protected:
    void run() override;

private:
    bool running() const;
    void pause();

    std::atomic<bool> m_stop{false};
    QMutex m_pauseMutex;
    QWaitCondition m_wake;
};
