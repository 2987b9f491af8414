/*
 * Builds backend URLs and carries requests over one shared network manager. A Request is turned
 * into a Qt request by start, and send waits for the reply and lets readReply sort it into an
 * Answer or a TransportError, while sendDetached skips that step. HTTP error statuses such as 404
 * are answers, so callers must check the status themselves. URLs come from urlFor, which refuses
 * anything that is not http or https with a host.
 */
#include "account/HttpClient.h"

#include "account/AuthManager.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetwork.h>

namespace mr::http {

namespace {

// "/a/b//" has start 1 and end 4, which gives "a/b". A text of slashes only ends with start equal
// to end and gives an empty text.
QString trimSlashes(QString text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && text.at(start) == u'/') ++start;
    while (end > start && text.at(end - 1) == u'/') --end;
    return text.mid(start, end - start);
}

QNetworkRequest toNetworkRequest(const Request& request) {
    QNetworkRequest req(request.url);
    for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);
    // Qt takes milliseconds as an int, so 15 s arrives as 15000. The limit is on time without any
    // transfer, not on the total duration.
    req.setTransferTimeout(static_cast<int>(request.timeout.count()));
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return req;
}

QNetworkReply* start(const Request& request) {
    const QNetworkRequest req = toNetworkRequest(request);
    if (request.body) return network().sendCustomRequest(req, request.method, *request.body);
    return network().sendCustomRequest(req, request.method);
}

// Qt reports 4xx and 5xx as reply errors too; only failures below the HTTP
// layer (and a broken HTTP stream) mean that no answer arrived. A redirect that
// is not followed is still the server's answer.
bool isTransportFailure(QNetworkReply::NetworkError error, bool hasStatus) {
    // Qt numbers network and proxy errors below ContentAccessDenied (201), so the default makes
    // ConnectionRefusedError (1) a failure and ContentNotFoundError (203) an answer. The cases
    // named above it would be judged wrongly by that comparison: the redirect errors lie below 201
    // and ProtocolFailure lies above it.
    switch (error) {
    case QNetworkReply::NoError: return false;
    case QNetworkReply::TooManyRedirectsError:
    case QNetworkReply::InsecureRedirectError:
    case QNetworkReply::ProtocolUnknownError: return !hasStatus;
    case QNetworkReply::ProtocolFailure: return true;
    default: return error < QNetworkReply::ContentAccessDenied;  // network and proxy errors
    }
}

Result readReply(QNetworkReply& reply) {
    const QVariant statusAttribute = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isTransportFailure(reply.error(), statusAttribute.isValid())) {
        // The transfer time-out aborts the reply, which Qt reports as a cancellation.
        const bool timedOut = reply.error() == QNetworkReply::OperationCanceledError ||
                              reply.error() == QNetworkReply::TimeoutError;
        return std::unexpected(TransportError{timedOut ? QString::fromUtf8(kTimedOutText) : reply.errorString(),
                                              timedOut});
    }
    Answer answer;
    if (statusAttribute.isValid()) answer.status = statusAttribute.toInt();
    answer.body = reply.readAll();
    answer.headers = reply.rawHeaderPairs();
    return answer;
}

}  // namespace

QString serverBase() {
    // A stored empty text also wins over the bundle's value; urlFor then refuses the result, since
    // it has no scheme.
    const std::optional<QString> override = UserDefaults::string(AuthManager::serverKey);
    return trimSlashes(override ? *override : BundleInfo::serverBase());
}

std::optional<QUrl> urlFor(const QString& base, const QString& path) {
    // Only the base is trimmed, so path must bring its own leading slash or it would run into the
    // host name.
    const QUrl url(trimSlashes(base) + path, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"https") return std::nullopt;
    if (url.host().isEmpty()) return std::nullopt;
    return url;
}

std::optional<QUrl> serverUrl(const QString& path) { return urlFor(serverBase(), path); }

std::optional<QString> pathSegment(const QString& text) {
    // QUrl decodes "%2E" back to ".", so dot segments cannot be escaped away.
    if (text.isEmpty() || text == u"." || text == u"..") return std::nullopt;
    // A slash inside the text is escaped too: "a/b" becomes "a%2Fb" and stays one segment.
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

Request jsonPost(const QUrl& url, const QJsonObject& body, std::chrono::milliseconds timeout) {
    Request request;
    request.method = "POST";
    request.url = url;
    request.setHeader("Content-Type", "application/json");
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    request.timeout = timeout;
    return request;
}

void Request::setHeader(const QByteArray& name, const QByteArray& value) {
    // Replaces the value of an existing entry whatever its letter case, so setting a header twice
    // does not add a second one.
    for (auto& [n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0) {
            v = value;
            return;
        }
    }
    headers.append({name, value});
}

std::optional<QByteArray> Answer::header(const QByteArray& name) const {
    for (const auto& [n, v] : headers) {
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    }
    return std::nullopt;
}

QNetworkAccessManager& network() {
    static QPointer<QNetworkAccessManager> manager;
    // The application object deletes the manager with itself, which clears the QPointer, so a
    // later call makes a new one instead of using a dangling pointer.
    if (!manager) manager = new QNetworkAccessManager(QCoreApplication::instance());
    return *manager;
}

QCoro::Task<Result> send(Request request) {
    QNetworkReply* reply = start(request);
    co_await reply;
    // Copies status, body and headers out of the reply, which must happen before it is scheduled
    // for deletion.
    Result result = readReply(*reply);
    reply->deleteLater();
    co_return result;
}

void sendDetached(Request request) {
    QNetworkReply* reply = start(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
}

}  // namespace mr::http
