// The start, stop, reset and engine-update behaviour of the recorder on doubles.

#include "RecorderFixture.h"

#include "support/LogCapture.h"

#include <QFile>

#include <sys/stat.h>

namespace mr::test {
namespace {

using namespace std::chrono_literals;

const QString kMicName = QStringLiteral("USB Microphone");
// The recorder swaps the opening words "The selected microphone" for the device's name when it
// knows one, so the silence tests depend on this exact wording.
const QString kSilence =
    QStringLiteral("The selected microphone is returning silence. Another app may have exclusive voice processing.");

// Builds an equal target on each call, with the id derived from the kind, so tests can compare
// what a double received with a fresh one.
ScreenCaptureTargetOption windowTarget() {
    ScreenCaptureTargetOption option;
    option.kind = ScreenCaptureTargetOption::Kind::window(42);
    option.id = ScreenCaptureTargetOption::idFor(option.kind);
    option.title = QStringLiteral("Editor");
    return option;
}

using RecorderStart = RecorderFixture;

// Both recordings are asked for with a window target. In audio mode the engine must get the main
// display instead; in video mode the window reaches the engine and the screen recorder alike. The
// output is the WAV in the first case and the MP4 in the second, with the WAV still known as
// lastWavURL.
TEST_F(RecorderStart, NamesBothFilesAfterOneStampAndGivesTheEngineTheMainDisplayInAudioMode) {
    fakes.devices->devices = std::vector<InputDevice>{{7, kMicName, true}};
    // File names carry the clock's whole seconds. The manual clock stands still unless advanced,
    // so the stamp read here is the one the start will use.
    const QString stamp = QString::number(clock.now().toSecsSinceEpoch());

    start(false, windowTarget());
    ASSERT_TRUE(recorder->state().isRecording());
    EXPECT_EQ(*recorder->outputURL(), privateFolder + "/mirelvandost_" + stamp + ".wav");
    EXPECT_EQ(recorder->lastWavURL(), recorder->outputURL());
    EXPECT_FALSE(recorder->lastVideoURL());
    EXPECT_EQ(fakes.engine->target, ScreenCaptureTargetOption::mainDisplay());
    EXPECT_EQ(fakes.engine->calls, (QStringList{"start", "startSystemAudio"}));
    EXPECT_EQ(fakes.session->refreshes, 1);
    EXPECT_EQ(recorder->availableInputDevices().size(), 1);
    recorder->stopRecording();
    drain();
    recorder->resetToIdle();

    // Moves to another second, so that the second recording gets names of its own.
    clock.advance(5s);
    start(true, windowTarget());
    ASSERT_TRUE(recorder->state().isRecording());
    const QString stamp2 = QString::number(clock.now().toSecsSinceEpoch());
    EXPECT_EQ(*recorder->outputURL(), privateFolder + "/mirelvandost_" + stamp2 + ".mp4");
    EXPECT_EQ(*recorder->lastWavURL(), privateFolder + "/mirelvandost_" + stamp2 + ".wav");
    EXPECT_EQ(recorder->lastVideoURL(), recorder->outputURL());
    EXPECT_EQ(fakes.engine->target, windowTarget());
    EXPECT_EQ(fakes.screenRecorders.back()->target, windowTarget());
    EXPECT_TRUE(recorder->isVideoMode());
}

TEST_F(RecorderStart, PrivateFolderIsOwnerOnly) {
    record();
    struct stat info {};
    // lstat does not follow links, so a symbolic link in place of the folder would fail the
    // S_ISDIR check. The mask keeps the permission bits, which must be exactly 0700: nothing for
    // group or others.
    ASSERT_EQ(::lstat(QFile::encodeName(privateFolder).constData(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(QFileInfo(*recorder->outputURL()).absolutePath(), privateFolder);
}

// The zero refresh count and the empty call list fix the order: microphone access is settled
// before the session is refreshed or the engine touched.
TEST_F(RecorderStart, RefusedMicrophoneStartsNothing) {
    fakes.microphone->granted = false;
    start();
    EXPECT_EQ(recorder->state(), RecordingState::error(QStringLiteral(
                                     "Microphone access denied. Enable in Settings → Privacy → Microphone.")));
    EXPECT_TRUE(fakes.engine->calls.isEmpty());
    EXPECT_FALSE(recorder->outputURL());
    EXPECT_EQ(fakes.session->refreshes, 0);
}

// The engine is stopped even though its start failed, and system audio is not attempted. The paths
// chosen for the recording must be dropped again, or the recorder would point at a file that was
// not written.
TEST_F(RecorderStart, EngineFailureStopsTheEngineAndForgetsTheFiles) {
    fakes.engine->startError = QStringLiteral("No microphone available");
    start();
    EXPECT_EQ(recorder->state(), RecordingState::error(QStringLiteral("No microphone available")));
    EXPECT_EQ(fakes.engine->calls, (QStringList{"start", "stop", "stopped"}));
    EXPECT_FALSE(recorder->outputURL());
    EXPECT_FALSE(recorder->lastWavURL());
}

// The screen recorder comes last in the start, so its failure has to undo a running engine. The
// fake engine has really written a WAV by then, which makes the deletion observable.
TEST_F(RecorderStart, ScreenRecorderFailureDeletesTheWavAndLeavesNoFiles) {
    fakes.nextVideoStartError = QStringLiteral("No display found for screen capture.");
    start(true, windowTarget());
    EXPECT_EQ(recorder->state(), RecordingState::error(QStringLiteral(
                                     "Video recording failed to start: No display found for screen capture.")));
    EXPECT_EQ(fakes.engine->calls, (QStringList{"start", "startSystemAudio", "video:start", "stop", "stopped"}));
    EXPECT_FALSE(recorder->outputURL());
    EXPECT_FALSE(recorder->lastWavURL());
    EXPECT_FALSE(recorder->lastVideoURL());
    // Asked through the engine's copy of the path, because the recorder has already forgotten its
    // own.
    EXPECT_FALSE(QFileInfo::exists(fakes.engine->wavPath));
    EXPECT_FALSE(recorder->isVideoMode());
}

// The fake session still exists in fakes, so its counter can show that the recorder no longer
// reaches it. Recording itself must work without one.
TEST_F(RecorderStart, WithoutSessionNoRefreshIsMade) {
    recorder->setSession(nullptr);
    record();
    EXPECT_EQ(fakes.session->refreshes, 0);
}

TEST_F(RecorderStart, FailedProbeOnlyWarnsAndIsAskedAgainNextTime) {
    fakes.screen->granted = false;
    fakes.screen->preflight = false;
    record();
    ASSERT_TRUE(recorder->screenAccessWarning());
    EXPECT_TRUE(recorder->screenAccessWarning()->startsWith("Linux still gives this copy of the app no X display"));
    // The advice depends on the preflight answer: eight line breaks when it is false, four when it
    // is true, as the recheck test further down expects.
    EXPECT_EQ(recorder->screenAccessWarning()->count(u'\n'), 8);
    recorder->stopRecording();
    drain();
    recorder->discardRecording();

    fakes.screen->preflight = true;
    clock.advance(2s);
    record();
    // A failed probe is not remembered, so the second start asks again. A remembered success would
    // have left the count at 1.
    EXPECT_EQ(fakes.screen->probes, 2);
    EXPECT_TRUE(recorder->screenAccessWarning()->startsWith("Screen capture looks available in this session"));
    EXPECT_FALSE(AudioRecorder::screenCaptureProbeSucceeded());
}

// The count follows the flag: the first start probes (1), the second finds the success remembered
// (still 1), and after resetToIdle the third probes again (2). Discarding a recording does not
// clear the flag; resetting does.
TEST_F(RecorderStart, SuccessfulProbeIsRememberedUntilReset) {
    record();
    recorder->stopRecording();
    drain();
    recorder->discardRecording();
    clock.advance(2s);
    record();
    EXPECT_EQ(fakes.screen->probes, 1);
    EXPECT_TRUE(AudioRecorder::screenCaptureProbeSucceeded());
    recorder->stopRecording();
    drain();
    recorder->resetToIdle();
    EXPECT_FALSE(AudioRecorder::screenCaptureProbeSucceeded());
    clock.advance(2s);
    record();
    EXPECT_EQ(fakes.screen->probes, 2);
}

TEST_F(RecorderStart, ResetWhilePreparingCancelsTheStartAndRemovesItsFiles) {
    // Closed before the start, so that the engine is caught between being asked to start and
    // having started.
    fakes.engine->startLatch.held = true;
    start(true, windowTarget());
    ASSERT_EQ(recorder->state(), RecordingState::preparing());
    recorder->resetToIdle();
    // A new start meanwhile waits until the cancelled one has stopped the engine.
    clock.advance(2s);
    start();
    // The latch stays open from here, so the second start passes it without waiting. The cancelled
    // start also resumes and writes its WAV, which the recorder then has to delete.
    fakes.engine->startLatch.release();
    ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); })) << recorder->state().description().toStdString();
    // The first start gets a full stop before the second begins and does not go on to system
    // audio. Overlapping them would let the old stop end the new recording.
    EXPECT_EQ(fakes.engine->calls, (QStringList{"start", "stop", "stopped", "start", "startSystemAudio"}));
    EXPECT_TRUE(fakes.screenRecorders.empty());
    EXPECT_FALSE(recorder->isVideoMode());
    EXPECT_EQ(filesInPrivateFolder(), QStringList{QFileInfo(*recorder->outputURL()).fileName()});
}

TEST_F(RecorderStart, NewRecordingKeepsAPreviousOneForRetryAndRemovesOneStartedOver) {
    const auto [wav, mp4] = recordWithFailedVideoStop();
    // The helper reports problems without ending the test, so this check stops it before the paths
    // are relied on.
    ASSERT_FALSE(HasFailure());

    clock.advance(1s);
    recordAndStop();
    EXPECT_TRUE(QFileInfo::exists(wav));
    EXPECT_TRUE(QFileInfo::exists(mp4));
    // The retry still belongs to the first recording, although a second one is now waiting to be
    // saved. Discarding the second must remove its file alone.
    EXPECT_EQ(recorder->failedUploadURL(), wav);
    recorder->discardRecording();
    EXPECT_EQ(filesInPrivateFolder(), (QStringList{QFileInfo(mp4).fileName(), QFileInfo(wav).fileName()}));

    // Starting over lets go of the retry; the next recording leaves only its own file.
    recorder->resetToIdle();
    clock.advance(1s);
    recordAndStop();
    // Checked only after the next recording, so the test does not fix whether the reset or the new
    // start deletes the old pair.
    EXPECT_EQ(filesInPrivateFolder(), QStringList{QFileInfo(*recorder->outputURL()).fileName()});
}

TEST_F(RecorderStart, ElapsedCountsFromRecordingAndFreezesAtStop) {
    record();
    clock.advance(250ms);
    // Elapsed time comes in whole tenths, cut off rather than rounded up: 250 ms reads as 0.2 and
    // 350 ms as 0.3.
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 0.2);
    clock.advance(100ms);
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 0.3);
    recorder->stopRecording();
    // No events have been processed since the stop request, so the value must freeze in
    // stopRecording itself and not when the stop completes.
    clock.advance(500ms);
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 0.3);
    drain();
    recorder->resetToIdle();
    EXPECT_EQ(recorder->elapsed(), 0.0);
}

using RecorderStop = RecorderFixture;

TEST_F(RecorderStop, DetachesTheScreenRecorderThenStopsItBeforeTheEngine) {
    record(true);
    fakes.engine->calls.clear();
    recorder->stopRecording();
    // Checked before the event loop runs: video mode ends with the request, not with the finished
    // stop.
    EXPECT_FALSE(recorder->isVideoMode());
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<RecordingState::PendingSave>(); }));
    // The forwarder is removed first, so no more audio goes to a screen recorder that is stopping.
    // The engine closes last.
    EXPECT_EQ(fakes.engine->calls, (QStringList{"mixed:none", "video:stop", "stop", "stopped"}));
    EXPECT_TRUE(recorder->outputURL());
}

// A failing screen recorder must not end the stop sequence early: the engine still has to finish
// the WAV, the part of the recording that is sure to be complete.
TEST_F(RecorderStop, ScreenRecorderStopFailureStillStopsTheEngineAndKeepsTheFiles) {
    fakes.nextVideoStopError = QStringLiteral("VideoRecorder is not recording.");
    record(true);
    recorder->stopRecording();
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<RecordingState::Error>(); }));
    EXPECT_EQ(recorder->state(), RecordingState::error(QStringLiteral("Video stop failed: VideoRecorder is not recording.")));
    EXPECT_TRUE(fakes.engine->calls.endsWith("stopped"));
    EXPECT_TRUE(exists(recorder->outputURL()));
    EXPECT_TRUE(exists(recorder->lastWavURL()));
}

TEST_F(RecorderStop, AfterAScreenRecorderStopFailureRetryUploadsTheCompleteWav) {
    const auto [wav, mp4] = recordWithFailedVideoStop();
    ASSERT_FALSE(HasFailure());
    // The MP4 may be unfinished: the WAV is what is kept and sent.
    EXPECT_EQ(recorder->failedUploadURL(), wav);
    EXPECT_EQ(recorder->outputURL(), wav);

    recorder->retryUpload();
    waitForAttempt(1);
    // The body is searched for the fake's marker bytes, which tells the WAV from the MP4 without
    // parsing the upload format.
    EXPECT_TRUE(fakes.transport->attempts[0].body.contains(fakes.engine->wavBytes));
    EXPECT_TRUE(fakes.transport->attempts[0].body.contains("audio/wav"));
    fakes.transport->attempts[0].answer(200, R"({"id":"rec_wav"})");
    drain();
    EXPECT_EQ(recorder->state(), RecordingState::uploaded(QFileInfo(wav).fileName(), QStringLiteral("rec_wav")));
    EXPECT_FALSE(fakes.transport->attempts[0].body.contains("fake-mp4-bytes"));
    // The partial MP4 went with the WAV: nothing of the recording is left.
    EXPECT_FALSE(QFileInfo::exists(wav));
    EXPECT_FALSE(QFileInfo::exists(mp4));
    EXPECT_TRUE(filesInPrivateFolder().isEmpty()) << filesInPrivateFolder().join(' ').toStdString();
    EXPECT_FALSE(recorder->lastVideoURL());
}

// Uses a WAV that has a header and no frames. Whichever way the recording ends, the recorder must
// find that nothing was captured, delete the MP4 as well, and show that message in place of the
// stop failure or the fatal report.
TEST_F(RecorderStop, RecordingWithoutAnyAudioIsRemovedAndNeverOffered) {
    const QString nothing = QStringLiteral(
        "Nothing was recorded — the microphone delivered no audio. Check that it is connected and selected, then "
        "click Try Again.");
    const QString fatal = QStringLiteral("Microphone engine could not be restarted after 5 attempts");
    struct Case {
        const char* name;
        bool video;
        std::optional<QString> videoStopError;
        bool fatalReport;
    };
    const Case cases[] = {
        {"audio, stopped", false, std::nullopt, false},
        {"video, stopped", true, std::nullopt, false},
        {"video, the screen recorder's stop failed", true, QStringLiteral("Could not finish the video file."), false},
        {"audio, the watchdog gave up", false, std::nullopt, true},
        {"video, the watchdog gave up", true, std::nullopt, true},
    };
    // Made in the outer temporary folder, so it cannot be counted among the files of the private
    // one.
    fakes.engine->wavBytes = wavWithoutAudio(dir.path());
    ASSERT_FALSE(fakes.engine->wavBytes.isEmpty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.nextVideoStopError = c.videoStopError;
        record(c.video);
        ASSERT_EQ(filesInPrivateFolder().size(), c.video ? 2 : 1);
        fakes.engine->calls.clear();
        if (c.fatalReport) {
            fakes.engine->report(AudioEngineUpdate::fatalError(fatal));
        } else {
            recorder->stopRecording();
        }
        // Waits for the engine and not for the error state, because a fatal report sets the error
        // while the engine is still stopping.
        ASSERT_TRUE(waitFor([&] { return fakes.engine->calls.contains("stopped"); }));
        drain();
        EXPECT_EQ(recorder->state(), RecordingState::error(nothing));
        EXPECT_TRUE(filesInPrivateFolder().isEmpty()) << filesInPrivateFolder().join(' ').toStdString();
        EXPECT_FALSE(recorder->outputURL());
        EXPECT_FALSE(recorder->lastWavURL());
        EXPECT_FALSE(recorder->lastVideoURL());
        EXPECT_FALSE(recorder->failedUploadURL());  // no "Retry upload"

        // Neither a retry nor a normal upload may start, since no file is left to send.
        recorder->retryUpload();
        recorder->uploadRecording();
        drain();
        EXPECT_TRUE(fakes.transport->attempts.empty());
        // The clock is not advanced between cases, so the next recording reuses the same file
        // names in a folder this case has left empty.
        recorder->resetToIdle();
    }
}

TEST_F(RecorderStop, RetryIsIgnoredWhileAFatalReportStillFinishesTheFiles) {
    record();
    const QString wav = *recorder->outputURL();
    // Holds the engine inside stop(), which separates the moment the error is shown from the
    // moment the WAV is closed.
    fakes.engine->stopLatch.held = true;
    fakes.engine->onUpdate(AudioEngineUpdate::fatalError(QStringLiteral("Could not write the recording: disk full")));
    ASSERT_TRUE(waitFor([&] { return fakes.engine->calls.contains("stop"); }));
    ASSERT_TRUE(recorder->state().is<RecordingState::Error>());

    recorder->retryUpload();  // the WAV is still being closed
    drain();
    EXPECT_TRUE(fakes.transport->attempts.empty());

    fakes.engine->stopLatch.release();
    ASSERT_TRUE(waitFor([&] { return fakes.engine->calls.contains("stopped"); }));
    drain();
    // The same call that was ignored above is accepted now that the engine has stopped, with the
    // same WAV as its file.
    recorder->retryUpload();
    waitForAttempt(1);
    EXPECT_EQ(recorder->failedUploadURL(), wav);
}

TEST_F(RecorderStop, FatalEngineReportStopsCaptureOnceAndKeepsTheRecordingRetryable) {
    const QString fatal = QStringLiteral("Microphone engine could not be restarted after 5 attempts");
    record(true);
    const QString mp4 = *recorder->outputURL();
    const QString wav = *recorder->lastWavURL();
    fakes.engine->calls.clear();
    clearLog();

    // A copy, because the fake engine drops onUpdate when it stops. It stands for a report already
    // on its way, or repeated, after the capture has ended.
    const CaptureEngine::UpdateCallback callback = fakes.engine->onUpdate;
    callback(AudioEngineUpdate::fatalError(fatal));
    ASSERT_TRUE(waitFor([&] { return fakes.engine->calls.contains("stopped"); }));
    EXPECT_EQ(recorder->state(), RecordingState::error(fatal));
    EXPECT_EQ(fakes.engine->calls, (QStringList{"mixed:none", "video:stop", "stop", "stopped"}));
    // Here the screen recorder stopped properly, so the MP4 is what a retry sends. When its stop
    // fails, the WAV takes that place.
    EXPECT_EQ(recorder->failedUploadURL(), mp4);
    EXPECT_FALSE(recorder->isVideoMode());
    const double elapsed = recorder->elapsed();
    clock.advance(1s);
    EXPECT_EQ(recorder->elapsed(), elapsed);

    // Repeats (the watchdog's next ticks) change nothing.
    callback(AudioEngineUpdate::fatalError(fatal));
    drain();
    // The log was cleared before the first report, so a single entry proves that the repeat
    // published no further state.
    EXPECT_EQ(published, QStringList{"error(" + fatal + ")"});

    recorder->retryUpload();
    waitForAttempt(1);
    fakes.transport->attempts[0].answer(200, R"({"id":"rec_9"})");
    drain();
    EXPECT_EQ(recorder->state(), RecordingState::uploaded(QFileInfo(mp4).fileName(), QStringLiteral("rec_9")));
    EXPECT_FALSE(QFileInfo::exists(mp4));
    EXPECT_FALSE(QFileInfo::exists(wav));
}

// Goes one step past the previous test: after the reset the recorder is idle, and a leftover
// callback of the finished recording must not turn that back into an error.
TEST_F(RecorderStop, LaterFatalReportsOfTheSameRecordingAreIgnored) {
    const QString fatal = QStringLiteral("Microphone engine could not be restarted after 5 attempts");
    record();
    CaptureEngine::UpdateCallback callback = fakes.engine->onUpdate;
    callback(AudioEngineUpdate::fatalError(fatal));
    drain();
    recorder->resetToIdle();
    clearLog();
    callback(AudioEngineUpdate::fatalError(fatal));
    drain();
    EXPECT_TRUE(published.isEmpty());
    EXPECT_EQ(recorder->state(), RecordingState::idle());
}

using RecorderUpdates = RecorderFixture;

TEST_F(RecorderUpdates, EachUpdateLandsInItsProperty) {
    record();
    // The four values differ, so a mix-up would show: the first must arrive as the microphone
    // level and the third as the system level. Reports are posted to the main thread, which is why
    // nothing is checked before the drain.
    fakes.engine->report(AudioEngineUpdate::meters(AudioMeters{0.5f, 0.9f, 0.25f, 0.7f}));
    fakes.engine->report(AudioEngineUpdate::systemAudioActive(true));
    fakes.engine->report(AudioEngineUpdate::systemAudioError(QStringLiteral("No system audio")));
    drain();
    EXPECT_EQ(recorder->micLevel(), 0.5f);
    EXPECT_EQ(recorder->systemLevel(), 0.25f);
    EXPECT_TRUE(recorder->systemAudioActive());
    EXPECT_EQ(recorder->systemAudioError(), QStringLiteral("No system audio"));
    // An update without a text clears the error; it is not ignored.
    fakes.engine->report(AudioEngineUpdate::systemAudioError(std::nullopt));
    drain();
    EXPECT_FALSE(recorder->systemAudioError());
}

TEST_F(RecorderUpdates, RestartIsOnlyLogged) {
    LogCapture log;
    record();
    int changes = 0;
    // Connected after recording has begun, so the changes of the start itself are not counted.
    QObject::connect(recorder.get(), &AudioRecorder::micSilentChanged, [&] { ++changes; });
    QObject::connect(recorder.get(), &AudioRecorder::micSilentMessageChanged, [&] { ++changes; });
    QObject::connect(recorder.get(), &AudioRecorder::micLevelChanged, [&] { ++changes; });
    QObject::connect(recorder.get(), &AudioRecorder::stateChanged, [&] { ++changes; });
    fakes.engine->report(AudioEngineUpdate::micEngineRestarted(3));
    drain();
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(log.all().contains("🔁 Mic engine restart bridged to view-model (#3)"));
}

struct SilenceCase {
    const char* name;
    uint32_t selected;
    bool silent;
    QString message;
    // No value means that the recorder must show no message at all.
    std::optional<QString> expected;
};

TEST_F(RecorderUpdates, SilenceMessageNamesTheSelectedListedMicrophone) {
    const QString other = QStringLiteral("Your microphone is silent during this call.");
    // The name is put in only when the selected ID is in the device list and the text has the
    // known opening. ID 7 gives "USB Microphone is returning silence…", while 0 and 99 match no
    // entry and keep the general text.
    const SilenceCase cases[] = {
        {"selected and listed", 7, true, kSilence, QString(kSilence).replace("The selected microphone", kMicName)},
        {"system default", 0, true, kSilence, kSilence},
        {"no longer listed", 99, true, kSilence, kSilence},
        {"other message", 7, true, other, other},
        {"silence over", 7, false, kSilence, std::nullopt},
    };
    fakes.devices->devices = std::vector<InputDevice>{{7, kMicName, false}, {8, QStringLiteral("Webcam"), true}};
    record();
    for (const SilenceCase& c : cases) {
        // Choosing a different device clears the silence state. The last case selects 7 again,
        // which changes nothing, so there the report itself has to remove the message left by the
        // case before.
        recorder->switchInputDevice(c.selected);
        fakes.engine->report(AudioEngineUpdate::micSilent(c.silent, c.message));
        drain();
        EXPECT_EQ(recorder->micSilent(), c.silent) << c.name;
        EXPECT_EQ(recorder->micSilentMessage(), c.expected) << c.name;
    }
}

TEST_F(RecorderUpdates, SwitchingTheMicrophoneClearsSilenceAndRestartsItOnlyWhileRecording) {
    LogCapture log;
    recorder->switchInputDevice(0);
    EXPECT_EQ(fakes.engine->calls, QStringList{});
    // Outside a recording the choice is only stored. It reaches the engine as the device argument
    // of the next start, checked below.
    recorder->switchInputDevice(5);
    EXPECT_EQ(recorder->selectedInputDeviceID(), 5u);
    EXPECT_EQ(fakes.engine->calls, QStringList{});

    record();
    EXPECT_EQ(fakes.engine->deviceID, 5u);
    fakes.engine->report(AudioEngineUpdate::micSilent(true, kSilence));
    drain();
    // Selecting the current device again is no change, so the silence warning has to survive it.
    recorder->switchInputDevice(5);
    EXPECT_TRUE(recorder->micSilent());
    recorder->switchInputDevice(6);
    // Cleared within the call, before events run; the engine's own switch is checked only after
    // the drain.
    EXPECT_FALSE(recorder->micSilent());
    EXPECT_FALSE(recorder->micSilentMessage());
    drain();
    EXPECT_TRUE(fakes.engine->calls.contains("select:6"));
    EXPECT_TRUE(log.all().contains("🎤 Switched input device to ID 6 mid-recording"));
}

TEST_F(RecorderUpdates, SystemAudioRetryRestartsOnlyWhileRecording) {
    fakes.screen->granted = false;
    // When idle, the retry still asks for screen access, so the count rises to 1, but there is no
    // capture to restart.
    recorder->retrySystemAudio();
    drain();
    EXPECT_EQ(fakes.screen->probes, 1);
    EXPECT_FALSE(fakes.engine->calls.contains("restartSystemAudio"));

    fakes.screen->granted = true;
    record();
    fakes.engine->report(AudioEngineUpdate::systemAudioError(QStringLiteral("No system audio")));
    drain();
    recorder->retrySystemAudio();
    drain();
    EXPECT_FALSE(recorder->systemAudioError());
    EXPECT_TRUE(fakes.engine->calls.contains("restartSystemAudio"));
    EXPECT_TRUE(AudioRecorder::screenCaptureProbeSucceeded());
}

// The recheck works without a recording: it probes, sets or removes the advice, records a success
// in the shared flag and leaves the state idle.
TEST_F(RecorderUpdates, WarningRecheckSetsOrClearsTheAdvice) {
    fakes.screen->granted = false;
    fakes.screen->preflight = true;
    recorder->refreshScreenCaptureWarning();
    drain();
    ASSERT_TRUE(recorder->screenAccessWarning());
    EXPECT_EQ(recorder->screenAccessWarning()->count(u'\n'), 4);
    fakes.screen->granted = true;
    recorder->refreshScreenCaptureWarning();
    drain();
    EXPECT_FALSE(recorder->screenAccessWarning());
    EXPECT_TRUE(AudioRecorder::screenCaptureProbeSucceeded());
    EXPECT_EQ(recorder->state(), RecordingState::idle());
}

TEST_F(RecorderUpdates, MixedAudioReachesTheConsumerAndTheScreenRecorderOfTheSnapshot) {
    recorder->updateMixedBufferCallback();
    // With neither a consumer nor a screen recorder, an empty callback is installed, so the engine
    // has nothing to call.
    EXPECT_EQ(fakes.engine->calls, QStringList{"mixed:none"});

    std::vector<float> block(480, 0.1f);
    size_t consumed = 0;
    recorder->setOnMixedAudioBuffer([&](std::span<const float> s) { consumed += s.size(); });
    ASSERT_FALSE(fakes.engine->mixed);  // setting alone changes nothing in the engine
    recorder->updateMixedBufferCallback();
    ASSERT_TRUE(fakes.engine->mixed);
    fakes.engine->mixed(block);
    EXPECT_EQ(consumed, 480u);

    record(true);  // the video start installs a forwarder with the screen recorder
    ASSERT_TRUE(fakes.engine->mixed);
    // One block now goes to both receivers: the consumer rises from 480 to 960 and the screen
    // recorder from 0 to 480.
    fakes.engine->mixed(block);
    EXPECT_EQ(consumed, 960u);
    EXPECT_EQ(fakes.screenRecorders.back()->samplesAppended, 480u);

    recorder->setOnMixedAudioBuffer({});
    // Needed for the removal to reach the engine. The callback installed now feeds the screen
    // recorder alone, so the consumer stays at 960 while the recorder's count goes to 960.
    recorder->updateMixedBufferCallback();
    fakes.engine->mixed(block);
    EXPECT_EQ(consumed, 960u);
    EXPECT_EQ(fakes.screenRecorders.back()->samplesAppended, 960u);
}

}  // namespace
}  // namespace mr::test
