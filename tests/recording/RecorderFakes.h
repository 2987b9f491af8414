/*
 * Stands in for the capture engine, screen recorder, permission checks, microphone list, session
 * and upload transport, so that tests can drive an AudioRecorder without hardware or network.
 * RecorderFakes owns the doubles and hands them out as AudioRecorderServices, except for the
 * session, which the recorder is given separately. A test sets the answer fields before the
 * recorder asks and reads the call lists and counters afterwards. Operations whose timing matters
 * wait at a Latch, and an upload stays open until the test answers its stored Attempt.
 */
#pragma once

// Doubles of every part the recorder drives, for tests of the controller's
// state machine. Each records its calls; operations can be held open until
// the test releases them.

#include "recording/AudioRecorder.h"
#include "platform/WavFileWriter.h"
#include "recording/RecorderServices.h"

#include <QFile>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <qcoro/qcorosignal.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace mr::test {

// A gate a fake operation waits at while `held` is set.
class Latch : public QObject {
    Q_OBJECT
public:
    bool held = false;
    // Clears the flag before emitting, because waiters resume from the signal and test the flag
    // again; in the other order they would go back to waiting.
    void release() {
        held = false;
        emit opened();
    }
    QCoro::Task<> pass() {
        // The latch's existence is tested before its flag, so a waiter that resumes after the
        // latch is destroyed ends instead of reading a dead object. The loop also keeps it waiting
        // if the latch was closed again in the meantime.
        QPointer<Latch> self(this);
        while (self && self->held) co_await qCoro(this, &Latch::opened);
    }
signals:
    void opened();
};

// Replaces earlier content, as WriteOnly truncates. A file that cannot be opened is passed over
// silently, so a test notices only by its absence.
inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write(bytes);
}

// What the engine leaves when no audio ever came: a WAV header without a frame,
// made by the real writer in `folder`.
inline QByteArray wavWithoutAudio(const QString& folder) {
    const QString path = folder + QStringLiteral("/no-audio.wav");
    if (auto writer = WavFileWriter::create(path, AudioFormat{48000.0, 1})) (void)(*writer)->close();
    QFile file(path);
    // Empty when the file could not be read. Check for that before using the bytes, since an empty
    // file is a different case from a header without frames.
    QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    file.remove();
    return bytes;
}

class FakeEngine final : public CaptureEngine {
public:
    QStringList calls;
    std::optional<QString> startError;
    Latch startLatch, stopLatch;
    QString wavPath;
    uint32_t deviceID = 0;
    ScreenCaptureTargetOption target;
    UpdateCallback onUpdate;
    MixedBufferCallback mixed;
    QByteArray wavBytes = QByteArrayLiteral("RIFF-fake-wav-bytes");

    QCoro::Task<std::expected<void, CaptureStartError>> start(QString path, uint32_t device,
                                                             ScreenCaptureTargetOption captureTarget,
                                                             UpdateCallback update) override {
        calls << QStringLiteral("start");
        wavPath = path;
        deviceID = device;
        target = captureTarget;
        // The arguments are stored before the latch, the file and the callback only after it. A
        // held start therefore shows what it was asked for but has written no WAV yet, and a
        // failing one writes none and installs no callback.
        co_await startLatch.pass();
        if (startError) co_return std::unexpected(CaptureStartError{*startError});
        writeBytes(path, wavBytes);
        onUpdate = std::move(update);
        co_return {};
    }
    QCoro::Task<> startSystemAudioWithRetry() override {
        calls << QStringLiteral("startSystemAudio");
        co_return;
    }
    // Logs at both ends, so a test can tell a stop still under way ("stop") from a finished one
    // ("stopped"). The callbacks stay installed while the latch is held.
    QCoro::Task<> stop() override {
        calls << QStringLiteral("stop");
        co_await stopLatch.pass();
        onUpdate = {};
        mixed = {};
        calls << QStringLiteral("stopped");
    }
    QCoro::Task<> selectInputDevice(uint32_t id) override {
        calls << QStringLiteral("select:%1").arg(id);
        co_return;
    }
    void setMixedBufferCallback(MixedBufferCallback callback) override {
        calls << (callback ? QStringLiteral("mixed:set") : QStringLiteral("mixed:none"));
        mixed = std::move(callback);
    }
    MixedBufferCallback takeMixedBufferCallback() override {
        calls << QStringLiteral("mixed:take");
        return std::exchange(mixed, {});
    }
    QCoro::Task<> restartSystemAudio() override {
        calls << QStringLiteral("restartSystemAudio");
        co_return;
    }

    // As the engine does: through the installed callback (which posts to the main thread).
    void report(const AudioEngineUpdate& update) {
        // Before a successful start and after a finished stop this does nothing. A test that wants
        // a late report has to copy onUpdate while it is set.
        if (onUpdate) onUpdate(update);
    }
};

class FakeScreenRecorder final : public ScreenRecorder {
public:
    // RecorderFakes points this at the engine's list, which shows the order of calls across both
    // parts. Null turns logging off.
    QStringList* calls = nullptr;
    std::optional<QString> startError, stopError;
    QString path;
    ScreenCaptureTargetOption target;
    // Counts single floats, not blocks. Atomic, so audio may be appended on one thread while the
    // test reads on another.
    std::atomic<size_t> samplesAppended = 0;
    // The thread that let go of the last reference; outlives the recorder.
    std::shared_ptr<std::atomic<QThread*>> releasedOn = std::make_shared<std::atomic<QThread*>>(nullptr);

    // Runs on whichever thread drops the last reference. RecorderFakes keeps one in
    // screenRecorders, so a test must clear that before the destructor can run.
    ~FakeScreenRecorder() override { releasedOn->store(QThread::currentThread()); }

    QCoro::Task<std::expected<void, ScreenRecorderError>> start(QString mp4Path,
                                                               ScreenCaptureTargetOption captureTarget) override {
        if (calls) *calls << QStringLiteral("video:start");
        path = mp4Path;
        target = captureTarget;
        // A failed start returns before the MP4 is written, while a failed stop leaves the file
        // where it is.
        if (startError) co_return std::unexpected(ScreenRecorderError{*startError});
        writeBytes(mp4Path, QByteArrayLiteral("fake-mp4-bytes"));
        co_return {};
    }
    QCoro::Task<std::expected<void, ScreenRecorderError>> stop() override {
        if (calls) *calls << QStringLiteral("video:stop");
        if (stopError) co_return std::unexpected(ScreenRecorderError{*stopError});
        co_return {};
    }
    void appendAudio(std::span<const float> samples) override { samplesAppended += samples.size(); }
};

class FakeScreenAccess final : public ScreenCaptureAccess {
public:
    bool granted = true;
    bool preflight = true;
    int probes = 0;
    QCoro::Task<bool> hasScreenCapturePermission() override {
        ++probes;
        co_return granted;
    }
    bool preflightScreenCaptureAccess() override { return preflight; }
};

class FakeMicrophoneAccess final : public MicrophoneAccess {
public:
    bool granted = true;
    int requests = 0;
    QCoro::Task<bool> requestAccess() override {
        ++requests;
        co_return granted;
    }
};

class FakeInputDevices final : public InputDeviceSource {
public:
    std::expected<std::vector<InputDevice>, QString> devices = std::vector<InputDevice>{};
    std::expected<std::vector<InputDevice>, QString> inputDevices() override { return devices; }
};

class FakeSession final : public RecorderSession {
public:
    bool loggedIn = true;
    std::optional<QString> token = QStringLiteral("token-1");
    RefreshOutcome refreshOutcome = RefreshOutcome::renewed;
    std::optional<QString> tokenAfterRefresh = QStringLiteral("token-2");
    SessionCheck check = SessionCheck::valid;
    int refreshes = 0, checks = 0;
    QStringList expiredWith;
    Latch checkLatch;

    bool isLoggedIn() const override { return loggedIn; }
    std::optional<QString> accessToken() const override { return token; }
    QCoro::Task<RefreshOutcome> refreshAccessToken() override {
        ++refreshes;
        // Only a renewed outcome replaces the token: by default token-1 becomes token-2. With
        // tokenAfterRefresh set to nullopt, a renewal leaves no token.
        if (refreshOutcome == RefreshOutcome::renewed) token = tokenAfterRefresh;
        co_return refreshOutcome;
    }
    QCoro::Task<SessionCheck> checkSession() override {
        ++checks;
        co_await checkLatch.pass();
        // Read after the latch, so a test may still choose the result while the check is held.
        co_return check;
    }
    void expireSession(const QString& message) override {
        expiredWith << message;
        loggedIn = false;
        token.reset();
    }
};

class FakeTransport final : public UploadTransport {
public:
    struct Attempt {
        QNetworkRequest request;
        QString bodyPath;
        QByteArray body;  // as it was on disk when the attempt started
        std::shared_ptr<UploadProgressDelegate> delegate;

        // Plays a finished exchange in order: full progress, the data unless it is empty, then
        // completion with the status and no transport error.
        void answer(int status, const QByteArray& data = {}) {
            delegate->didSendBodyData(body.size(), body.size());
            if (!data.isEmpty()) delegate->didReceiveData(data);
            delegate->didCompleteWithError(UploadResponse{status}, std::nullopt);
        }
        void fail(const QString& why) { delegate->didCompleteWithError(std::nullopt, UploadTransportError{why}); }
    };
    std::vector<Attempt> attempts;

    void startAttempt(const QNetworkRequest& request, const QString& bodyPath,
                      std::shared_ptr<UploadProgressDelegate> delegate) override {
        QFile file(bodyPath);
        QByteArray body;
        // Read at once, so the test can inspect the body even after the file is gone. An
        // unreadable file gives an empty body.
        if (file.open(QIODevice::ReadOnly)) body = file.readAll();
        attempts.push_back(Attempt{request, bodyPath, body, std::move(delegate)});
    }
};

// All doubles together, and the services built on them.
struct RecorderFakes {
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeInputDevices> devices = std::make_shared<FakeInputDevices>();
    std::shared_ptr<FakeMicrophoneAccess> microphone = std::make_shared<FakeMicrophoneAccess>();
    std::shared_ptr<FakeScreenAccess> screen = std::make_shared<FakeScreenAccess>();
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
    std::vector<std::shared_ptr<FakeScreenRecorder>> screenRecorders;
    std::optional<QString> nextVideoStartError, nextVideoStopError;

    AudioRecorderServices services(Clock& clock) {
        AudioRecorderServices s;
        s.engine = engine;
        s.inputDevices = devices;
        s.microphoneAccess = microphone;
        s.screenCaptureAccess = screen;
        s.uploadTransport = transport;
        s.clock = &clock;
        // The factory captures this, and the services hold a plain pointer to the clock, so this
        // struct must stay in place and both must outlive the recorder.
        s.makeScreenRecorder = [this] {
            auto recorder = std::make_shared<FakeScreenRecorder>();
            recorder->calls = &engine->calls;
            // Both errors are copied when the screen recorder is made, so a test sets them before
            // starting; later changes reach only the next one.
            recorder->startError = nextVideoStartError;
            recorder->stopError = nextVideoStopError;
            screenRecorders.push_back(recorder);
            return recorder;
        };
        return s;
    }

    // Lets coroutines held at a latch run to their end before the recorder is destroyed. A latch
    // added to a double belongs here too.
    void releaseAll() {
        engine->startLatch.release();
        engine->stopLatch.release();
        session->checkLatch.release();
    }
};

}  // namespace mr::test
