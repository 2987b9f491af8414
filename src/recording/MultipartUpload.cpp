#include "recording/MultipartUpload.h"

#include "account/APIClient.h"
#include "account/HttpClient.h"
#include "platform/BundleInfo.h"
#include "platform/PrivateFiles.h"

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

}  // namespace mr
