// The portal's wire protocol shared by every portal request: addresses, request
// bodies, the GBK key=value replies, the session cookie and the files the
// portal client writes into the program's private directory.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <string>

namespace portal {

constexpr int kRequestTimeout = 3;   // seconds, every request but the re-login
constexpr int kReLoginTimeout = 10;  // seconds

using Reply = QHash<QString, QString>;

// "http://" + INTERFACEIP + ":" + INTERFACEPORT + path
std::string serverUrl(const std::string& path);
// The configured project id (UTF-8).
std::string projectId();
// pairs + "&projectid=" + P, or "projectid=" + P for no pairs; values are sent as they are.
std::string formBody(const std::string& pairs = std::string());

// A reply body (GBK) decoded and split into its key=value pairs; empty for an empty body.
Reply parseReply(const std::string& body);
// The value of key, or the empty text.
QString replyValue(const Reply& reply, const QString& key);
// resultCode of a list reply as a number; missing or not a number reads as 0.
int listResultCode(const Reply& reply);

// The session id carried by a cookie line (TAB-separated Netscape fields): the
// field after the first field "JSESSIONID". False when there is none.
bool sessionIdFromCookieLine(const std::string& cookieLine, std::string& id);
// Stores "JSESSIONID=<id>" from the cookie line, when it carries one; false otherwise.
bool applySessionCookie(const std::string& cookieLine);
// A copy of the session cookie ("" before the first login).
std::string sessionCookie();

// POSTs the login body with the session cookie and keeps the session id it returns.
void login(int timeout);
// POSTs body to path with the session cookie; the reply and its cookies are ignored.
bool postWithSession(const std::string& path, const std::string& body);

// Replaces name in the program's private directory with data: written to a
// fresh temporary file there, then renamed, so no link is followed and no
// reader sees half a file. False (the old file untouched) on any failure.
bool saveTmpFile(const QString& name, const QByteArray& data);

}  // namespace portal
