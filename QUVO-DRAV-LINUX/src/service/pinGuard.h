// Page-set PINs (function 280) against guessing. Once the key refuses a PIN
// that a page set, the service hands no page-set PIN to the library: the PINs
// pages set before are emptied, and later ones are set empty, so operations
// ask the user in the program's own PIN prompt, the user's consent. Page-set
// PINs are taken again once a PIN typed into that prompt has been accepted by
// the key.
//
// Every call on a certificate object goes through the dispatcher's guard,
// whatever the function: the guard reads the object's last error after a call
// that may have presented a page-set or prompted PIN. A refused PIN is
// ERR_CERTIFICATEX_VERIFYPIN, recorded afresh by the operation that presented
// it. An older code left by a call that does not clear (an error getter) can
// only keep page-set PINs withheld, never take them again: that needs a PIN
// the prompt gave during the call itself, and its refusal records the code
// anew. The dispatcher's state: used under g_ServiceMutex.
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
