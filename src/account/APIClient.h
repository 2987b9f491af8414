#pragma once

#include "account/HttpClient.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace mr {

class AuthManager;

// The first two characters of the stored "speechLocale", or of fallbackLocale
// when none is stored: the language the backend calls are tagged with.
QString speechLanguageCode(const QString& fallbackLocale);

// A meeting bot as the meetings endpoints return it; fields keep the wire keys.
struct Meeting {
    QString id;
    std::optional<QString> meeting_url;
    QString meeting_code;
    QString platform;
    QString status;
    std::optional<QString> bot_name;
    std::optional<QString> created_at;
    std::optional<QString> ended_at;
    std::optional<QString> transcription_id;
    std::optional<QString> error_message;

    bool operator==(const Meeting&) const = default;
    // Strict: a required key missing or not text, or an optional key of another type, fails.
    static std::expected<Meeting, QString> fromJson(const QJsonValue& value, const QString& path = {});
    // Every field under its key; optional ones only when present.
    QJsonObject toJson() const;
};

// Errors of the meeting-bot calls.
struct APIError {
    struct Http { int status; };            // "HTTP " + status
    struct Server { QString message; };     // the backend's own text
    struct InvalidURL {};                   // "Invalid URL"
    struct NoResponse {};                   // "No response from server"
    struct Transport { QString description; };  // the network failure, passed through
    struct Decoding { QString description; };   // an answer that is not a meeting

    std::variant<Http, Server, InvalidURL, NoResponse, Transport, Decoding> value;

    QString message() const;
    template <typename T> bool is() const { return std::holds_alternative<T>(value); }
};

// Client of the meeting-bot endpoints. Made per call and may be dropped while a
// call is outstanding: after the request is built a call touches only its own state.
class APIClient {
public:
    explicit APIClient(const AuthManager& auth);

    // The request all three calls share: Bearer token when one is stored,
    // JSON content type, the speech language header, 15 s time-out.
    http::Request makeRequest(const QUrl& url) const;

    // GET /api/meetings; any failure gives the empty list (and one log line).
    QCoro::Task<std::vector<Meeting>> fetchMeetings();
    // The same request with its failure kept (a transport error, or a body that
    // is no list of meetings), for callers that must not read a failure as "none".
    QCoro::Task<std::expected<std::vector<Meeting>, APIError>> fetchMeetingsChecked();
    // POST /api/meetings/join; 200 or 201 with one meeting.
    QCoro::Task<std::expected<Meeting, APIError>> joinMeeting(QString meetingURL, QString botName);
    // POST /api/meetings/<id>/stop, the id as one path segment; any 2xx.
    QCoro::Task<std::expected<void, APIError>> stopMeeting(QString id);

private:
    const AuthManager& auth_;
};

}  // namespace mr
