/*
 * Turns the loosely typed values of a JSON request into ints, text and an expiry time, giving 0 or
 * empty text for a wrong type instead of an error.
 */
#include "requestValues.h"

#include <climits>
#include <cmath>
#include <cstdint>

namespace requestValues {

int toNumber(const QJsonValue& value) {
    if (!value.isDouble()) return 0;
    const double d = value.toDouble();
    // Checked before the cast, since converting an out-of-range double to int is undefined: 7.0
    // gives 7, while 7.5 and 3e9 give 0.
    if (!std::isfinite(d) || d < INT_MIN || d > INT_MAX || std::trunc(d) != d) return 0;
    return static_cast<int>(d);
}

QString toText(const QJsonValue& value) { return value.isString() ? value.toString() : QString(); }

int toDecimal(const QJsonValue& value) {
    const long n = toText(value).toLong(nullptr, 10);
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(n)));
}

QJsonValue present(const QJsonObject& request, QLatin1String key) {
    const auto it = request.constFind(key);
    return it == request.constEnd() ? QJsonValue(QJsonValue::Null) : it.value();
}

qint64 expiryOf(const QJsonObject& request, qint64 now) {
    const QJsonValue timeout = present(request, QLatin1String("timeout"));
    if (timeout.isNull()) return now + 300;
    // A timeout of 1999 adds 1 second; one sent as text counts as 0.
    return now + toNumber(timeout) / 1000;
}

}  // namespace requestValues
