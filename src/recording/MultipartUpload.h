#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace mr {

// The content type a recording file is declared with, by its extension (any case).
QString contentType(const QString& forExtension);

// A failure to stage the upload body. A body file that cannot be created is the
// generic error of domain "AudioRecorder", code 1; read and write failures carry
// the system's code and text.
struct StagingError {
    QString domain;
    int code = 0;
    QString description;

    QString message() const { return description; }
};

inline constexpr int kStagingChunkBytes = 1'048'576;

// Writes the one-part multipart body for the recording into a new file in
// `folder` ("mirelvandost-upload-" + UUID + ".body"), copying the recording in
// chunks of kStagingChunkBytes so that at most one chunk is held in memory.
// A partly written body is removed on failure.
std::expected<QString, StagingError> stageMultipartBody(const QString& fileURL, const QString& fieldName,
                                                        const QString& filename, const QString& contentType,
                                                        const QString& boundary, const QString& folder);

// "mirelvandost-" + a new upper-case UUID.
QString newUploadBoundary();

// What one attempt sends besides the body.
struct UploadAttemptHeaders {
    QString boundary;
    std::optional<QString> accessToken;  // no "Authorization" without one
    bool firstAttempt = true;            // only the first attempt names our own user agent
};

// POST url with the multipart content type, client, language and (when a token
// is at hand) authorization headers; 600 s time-out; redirects not followed.
QNetworkRequest buildUploadRequest(const QUrl& url, const UploadAttemptHeaders& headers);

// "MirelvandostRecorder/" + short version ("0" when none) + " (macOS)".
QString uploadUserAgent();
// The first two characters of the stored speech locale, or of "af-ZA".
QString uploadLanguage();

// An HTTP answer as the transport saw it.
struct UploadResponse {
    int statusCode = 0;  // 0: not an HTTP answer
};

// The request got no answer: no connection, dropped, time-out.
struct UploadTransportError {
    QString description;

    QString message() const { return description; }
};

// Receives one attempt's progress and answer from its transport; calls back
// onProgress for each progress report and onComplete once at the end.
class UploadProgressDelegate : public QObject {
    Q_OBJECT
public:
    using ProgressCallback = std::function<void(double fraction)>;
    using CompletionCallback = std::function<void(QByteArray data, std::optional<UploadResponse> response,
                                                  std::optional<UploadTransportError> error)>;

    UploadProgressDelegate(ProgressCallback onProgress, CompletionCallback onComplete);

    // No report while the total is unknown (0 or negative).
    void didSendBodyData(int64_t totalBytesSent, int64_t totalBytesExpectedToSend);
    void didReceiveData(const QByteArray& data);
    void didCompleteWithError(std::optional<UploadResponse> response, std::optional<UploadTransportError> error);

    bool hasCompleted() const { return completed_; }

signals:
    // After onComplete has run.
    void completed();

private:
    const ProgressCallback onProgress_;
    const CompletionCallback onComplete_;
    QByteArray receivedData_;
    bool completed_ = false;
};

// Sends one attempt: a connection of its own, the body streamed from its file.
class UploadTransport {
public:
    virtual ~UploadTransport() = default;
    virtual void startAttempt(const QNetworkRequest& request, const QString& bodyPath,
                              std::shared_ptr<UploadProgressDelegate> delegate) = 0;
};

}  // namespace mr
