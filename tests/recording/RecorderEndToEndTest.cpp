// A recording on the real sound server, saved and uploaded to the devserver
// with a real session: one multipart POST, the headers, the bytes, the files;
// the 401 resend, a connection dropped mid-body and the retry, video mode with
// a fake screen recorder, and a fatal engine report.

#include "RecorderFakes.h"
#include "support/RestoredAuthManager.h"

#include "account/AuthManager.h"
#include "app/DesktopParts.h"
#include "account/KeychainStore.h"
#include "platform/PrivateFiles.h"
#include "platform/UserDefaults.h"
#include "support/CoroutineTest.h"
#include "support/DevServer.h"
#include "support/QtPrinters.h"
#include "support/TestEnv.h"
#include "support/WavReader.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <thread>

namespace mr::test {
namespace {

using namespace std::chrono_literals;

// An upper bound in milliseconds; the waits return as soon as their condition holds.
constexpr int kLongWaitMs = 30'000;
// The recorder must show this text unchanged as its error, so the same constant goes in and is
// compared.
const QString kFatal = QStringLiteral("Microphone engine could not be restarted after 5 attempts");

// A file that can't be opened gives an empty array, just as an empty file does.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The real engine with a way in for a report the watchdog would make.
class ReportingEngine final : public CaptureEngine {
public:
    // The inner engine does all the capturing. This wrapper forwards each call, keeps a copy of
    // the update callback and counts finished stops.
    explicit ReportingEngine(std::shared_ptr<CaptureEngine> inner) : inner_(std::move(inner)) {}

    QCoro::Task<std::expected<void, CaptureStartError>> start(QString path, uint32_t device,
                                                             ScreenCaptureTargetOption target,
                                                             UpdateCallback update) override {
        // The callback is copied before the original is moved on, so report() and the inner engine
        // reach the same receiver.
        onUpdate_ = update;
        // This copy lives in the coroutine's frame and keeps the inner engine alive while the call
        // is suspended, even if the wrapper goes away. The other coroutines here do the same.
        std::shared_ptr<CaptureEngine> inner = inner_;
        co_return co_await inner->start(std::move(path), device, std::move(target), std::move(update));
    }
    QCoro::Task<> startSystemAudioWithRetry() override {
        std::shared_ptr<CaptureEngine> inner = inner_;
        co_await inner->startSystemAudioWithRetry();
    }
    QCoro::Task<> stop() override {
        std::shared_ptr<CaptureEngine> inner = inner_;
        co_await inner->stop();
        // Counted after the inner engine has finished, so a test that sees 1 knows that stopping
        // is complete. This touches the wrapper after the wait, so the wrapper must still exist
        // then; the fixture's engine member keeps it.
        ++stops;
    }
    QCoro::Task<> selectInputDevice(uint32_t id) override {
        std::shared_ptr<CaptureEngine> inner = inner_;
        co_await inner->selectInputDevice(id);
    }
    void setMixedBufferCallback(MixedBufferCallback callback) override {
        inner_->setMixedBufferCallback(std::move(callback));
    }
    MixedBufferCallback takeMixedBufferCallback() override { return inner_->takeMixedBufferCallback(); }
    QCoro::Task<> restartSystemAudio() override {
        std::shared_ptr<CaptureEngine> inner = inner_;
        co_await inner->restartSystemAudio();
    }

    void report(const AudioEngineUpdate& update) {
        // Before start there is no callback and the report is dropped. Otherwise the receiver runs
        // at once, on the caller's thread.
        if (onUpdate_) onUpdate_(update);
    }
    int stops = 0;

private:
    std::shared_ptr<CaptureEngine> inner_;
    UpdateCallback onUpdate_;
};

// A test drives the recorder through recording, saving and uploading, and then compares three
// views of the outcome: the recorder's state, the files in the private folder, and what the server
// received and stored. The session, the engine and the sound streams are real; the screen recorder
// is a fake.
class RecorderEndToEndSerial : public DevServerTest {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Pulse);
        MR_REQUIRE_ENV(Keyring);
        DevServerTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        privateFolder = dir.path() + "/private";
        // The private folder lies in this test's own temporary folder, so privateFiles() sees no
        // files of other tests.
        usePrivateTempFolderForTesting(privateFolder);
        // The address is set before the login, so that the session talks to the test server. The
        // stored tokens are removed so that a session from an earlier run is not picked up.
        UserDefaults::set(AuthManager::serverKey, server().baseUrl());
        KeychainStore::remove(AuthManager::tokenKey);
        KeychainStore::remove(AuthManager::refreshKey);

        auth = std::make_unique<mr::test::RestoredAuthManager>();
        // The login is started and not awaited here; the wait below runs the event loop until it
        // is through.
        startTask(auth->login(server().demoEmail(), server().demoPassword()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return auth->isLoggedIn(); }, kLongWaitMs)) << auth->loginErrorText().toStdString();

        AudioRecorderServices services = parts.recorderServices();
        // The desktop's engine, built here so that tests reach its queue.
        audioEngine = parts.makeAudioEngine();
        // There are three layers: the audio engine, its capture adapter and the reporting wrapper.
        // The tests keep the first for its queue and the last for its reports.
        engine = std::make_shared<ReportingEngine>(std::make_shared<AudioEngineCapture>(audioEngine));
        services.engine = engine;
        services.makeScreenRecorder = [this] {
            auto recorder = std::make_shared<FakeScreenRecorder>();
            // The fixture keeps a reference to each fake, so tests can count and inspect them. A
            // test about their release must drop these references first.
            screenRecorders.push_back(recorder);
            return recorder;
        };
        recorder = std::make_unique<AudioRecorder>(std::move(services));
        recorder->setAuthManager(auth.get());
        // The reset comes before the connection below, so that its state change is not recorded in
        // published.
        recorder->resetToIdle();
        QObject::connect(recorder.get(), &AudioRecorder::stateChanged,
                         [this] { published.push_back(recorder->state()); });

        // The tones differ, 440 Hz for the microphone and 1000 Hz for the speakers, so each can be
        // recognised in a recording. Both repeat after one second and so last for a recording of
        // any length.
        ASSERT_TRUE(mic.start(sineTone(440.0, 0.5f, 1.0), AudioFeed::After::Repeat)) << mic.error().toStdString();
        ASSERT_TRUE(speakers.start(sineTone(1000.0, 0.3f, 1.0), AudioFeed::After::Repeat))
            << speakers.error().toStdString();
    }

    // This runs even when SetUp stopped early, and one test destroys the recorder itself, so the
    // recorder may be null here.
    void TearDown() override {
        mic.stop();
        speakers.stop();
        if (recorder) {
            // Stopping and uploading must have come to an end before the server is taken down. A
            // timeout in this wait is ignored and does not fail the test.
            if (recorder->state().isRecording()) recorder->stopRecording();
            (void)QTest::qWaitFor([&] { return !recorder->state().is<RecordingState::Stopping>() &&
                                         !recorder->state().is<RecordingState::Uploading>(); }, kLongWaitMs);
        }
        DevServerTest::TearDown();
        // The recorder goes first because it was given a plain pointer to the session.
        recorder.reset();
        auth.reset();
        KeychainStore::remove(AuthManager::tokenKey);
        KeychainStore::remove(AuthManager::refreshKey);
        UserDefaults::remove(AuthManager::serverKey);
        usePrivateTempFolderForTesting({});
    }

    // On a timeout the message names the state in which the recorder got stuck. It reads the
    // recorder for that, so a test that has destroyed the recorder must wait with QTest::qWaitFor
    // instead.
    template <typename F>
    ::testing::AssertionResult waitFor(F condition, int ms = kLongWaitMs) {
        if (QTest::qWaitFor(condition, ms)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "still " << recorder->state().description().toStdString();
    }

    // Records for `seconds` of elapsed time and stops.
    void recordFor(double seconds, bool video = false) {
        // The time is measured by the recorder's own clock and not from the request, so a slow
        // start doesn't shorten the recording. On return the recording is finished and waits to be
        // saved. A failed ASSERT in here ends this helper, not the test.
        recorder->requestStartRecording(video, ScreenCaptureTargetOption::mainDisplay());
        ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); }));
        ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= seconds; }));
        recorder->stopRecording();
        ASSERT_TRUE(waitFor([&] { return recorder->state().is<RecordingState::PendingSave>(); }));
    }

    void waitUploaded() {
        // An error also ends the wait, so a failed upload shows its message at once instead of
        // after the full 30 seconds.
        ASSERT_TRUE(waitFor([&] { return recorder->state().is<RecordingState::Uploaded>() ||
                                         recorder->state().is<RecordingState::Error>(); }));
        ASSERT_TRUE(recorder->state().is<RecordingState::Uploaded>()) << recorder->state().description().toStdString();
    }

    // These are the uploads the server stored, whereas uploadRequests() also counts those it
    // refused. After one 401 and a resend there is 1 upload but there are 2 requests.
    QJsonArray uploads() { return server().call("GET", "/_control/upload/list").json()["uploads"].toArray(); }
    QJsonArray uploadRequests() { return server().requests("POST", "/api/upload"); }
    QStringList privateFiles() const { return QDir(privateFolder).entryList(QDir::Files); }

    // Call this after the upload has succeeded, with bytes read before it began, because success
    // deletes the file. Size and hash come from the server, so they cover the whole way there, and
    // the final state must carry the ID that the server gave out.
    void expectStoredOnce(const QByteArray& bytes, const QString& filename, const QString& type) {
        const QJsonArray stored = uploads();
        ASSERT_EQ(stored.size(), 1);
        const QJsonObject upload = stored[0].toObject();
        const QJsonArray parts = upload["parts"].toArray();
        ASSERT_EQ(parts.size(), 1);
        EXPECT_EQ(parts[0]["name"].toString(), "file");
        EXPECT_EQ(upload["filename"].toString(), filename);
        EXPECT_EQ(upload["content_type"].toString(), type);
        EXPECT_EQ(upload["size"].toInteger(), bytes.size());
        EXPECT_EQ(upload["sha256"].toString(), sha256(bytes));
        EXPECT_EQ(recorder->state(), RecordingState::uploaded(filename, upload["id"].toString()));
    }

    // Declared first and so destroyed last, after the members that may still use files in it.
    QTemporaryDir dir;
    QString privateFolder;
    std::unique_ptr<AuthManager> auth;
    DesktopParts parts;
    std::shared_ptr<AudioEngine> audioEngine;
    std::shared_ptr<ReportingEngine> engine;
    std::vector<std::shared_ptr<FakeScreenRecorder>> screenRecorders;
    std::unique_ptr<AudioRecorder> recorder;
    // The state at each change, in order. Clear it before the step whose states are to be
    // examined.
    std::vector<RecordingState> published;
    MicFeed mic;
    SpeakerFeed speakers;
};

TEST_F(RecorderEndToEndSerial, RecordingIsUploadedAsOnePartWithItsHeadersAndExactBytes) {
    recordFor(3.0);
    const QString wav = *recorder->outputURL();
    // Read now, as the upload removes the file.
    const QByteArray bytes = readAll(wav);
    const auto contents = readWav(wav);
    ASSERT_TRUE(contents);
    EXPECT_TRUE(contents->sizesConsistent());
    EXPECT_EQ(contents->sampleRate, 48000u);
    EXPECT_EQ(contents->channels, 1u);
    // Half a second less than was asked for, to leave room for the sound streams to start.
    EXPECT_GT(contents->seconds(), 2.5);
    // Neither feed plays at 700 Hz, so that frequency measures the background. The microphone's
    // tone must be more than ten times as strong.
    EXPECT_GT(goertzelPower(contents->samples, 48000, 440.0), 10 * goertzelPower(contents->samples, 48000, 700.0));
    // The states of the recording itself are dropped, so that just those of the upload remain.
    published.clear();

    recorder->uploadRecording();
    waitUploaded();
    expectStoredOnce(bytes, QFileInfo(wav).fileName(), "audio/wav");

    const QJsonArray requests = uploadRequests();
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject headers = requests[0]["headers"].toObject();
    mr::test::RestoredAuthManager::flushAll();  // the keyring has what the session saved
    // A missing token turns into "?", which makes the comparison fail instead of reading an empty
    // optional.
    EXPECT_EQ(headers["authorization"].toString(), "Bearer " + KeychainStore::read(AuthManager::tokenKey).value_or("?"));
    EXPECT_EQ(headers["x-mirelvandost-language"].toString(), "af");
    EXPECT_EQ(headers["x-mirelvandost-client"].toString(), "macos-app");
    EXPECT_EQ(headers["user-agent"].toString(), uploadUserAgent());

    // Progress from 0 to 1, never backwards, then the outcome.
    std::vector<double> progress;
    for (const RecordingState& s : published)
        if (const auto* u = s.as<RecordingState::Uploading>()) progress.push_back(u->progress);
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front(), 0.0);
    EXPECT_EQ(progress.back(), 1.0);
    // Equal neighbours are allowed; just a step backwards breaks this.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_TRUE(published.back().is<RecordingState::Uploaded>());

    // After a successful upload the recording, the staged body and the recorder's reference to the
    // file must all be gone.
    EXPECT_FALSE(QFileInfo::exists(wav));
    EXPECT_TRUE(privateFiles().isEmpty());
    EXPECT_FALSE(recorder->outputURL());
}

TEST_F(RecorderEndToEndSerial, UnauthorisedUploadGetsOneRefreshAndOneResendWithoutOurUserAgent) {
    recordFor(1.0);
    const QString wav = *recorder->outputURL();
    const QByteArray bytes = readAll(wav);
    // The script has no "times", and the test counts on it answering one request; the resend then
    // gets the server's normal answer.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/upload"}, {"status", 401},
                                {"json", QJsonObject{{"detail", "Not authenticated"}}}});
    // This drops the requests of the login, so that the order below begins with the upload.
    server().clearRequests();

    recorder->uploadRecording();
    waitUploaded();
    expectStoredOnce(bytes, QFileInfo(wav).fileName(), "audio/wav");

    const QJsonArray all = server().requests();
    QStringList order;
    for (const QJsonValue& r : all) order << r["method"].toString() + " " + r["path"].toString();
    // The session is refreshed and checked before the first attempt. The 401 then brings exactly
    // one more refresh and one resend.
    EXPECT_EQ(order, (QStringList{"POST /api/auth/refresh", "GET /api/auth/me", "POST /api/upload",
                                  "POST /api/auth/refresh", "POST /api/upload"}));
    const QJsonArray requests = uploadRequests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0]["headers"]["user-agent"].toString(), uploadUserAgent());
    EXPECT_NE(requests[1]["headers"]["user-agent"].toString(), uploadUserAgent());
    // The resend must carry the new token, not the one that was just refused.
    EXPECT_NE(requests[1]["headers"]["authorization"], requests[0]["headers"]["authorization"]);
    // The content type includes the boundary, so equal headers mean that both attempts used the
    // same one.
    EXPECT_EQ(requests[1]["headers"]["content-type"], requests[0]["headers"]["content-type"]);
    EXPECT_TRUE(privateFiles().isEmpty());
}

TEST_F(RecorderEndToEndSerial, DroppedConnectionKeepsTheFilesAndRetryUploadsOnlyThatRecording) {
    recordFor(1.5);
    const QString first = *recorder->outputURL();
    const QByteArray firstBytes = readAll(first);
    // The recording has to be longer than the 65536 bytes let through. At 48000 samples per
    // second, 1.5 seconds are about 72000 samples, which is more than that even at one byte each.
    // With -1 the script holds for repeated attempts too, until it is cleared.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/upload"}, {"drop_after_bytes", 65536},
                                {"times", -1}});
    recorder->uploadRecording();
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<RecordingState::Error>(); }));
    EXPECT_TRUE(recorder->state().as<RecordingState::Error>()->message.startsWith("Upload failed: "))
        << recorder->state().description().toStdString();
    EXPECT_TRUE(QFileInfo::exists(first));
    // The failed recording is remembered apart from outputURL(), which is why a later recording
    // can't take its place in the retry.
    EXPECT_EQ(recorder->failedUploadURL(), first);
    EXPECT_EQ(privateFiles(), QStringList{QFileInfo(first).fileName()});  // the body is gone
    EXPECT_TRUE(uploads().isEmpty());
    server().clearScripts();

    // A second recording waits for its own Save while the first is retried.
    QTest::qWait(1100);  // a new second for the new file names
    recordFor(1.0);
    const QString second = *recorder->outputURL();
    // With equal names the checks below could not tell the two recordings apart.
    ASSERT_NE(second, first);

    recorder->retryUpload();
    waitUploaded();
    expectStoredOnce(firstBytes, QFileInfo(first).fileName(), "audio/wav");
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_TRUE(QFileInfo::exists(second));
    // The retry must leave the second recording alone: it is still offered, and its file is the
    // one left.
    EXPECT_EQ(recorder->outputURL(), second);
    EXPECT_EQ(privateFiles(), QStringList{QFileInfo(second).fileName()});
}

TEST_F(RecorderEndToEndSerial, VideoModeUploadsTheMp4AndNeverTheWav) {
    recordFor(1.0, true);
    const QString mp4 = *recorder->outputURL();
    // Video mode writes a WAV next to the MP4. It is shown to be readable before the upload, so
    // that its absence afterwards means it was deleted.
    const QString wav = *recorder->lastWavURL();
    ASSERT_TRUE(mp4.endsWith(".mp4"));
    ASSERT_EQ(screenRecorders.size(), 1u);
    EXPECT_GT(screenRecorders[0]->samplesAppended, 0u);  // the mix reached the screen recorder
    const QByteArray bytes = readAll(mp4);
    ASSERT_TRUE(readWav(wav));

    recorder->uploadRecording();
    waitUploaded();
    expectStoredOnce(bytes, QFileInfo(mp4).fileName(), "video/mp4");
    // One request in all, so the WAV was not sent on its own either.
    EXPECT_EQ(uploadRequests().size(), 1);
    EXPECT_FALSE(QFileInfo::exists(mp4));
    EXPECT_FALSE(QFileInfo::exists(wav));
    EXPECT_TRUE(privateFiles().isEmpty());
}

// pactl against the test environment's sound server; true when it succeeded.
bool pactl(const QStringList& arguments) {
    QProcess p;
    p.start(QStringLiteral("pactl"), arguments);
    // waitForFinished is false both when the program could not start and when it took longer than
    // 10 seconds. A crash is ruled out before the exit code is looked at.
    return p.waitForFinished(10'000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

TEST_F(RecorderEndToEndSerial, RecordingWithoutAnyAudioIsNeitherOfferedNorSent) {
    // Neither the microphone nor the speakers' monitor delivers anything.
    mic.stop();
    speakers.stop();
    // The destructor also runs when an ASSERT leaves the test early, so the devices are not left
    // suspended for the tests that follow. It is set up before the first device is suspended.
    struct Resume {
        ~Resume() {
            pactl({"suspend-sink", "speakers", "0"});
            pactl({"suspend-source", "mic", "0"});
        }
    } resume;
    ASSERT_TRUE(pactl({"suspend-source", "mic", "1"}));
    ASSERT_TRUE(pactl({"suspend-sink", "speakers", "1"}));
    server().clearRequests();

    recorder->requestStartRecording(false, ScreenCaptureTargetOption::mainDisplay());
    ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); }));
    // Taken while recording, because the path is no longer offered once the recording is rejected.
    const QString wav = *recorder->outputURL();
    ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= 1.5; }));
    recorder->stopRecording();
    // The recorder must go from stopping to the error without offering the recording for saving.
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<RecordingState::Error>(); }));
    EXPECT_EQ(recorder->state(), RecordingState::error(QStringLiteral(
                                     "Nothing was recorded — the microphone delivered no audio. Check that it is "
                                     "connected and selected, then click Try Again.")));
    // With no failed upload remembered, the calls below have nothing to send.
    EXPECT_FALSE(recorder->failedUploadURL());
    EXPECT_FALSE(QFileInfo::exists(wav));
    EXPECT_TRUE(privateFiles().isEmpty()) << privateFiles().join(' ').toStdString();

    recorder->retryUpload();
    recorder->uploadRecording();
    // The wait gives an upload that was started by mistake the time to reach the server.
    QTest::qWait(200);
    EXPECT_TRUE(uploadRequests().isEmpty());
    EXPECT_TRUE(uploads().isEmpty());
}

TEST_F(RecorderEndToEndSerial, QuitDuringAVideoRecordingReleasesTheScreenRecorderOnTheMainThread) {
    recorder->requestStartRecording(true, ScreenCaptureTargetOption::mainDisplay());
    ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); }));
    ASSERT_EQ(screenRecorders.size(), 1u);
    ASSERT_TRUE(waitFor([&] { return screenRecorders[0]->samplesAppended > 0; }));  // the engine's queue holds it
    // The fake shares this pointer with the test, so the thread it was released on can still be
    // read after the fake is gone.
    const std::shared_ptr<std::atomic<QThread*>> releasedOn = screenRecorders[0]->releasedOn;
    // The fixture's own references would keep the fake alive, so they are dropped before the
    // recorder is.
    screenRecorders.clear();

    // The engine's queue is busy a moment longer than the recorder takes to go, so
    // whatever the queue lets go of after that is the last reference.
    audioEngine->audioQueue().post([] { std::this_thread::sleep_for(300ms); });
    recorder.reset();  // what quitting does, with the engine still running
    // The wait runs this thread's event loop, so a release that was handed over to it can take
    // place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return releasedOn->load() != nullptr; }, kLongWaitMs));
    EXPECT_EQ(releasedOn->load(), QThread::currentThread());
}

TEST_F(RecorderEndToEndSerial, FatalEngineReportStopsCaptureWithACompleteWavThatRetryUploads) {
    recorder->requestStartRecording(false, ScreenCaptureTargetOption::mainDisplay());
    ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); }));
    ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= 1.5; }));
    const QString wav = *recorder->outputURL();

    // The report goes through the callback saved at start, as if it had come from the engine
    // itself.
    engine->report(AudioEngineUpdate::fatalError(kFatal));
    // The count rises after the inner engine has stopped, so the file is complete when it is read
    // below.
    ASSERT_TRUE(waitFor([&] { return engine->stops == 1; }));
    EXPECT_EQ(recorder->state(), RecordingState::error(kFatal));
    EXPECT_FALSE(recorder->isRecording());
    const auto contents = readWav(wav);
    ASSERT_TRUE(contents);
    EXPECT_TRUE(contents->sizesConsistent());
    EXPECT_GT(contents->seconds(), 1.0);
    const QByteArray bytes = readAll(wav);
    QTest::qWait(300);
    EXPECT_EQ(readAll(wav), bytes);  // capture has stopped: the file no longer grows

    recorder->retryUpload();
    // waitUploaded() also accepts an error as the end, so the old error must have gone first.
    // Without this wait it could return at once with the state left from before the retry.
    ASSERT_TRUE(waitFor([&] { return recorder->state() != RecordingState::error(kFatal); }));
    waitUploaded();
    // The uploaded bytes are those on disk at the fatal report, so the retry sends that recording
    // and not a new one.
    expectStoredOnce(bytes, QFileInfo(wav).fileName(), "audio/wav");
    EXPECT_FALSE(QFileInfo::exists(wav));
}

}  // namespace
}  // namespace mr::test
