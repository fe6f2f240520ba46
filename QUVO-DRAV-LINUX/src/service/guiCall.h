// Blocking calls into the GUI thread from the listeners' handling threads.
#pragma once

#include <functional>

// Runs fn on the GUI thread and waits until it has run; on the GUI thread
// itself (or without an application object) fn runs directly. Returns false,
// without running fn, once GUI calls have ended (endGuiCalls, or the
// application's event loop quitting): the caller then uses its empty result.
bool runOnGuiThread(const std::function<void()>& fn);
