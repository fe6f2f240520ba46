// The local certificate service: the request dispatcher that both local
// listeners call, the PIN callback it registers with every collection, and
// the GUI calls it makes (PIN prompt, file chooser).
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QPointer>
#include <QString>

#include <functional>

#include "HttpServer.h"

class loadMOTRU;

// Serialises the dispatcher across the listeners' handling threads; taken
// before g_AppContext.m_mutex.
extern QMutex g_ServiceMutex;

// The accepted-session callback of both listeners: reads the body, answers
// through the session (status 200) and writes the log lines, under
// g_ServiceMutex. pinContext is handed to the PIN callback of new collections.
// A prompt or chooser opened for a client that then closes its connection is
// withdrawn.
void onHttpAccepted(QPointer<JQHttpServer::Session> session, void* pinContext);

// The reply object for one request body (no lock, no log).
QJsonObject dispatch(const QByteArray& body, void* pinContext);

// The library table the dispatcher calls; null (the default) means
// loadMOTRU::getInstance().
void setMotruTable(loadMOTRU* table);

// PIN callback registered on every collection the service creates: runs the
// installed prompt on the GUI thread while the calling thread waits, then
// copies the prompt's PIN (at most 259 bytes) into pin. A prompt that cannot
// run (no prompt installed, GUI calls ended), or whose client went away, gives
// the empty PIN.
void pinCallback(char* pin, void* context);

// Run on the GUI thread while a prompt or chooser is open, for a client that
// has gone: ends it as a Cancel would.
using Withdraw = std::function<void()>;

// The prompt writes a zero-ended PIN of at most 259 bytes into pin.
using PinPrompt = std::function<void(char* pin, void* context)>;
void setPinPrompt(PinPrompt prompt, Withdraw withdraw = {});

// The chooser of function 204 (runs on the GUI thread): the chosen path, or
// the empty text when cancelled. The default is Qt's own file dialog.
using FileChooser = std::function<QString()>;
void setFileChooser(FileChooser chooser, Withdraw withdraw = {});

// Called once the GUI event loop has ended: every pending and later GUI call
// of the service returns at once with its empty result (empty PIN, empty path).
void endGuiCalls();
