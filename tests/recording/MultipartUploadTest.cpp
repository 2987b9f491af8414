// The staged body, content types, request headers and the progress delegate.

#include "recording/MultipartUpload.h"

#include "platform/UserDefaults.h"
#include "support/QtPrinters.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace mr {
namespace {

// Unknown extensions, the empty one included, fall back to the general binary type. "aac" is among
// them although "m4a" is known, while "mov" and "m4v" are sent as video/mp4.
TEST(ContentType, ByExtensionIgnoringCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"mp4", "video/mp4"}, {"MP4", "video/mp4"}, {"mov", "video/mp4"}, {"m4v", "video/mp4"},
        {"wav", "audio/wav"}, {"WAV", "audio/wav"}, {"m4a", "audio/m4a"}, {"aac", "application/octet-stream"},
        {"txt", "application/octet-stream"},    {"", "application/octet-stream"},
    };
    for (const auto& [ext, type] : cases) EXPECT_EQ(contentType(QString::fromLatin1(ext)), QString::fromLatin1(type)) << ext;
}

// The recording and the staged body share one temporary folder, so listing that folder shows
// whatever a failed staging left behind.
class Staging : public ::testing::Test {
protected:
    // The name is fixed and opening truncates, so a second call replaces the first recording. The
    // file is closed on return, which puts the bytes on disk before staging reads them. EXPECT is
    // used because ASSERT can't return from a function with a result.
    QString writeRecording(const QByteArray& bytes) {
        const QString path = dir.path() + "/mirelvandost_1.wav";
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // A file that can't be opened reads as empty, so compare the result with content that is not
    // empty.
    static QByteArray read(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // The boundary B, the field name and the file name must match the arguments of the staging
    // call. The blank line at the end separates the headers from the recording's bytes.
    static QByteArray head(const char* type = "audio/wav") {
        return QByteArray("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"mirelvandost_1.wav\"\r\n"
                          "Content-Type: ") + type + "\r\n\r\n";
    }
    QTemporaryDir dir;
};

TEST_F(Staging, WrapsTheRecordingBetweenPartHeadersAndTheClosingBoundary) {
    // Sizes around the copy chunk: empty, two full chunks, two and a half; and, as the head and
    // the tail share chunks with the recording, a first chunk one byte short of full, exactly
    // full, a tail split across two chunks, and an odd size.
    const qsizetype chunk = kStagingChunkBytes, headBytes = head().size(), tailBytes = qsizetype(sizeof "\r\n--B--\r\n") - 1;
    // With size chunk - headBytes - 1 the head and the recording fill chunk - 1 bytes, leaving
    // room for one byte of the tail. With 2 * chunk - headBytes - 4 they end 4 bytes before the
    // second boundary, so the tail is split into 4 and 5 bytes.
    for (const qsizetype size : {qsizetype(0), 2 * chunk, 5 * chunk / 2, chunk - headBytes - 1, chunk - headBytes,
                                 2 * chunk - headBytes - tailBytes / 2, 3 * chunk + 12'345}) {
        QByteArray recording(size, '\0');
        // i * 7 alone repeats every 256 bytes, so swapped or repeated blocks would go unnoticed.
        // The second term shifts the pattern in each block of 4096: byte 0 is 0 and byte 4096 is
        // 1.
        for (qsizetype i = 0; i < size; ++i) recording[i] = char(i * 7 + i / 4096);
        const QString source = writeRecording(recording);
        const auto body = stageMultipartBody(source, "file", "mirelvandost_1.wav", "audio/wav", "B", dir.path());
        ASSERT_TRUE(body) << body.error().message().toStdString();
        EXPECT_TRUE(QFileInfo(*body).fileName().startsWith("mirelvandost-upload-"));
        EXPECT_TRUE(body->endsWith(".body"));
        EXPECT_EQ(read(*body), head() + recording + "\r\n--B--\r\n") << size;
        EXPECT_EQ(QFile::permissions(*body) & (QFile::ReadGroup | QFile::ReadOther), 0) << size;
        // A successful staging leaves the body in place, and removing it is up to the caller.
        QFile::remove(*body);
    }
}

TEST_F(Staging, BodyFileThatCannotBeCreatedIsTheGenericError) {
    // The recording does exist, so the missing folder is the sole reason to fail.
    const QString source = writeRecording("x");
    const QString missing = dir.path() + "/no-such-folder";
    const auto body = stageMultipartBody(source, "file", "a.wav", "audio/wav", "B", missing);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().domain, "AudioRecorder");
    EXPECT_EQ(body.error().code, 1);
    // Just the beginning is compared, because the rest of the file name is chosen while staging.
    EXPECT_TRUE(body.error().message().startsWith("Could not create staging file at " + missing +
                                                  "/mirelvandost-upload-"));
}

TEST_F(Staging, MissingRecordingLeavesNoBody) {
    const auto body = stageMultipartBody(dir.path() + "/gone.wav", "file", "gone.wav", "audio/wav", "B", dir.path());
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().message().contains("No such file"));
    // No recording was written in this test, so any file found here would be a leftover body.
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(Staging, NeverFollowsALinkInPlaceOfTheRecording) {
    // The target is a readable recording, so the refusal can only come from the link itself.
    const QString target = writeRecording("secret");
    const QString link = dir.path() + "/link.wav";
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_FALSE(stageMultipartBody(link, "file", "link.wav", "audio/wav", "B", dir.path()));
}

TEST(UploadRequest, HeadersOfTheFirstAttemptAndTheResend) {
    // The language header is derived from this setting, so it must be absent for the default "af"
    // to show.
    UserDefaults::remove("speechLocale");
    const QUrl url("http://127.0.0.1:1/api/upload");
    // The last value decides whether our User-Agent is added: true for the first attempt, false
    // for the resend.
    const QNetworkRequest first = buildUploadRequest(url, {"mirelvandost-X", QStringLiteral("tok"), true});
    EXPECT_EQ(first.rawHeader("Content-Type"), "multipart/form-data; boundary=mirelvandost-X");
    EXPECT_EQ(first.rawHeader("x-mirelvandost-client"), "macos-app");
    EXPECT_EQ(first.rawHeader("x-mirelvandost-language"), "af");
    EXPECT_EQ(first.rawHeader("Authorization"), "Bearer tok");
    EXPECT_EQ(first.rawHeader("User-Agent"), uploadUserAgent().toUtf8());
    // The timeout is in milliseconds, so this is ten minutes.
    EXPECT_EQ(first.transferTimeout(), 600'000);

    UserDefaults::set("speechLocale", "it-IT");
    const QNetworkRequest resend = buildUploadRequest(url, {"mirelvandost-X", QStringLiteral("tok2"), false});
    // Just the language part of the locale is sent: "it-IT" becomes "it".
    EXPECT_EQ(resend.rawHeader("x-mirelvandost-language"), "it");
    EXPECT_EQ(resend.rawHeader("Authorization"), "Bearer tok2");
    EXPECT_FALSE(resend.hasRawHeader("User-Agent"));
    UserDefaults::remove("speechLocale");

    // Without a token the header is left out altogether, not sent with an empty value.
    const QNetworkRequest tokenless = buildUploadRequest(url, {"b", std::nullopt, true});
    EXPECT_FALSE(tokenless.hasRawHeader("Authorization"));
}

TEST(UploadRequest, UserAgentNamesTheShortVersion) {
    EXPECT_TRUE(uploadUserAgent().startsWith("MirelvandostRecorder/"));
    EXPECT_TRUE(uploadUserAgent().endsWith(" (macOS)"));
    // The string compared with has no version in it, so a longer result means that the version is
    // not empty.
    EXPECT_GT(uploadUserAgent().size(), QString("MirelvandostRecorder/ (macOS)").size());
}

TEST(UploadProgressDelegateTest, ReportsFractionsAndHandsOverTheWholeAnswerOnce) {
    std::vector<double> progress;
    int completions = 0;
    QByteArray answer;
    std::optional<UploadResponse> response;
    UploadProgressDelegate delegate([&](double f) { progress.push_back(f); },
                                    [&](QByteArray data, std::optional<UploadResponse> r, auto error) {
                                        ++completions;
                                        answer = data;
                                        response = r;
                                        EXPECT_FALSE(error);
                                    });
    // A total of 0 or -1 gives no usable fraction and must not be reported. The next two calls
    // give 5 / 20 = 0.25 and 20 / 20 = 1.0, the two values expected below.
    delegate.didSendBodyData(5, 0);
    delegate.didSendBodyData(5, -1);
    delegate.didSendBodyData(5, 20);
    delegate.didSendBodyData(20, 20);
    delegate.didReceiveData("ab");
    delegate.didReceiveData("cd");
    delegate.didCompleteWithError(UploadResponse{200}, std::nullopt);
    // The second completion must be ignored: the count stays at 1 and the status stays at 200.
    delegate.didCompleteWithError(UploadResponse{500}, std::nullopt);
    EXPECT_EQ(progress, (std::vector<double>{0.25, 1.0}));
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(answer, "abcd");
    EXPECT_EQ(response->statusCode, 200);
}

}  // namespace
}  // namespace mr
