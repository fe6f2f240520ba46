// Readable JSON in test failure messages.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <ostream>

// GoogleTest picks these overloads by argument type and prints the JSON they write.
inline void PrintTo(const QJsonObject& o, std::ostream* os) {
    *os << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}
// A document cannot hold a bare scalar, so 5 prints as {"value":5}.
inline void PrintTo(const QJsonValue& v, std::ostream* os) {
    *os << QJsonDocument(QJsonObject{{"value", v}}).toJson(QJsonDocument::Compact).toStdString();
}
