#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <expected>
#include <optional>

class QJsonObject;
class QNetworkAccessManager;

// The one HTTP layer of the backend calls: the server base rule, JSON requests
// with a per-call time-out over the main thread's QNetworkAccessManager, and an
// answer that tells an HTTP status apart from a transport failure.
namespace mr::http {

using Headers = QList<QPair<QByteArray, QByteArray>>;

// The user-defaults text under AuthManager::serverKey when one is stored (the
// empty text included), else BundleInfo::serverBase(); every "/" at either end
// removed. Read afresh on every call.
QString serverBase();

// base + path parsed strictly. Absent unless the result is an http or https URL
// with a host; each call turns absence into its own invalid-URL text.
std::optional<QUrl> urlFor(const QString& base, const QString& path);
// urlFor(serverBase(), path).
std::optional<QUrl> serverUrl(const QString& path);

// One path segment: every byte that is not unreserved is percent-encoded, so the
// text can neither add a segment nor a query. Absent for texts that a URL parser
// would still read as a path step ("", ".", "..").
std::optional<QString> pathSegment(const QString& text);

struct Request {
    QByteArray method = "GET";
    QUrl url;
    Headers headers;
    std::optional<QByteArray> body;  // absent: no body at all
    std::chrono::milliseconds timeout{60'000};

    void setHeader(const QByteArray& name, const QByteArray& value);
};

// POST of a flat JSON object with "Content-Type: application/json".
Request jsonPost(const QUrl& url, const QJsonObject& body, std::chrono::milliseconds timeout);

// An answer that arrived. `status` is absent when it was no HTTP answer at all.
struct Answer {
    std::optional<int> status;
    QByteArray body;
    Headers headers;

    // First header of that name (case-insensitive), as sent.
    std::optional<QByteArray> header(const QByteArray& name) const;
};

// The request never got an answer: connection refused or dropped, host not
// found, TLS failure or the time-out.
struct TransportError {
    QString description;
    bool timedOut = false;
};

using Result = std::expected<Answer, TransportError>;

// Sends on the main thread and resumes there once the answer is complete.
// Redirects are followed only within the same origin, so headers that carry a
// session never travel to another host.
QCoro::Task<Result> send(Request request);

// Sends and forgets: nobody waits for the answer, which is dropped when it comes.
void sendDetached(Request request);

// The main thread's network access manager (created on first use, owned by the
// application object).
QNetworkAccessManager& network();

// The description of a time-out, as the user sees it.
inline constexpr const char* kTimedOutText = "The request timed out.";

}  // namespace mr::http
