/*
 * Turns passkey replies into Passkey values and converts between bytes and base64url text. A body
 * goes through json::parse and then decodeOne, either once or through the array helper, so a list
 * entry meets the same rules as a single passkey. Failures travel back as text in std::expected,
 * and a partly filled Passkey is never returned. The functions share no mutable state and need no
 * order of calls.
 */
#include "account/Passkey.h"

#include "account/JsonFields.h"
#include "platform/Overloaded.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kCannotDecodeDate = u"Cannot decode date string "_s;
const QString kNotLoggedInText = u"You need to be signed in to manage passkeys."_s;
const QString kCancelledText = u"Passkey action was cancelled."_s;
const QString kUnexpectedResponse = u"Unexpected server response: "_s;

// Mixes two kinds of check. A bad id or date returns at once, while a failure inside record's own
// reads, such as label, waits for ok() at the end. A record with both faults therefore reports the
// id or date.
std::expected<Passkey, QString> decodeOne(const QJsonValue& value, const QString& path) {
    auto object = json::asObject(value, path);
    if (!object) return std::unexpected(object.error());
    json::StrictObject record(*object, path);
    Passkey passkey;

    // The comparison rejects fractions: for 1.5 toInteger() falls back to 0, which differs from
    // 1.5, while 7.0 passes as 7. Above 2^53 both sides round to the same double, so a large
    // integer still passes and keeps its exact value.
    const QJsonValue id = object->value(u"id"_s);
    if (!id.isDouble() || id.toDouble() != double(id.toInteger())) {
        return std::unexpected(record.pathOf(u"id"_s) + u": expected an integer, found "_s + json::typeName(id));
    }
    passkey.id = id.toInteger();
    passkey.label = record.optionalText(u"label"_s);

    // The outer expected carries a failure, the inner optional an absent date. Null counts as
    // absent, which is an error for a required key.
    auto date = [&](const QString& key, bool required) -> std::expected<std::optional<QDateTime>, QString> {
        const QJsonValue v = object->value(key);
        if (v.isUndefined() || v.isNull()) {
            if (required) return std::unexpected(record.pathOf(key) + u": missing"_s);
            return std::nullopt;
        }
        if (!v.isString()) return std::unexpected(record.pathOf(key) + u": expected a string, found "_s + json::typeName(v));
        auto parsed = decodePasskeyDate(v.toString());
        if (!parsed) return std::unexpected(record.pathOf(key) + u": "_s + parsed.error());
        return *parsed;
    };
    auto created = date(u"created_at"_s, true);
    if (!created) return std::unexpected(created.error());
    // The double dereference relies on required being true above: success then always holds a
    // date.
    passkey.createdAt = **created;
    auto lastUsed = date(u"last_used_at"_s, false);
    if (!lastUsed) return std::unexpected(lastUsed.error());
    passkey.lastUsedAt = *lastUsed;

    if (auto backup = record.optionalValue(u"backup_eligible"_s)) {
        if (!backup->isBool()) {
            return std::unexpected(record.pathOf(u"backup_eligible"_s) + u": expected a boolean, found "_s +
                                   json::typeName(*backup));
        }
        passkey.backupEligible = backup->toBool();
    }
    if (auto transports = record.optionalValue(u"transports"_s)) {
        if (!transports->isArray()) {
            return std::unexpected(record.pathOf(u"transports"_s) + u": expected an array, found "_s +
                                   json::typeName(*transports));
        }
        // One entry that is not a string fails the whole passkey. An empty array gives a present,
        // empty list, distinct from an absent key.
        QStringList list;
        for (const QJsonValue& t : transports->toArray()) {
            if (!t.isString()) {
                return std::unexpected(record.pathOf(u"transports"_s) + u": expected strings, found "_s + json::typeName(t));
            }
            list.append(t.toString());
        }
        passkey.transports = list;
    }
    if (!record.ok()) return std::unexpected(record.error());
    return passkey;
}

}  // namespace

std::expected<QDateTime, QString> decodePasskeyDate(const QString& text) {
    // Qt alone would read a zone-less text as local time: the pattern demands a zone.
    static const QRegularExpression withFraction(
        u"^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d+(Z|[+-]\\d{2}:\\d{2})$"_s);
    static const QRegularExpression withoutFraction(
        u"^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(Z|[+-]\\d{2}:\\d{2})$"_s);
    if (withFraction.match(text).hasMatch() || withoutFraction.match(text).hasMatch()) {
        // The patterns check only the shape; Qt checks the calendar. "2024-02-30T10:00:00Z"
        // matches but is not a valid date, so it falls through to the error. QDateTime holds
        // milliseconds, so finer fraction digits are not kept.
        const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
        if (parsed.isValid()) return parsed;
    }
    return std::unexpected(kCannotDecodeDate + text);
}

std::expected<Passkey, QString> decodePasskey(const QByteArray& body) {
    auto value = json::parse(body);
    if (!value) return std::unexpected(value.error());
    return decodeOne(*value, QString());
}

std::expected<std::vector<Passkey>, QString> decodePasskeyList(const QByteArray& body) {
    auto value = json::parse(body);
    if (!value) return std::unexpected(value.error());
    return json::decodeArray<Passkey>(*value, QString(), decodeOne);
}

QString PasskeyAuthError::message() const {
    // The visitor has one lambda per alternative and no catch-all, so a new error kind does not
    // compile until its text is decided here.
    return std::visit(Overloaded{
                          [](const BadResponse& e) { return kUnexpectedResponse + e.text; },
                          [](const Server& e) { return e.text; },
                          [](const NotLoggedIn&) { return kNotLoggedInText; },
                          [](const Cancelled&) { return kCancelledText; },
                          [](const PassedOn& e) { return e.text; },
                      },
                      kind);
}

// The single byte 0xFF becomes "_w", where plain base64 would give "/w==".
QString base64UrlEncode(const QByteArray& bytes) {
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> base64UrlDecode(const QString& text) {
    QString standard = text;
    standard.replace(u'-', u'+').replace(u'_', u'/');
    // Restores the padding left off by the encoder: 6 characters get two "=", 7 get one. A
    // remainder of 1 gets three, which the strict decoder below refuses, since no byte sequence
    // encodes to that length.
    if (standard.size() % 4 != 0) standard.append(QString((4 - standard.size() % 4) % 4, u'='));
    for (const QChar c : standard) {
        const bool ok = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                        c == u'+' || c == u'/' || c == u'=';
        if (!ok) return std::nullopt;
    }
    auto decoded = QByteArray::fromBase64Encoding(standard.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

}  // namespace mr
