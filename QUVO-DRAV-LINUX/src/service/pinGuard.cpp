/*
 * Holds a process-wide flag that withholds page PINs, and a flag per thread that remembers a
 * prompted PIN until it is taken.
 */
#include "pinGuard.h"

#include <atomic>

namespace pinGuard {

namespace {
std::atomic<bool> g_withheld{false};
thread_local bool t_promptGavePin = false;
}  // namespace

bool pagePinsWithheld() { return g_withheld; }

void setPagePinsWithheld(bool withheld) { g_withheld = withheld; }

// A later empty answer does not erase a PIN given earlier.
void promptAnswered(bool gavePin) { t_promptGavePin = t_promptGavePin || gavePin; }

bool takePromptGavePin() {
    const bool gave = t_promptGavePin;
    t_promptGavePin = false;
    return gave;
}

}  // namespace pinGuard
