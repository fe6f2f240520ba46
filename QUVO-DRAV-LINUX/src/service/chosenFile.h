// The file of function 204 when the page names none: chosen by the user.
#pragma once

#include <QByteArray>
#include <QString>

// Asks the installed chooser on the GUI thread; the empty text when cancelled
// or when GUI calls have ended.
QString chooseFile();

// The content of a regular file of at most 32 MiB as Base64; the empty text
// for any other file or a read error. The file is opened without blocking.
QByteArray chosenFileAsBase64(const QString& path);
