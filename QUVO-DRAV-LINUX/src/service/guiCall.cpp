/*
 * Hands a function from a request's thread to the GUI thread and blocks until it has run or has
 * been abandoned before it started. Both threads share a Call whose state changes under g_mutex:
 * Waiting becomes either Running and then Done, or Abandoned. While it waits, the caller polls
 * clientGone, which reads the ClientScope of its own thread. endGuiCalls abandons what has not
 * started and wakes the callers; later calls are refused at the door.
 */
#include "guiCall.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "localService.h"

namespace {

// How often a waiting caller looks whether its client has gone.
constexpr std::chrono::milliseconds kClientCheck(100);

struct Call {
    enum State { Waiting, Running, Done, Abandoned };
    Call(const std::function<void()>& f, const std::function<void()>& w) : fn(f), withdraw(w) {}
    std::function<void()> fn;
    std::function<void()> withdraw;
    State state = Waiting;
};

thread_local ClientScope* t_client = nullptr;
thread_local const std::function<bool()>* t_clientGone = nullptr;

std::mutex g_mutex;
std::condition_variable g_changed;
std::set<std::shared_ptr<Call>> g_pending;  // posted to the GUI thread, not run yet
// The application whose GUI calls have ended (nullptr with g_endedWithoutApp
// when they ended while no application existed).
const QCoreApplication* g_endedApp = nullptr;
bool g_endedWithoutApp = false;
const QCoreApplication* g_watchedApp = nullptr;  // its aboutToQuit ends GUI calls

bool endedLocked(const QCoreApplication* app) { return app ? g_endedApp == app : g_endedWithoutApp; }

void runPosted(const std::shared_ptr<Call>& call) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // An abandoned call is still in the event queue when its caller returns. What fn refers to
        // may be gone by then, so it must not run.
        if (call->state != Call::Waiting) return;
        call->state = Call::Running;
    }
    call->fn();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        call->state = Call::Done;
    }
    g_changed.notify_all();
}

// On the GUI thread: a call still running is ended by its withdraw.
void withdrawPosted(const std::shared_ptr<Call>& call) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The queued withdraw may arrive after fn has returned. It gets in earlier only if fn runs
        // an event loop of its own, as a modal dialog does.
        if (call->state != Call::Running) return;
    }
    if (call->withdraw) call->withdraw();
}

}  // namespace

ClientScope::ClientScope(std::function<bool()> gone) : m_gone(std::move(gone)), m_outer(t_client) {
    t_client = this;
    // Points into this object, so scopes must end on the thread that opened them, innermost first.
    t_clientGone = &m_gone;
}

ClientScope::~ClientScope() {
    t_client = m_outer;
    t_clientGone = m_outer ? &m_outer->m_gone : nullptr;
}

bool clientGone() { return t_clientGone && *t_clientGone && (*t_clientGone)(); }

bool runOnGuiThread(const std::function<void()>& fn, const std::function<void()>& withdraw) {
    QCoreApplication* app = QCoreApplication::instance();
    const bool direct = !app || QThread::currentThread() == app->thread();
    std::shared_ptr<Call> call;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (endedLocked(app)) return false;
        if (app && g_watchedApp != app) {
            g_watchedApp = app;
            // A direct connection runs endGuiCalls while the signal is emitted; a queued one would
            // depend on the event loop that is just ending.
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, &endGuiCalls, Qt::DirectConnection);
        }
        if (!direct) {
            // Registered before the check is released, so endGuiCalls cannot miss it.
            call = std::make_shared<Call>(fn, withdraw);
            g_pending.insert(call);
        }
    }
    if (direct) {
        fn();
        return true;
    }
    QMetaObject::invokeMethod(
        app, [call] { runPosted(call); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(g_mutex);
    const auto over = [&] { return call->state == Call::Done || call->state == Call::Abandoned; };
    bool withdrawn = false;
    while (!g_changed.wait_for(lock, kClientCheck, over)) {
        if (withdrawn) continue;
        // gone is foreign code and runs without g_mutex, so the state may change meanwhile and is
        // read again below.
        lock.unlock();
        const bool gone = clientGone();
        lock.lock();
        if (!gone) continue;
        withdrawn = true;
        if (call->state == Call::Waiting) {
            call->state = Call::Abandoned;
        } else if (call->state == Call::Running) {
            QMetaObject::invokeMethod(
                app, [call] { withdrawPosted(call); }, Qt::QueuedConnection);
        }
    }
    g_pending.erase(call);
    // A running call that was withdrawn still ends as Done, so true does not say that the client
    // is still there.
    return call->state == Call::Done;
}

void endGuiCalls() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        const QCoreApplication* app = QCoreApplication::instance();
        if (app) {
            g_endedApp = app;
        } else {
            g_endedWithoutApp = true;
        }
        for (const auto& call : g_pending) {
            // A Running call is left alone: its caller waits until fn returns, since fn may use
            // variables on the caller's stack.
            if (call->state == Call::Waiting) call->state = Call::Abandoned;
        }
    }
    g_changed.notify_all();
}
