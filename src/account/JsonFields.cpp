/*
 * Reads backend JSON at two levels of strictness. The free functions answer a wrong shape at once,
 * with absence or, in asObject and parse, with an error text. StrictObject instead notes the
 * failure and keeps returning empty or absent values, so a decoder can read all fields in a row
 * and must check ok() before it uses them.
 */
#include "account/JsonFields.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace mr::json {

using namespace Qt::StringLiterals;

std::optional<QJsonObject> object(const QByteArray& body) {
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    // Covers broken JSON as well, because a failed parse leaves a null document.
    if (!doc.isObject()) return std::nullopt;
    return doc.object();
}

std::optional<QString> text(const QJsonObject& object, const QString& key) {
    const QJsonValue v = object.value(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

std::optional<QString> detail(const QByteArray& body) {
    const auto obj = object(body);
    if (!obj) return std::nullopt;
    return text(*obj, u"detail"_s);
}

QString typeName(const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null: return u"null"_s;
    case QJsonValue::Bool: return u"a boolean"_s;
    case QJsonValue::Double: return u"a number"_s;
    case QJsonValue::String: return u"text"_s;
    case QJsonValue::Array: return u"an array"_s;
    case QJsonValue::Object: return u"an object"_s;
    case QJsonValue::Undefined: return u"nothing"_s;
    }
    return u"nothing"_s;
}

std::expected<QJsonObject, QString> asObject(const QJsonValue& value, const QString& path) {
    if (!value.isObject()) {
        return std::unexpected((path.isEmpty() ? u"body"_s : path) + u": expected an object, found "_s + typeName(value));
    }
    return value.toObject();
}

StrictObject::StrictObject(QJsonObject object, QString path) : object_(std::move(object)), path_(std::move(path)) {}

QString StrictObject::pathOf(const QString& key) const {
    // Path "items[2]" with key "id" gives "items[2].id"; at the top level it is just "id".
    return path_.isEmpty() ? key : path_ + u'.' + key;
}

void StrictObject::fail(QString message) {
    // Later failures are dropped, so the message names the first bad field in reading order.
    if (!error_) error_ = std::move(message);
}

QString StrictObject::requiredText(const QString& key) {
    const QJsonValue v = object_.value(key);
    // Null counts as missing, but an empty string is accepted as a value.
    if (v.isUndefined() || v.isNull()) {
        fail(pathOf(key) + u": required key is missing"_s);
        return {};
    }
    if (!v.isString()) {
        fail(pathOf(key) + u": expected text, found "_s + typeName(v));
        return {};
    }
    return v.toString();
}

// Absent can mean missing, null or the wrong type; only the last makes ok() false.
std::optional<QString> StrictObject::optionalText(const QString& key) {
    const auto v = optionalValue(key);
    if (!v) return std::nullopt;
    if (!v->isString()) {
        fail(pathOf(key) + u": expected text, found "_s + typeName(*v));
        return std::nullopt;
    }
    return v->toString();
}

std::optional<qint64> StrictObject::optionalInteger(const QString& key) {
    const auto v = optionalValue(key);
    if (!v) return std::nullopt;
    const double d = v->toDouble();
    // 2^63 is the first double outside qint64.
    if (!v->isDouble() || !std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.223372036854775808e18) {
        fail(pathOf(key) + u": expected an integer, found "_s +
             (v->isDouble() ? u"a fractional or out-of-range number"_s : typeName(*v)));
        return std::nullopt;
    }
    // Reads the integer itself rather than the double, which is exact only up to 2^53:
    // 9007199254740993 would come back from d as 9007199254740992.
    return v->toInteger(static_cast<qint64>(d));
}

std::optional<QJsonValue> StrictObject::optionalValue(const QString& key) {
    const QJsonValue v = object_.value(key);
    if (v.isUndefined() || v.isNull()) return std::nullopt;
    return v;
}

std::expected<QJsonValue, QString> parse(const QByteArray& body) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError) {
        return std::unexpected(u"not valid JSON (%1 at offset %2)"_s.arg(error.errorString()).arg(error.offset));
    }
    if (doc.isArray()) return QJsonValue(doc.array());
    if (doc.isObject()) return QJsonValue(doc.object());
    return std::unexpected(u"not valid JSON"_s);
}

}  // namespace mr::json
