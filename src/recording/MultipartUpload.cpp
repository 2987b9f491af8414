#include "recording/MultipartUpload.h"

#include "platform/BundleInfo.h"
#include "platform/PrivateFiles.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace mr {

namespace {

constexpr auto kStagingDomain = "AudioRecorder";
constexpr int kStagingCreateCode = 1;
constexpr auto kCouldNotCreateStagingFile = "Could not create staging file at ";
constexpr auto kSpeechLocaleKey = "speechLocale";
constexpr auto kDefaultSpeechLocale = "af-ZA";
constexpr auto kClientHeaderValue = "macos-app";
constexpr int kUploadTimeoutMs = 600'000;
constexpr auto kTimedOutText = "The request timed out.";

StagingError systemError(int code) {
    return StagingError{QStringLiteral("POSIX"), code, QString::fromLocal8Bit(std::strerror(code))};
}

// Writes all of data; false with errno set when the system refuses.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

QString uuidText() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

}  // namespace

QString contentType(const QString& forExtension) {
    const QString ext = forExtension.toLower();
    if (ext == u"mp4" || ext == u"mov" || ext == u"m4v") return QStringLiteral("video/mp4");
    if (ext == u"wav") return QStringLiteral("audio/wav");
    if (ext == u"m4a") return QStringLiteral("audio/m4a");
    return QStringLiteral("application/octet-stream");
}

QString newUploadBoundary() { return QStringLiteral("mirelvandost-") + uuidText(); }

std::expected<QString, StagingError> stageMultipartBody(const QString& fileURL, const QString& fieldName,
                                                        const QString& filename, const QString& contentType,
                                                        const QString& boundary, const QString& folder) {
    const QString bodyPath = folder + QStringLiteral("/mirelvandost-upload-") + uuidText() + QStringLiteral(".body");
    const auto created = createExclusiveFile(bodyPath);
    if (!created) {
        return std::unexpected(StagingError{QString::fromLatin1(kStagingDomain), kStagingCreateCode,
                                            QString::fromLatin1(kCouldNotCreateStagingFile) + bodyPath});
    }
    const int body = *created;
    int source = -1;
    auto fail = [&](StagingError error) -> std::expected<QString, StagingError> {
        if (source >= 0) ::close(source);
        ::close(body);
        removeFile(bodyPath);
        return std::unexpected(std::move(error));
    };

    const QByteArray head = QStringLiteral("--%1\r\nContent-Disposition: form-data; name=\"%2\"; filename=\"%3\"\r\n"
                                           "Content-Type: %4\r\n\r\n")
                                .arg(boundary, fieldName, filename, contentType)
                                .toUtf8();
    if (!writeAll(body, head.constData(), static_cast<size_t>(head.size()))) return fail(systemError(errno));

    const auto opened = openForReading(fileURL);
    if (!opened) return fail(StagingError{QStringLiteral("POSIX"), opened.error().code, opened.error().description});
    source = *opened;

    std::vector<char> chunk(kStagingChunkBytes);
    for (;;) {
        const ssize_t n = ::read(source, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError(errno));
        }
        if (n == 0) break;
        if (!writeAll(body, chunk.data(), static_cast<size_t>(n))) return fail(systemError(errno));
    }

    const QByteArray tail = QStringLiteral("\r\n--%1--\r\n").arg(boundary).toUtf8();
    if (!writeAll(body, tail.constData(), static_cast<size_t>(tail.size()))) return fail(systemError(errno));
    ::close(source);
    ::close(body);
    return bodyPath;
}

QString uploadUserAgent() {
    QString version = BundleInfo::shortVersion();
    if (version.isEmpty()) version = QStringLiteral("0");
    return QStringLiteral("MirelvandostRecorder/") + version + QStringLiteral(" (macOS)");
}

QString uploadLanguage() {
    const QString locale =
        UserDefaults::string(QString::fromLatin1(kSpeechLocaleKey)).value_or(QString::fromLatin1(kDefaultSpeechLocale));
    return locale.left(2);
}

QNetworkRequest buildUploadRequest(const QUrl& url, const UploadAttemptHeaders& headers) {
    QNetworkRequest request(url);
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + headers.boundary.toUtf8());
    request.setRawHeader("x-mirelvandost-client", kClientHeaderValue);
    request.setRawHeader("x-mirelvandost-language", uploadLanguage().toUtf8());
    if (headers.accessToken) request.setRawHeader("Authorization", "Bearer " + headers.accessToken->toUtf8());
    if (headers.firstAttempt) request.setRawHeader("User-Agent", uploadUserAgent().toUtf8());
    // A redirect would need the whole body again, and must not carry the token elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(kUploadTimeoutMs);
    return request;
}

UploadProgressDelegate::UploadProgressDelegate(ProgressCallback onProgress, CompletionCallback onComplete)
    : onProgress_(std::move(onProgress)), onComplete_(std::move(onComplete)) {}

void UploadProgressDelegate::didSendBodyData(int64_t totalBytesSent, int64_t totalBytesExpectedToSend) {
    if (totalBytesExpectedToSend < 1 || completed_) return;
    if (onProgress_) onProgress_(static_cast<double>(totalBytesSent) / static_cast<double>(totalBytesExpectedToSend));
}

void UploadProgressDelegate::didReceiveData(const QByteArray& data) { receivedData_.append(data); }

void UploadProgressDelegate::didCompleteWithError(std::optional<UploadResponse> response,
                                                  std::optional<UploadTransportError> error) {
    if (completed_) return;
    completed_ = true;
    if (onComplete_) onComplete_(receivedData_, response, std::move(error));
    emit completed();
}

void NetworkUploadTransport::startAttempt(const QNetworkRequest& request, const QString& bodyPath,
                                          std::shared_ptr<UploadProgressDelegate> delegate) {
    auto* manager = new QNetworkAccessManager();
    auto* body = new QFile(bodyPath, manager);
    if (!body->open(QIODevice::ReadOnly)) {
        const QString why = body->errorString();
        manager->deleteLater();
        delegate->didCompleteWithError(std::nullopt, UploadTransportError{why});
        return;
    }
    QNetworkReply* reply = manager->post(request, body);
    QObject::connect(reply, &QNetworkReply::uploadProgress, delegate.get(),
                     [d = delegate.get()](qint64 sent, qint64 total) { d->didSendBodyData(sent, total); });
    QObject::connect(reply, &QNetworkReply::readyRead, delegate.get(),
                     [d = delegate.get(), reply] { d->didReceiveData(reply->readAll()); });
    QObject::connect(reply, &QNetworkReply::finished, manager, [delegate, reply, manager] {
        delegate->didReceiveData(reply->readAll());
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (status.isValid()) {
            delegate->didCompleteWithError(UploadResponse{status.toInt()}, std::nullopt);
        } else {
            // The transfer time-out aborts the reply, which Qt reports as a cancellation.
            const bool timedOut = reply->error() == QNetworkReply::OperationCanceledError ||
                                  reply->error() == QNetworkReply::TimeoutError;
            const QString why = timedOut ? QString::fromLatin1(kTimedOutText) : reply->errorString();
            delegate->didCompleteWithError(std::nullopt, UploadTransportError{why});
        }
        manager->deleteLater();
    });
}

}  // namespace mr
