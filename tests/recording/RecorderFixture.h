/*
 * Gives each test an AudioRecorder wired to the doubles, a temporary folder and a manual clock.
 * SetUp builds it and logs its signals. The helpers then start, stop or fail a recording and run
 * the Qt event loop until the expected state is reached, because the work goes on in coroutines.
 * TearDown unblocks what a test left open before it destroys the recorder.
 */
#pragma once

#include "RecorderFakes.h"
#include "support/QtPrinters.h"

#include "platform/Clock.h"
#include "platform/PrivateFiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace mr {
// Makes failed comparisons print the state's description. GoogleTest finds it by
// argument-dependent lookup, so it has to stay in namespace mr.
inline void PrintTo(const RecordingState& state, std::ostream* os) { *os << state.description().toStdString(); }
}  // namespace mr

namespace mr::test {

// A recorder on doubles and a manual clock, with every published state and
// flag written down.
class RecorderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        privateFolder = dir.path() + QStringLiteral("/private");
        usePrivateTempFolderForTesting(privateFolder);
        recorder = std::make_unique<AudioRecorder>(fakes.services(clock));
        recorder->setSession(fakes.session);
        recorder->resetToIdle();  // the probe flag is process-wide
        // Connected after the reset above, so that signals from the reset do not end up in the
        // log.
        QObject::connect(recorder.get(), &AudioRecorder::stateChanged, [this] {
            published << recorder->state().description();
        });
        QObject::connect(recorder.get(), &AudioRecorder::isRecordingChanged,
                         [this](bool value) { recordingFlags.push_back(value); });
        QObject::connect(recorder.get(), &AudioRecorder::isProcessingChanged,
                         [this](bool value) { processingFlags.push_back(value); });
    }

    void TearDown() override {
        // Latches and uploads are finished first, so that suspended coroutines can end while the
        // recorder still exists. The second drain runs what its destruction may have posted.
        fakes.releaseAll();
        for (auto& attempt : fakes.transport->attempts) {
            if (!attempt.delegate->hasCompleted()) attempt.fail(QStringLiteral("test over"));
        }
        drain();
        recorder.reset();
        drain();
        usePrivateTempFolderForTesting({});
    }

    static void drain() {
        // Repeated because handling one event can post the next. It does not wait for time to pass
        // or for other threads; waitFor does.
        for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    }

    template <typename F>
    bool waitFor(F condition) {
        return QTest::qWaitFor(condition, 5000);
    }

    void start(bool video = false,
               ScreenCaptureTargetOption target = ScreenCaptureTargetOption::mainDisplay()) {
        recorder->requestStartRecording(video, target);
        drain();
    }

    void record(bool video = false) {
        start(video);
        // An ASSERT leaves only this helper, not the test. A test that depends on the outcome
        // checks HasFailure() afterwards.
        ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); })) << recorder->state().description().toStdString();
    }

    void recordAndStop(bool video = false) {
        record(video);
        recorder->stopRecording();
        ASSERT_TRUE(waitFor([&] { return recorder->state().is<RecordingState::PendingSave>(); }))
            << recorder->state().description().toStdString();
    }

    struct RecordingFiles {
        QString wav, mp4;
    };
    // A video recording whose screen recorder fails to stop: it ends in error, the
    // WAV kept for "Retry upload" and the partial MP4 beside it.
    RecordingFiles recordWithFailedVideoStop() {
        fakes.nextVideoStopError = QStringLiteral("Could not finish the video file.");
        record(true);
        RecordingFiles files{recorder->lastWavURL().value_or(QString()), recorder->lastVideoURL().value_or(QString())};
        recorder->stopRecording();
        // EXPECT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(waitFor([&] { return recorder->state().is<RecordingState::Error>(); }));
        fakes.nextVideoStopError.reset();
        return files;
    }

    // Save & Upload (or retry) until the transport has the attempt.
    void waitForAttempt(size_t count) {
        ASSERT_TRUE(waitFor([&] { return fakes.transport->attempts.size() >= count; }))
            << recorder->state().description().toStdString();
    }

    void clearLog() {
        published.clear();
        recordingFlags.clear();
        processingFlags.clear();
    }

    static bool exists(const std::optional<QString>& path) { return path && QFileInfo::exists(*path); }
    // Sorted by name, so with equal stamps the MP4 comes before the WAV.
    QStringList filesInPrivateFolder() const { return QDir(privateFolder).entryList(QDir::Files); }

    QTemporaryDir dir;
    QString privateFolder;
    ManualClock clock;
    RecorderFakes fakes;
    // TearDown has to reset this: the lists below, which its signal handlers write to, are
    // destroyed before it.
    std::unique_ptr<AudioRecorder> recorder;
    QStringList published;
    std::vector<bool> recordingFlags, processingFlags;
};

}  // namespace mr::test
