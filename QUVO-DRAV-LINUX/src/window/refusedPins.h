// Keys, by serial number, that refused the library's default PIN during a
// renewal: it is not presented to them again, so renewals cannot use up their
// tries, until the key is pulled out or its PIN is checked or changed on the
// PIN tab. Shared by the renewal workers and the window.
#pragma once

#include <QString>

namespace refusedPins {

bool contains(const QString& keySN);
void note(const QString& keySN);
void forget(const QString& keySN);
// Forgets every key but present (every key when present is empty).
void forgetAllBut(const QString& present);

}  // namespace refusedPins
