// Page-set PINs (function 280) against guessing. Once the key refuses a PIN
// that a page set, the service hands no page-set PIN to the library: later
// operations ask the user in the program's own PIN prompt, the user's consent.
// Page-set PINs are taken again once a PIN typed into that prompt has been
// accepted by the key. The dispatcher's state: used under g_ServiceMutex.
#pragma once

namespace pinGuard {

// Whether page-set PINs are withheld now.
bool pagePinsWithheld();
void setPagePinsWithheld(bool withheld);

// The PIN callback tells the thread it runs on what the prompt gave.
void promptAnswered(bool gavePin);
// Whether a prompt on this thread gave a PIN since the last call; clears it.
bool takePromptGavePin();

}  // namespace pinGuard
