// The service's replies written straight as compact JSON bytes, exactly as
// QJsonDocument(object).toJson(QJsonDocument::Compact) writes the same object:
// members in key order, strings escaped as Qt escapes them.
#pragma once

#include <QByteArray>
#include <QString>

namespace replyJson {

// The first bytes of an unreadable body that its reply echoes.
constexpr int kEchoedBodyBytes = 64 * 1024;

// s as a JSON string.
void appendString(QByteArray& out, const QString& s);
// The JSON string of QString::fromUtf8(data, size): valid UTF-8 is copied as
// it stands, anything else decoded as Qt decodes it.
void appendUtf8(QByteArray& out, const char* data, int size);

// Each replaces out with one whole reply.
void retVal(QByteArray& out, int number);                      // {"RetVal":n}
void retValFlag(QByteArray& out, bool flag);                   // {"RetVal":true}
void retValUtf8(QByteArray& out, const char* data, int size);  // {"RetVal":"text"}
void retValText(QByteArray& out, const QString& text);
void argumentError(QByteArray& out, const char* message);  // {"ErrMsg":"...","RetVal":""}
void unreadable(QByteArray& out, const QByteArray& body);  // the first kEchoedBodyBytes of body in "inMsg"
void empty(QByteArray& out);                               // {}

}  // namespace replyJson
