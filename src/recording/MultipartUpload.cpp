#include "recording/MultipartUpload.h"

#include "account/APIClient.h"
#include "account/HttpClient.h"
#include "platform/BundleInfo.h"
#include "platform/PrivateFiles.h"

#include <QFile>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace mr {

namespace {

constexpr auto kStagingDomain = "AudioRecorder";
constexpr int kStagingCreateCode = 1;
constexpr auto kCouldNotCreateStagingFile = "Could not create staging file at ";
constexpr auto kDefaultSpeechLocale = "af-ZA";
constexpr auto kClientHeaderValue = "macos-app";
constexpr int kUploadTimeoutMs = 600'000;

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

    // The kernel copies chunk by chunk where it can; otherwise one chunk at a time through memory.
    bool kernelCopy = true;
    while (kernelCopy) {
        const ssize_t n = ::copy_file_range(source, nullptr, body, nullptr, kStagingChunkBytes, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(systemError(errno));
        kernelCopy = false;
    }
    std::vector<char> chunk(kernelCopy ? 0 : kStagingChunkBytes);
    while (!kernelCopy) {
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

QString uploadLanguage() { return speechLanguageCode(QString::fromLatin1(kDefaultSpeechLocale)); }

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

namespace {

constexpr auto kDefaultUserAgent = "Mozilla/5.0";
constexpr qint64 kQueuedBodyBytes = 2 * kStagingChunkBytes;
constexpr qint64 kProgressStep = 256 * 1024;
constexpr qsizetype kMaxAnswerHeadBytes = 64 * 1024;

// One attempt on one connection; deletes itself once the delegate has the outcome.
class HttpUpload final : public QObject {
public:
    HttpUpload(const QNetworkRequest& request, const QString& bodyPath,
               std::shared_ptr<UploadProgressDelegate> delegate)
        : request_(request), body_(bodyPath), delegate_(std::move(delegate)) {}

    void start() {
        const QUrl url = request_.url();
        const bool tls = url.scheme().compare(u"https", Qt::CaseInsensitive) == 0;
        if (!url.isValid() || url.host().isEmpty() || (!tls && url.scheme().compare(u"http", Qt::CaseInsensitive) != 0))
            return fail(QStringLiteral("Unsupported URL"));
        if (!body_.open(QIODevice::ReadOnly)) return fail(body_.errorString());
        total_ = body_.size();

        socket_ = tls ? new QSslSocket(this) : new QTcpSocket(this);
        connect(socket_, &QAbstractSocket::errorOccurred, this, [this] { onSocketError(); });
        connect(socket_, &QIODevice::bytesWritten, this, [this](qint64 n) { onBytesWritten(n); });
        connect(socket_, &QIODevice::readyRead, this, [this] { onReadyRead(); });
        connect(socket_, &QAbstractSocket::disconnected, this, [this] { onDisconnected(); });
        const int timeout = request_.transferTimeout();
        if (timeout > 0) {
            idle_.setSingleShot(true);
            idle_.setInterval(timeout);
            connect(&idle_, &QTimer::timeout, this, [this] { fail(QString::fromLatin1(http::kTimedOutText)); });
            idle_.start();
        }
        const quint16 port = quint16(url.port(tls ? 443 : 80));
        if (tls) {
            auto* ssl = static_cast<QSslSocket*>(socket_);
            connect(ssl, &QSslSocket::encrypted, this, [this] { sendHead(); });
            ssl->connectToHostEncrypted(url.host(), port);
        } else {
            connect(socket_, &QAbstractSocket::connected, this, [this] { sendHead(); });
            socket_->connectToHost(url.host(), port);
        }
    }

private:
    void sendHead() {
        idle_.start();
        const QUrl url = request_.url();
        QByteArray head = "POST " + url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
        if (url.path().isEmpty()) head += '/';
        head += " HTTP/1.1\r\nHost: " + url.host().toUtf8();
        if (url.port() != -1) head += ':' + QByteArray::number(url.port());
        head += "\r\n";
        for (const QByteArray& name : request_.rawHeaderList()) head += name + ": " + request_.rawHeader(name) + "\r\n";
        if (!request_.hasRawHeader("User-Agent")) head += QByteArray("User-Agent: ") + kDefaultUserAgent + "\r\n";
        head += "Content-Length: " + QByteArray::number(total_) + "\r\nConnection: close\r\n\r\n";
        headBytes_ = head.size();
        socket_->write(head);
        fillSocket();
    }

    // Keeps a bounded amount of the body queued in the socket.
    void fillSocket() {
        while (!finished_ && readOffset_ < total_ && socket_->bytesToWrite() < kQueuedBodyBytes) {
            chunk_.resize(kStagingChunkBytes);
            const qint64 n = body_.read(chunk_.data(), chunk_.size());
            if (n <= 0) return fail(body_.errorString());
            readOffset_ += n;
            socket_->write(chunk_.constData(), n);
        }
    }

    void onBytesWritten(qint64 n) {
        idle_.start();
        const qint64 headPart = std::min(n, headBytes_);
        headBytes_ -= headPart;
        sent_ += n - headPart;
        if (sent_ - reported_ >= kProgressStep || (sent_ == total_ && reported_ != total_)) {
            reported_ = sent_;
            delegate_->didSendBodyData(sent_, total_);
        }
        fillSocket();
    }

    void onReadyRead() {
        idle_.start();
        answer_ += socket_->readAll();
        parse();
    }

    void onDisconnected() {
        if (finished_) return;
        answer_ += socket_->readAll();
        parse();
        // A body that runs to the close of the connection ends here.
        if (!finished_ && status_ && !contentLength_ && !chunked_) return complete(answer_.mid(bodyStart_));
        if (!finished_) fail(QStringLiteral("Connection closed"));
    }

    void onSocketError() {
        if (finished_) return;
        if (socket_->error() == QAbstractSocket::RemoteHostClosedError) return onDisconnected();
        fail(socket_->errorString());
    }

    void parse() {
        while (!status_ || *status_ < 200) {
            const qsizetype end = answer_.indexOf("\r\n\r\n");
            if (end < 0) {
                if (answer_.size() > kMaxAnswerHeadBytes) fail(QStringLiteral("Invalid answer from server"));
                return;
            }
            const QList<QByteArray> lines = answer_.left(end).split('\n');
            const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
            bool ok = false;
            const int status = statusLine.value(1).toInt(&ok);
            if (!lines.value(0).startsWith("HTTP/1.") || !ok) return fail(QStringLiteral("Invalid answer from server"));
            if (status < 200) {  // an interim answer: the real one follows
                answer_.remove(0, end + 4);
                continue;
            }
            status_ = status;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon < 0) continue;
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name == "content-length") contentLength_ = value.toLongLong();
                if (name == "transfer-encoding" && value.toLower().contains("chunked")) chunked_ = true;
            }
            bodyStart_ = end + 4;
        }
        if (chunked_) return parseChunked();
        if (contentLength_ && answer_.size() - bodyStart_ >= *contentLength_)
            complete(answer_.mid(bodyStart_, *contentLength_));
    }

    void parseChunked() {
        QByteArray body;
        qsizetype at = bodyStart_;
        for (;;) {
            const qsizetype lineEnd = answer_.indexOf("\r\n", at);
            if (lineEnd < 0) return;
            bool ok = false;
            const qint64 size = answer_.mid(at, lineEnd - at).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok) return fail(QStringLiteral("Invalid answer from server"));
            if (size == 0) return complete(body);
            if (answer_.size() < lineEnd + 2 + size + 2) return;
            body += answer_.mid(lineEnd + 2, size);
            at = lineEnd + 2 + size + 2;
        }
    }

    void complete(const QByteArray& body) {
        if (finished_) return;
        finished_ = true;
        if (!body.isEmpty()) delegate_->didReceiveData(body);
        delegate_->didCompleteWithError(UploadResponse{*status_}, std::nullopt);
        end();
    }

    void fail(const QString& why) {
        if (finished_) return;
        finished_ = true;
        delegate_->didCompleteWithError(std::nullopt, UploadTransportError{why});
        end();
    }

    void end() {
        idle_.stop();
        if (socket_) socket_->abort();
        deleteLater();
    }

    QNetworkRequest request_;
    QFile body_;
    std::shared_ptr<UploadProgressDelegate> delegate_;
    QTcpSocket* socket_ = nullptr;
    QTimer idle_;
    QByteArray chunk_;
    QByteArray answer_;
    qint64 total_ = 0;
    qint64 readOffset_ = 0;
    qint64 headBytes_ = 0;
    qint64 sent_ = 0;
    qint64 reported_ = 0;
    std::optional<int> status_;
    std::optional<qint64> contentLength_;
    bool chunked_ = false;
    qsizetype bodyStart_ = 0;
    bool finished_ = false;
};

}  // namespace

void NetworkUploadTransport::startAttempt(const QNetworkRequest& request, const QString& bodyPath,
                                          std::shared_ptr<UploadProgressDelegate> delegate) {
    (new HttpUpload(request, bodyPath, std::move(delegate)))->start();
}

}  // namespace mr
