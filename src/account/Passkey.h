#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace mr {

// One registered passkey as the server lists it.
struct Passkey {
    qint64 id = 0;
    std::optional<QString> label;
    QDateTime createdAt;
    std::optional<QDateTime> lastUsedAt;
    std::optional<bool> backupEligible;
    std::optional<QStringList> transports;

    friend bool operator==(const Passkey&, const Passkey&) = default;
};

// Strict wire decoding: a member of the wrong type fails the whole record; dates
// are RFC 3339 (with or without fractional seconds, a zone required).
std::expected<Passkey, QString> decodePasskey(const QByteArray& body);
std::expected<std::vector<Passkey>, QString> decodePasskeyList(const QByteArray& body);
// The date rule alone; the error is "Cannot decode date string " + text.
std::expected<QDateTime, QString> decodePasskeyDate(const QString& text);

// The errors of the passkey server calls.
struct PasskeyAuthError {
    struct BadResponse { QString text; };
    struct Server { QString text; };
    struct NotLoggedIn {};
    struct Cancelled {};
    // Another layer's error passed on unchanged (the ceremony's, the transport's,
    // the JSON parser's): its own text alone.
    struct PassedOn { QString text; };
    std::variant<BadResponse, Server, NotLoggedIn, Cancelled, PassedOn> kind;

    static PasskeyAuthError badResponse(QString text) { return {BadResponse{std::move(text)}}; }
    static PasskeyAuthError server(QString text) { return {Server{std::move(text)}}; }
    static PasskeyAuthError notLoggedIn() { return {NotLoggedIn{}}; }
    static PasskeyAuthError cancelled() { return {Cancelled{}}; }
    static PasskeyAuthError passedOn(QString text) { return {PassedOn{std::move(text)}}; }

    bool isCancelled() const { return std::holds_alternative<Cancelled>(kind); }
    QString message() const;
};

// Base64url of RFC 4648 section 5, without padding.
QString base64UrlEncode(const QByteArray& bytes);
// Accepts the text with or without padding; absent on any character outside the
// alphabet (white space included) or an impossible length.
std::optional<QByteArray> base64UrlDecode(const QString& text);

}  // namespace mr
