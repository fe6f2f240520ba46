// Blocking calls into the GUI thread from the listeners' handling threads.
#pragma once

#include <functional>

// Runs fn on the GUI thread and waits until it has run; on the GUI thread
// itself (or without an application object) fn runs directly. Returns false,
// without running fn, once GUI calls have ended (endGuiCalls, or the
// application's event loop quitting): the caller then uses its empty result.
// While the caller waits, a client of its request that goes away withdraws
// the call: one not started yet never runs (false), and a running one gets
// withdraw on the GUI thread, which is to end it as a Cancel would.
bool runOnGuiThread(const std::function<void()>& fn, const std::function<void()>& withdraw = {});

// The client of the request that the calling thread handles, for the life of
// the scope: gone() tells whether it has gone away.
class ClientScope {
public:
    explicit ClientScope(std::function<bool()> gone);
    ~ClientScope();
    ClientScope(const ClientScope&) = delete;
    ClientScope& operator=(const ClientScope&) = delete;

private:
    std::function<bool()> m_gone;
    ClientScope* m_outer;
};

// Whether the client of the calling thread's request has gone away (false
// outside a request).
bool clientGone();
