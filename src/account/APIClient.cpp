/*
 * Builds and sends the meeting-bot calls, turning each answer into a Meeting, a list of them or an
 * APIError. A call first resolves its path to a server URL, then builds its request while the auth
 * manager is still in reach, and only then waits for the network. The three calls judge the answer
 * differently: the list goes by the body alone, the join by the status and then the body, the stop
 * by the status alone.
 */
#include "account/APIClient.h"

#include "account/AuthManager.h"
#include "account/JsonFields.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <QJsonDocument>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

using namespace std::chrono_literals;

constexpr auto kMeetingsTimeout = 15s;
const QString kSpeechLocaleKey = u"speechLocale"_s;
// The header and the body each have their own fallback. With no locale stored, one join request
// carries "af" in its language header and "it" in its body; with one stored, both carry the same
// two letters.
const QString kHeaderLanguageFallback = u"af-ZA"_s;
const QString kBodyLanguageFallback = u"it-IT"_s;
const QString kFetchErrorPrefix = u"Fetch meetings error: "_s;

}  // namespace

QString speechLanguageCode(const QString& fallbackLocale) {
    // A stored "pt-BR" gives "pt". The cut comes after the fallback is chosen, so a fallback is
    // shortened the same way.
    return UserDefaults::string(kSpeechLocaleKey).value_or(fallbackLocale).left(2);
}

std::expected<Meeting, QString> Meeting::fromJson(const QJsonValue& value, const QString& path) {
    auto obj = json::asObject(value, path);
    if (!obj) return std::unexpected(obj.error());
    // The reader keeps its failure to itself, so the fields are read in one run and ok() is asked
    // once at the end. Until then m may be half filled and must not be returned.
    json::StrictObject o(*obj, path);
    Meeting m;
    m.id = o.requiredText(u"id"_s);
    m.meeting_url = o.optionalText(u"meeting_url"_s);
    m.meeting_code = o.requiredText(u"meeting_code"_s);
    m.platform = o.requiredText(u"platform"_s);
    m.status = o.requiredText(u"status"_s);
    m.bot_name = o.optionalText(u"bot_name"_s);
    m.created_at = o.optionalText(u"created_at"_s);
    m.ended_at = o.optionalText(u"ended_at"_s);
    m.transcription_id = o.optionalText(u"transcription_id"_s);
    m.error_message = o.optionalText(u"error_message"_s);
    if (!o.ok()) return std::unexpected(o.error());
    return m;
}

QJsonObject Meeting::toJson() const {
    QJsonObject o{{"id", id}, {"meeting_code", meeting_code}, {"platform", platform}, {"status", status}};
    auto put = [&o](const char* key, const std::optional<QString>& v) {
        // An absent field leaves its key out instead of writing null, so absence survives a pass
        // through toJson and fromJson.
        if (v) o.insert(QLatin1String(key), *v);
    };
    put("meeting_url", meeting_url);
    put("bot_name", bot_name);
    put("created_at", created_at);
    put("ended_at", ended_at);
    put("transcription_id", transcription_id);
    put("error_message", error_message);
    return o;
}

QString APIError::message() const {
    // There is no catch-all overload, so an alternative added to the variant does not compile
    // until it gets its own text here.
    struct Visitor {
        QString operator()(const Http& e) const { return u"HTTP %1"_s.arg(e.status); }
        QString operator()(const Server& e) const { return e.message; }
        QString operator()(const InvalidURL&) const { return u"Invalid URL"_s; }
        QString operator()(const NoResponse&) const { return u"No response from server"_s; }
        QString operator()(const Transport& e) const { return e.description; }
        QString operator()(const Decoding& e) const { return e.description; }
    };
    return std::visit(Visitor{}, value);
}

// Holds a reference only: the auth manager must live at least until makeRequest has read the
// token.
APIClient::APIClient(const AuthManager& authManager) : auth_(authManager) {}

http::Request APIClient::makeRequest(const QUrl& url) const {
    http::Request request;
    request.url = url;
    // The token is read anew for each request, so one renewed since the last call is picked up.
    // Without a token the request still goes out, just without the Authorization header.
    if (const std::optional<QString> token = auth_.accessToken()) {
        request.setHeader("Authorization", "Bearer " + token->toUtf8());
    }
    request.setHeader("Content-Type", "application/json");
    request.setHeader("x-mirelvandost-language", speechLanguageCode(kHeaderLanguageFallback).toUtf8());
    request.timeout = kMeetingsTimeout;
    return request;
}

QCoro::Task<std::vector<Meeting>> APIClient::fetchMeetings() {
    auto meetings = co_await fetchMeetingsChecked();
    // An empty result can mean no meetings or a failed call. A server URL that cannot be built
    // ends here too, and that case writes no log line.
    if (!meetings) co_return std::vector<Meeting>{};
    co_return std::move(*meetings);
}

QCoro::Task<std::expected<std::vector<Meeting>, APIError>> APIClient::fetchMeetingsChecked() {
    const auto url = http::serverUrl(u"/api/meetings"_s);
    if (!url) co_return std::unexpected(APIError{APIError::InvalidURL{}});
    // The request is built in full before the wait, so nothing after it reads auth_.
    const http::Result result = co_await http::send(makeRequest(*url));
    if (!result) {
        logLine(kFetchErrorPrefix + result.error().description);
        co_return std::unexpected(APIError{APIError::Transport{result.error().description}});
    }
    // The status is not looked at: only a body that is a list of meetings counts.
    const auto parsed = json::parse(result->body);
    // A body that does not parse and one that is no list of meetings join into one error. An error
    // answer with a JSON object as its body therefore ends as Decoding, not as Http.
    auto meetings = parsed ? json::decodeArray<Meeting>(*parsed, QString(), &Meeting::fromJson)
                           : std::expected<std::vector<Meeting>, QString>(std::unexpected(parsed.error()));
    if (!meetings) {
        logLine(kFetchErrorPrefix + meetings.error());
        co_return std::unexpected(APIError{APIError::Decoding{meetings.error()}});
    }
    co_return std::move(*meetings);
}

// The arguments are taken by value because the coroutine may outlive the caller's strings.
QCoro::Task<std::expected<Meeting, APIError>> APIClient::joinMeeting(QString meetingURL, QString botName) {
    const auto url = http::serverUrl(u"/api/meetings/join"_s);
    if (!url) co_return std::unexpected(APIError{APIError::InvalidURL{}});
    http::Request request = makeRequest(*url);
    request.method = "POST";
    const QJsonObject body{{"meeting_url", meetingURL},
                           {"bot_name", botName},
                           {"language", speechLanguageCode(kBodyLanguageFallback)}};
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);

    const http::Result result = co_await http::send(std::move(request));
    if (!result) co_return std::unexpected(APIError{APIError::Transport{result.error().description}});
    if (!result->status) co_return std::unexpected(APIError{APIError::NoResponse{}});
    const int status = *result->status;
    // Success needs both a good status and a readable meeting: a 200 with an unreadable body is a
    // Decoding error.
    if (status == 200 || status == 201) {
        const auto parsed = json::parse(result->body);
        if (!parsed) co_return std::unexpected(APIError{APIError::Decoding{parsed.error()}});
        auto meeting = Meeting::fromJson(*parsed);
        if (!meeting) co_return std::unexpected(APIError{APIError::Decoding{meeting.error()}});
        co_return std::move(*meeting);
    }
    // The backend's own text wins over the bare number: a 409 with a detail shows that text,
    // without one it shows "HTTP 409".
    if (const auto detail = json::detail(result->body)) co_return std::unexpected(APIError{APIError::Server{*detail}});
    co_return std::unexpected(APIError{APIError::Http{status}});
}

QCoro::Task<std::expected<void, APIError>> APIClient::stopMeeting(QString id) {
    const auto segment = http::pathSegment(id);
    // An id that cannot be made into one path segment gives no URL, so it ends as InvalidURL and
    // nothing is sent.
    const auto url = segment ? http::serverUrl(u"/api/meetings/"_s + *segment + u"/stop"_s)
                             : std::nullopt;
    if (!url) co_return std::unexpected(APIError{APIError::InvalidURL{}});
    http::Request request = makeRequest(*url);
    request.method = "POST";
    request.body = QByteArray();  // no content, but a Content-Length of 0

    const http::Result result = co_await http::send(std::move(request));
    if (!result) co_return std::unexpected(APIError{APIError::Transport{result.error().description}});
    // Anything but a 2xx reads as no usable answer; the body is not read.
    if (!result->status || *result->status < 200 || *result->status > 299) {
        // A 204 passes, while a 304 or a 404 lands here and loses its number.
        co_return std::unexpected(APIError{APIError::NoResponse{}});
    }
    co_return std::expected<void, APIError>{};
}

}  // namespace mr
