#include "recording/MultipartUpload.h"

#include "account/APIClient.h"
#include "account/HttpClient.h"
#include "platform/BundleInfo.h"
#include "platform/PrivateFiles.h"

#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// One staging chunk in memory, page-aligned, written out to the body whenever it is full.
// Errors are the system's, in errno.
class ChunkBuffer {
public:
    ChunkBuffer() : data_(static_cast<char*>(std::aligned_alloc(kPageBytes, kBytes))) {}
    ~ChunkBuffer() { std::free(data_); }
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;

    explicit operator bool() const { return data_ != nullptr; }
    char* space() { return data_ + used_; }
    size_t room() const { return kBytes - used_; }

    // Counts n bytes placed at space(); writes the chunk out when it is full.
    bool filled(int fd, size_t n) {
        used_ += n;
        return used_ < kBytes || flush(fd);
    }
    bool append(int fd, const QByteArray& bytes) {
        for (qsizetype at = 0; at < bytes.size();) {
            const size_t n = std::min(room(), static_cast<size_t>(bytes.size() - at));
            std::memcpy(space(), bytes.constData() + at, n);
            at += static_cast<qsizetype>(n);
            if (!filled(fd, n)) return false;
        }
        return true;
    }
    bool flush(int fd) {
        bool written = true;
        for (size_t at = 0; written && at < used_; at += kWriteBytes)
            written = writeAll(fd, data_ + at, std::min(kWriteBytes, used_ - at));
        used_ = 0;
        return written;
    }

private:
    static constexpr size_t kBytes = kStagingChunkBytes;
    // The page cache sizes its blocks by the write: blocks of a whole chunk need large runs of
    // free memory, which a virtual machine's host may have taken back and must fault in again
    // (measured: 1 GiB staged in 1.8-2.3 s of CPU with 1 MiB writes, 0.33-0.38 s with 128 KiB).
    static constexpr size_t kWriteBytes = 128 * 1024;
    static constexpr size_t kPageBytes = 4096;
    char* data_;
    size_t used_ = 0;
};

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

    // The head shares the first chunk with the recording's first bytes, so the body is written in
    // whole pieces at aligned offsets. The recording sits at an odd offset of the body: an in-kernel
    // copy (copy_file_range) would copy each page across two and leave the body in single pages,
    // dearer to write, send and delete than this one copy through a page-aligned buffer (measured
    // on ext4, 1 GiB: 0.76-0.86 s against 0.41-0.44 s of CPU for the copy and the removal).
    ChunkBuffer chunk;
    if (!chunk) return fail(systemError(ENOMEM));

    const QByteArray head = QStringLiteral("--%1\r\nContent-Disposition: form-data; name=\"%2\"; filename=\"%3\"\r\n"
                                           "Content-Type: %4\r\n\r\n")
                                .arg(boundary, fieldName, filename, contentType)
                                .toUtf8();
    if (!chunk.append(body, head)) return fail(systemError(errno));

    const auto opened = openForReading(fileURL);
    if (!opened) return fail(StagingError{QStringLiteral("POSIX"), opened.error().code, opened.error().description});
    source = *opened;
    const QByteArray tail = QStringLiteral("\r\n--%1--\r\n").arg(boundary).toUtf8();
    // Blocks reserved in one call spare the file system a reservation per page; where it
    // cannot (or the disk is short), the writes reserve as they go and report what fails.
    struct stat info {};
    if (::fstat(source, &info) == 0)
        ::fallocate(body, FALLOC_FL_KEEP_SIZE, 0, off_t(head.size() + tail.size()) + info.st_size);
    for (;;) {
        const ssize_t n = ::read(source, chunk.space(), chunk.room());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(systemError(errno));
        }
        if (n == 0) break;
        if (!chunk.filled(body, static_cast<size_t>(n))) return fail(systemError(errno));
    }
    if (!chunk.append(body, tail) || !chunk.flush(body)) return fail(systemError(errno));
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
