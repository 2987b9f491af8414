#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <expected>
#include <functional>
#include <optional>
#include <vector>

// Reading backend JSON. Two strictness levels: answers of the sign-in calls use a
// field only when it has the expected type (another type counts as missing);
// wire records (recordings, meetings) fail as a whole on one field of the wrong type.
namespace mr::json {

// The body parsed as JSON when it is an object.
std::optional<QJsonObject> object(const QByteArray& body);

// The field when it is a JSON string.
std::optional<QString> text(const QJsonObject& object, const QString& key);

// The body's "detail" when the body is a JSON object whose "detail" is a string
// (the empty text included).
std::optional<QString> detail(const QByteArray& body);

// A JSON type's name for decode errors.
QString typeName(const QJsonValue& value);

// The value as an object, or the decode error at path ("body" when empty).
std::expected<QJsonObject, QString> asObject(const QJsonValue& value, const QString& path);

// Reads the fields of one wire record; the first failure is kept and makes ok() false.
class StrictObject {
public:
    StrictObject(QJsonObject object, QString path);

    QString requiredText(const QString& key);
    std::optional<QString> optionalText(const QString& key);
    std::optional<qint64> optionalInteger(const QString& key);
    // Absent when missing or null; otherwise the value, whatever its type.
    std::optional<QJsonValue> optionalValue(const QString& key);

    bool ok() const { return !error_; }
    const QString& error() const { return *error_; }
    QString pathOf(const QString& key) const;
    void fail(QString message);

private:
    QJsonObject object_;
    QString path_;
    std::optional<QString> error_;
};

// Decodes every element of an array with decodeOne(element, path); one failure fails all.
template <typename T>
std::expected<std::vector<T>, QString> decodeArray(
    const QJsonValue& value, const QString& path,
    const std::function<std::expected<T, QString>(const QJsonValue&, const QString&)>& decodeOne) {
    if (!value.isArray()) {
        return std::unexpected((path.isEmpty() ? QStringLiteral("body") : path) + QStringLiteral(": expected an array, found ") +
                               typeName(value));
    }
    std::vector<T> items;
    const QJsonArray array = value.toArray();
    items.reserve(static_cast<size_t>(array.size()));
    for (qsizetype i = 0; i < array.size(); ++i) {
        auto item = decodeOne(array.at(i), QStringLiteral("%1[%2]").arg(path).arg(i));
        if (!item) return std::unexpected(item.error());
        items.push_back(std::move(*item));
    }
    return items;
}

// A JSON document parsed whole, or the parser's complaint.
std::expected<QJsonValue, QString> parse(const QByteArray& body);

}  // namespace mr::json
