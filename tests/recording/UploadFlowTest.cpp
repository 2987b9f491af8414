// Save & Upload, retry and discard on doubles: the gate, the first attempt,
// the one resend after a 401, the answer's texts and which files stay.

#include "RecorderFixture.h"

#include "platform/UserDefaults.h"

#include <QFile>

namespace mr::test {
namespace {

using namespace std::chrono_literals;

// Two texts for one event: this one becomes the recorder's error, while kBanner is handed to the
// session when it is expired.
const QString kSignInRequired = QStringLiteral("Sign-in required — sign in below, then tap Retry upload.");
const QString kBanner = QStringLiteral("Sign in again to upload your recording.");

class UploadFlow : public RecorderFixture {
protected:
    // at() checks the index, so asking for an attempt that was never made fails the test instead
    // of reading past the end.
    FakeTransport::Attempt& attempt(size_t i) { return fakes.transport->attempts.at(i); }
    QByteArray header(size_t i, const char* name) { return attempt(i).request.rawHeader(name); }

    // Saves the pending recording and waits for the first attempt.
    void save() {
        recorder->uploadRecording();
        // The count is read after uploadRecording() has returned. This relies on the attempt
        // starting later, once the gate has run; with three earlier attempts it waits for the
        // fourth.
        waitForAttempt(fakes.transport->attempts.size() + 1);
    }
    void expectError(const QString& text) { EXPECT_EQ(recorder->state(), RecordingState::error(text)); }
};

TEST_F(UploadFlow, FirstAttemptCarriesTheHeadersAndTheMultipartBody) {
    // Stored with a region on purpose: the language header below is expected to carry "pt" alone.
    UserDefaults::set(QStringLiteral("speechLocale"), QStringLiteral("pt-BR"));
    recordAndStop();
    const QString wav = *recorder->outputURL();
    const QString name = QFileInfo(wav).fileName();
    save();
    // The setting lives outside the fixture, so it is removed once the request has been built, or
    // it could reach later tests.
    UserDefaults::remove(QStringLiteral("speechLocale"));

    const QByteArray contentType = header(0, "Content-Type");
    ASSERT_TRUE(contentType.startsWith("multipart/form-data; boundary=mirelvandost-"));
    const QByteArray boundary = contentType.mid(contentType.indexOf('=') + 1);
    EXPECT_EQ(boundary.size(), QByteArray("mirelvandost-").size() + 36);
    // Upper-casing the whole boundary and restoring the prefix must change nothing, which shows
    // that the part after the prefix has no lower-case letters.
    EXPECT_EQ(boundary, boundary.toUpper().replace("MIRELVANDOST-", "mirelvandost-"));
    EXPECT_EQ(header(0, "x-mirelvandost-client"), "macos-app");
    EXPECT_EQ(header(0, "x-mirelvandost-language"), "pt");
    EXPECT_EQ(header(0, "Authorization"), "Bearer token-2");  // read after the gate's refresh
    EXPECT_TRUE(header(0, "User-Agent").startsWith("MirelvandostRecorder/"));
    EXPECT_TRUE(header(0, "User-Agent").endsWith(" (macOS)"));
    EXPECT_EQ(attempt(0).request.url().path(), "/api/upload");
    // In milliseconds, so ten minutes.
    EXPECT_EQ(attempt(0).request.transferTimeout(), 600'000);
    // Compares the complete body, which rules out additional parts and a wrong line end at the
    // closing delimiter.
    EXPECT_EQ(attempt(0).body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                   name.toUtf8() + "\"\r\nContent-Type: audio/wav\r\n\r\n" + fakes.engine->wavBytes +
                                   "\r\n--" + boundary + "--\r\n");
    EXPECT_TRUE(QFileInfo(attempt(0).bodyPath).fileName().startsWith("mirelvandost-upload-"));
    // The body is staged as a file beside the recordings, so tests that count the files in this
    // folder also notice a leftover body.
    EXPECT_EQ(QFileInfo(attempt(0).bodyPath).absolutePath(), privateFolder);
    EXPECT_EQ(fakes.session->refreshes, 2);  // at start and at the gate
    EXPECT_EQ(fakes.session->checks, 1);
}

TEST_F(UploadFlow, SuccessPublishesProgressAndDeletesEveryFile) {
    // With true the recording is an MP4 with a WAV companion; the MP4 is the output that gets
    // uploaded.
    recordAndStop(true);
    const QString mp4 = *recorder->outputURL();
    const QString wav = *recorder->lastWavURL();
    save();
    EXPECT_EQ(header(0, "Content-Type").isEmpty(), false);
    EXPECT_TRUE(attempt(0).body.contains("Content-Type: video/mp4\r\n"));
    EXPECT_FALSE(attempt(0).body.contains(fakes.engine->wavBytes));  // the WAV is never sent
    clearLog();
    attempt(0).delegate->didSendBodyData(0, -1);  // no total known: no report
    // 10 of 40 bytes gives "uploading(0.25)", and 40 of 40 further down gives "uploading(1)".
    attempt(0).delegate->didSendBodyData(10, 40);
    // The answer arrives in two pieces that are not valid JSON on their own, so they have to be
    // joined before the id is read.
    attempt(0).delegate->didReceiveData(R"({"id":)");
    attempt(0).delegate->didReceiveData(R"("rec_7"})");
    attempt(0).delegate->didSendBodyData(40, 40);
    attempt(0).delegate->didCompleteWithError(UploadResponse{200}, std::nullopt);
    drain();
    // "uploading(0)" is absent because the log was cleared after the attempt had started.
    EXPECT_EQ(published, (QStringList{"uploading(0.25)", "uploading(1)",
                                      "uploaded(" + QFileInfo(mp4).fileName() + ", rec_7)"}));
    EXPECT_TRUE(filesInPrivateFolder().isEmpty());
    EXPECT_FALSE(recorder->outputURL());
    EXPECT_FALSE(recorder->lastWavURL());
    EXPECT_FALSE(recorder->lastVideoURL());
    EXPECT_FALSE(recorder->failedUploadURL());
    EXPECT_FALSE(QFileInfo::exists(wav));
}

TEST_F(UploadFlow, OnlyTwoHundredIsSuccessAndTheIdMustBeText) {
    struct Case {
        int status;
        QByteArray body;
        QString expected;
    };
    const QString name = QStringLiteral("NAME");
    // A 200 is a success even when the id is missing, not text or not JSON; the id is then nil.
    // For other statuses the detail is appended only if it is non-empty text, so "" and ["x"] both
    // leave the bare status.
    const Case cases[] = {
        {200, R"({"id":"abc"})", "uploaded(NAME, abc)"},
        {200, R"({"id":12})", "uploaded(NAME, nil)"},
        {200, "", "uploaded(NAME, nil)"},
        {200, "<html>", "uploaded(NAME, nil)"},
        {201, R"({"id":"abc"})", "error(Upload failed (HTTP 201))"},
        {204, "", "error(Upload failed (HTTP 204))"},
        {500, "", "error(Upload failed (HTTP 500))"},
        {413, R"({"detail":"File too large"})", "error(Upload failed (HTTP 413): File too large)"},
        {503, R"({"detail":""})", "error(Upload failed (HTTP 503))"},
        {502, R"({"detail":["x"]})", "error(Upload failed (HTTP 502))"},
    };
    for (const Case& c : cases) {
        recordAndStop();
        const QString wav = *recorder->outputURL();
        save();
        attempt(fakes.transport->attempts.size() - 1).answer(c.status, c.body);
        drain();
        QString got = recorder->state().description();
        // Each recording has its own file name, so it is swapped for NAME to let the table hold
        // fixed texts.
        got.replace(QFileInfo(wav).fileName(), name);
        EXPECT_EQ(got, c.expected) << c.status << " " << c.body.toStdString();
        // The staged body goes in either case; the recording itself, checked next, goes only after
        // a 200.
        EXPECT_FALSE(QFileInfo::exists(attempt(fakes.transport->attempts.size() - 1).bodyPath));
        EXPECT_EQ(QFileInfo::exists(wav), c.status != 200);
        // An empty optional never equals a path, so for a 200 this expects that wav is not
        // remembered as failed.
        EXPECT_EQ(recorder->failedUploadURL() == wav, c.status != 200);
        recorder->resetToIdle();
        // Moves the time on so that the next recording gets a different file name.
        clock.advance(2s);
    }
}

TEST_F(UploadFlow, UnauthorisedOnceRefreshesAndResendsTheSameBodyWithoutOurUserAgent) {
    recordAndStop();
    const QString wav = *recorder->outputURL();
    save();
    // Set after save(), so the gate's refresh still gave the earlier token and only the refresh
    // after the 401 yields this one.
    fakes.session->tokenAfterRefresh = QStringLiteral("token-3");
    attempt(0).answer(401, R"({"detail":"Not authenticated"})");
    waitForAttempt(2);
    // One refresh at start, one at the gate and one after the 401.
    EXPECT_EQ(fakes.session->refreshes, 3);
    EXPECT_EQ(header(1, "Authorization"), "Bearer token-3");
    EXPECT_TRUE(header(1, "User-Agent").isEmpty());
    EXPECT_EQ(header(1, "Content-Type"), header(0, "Content-Type"));
    // The resend reads the same staged file, so that file must outlive the first 401 and is
    // deleted only after the final answer.
    EXPECT_EQ(attempt(1).bodyPath, attempt(0).bodyPath);
    EXPECT_EQ(attempt(1).body, attempt(0).body);
    EXPECT_TRUE(recorder->state().is<RecordingState::Uploading>());

    attempt(1).answer(401);  // no second resend
    drain();
    expectError(QStringLiteral("Upload failed (HTTP 401). Your sign-in expired — use the profile menu to sign in "
                               "again, then Retry upload."));
    EXPECT_EQ(fakes.transport->attempts.size(), 2u);
    // The refresh itself worked, so a second 401 is reported as a failed upload and does not end
    // the session.
    EXPECT_TRUE(fakes.session->expiredWith.isEmpty());
    EXPECT_TRUE(QFileInfo::exists(wav));
    EXPECT_FALSE(QFileInfo::exists(attempt(0).bodyPath));
    EXPECT_EQ(recorder->failedUploadURL(), wav);
}

TEST_F(UploadFlow, UnauthorisedWithRejectedRefreshExpiresTheSession) {
    recordAndStop();
    save();
    // Changed only after the first attempt is out, so the gate passes and the rejection hits the
    // refresh that follows the 401.
    fakes.session->refreshOutcome = RefreshOutcome::rejected;
    attempt(0).answer(401);
    drain();
    expectError(kSignInRequired);
    // Comparing the whole list also shows that the session was expired exactly once.
    EXPECT_EQ(fakes.session->expiredWith, QStringList{kBanner});
    EXPECT_EQ(recorder->failedUploadURL(), recorder->outputURL());
    EXPECT_TRUE(exists(recorder->outputURL()));
    EXPECT_FALSE(QFileInfo::exists(attempt(0).bodyPath));
}

TEST_F(UploadFlow, UnauthorisedWithUnreachableRefreshKeepsTheSession) {
    recordAndStop();
    save();
    // An unreachable refresh says nothing about whether the session is still valid. The 401 is
    // therefore shown as an ordinary failure with the server's detail, and the session is left
    // alone.
    fakes.session->refreshOutcome = RefreshOutcome::unavailable;
    attempt(0).answer(401, R"({"detail":"Token expired"})");
    drain();
    expectError(QStringLiteral("Upload failed (HTTP 401): Token expired"));
    EXPECT_TRUE(fakes.session->expiredWith.isEmpty());
    EXPECT_EQ(recorder->failedUploadURL(), recorder->outputURL());
}

TEST_F(UploadFlow, TransportFailureKeepsTheRecording) {
    recordAndStop();
    save();
    attempt(0).fail(QStringLiteral("Connection closed"));
    drain();
    expectError(QStringLiteral("Upload failed: Connection closed"));
    EXPECT_TRUE(exists(recorder->outputURL()));
    EXPECT_EQ(recorder->failedUploadURL(), recorder->outputURL());
    // The one file is the recording; the staged body is already gone.
    EXPECT_EQ(filesInPrivateFolder().size(), 1);
}

TEST_F(UploadFlow, GateFailures) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString error;
        // Serves two checks below: whether the session is told to expire, and whether the
        // recording is remembered as a failed upload. The first two cases expect neither, though
        // the file itself stays.
        bool expired;
    };
    const Case cases[] = {
        {"no session", [&] { recorder->setSession(nullptr); }, QStringLiteral("Not logged in"), false},
        {"no token", [&] { fakes.session->token.reset(); },
         QStringLiteral("Not signed in — open the app menu and sign in again"), false},
        {"token gone after refresh", [&] { fakes.session->tokenAfterRefresh.reset(); }, kSignInRequired, true},
        {"session rejected", [&] { fakes.session->check = SessionCheck::rejected; }, kSignInRequired, true},
    };
    for (const Case& c : cases) {
        // A fresh session for each case, because the case before has detached or altered the last
        // one.
        fakes.session = std::make_shared<FakeSession>();
        recorder->setSession(fakes.session);
        recordAndStop();
        // Has to come after recordAndStop(), since starting a recording refreshes the session too
        // and would otherwise meet the arranged fault before the gate does.
        c.arrange();
        recorder->uploadRecording();
        drain();
        expectError(c.error);
        // The attempts are not cleared between cases, so this holds for every case so far.
        EXPECT_TRUE(fakes.transport->attempts.empty()) << c.name;
        EXPECT_EQ(!fakes.session->expiredWith.isEmpty(), c.expired) << c.name;
        EXPECT_EQ(recorder->failedUploadURL().has_value(), c.expired) << c.name;
        EXPECT_TRUE(exists(recorder->outputURL())) << c.name;
        recorder->resetToIdle();
        clock.advance(2s);
    }
}

TEST_F(UploadFlow, UnreachableSessionCheckStillUploads) {
    recordAndStop();
    // Only a rejected check stops the upload. An unavailable one lets it go on, and the transport
    // then reports the real failure.
    fakes.session->check = SessionCheck::unavailable;
    save();
    EXPECT_TRUE(fakes.session->expiredWith.isEmpty());
    attempt(0).fail(QStringLiteral("Connection refused"));
    drain();
    expectError(QStringLiteral("Upload failed: Connection refused"));
    EXPECT_TRUE(exists(recorder->outputURL()));
}

TEST_F(UploadFlow, SecondSaveAndDiscardWhileTheGateRunsAreIgnored) {
    recordAndStop();
    // Stops the gate in the middle of its session check, the moment at which the further requests
    // must be ignored.
    fakes.session->checkLatch.held = true;
    recorder->uploadRecording();
    drain();
    ASSERT_EQ(fakes.session->checks, 1);
    recorder->uploadRecording();
    recorder->discardRecording();
    recorder->retryUpload();
    drain();
    EXPECT_EQ(fakes.session->checks, 1);
    // The state is still pendingSave while the gate runs, so the state alone cannot tell the
    // recorder to ignore the second save, the discard or the retry.
    EXPECT_EQ(recorder->state(), RecordingState::pendingSave());
    EXPECT_TRUE(exists(recorder->outputURL()));
    fakes.session->checkLatch.release();
    waitForAttempt(1);
    drain();
    // Releasing the check lets the first save go through, and the ignored requests have not queued
    // up behind it.
    EXPECT_EQ(fakes.transport->attempts.size(), 1u);
}

TEST_F(UploadFlow, RetryNeedsASignedInSession) {
    recordAndStop();
    fakes.session->loggedIn = false;
    // No drain follows, so the error has to be set before retryUpload() returns.
    recorder->retryUpload();
    expectError(QStringLiteral("Sign in first, then tap Retry upload."));
    // This is the refresh from the start of the recording; the retry was refused before it came to
    // the gate's own.
    EXPECT_EQ(fakes.session->refreshes, 1);
    EXPECT_TRUE(fakes.transport->attempts.empty());
}

TEST_F(UploadFlow, RetryUploadsTheFailedRecordingAndDeletesOnlyItsFiles) {
    recordAndStop(true);
    const QString firstMp4 = *recorder->outputURL();
    const QString firstWav = *recorder->lastWavURL();
    save();
    attempt(0).fail(QStringLiteral("Connection reset by peer"));
    drain();
    ASSERT_EQ(recorder->failedUploadURL(), firstMp4);

    // A second recording from the error card, stopped and waiting.
    clock.advance(3s);
    recordAndStop(true);
    const QString secondMp4 = *recorder->outputURL();
    const QString secondWav = *recorder->lastWavURL();

    // There are two candidates now, the failed first recording and the pending second one. The
    // failed one goes first, which the file name in the body confirms.
    recorder->retryUpload();
    waitForAttempt(2);
    EXPECT_TRUE(attempt(1).body.contains(QFileInfo(firstMp4).fileName().toUtf8()));
    attempt(1).answer(200, R"({"id":"rec_1"})");
    drain();
    // The state reports the first recording although the second still waits. The second stays
    // reachable through outputURL() and lastWavURL(), so the clean-up must go by the uploaded file
    // and not by the current one.
    EXPECT_EQ(recorder->state(), RecordingState::uploaded(QFileInfo(firstMp4).fileName(), QStringLiteral("rec_1")));
    EXPECT_FALSE(QFileInfo::exists(firstMp4));
    EXPECT_FALSE(QFileInfo::exists(firstWav));
    EXPECT_TRUE(QFileInfo::exists(secondMp4));
    EXPECT_TRUE(QFileInfo::exists(secondWav));
    EXPECT_EQ(recorder->outputURL(), secondMp4);
    EXPECT_EQ(recorder->lastWavURL(), secondWav);
    EXPECT_FALSE(recorder->failedUploadURL());
}

TEST_F(UploadFlow, DiscardDeletesTheRecordingAndItsCompanion) {
    recordAndStop(true);
    const QString mp4 = *recorder->outputURL();
    const QString wav = *recorder->lastWavURL();
    recorder->discardRecording();
    // Checked without a drain: the state change and the deletion are both complete when
    // discardRecording() returns.
    EXPECT_EQ(recorder->state(), RecordingState::idle());
    EXPECT_FALSE(QFileInfo::exists(mp4));
    EXPECT_FALSE(QFileInfo::exists(wav));
    EXPECT_FALSE(recorder->outputURL());
    EXPECT_FALSE(recorder->lastWavURL());
    EXPECT_EQ(recorder->elapsed(), 0.0);
}

TEST_F(UploadFlow, RecordingWhoseWavHoldsNoAudioIsNeverSent) {
    recordAndStop(true);
    const QString mp4 = *recorder->outputURL();
    // Emptied after the stop looked at it: the upload looks again.
    writeBytes(*recorder->lastWavURL(), wavWithoutAudio(dir.path()));
    recorder->uploadRecording();
    drain();
    EXPECT_TRUE(fakes.transport->attempts.empty());
    // The WAV is examined ahead of the gate, so an empty recording costs no session check.
    EXPECT_EQ(fakes.session->checks, 0);
    ASSERT_TRUE(recorder->state().is<RecordingState::Error>());
    EXPECT_TRUE(recorder->state().as<RecordingState::Error>()->message.startsWith("Nothing was recorded"));
    // The MP4 goes together with its empty WAV: there is nothing worth a retry, unlike after a
    // failed upload.
    EXPECT_FALSE(QFileInfo::exists(mp4));
    EXPECT_TRUE(filesInPrivateFolder().isEmpty());
    EXPECT_FALSE(recorder->outputURL());
}

TEST_F(UploadFlow, WavWhoseHeaderCountsNoFrameButHoldsSamplesIsSent) {
    recordAndStop();
    const QString wav = *recorder->outputURL();
    // A header not yet brought up to date, with a second of samples after it.
    writeBytes(wav, wavWithoutAudio(dir.path()) + QByteArray(48000 * 4, '\0'));
    // The appended 192,000 bytes are all zero, so silence counts as audio. What matters is that
    // there are bytes after the header, not the frame count the header gives.
    save();
    EXPECT_TRUE(QFileInfo::exists(wav));
    EXPECT_TRUE(recorder->state().is<RecordingState::Uploading>());
}

TEST_F(UploadFlow, ProgressAfterAResetNoLongerWritesTheState) {
    recordAndStop();
    save();
    recorder->resetToIdle();
    clock.advance(2s);
    record();
    // The old attempt still holds its delegate and reports 5 of 10 bytes and then a 200. Neither
    // may replace the state of the recording that has started since.
    attempt(0).delegate->didSendBodyData(5, 10);
    attempt(0).answer(200);
    drain();
    EXPECT_TRUE(recorder->state().isRecording());
}

TEST_F(UploadFlow, StagingFailureKeepsTheRecordingForARetry) {
    recordAndStop();
    // With the source file gone the body cannot be built, which makes staging fail before anything
    // is sent.
    QFile::remove(*recorder->outputURL());
    recorder->uploadRecording();
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<RecordingState::Error>(); }));
    // Only the beginning is compared; the text after the colon is left open.
    EXPECT_TRUE(recorder->state().as<RecordingState::Error>()->message.startsWith("Could not stage upload: "));
    EXPECT_EQ(recorder->failedUploadURL(), recorder->outputURL());
    EXPECT_TRUE(filesInPrivateFolder().isEmpty());  // no partial body left
}

}  // namespace
}  // namespace mr::test
