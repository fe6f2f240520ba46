#include "guiCall.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "klog.h"
#include "localService.h"

namespace {

struct Call {
    enum State { Waiting, Running, Done, Abandoned };
    explicit Call(const std::function<void()>& f) : fn(f) {}
    std::function<void()> fn;
    State state = Waiting;
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::set<std::shared_ptr<Call>> g_pending;  // posted to the GUI thread, not run yet
// The application whose GUI calls have ended (nullptr with g_endedWithoutApp
// when they ended while no application existed).
const QCoreApplication* g_endedApp = nullptr;
bool g_endedWithoutApp = false;
const QCoreApplication* g_watchedApp = nullptr;  // its aboutToQuit ends GUI calls

bool endedLocked(const QCoreApplication* app) {
    return app ? g_endedApp == app : g_endedWithoutApp;
}

void runPosted(const std::shared_ptr<Call>& call) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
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

}  // namespace

bool runOnGuiThread(const std::function<void()>& fn) {
    QCoreApplication* app = QCoreApplication::instance();
    const bool direct = !app || QThread::currentThread() == app->thread();
    std::shared_ptr<Call> call;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (endedLocked(app)) return false;
        if (app && g_watchedApp != app) {
            g_watchedApp = app;
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, &endGuiCalls, Qt::DirectConnection);
        }
        if (!direct) {
            // Registered before the check is released, so endGuiCalls cannot miss it.
            call = std::make_shared<Call>(fn);
            g_pending.insert(call);
        }
    }
    if (direct) {
        fn();
        return true;
    }
    QMetaObject::invokeMethod(app, [call] { runPosted(call); }, Qt::QueuedConnection);
    g_mklog.flush();  // this thread may wait long
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [&] { return call->state == Call::Done || call->state == Call::Abandoned; });
    g_pending.erase(call);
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
            if (call->state == Call::Waiting) call->state = Call::Abandoned;
        }
    }
    g_changed.notify_all();
}
