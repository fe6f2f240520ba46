// How the dispatcher reads the values of a request object.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>
#include <QString>

namespace requestValues {

// A JSON number with a whole value within int's range; anything else 0.
int toNumber(const QJsonValue& value);
// A JSON string; anything else the empty text.
QString toText(const QJsonValue& value);
// Text read as a base-10 integer (0 when it is none), its low 32 bits.
int toDecimal(const QJsonValue& value);

// The key's value; null when the key is absent or null.
QJsonValue present(const QJsonObject& request, QLatin1String key);

// Expiry to record for the GUIDs a request uses: now + 300 s without
// "timeout", else now + timeout / 1000 (cut toward zero).
qint64 expiryOf(const QJsonObject& request, qint64 now);

}  // namespace requestValues
