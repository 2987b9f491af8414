// The capture engine's logic with the fake microphone and the manual clock: start and
// stop order, the microphone-only and mixed paths into a real WAV file, meters, the
// watchdog and silence recovery.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <sys/resource.h>

#include <csignal>
#include <mutex>

#include "AudioEngineTestAccess.h"
#include "capture/AudioEngine.h"
#include "platform/Log.h"
#include "support/FakeMicrophone.h"
#include "support/FakeScreenContentSource.h"
#include "support/FakeSystemAudioSource.h"
#include "support/WavReader.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace mr {

namespace {

const QString kSilentMicrophoneText = QStringLiteral(
    "The selected microphone is returning silence. Another app (e.g. WhatsApp, Zoom, Teams) may have exclusive voice "
    "processing on this mic. Try switching input devices, or quit the other app.");
const QString kWatchdogFatal = QStringLiteral("Microphone engine could not be restarted after 5 attempts");

class AudioEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Uptime well past zero, as on a running system, so the first meters report is due at once.
        clock_.advance(10s);
        previousTap_ = setLogTap([this](const QString& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
        });
        engine_ = std::make_unique<AudioEngine>(mic_, clock_, system_, content_);
    }

    void TearDown() override {
        engine_.reset();
        setLogTap(previousTap_);
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

    std::expected<void, AudioEngineError> start(const QString& file = QStringLiteral("rec.wav"), uint32_t device = 0) {
        return QCoro::waitFor(engine_->start(path(file), device, ScreenCaptureTargetOption::mainDisplay(),
                                             [this](const AudioEngineUpdate& u) {
                                                 std::lock_guard lock(mutex_);
                                                 updates_.push_back(u);
                                             }));
    }
    void stop() { QCoro::waitFor(engine_->stop()); }

    // Lets every hand-over reach the engine's queue and run there.
    void sync() {
        engine_->observerQueue().postAndWait([] {});
        engine_->audioQueue().postAndWait([] {});
    }
    void deliver(uint32_t frames, float value) {
        ASSERT_TRUE(mic_->deliverConstant(frames, value));
        sync();
    }
    // One watchdog period, with a block delivered first when `value` is given.
    void tick(std::optional<float> value = std::nullopt) {
        if (value) deliver(4800, *value);
        clock_.advance(1s);
        sync();
    }

    std::vector<AudioEngineUpdate> updates() {
        std::lock_guard lock(mutex_);
        return updates_;
    }
    template <typename T>
    std::vector<T> updatesOf() {
        std::vector<T> out;
        for (const auto& u : updates()) {
            if (const T* v = u.as<T>()) out.push_back(*v);
        }
        return out;
    }
    std::vector<AudioEngineUpdate> takeUpdatesExceptMeters() {
        std::lock_guard lock(mutex_);
        std::vector<AudioEngineUpdate> out;
        for (auto& u : updates_) {
            if (!u.as<AudioEngineUpdate::Meters>()) out.push_back(u);
        }
        updates_.clear();
        return out;
    }
    std::vector<QString> takeLines() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }
    std::vector<QString> linesWith(const QString& part) {
        std::lock_guard lock(mutex_);
        std::vector<QString> out;
        for (const auto& l : lines_) {
            if (l.contains(part)) out.push_back(l);
        }
        return out;
    }

    QTemporaryDir dir_;
    ManualClock clock_;
    std::shared_ptr<test::FakeMicrophone> mic_ = std::make_shared<test::FakeMicrophone>();
    std::shared_ptr<test::FakeSystemAudioSource> system_ = std::make_shared<test::FakeSystemAudioSource>();
    test::FakeScreenContentSource content_;
    std::unique_ptr<AudioEngine> engine_;
    std::mutex mutex_;
    std::vector<AudioEngineUpdate> updates_;
    std::vector<QString> lines_;
    LogTap previousTap_;
};

// ---- start and stop ----

TEST_F(AudioEngineTest, StartBringsUpMicrophoneThenWatchdogAndStopTakesAllDown) {
    ASSERT_TRUE(start());
    EXPECT_EQ(mic_->liveCaptures(), 1);
    EXPECT_EQ(clock_.pendingTimers(), 1);  // the watchdog
    EXPECT_THAT(takeLines(), ElementsAre(QStringLiteral("🎤 Default input device: Fake Microphone (ID: 73)"),
                                         QStringLiteral("🎤 Using system default input device (ID: 73)"),
                                         QStringLiteral("🎤 Mic hardware format: float32le 1ch 48000Hz"),
                                         QStringLiteral("🎤 No conversion needed, formats match"),
                                         QStringLiteral("✅ Mic engine started, running=true")));

    deliver(4800, 0.25f);
    stop();
    EXPECT_EQ(mic_->liveCaptures(), 0);
    EXPECT_EQ(clock_.pendingTimers(), 0);
    auto wav = test::readWav(path("rec.wav"));
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->sizesConsistent());
    EXPECT_EQ(wav->samples, std::vector<float>(4800, 0.25f));

    // Both callbacks are gone: nothing reaches a receiver after stop.
    const size_t before = updates().size();
    clock_.advance(3s);
    sync();
    EXPECT_EQ(updates().size(), before);
}

TEST_F(AudioEngineTest, FileIsOpenedBeforeTheMicrophoneAndAFailedStartLeavesNothingRunning) {
    // The file cannot be created: the microphone is never asked.
    auto noFile = start(QStringLiteral("missing-dir/rec.wav"));
    ASSERT_FALSE(noFile);
    EXPECT_EQ(noFile.error().message(), QStringLiteral("No such file or directory"));
    EXPECT_EQ(mic_->capturesStarted(), 0);
    EXPECT_EQ(clock_.pendingTimers(), 0);

    // The file opens but no microphone answers: the start fails and leaves no empty file behind.
    mic_->setServerAvailable(false);
    auto noMic = start();
    ASSERT_FALSE(noMic);
    ASSERT_TRUE(noMic.error().recorderError());
    EXPECT_EQ(*noMic.error().recorderError(), RecorderError::noMicrophone());
    EXPECT_EQ(noMic.error().message(), QStringLiteral("No microphone available"));
    EXPECT_FALSE(QFile::exists(path("rec.wav")));
    EXPECT_EQ(clock_.pendingTimers(), 0);
    clock_.advance(5s);
    sync();
    EXPECT_TRUE(updates().empty());

    // The stream itself refuses: the sound layer's own error is the start's error.
    mic_->setServerAvailable(true);
    mic_->failStarts(1, MicrophoneError{10, QStringLiteral("Access denied")});
    auto refused = start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), QStringLiteral("Access denied"));
    EXPECT_EQ(mic_->liveCaptures(), 0);
}

TEST_F(AudioEngineTest, StartWhileRunningClosesThePreviousRecordingFirst) {
    ASSERT_TRUE(start(QStringLiteral("first.wav")));
    deliver(4800, 0.5f);
    ASSERT_TRUE(start(QStringLiteral("second.wav")));
    EXPECT_EQ(mic_->liveCaptures(), 1);
    EXPECT_EQ(clock_.pendingTimers(), 1);

    // The first file is complete on disk, not held open by a forgotten writer.
    auto first = test::readWav(path("first.wav"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->sizesConsistent());
    EXPECT_EQ(first->samples.size(), 4800u);

    // The meters of the new recording start from zero, not from the old loud block.
    {
        std::lock_guard lock(mutex_);
        updates_.clear();
    }
    engine_->receiveSystemAudio({});
    sync();
    auto meters = updatesOf<AudioEngineUpdate::Meters>();
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_EQ(meters[0].meters, (AudioMeters{0.0f, 0.0f, 0.0f, 0.0f}));

    deliver(2400, 0.125f);
    stop();
    auto second = test::readWav(path("second.wav"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->samples, std::vector<float>(2400, 0.125f));
}

TEST_F(AudioEngineTest, SystemAudioStreamEndsWithStopAndWithAStartWhileRunning) {
    struct CountingStream final : SystemAudioStream {
        explicit CountingStream(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
        void stopCapture() override { ++*stops_; }
        std::shared_ptr<std::atomic<int>> stops_;
    };
    auto first = std::make_shared<std::atomic<int>>(0);
    auto second = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(start(QStringLiteral("a.wav")));
    engine_->storeSystemAudioStream(std::make_unique<CountingStream>(first));
    ASSERT_TRUE(start(QStringLiteral("b.wav")));
    EXPECT_EQ(*first, 1);
    engine_->storeSystemAudioStream(std::make_unique<CountingStream>(second));
    stop();
    EXPECT_EQ(*second, 1);
    stop();
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(*second, 1);
}

TEST_F(AudioEngineTest, HeaderFollowsTheDataWhileRecording) {
    ASSERT_TRUE(start());
    for (int i = 0; i < 10; ++i) deliver(4800, 0.1f);  // one second
    auto second = test::readWav(path("rec.wav"));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->sizesConsistent());
    EXPECT_EQ(second->dataSize, 48000u * 4);

    deliver(4800, 0.1f);  // the header may lag by less than half a second of audio
    auto later = test::readWav(path("rec.wav"));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->dataSize, 48000u * 4);
    EXPECT_EQ(later->fileSize, uint64_t(later->riffSize) + 8 + 4800 * 4);
    stop();
    EXPECT_TRUE(test::readWav(path("rec.wav"))->sizesConsistent());
}

// ---- per-buffer paths ----

TEST_F(AudioEngineTest, MicrophoneOnlyPathSoftensOnlyPeaksAboveTheKneeAndFeedsTheCallback) {
    ASSERT_TRUE(start());
    std::vector<float> received;
    engine_->setMixedBufferCallback([&](std::span<const float> s) { received.assign(s.begin(), s.end()); });
    const std::vector<float> block{0.1f, -0.5f, 0.92f, -0.92f, 0.93f, -1.5f, 0.0f, 0.91f};
    ASSERT_TRUE(mic_->deliver(block));
    sync();
    stop();

    std::vector<float> expected = block;
    for (float& x : expected) {
        if (std::fabs(x) > 0.92f) x = softClip(x);
    }
    auto wav = test::readWav(path("rec.wav"));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->samples, expected);
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(linesWith(QStringLiteral("🔊 Mix #")).empty());
}

TEST_F(AudioEngineTest, MixedBlocksWaitForTheirSystemAudioThenPadPastTheWaitAndCarryTheGainState) {
    ASSERT_TRUE(start());
    engine_->setSystemAudioActive(true, std::nullopt);
    const auto writes = [&] { return linesWith(QStringLiteral("📝 Write #")).size(); };

    // The first block waits: the ring holds only 1000 of its 4800 samples.
    engine_->receiveSystemAudio(std::vector<float>(1000, 0.1f));
    deliver(4800, 0.05f);
    EXPECT_EQ(writes(), 0u);
    // The rest of its system audio comes: it is written, and the ring keeps what follows.
    engine_->receiveSystemAudio(std::vector<float>(4800, -0.2f));
    sync();
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(AudioEngineTestAccess::systemRingCount(*engine_), 1000);
    // The second block waits too, until it has waited half a second; then it takes what the ring
    // holds and zeros. The third is stopped with the same padding.
    deliver(4800, 0.05f);
    clock_.advance(500ms);
    deliver(4800, 0.05f);
    EXPECT_EQ(writes(), 2u);
    stop();

    EXPECT_THAT(takeUpdatesExceptMeters(), ElementsAre(AudioEngineUpdate::systemAudioActive(true),
                                                       AudioEngineUpdate::systemAudioError(std::nullopt)));
    std::vector<float> sys1(4800, -0.2f);
    std::fill_n(sys1.begin(), 1000, 0.1f);
    std::vector<float> sys2(4800, 0.0f);
    std::fill_n(sys2.begin(), 1000, -0.2f);
    const std::vector<float> mic(4800, 0.05f);
    const AGCMixResult mix1 = agcMix(mic, sys1, true, AGCState{});
    const AGCMixResult mix2 = agcMix(mic, sys2, true, mix1.state);
    const AGCMixResult mix3 = agcMix(mic, std::vector<float>(4800, 0.0f), true, mix2.state);
    std::vector<float> expected = mix1.samples;
    expected.insert(expected.end(), mix2.samples.begin(), mix2.samples.end());
    expected.insert(expected.end(), mix3.samples.begin(), mix3.samples.end());

    auto wav = test::readWav(path("rec.wav"));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->samples, expected);
    EXPECT_THAT(linesWith(QStringLiteral("📝 Write #")),
                ElementsAre(QStringLiteral("📝 Write #1: 4800 frames, file length: 4800"),
                            QStringLiteral("📝 Write #2: 4800 frames, file length: 9600"),
                            QStringLiteral("📝 Write #3: 4800 frames, file length: 14400")));
    EXPECT_EQ(linesWith(QStringLiteral("🔊 Mix #1: micRMS=")).size(), 1u);
}

TEST_F(AudioEngineTest, WhileTheMicrophoneStallsTheSystemAudioIsWrittenAloneAndTheMicrophoneTakesOverAgain) {
    ASSERT_TRUE(start());
    engine_->setSystemAudioActive(true, std::nullopt);
    const auto writes = [&] { return linesWith(QStringLiteral("📝 Write #")).size(); };
    engine_->receiveSystemAudio(std::vector<float>(4800, 0.1f));
    deliver(4800, 0.05f);
    EXPECT_EQ(writes(), 1u);
    // Until the next block is overdue (its length and 100 ms after the last), the system audio waits.
    clock_.advance(150ms);
    engine_->receiveSystemAudio(std::vector<float>(2400, 0.2f));
    sync();
    EXPECT_EQ(writes(), 1u);
    EXPECT_EQ(AudioEngineTestAccess::systemRingCount(*engine_), 2400);
    // Overdue: what came is written with silence in the microphone's place.
    clock_.advance(100ms);
    engine_->receiveSystemAudio(std::vector<float>(2400, 0.2f));
    sync();
    EXPECT_EQ(writes(), 2u);
    EXPECT_EQ(AudioEngineTestAccess::systemRingCount(*engine_), 0);
    // The microphone is back: its block waits for its system audio again.
    deliver(4800, 0.05f);
    EXPECT_EQ(writes(), 2u);
    engine_->receiveSystemAudio(std::vector<float>(4800, -0.1f));
    sync();
    EXPECT_EQ(writes(), 3u);
    stop();

    const std::vector<float> mic(4800, 0.05f);
    const AGCMixResult mix1 = agcMix(mic, std::vector<float>(4800, 0.1f), true, AGCState{});
    const AGCMixResult mix2 = agcMix(std::vector<float>(4800, 0.0f), std::vector<float>(4800, 0.2f), true, mix1.state);
    const AGCMixResult mix3 = agcMix(mic, std::vector<float>(4800, -0.1f), true, mix2.state);
    std::vector<float> expected = mix1.samples;
    expected.insert(expected.end(), mix2.samples.begin(), mix2.samples.end());
    expected.insert(expected.end(), mix3.samples.begin(), mix3.samples.end());
    auto wav = test::readWav(path("rec.wav"));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->samples, expected);
}

TEST_F(AudioEngineTest, ConverterTurnsA44kStereoSourceInto48kMonoHandingEachBlockOverOnce) {
    mic_->setDevices({test::FakeMicrophone::Device{5, QStringLiteral("USB Headset"), AudioFormat{44100.0, 2}}}, 5);
    ASSERT_TRUE(start());
    EXPECT_EQ(linesWith(QStringLiteral("🎤 Converter created: ")),
              std::vector<QString>{QStringLiteral("🎤 Converter created: 44100.0Hz/2ch → 48000.0Hz/1ch")});
    // Two seconds of a 440 Hz tone in 4096-frame blocks.
    uint64_t offset = 0;
    for (int i = 0; i < 22; ++i) {
        ASSERT_TRUE(mic_->deliver(test::sineBlock(440.0, 0.5, 44100.0, 4096, 2, offset)));
        offset += 4096;
    }
    sync();
    stop();
    auto wav = test::readWav(path("rec.wav"));
    ASSERT_TRUE(wav);
    const double expectedSeconds = double(offset) / 44100.0;
    EXPECT_NEAR(wav->seconds(), expectedSeconds, 0.01);  // a block converted twice would double this
    const std::span<const float> middle = std::span<const float>(wav->samples).subspan(4800, 48000);
    EXPECT_NEAR(test::zeroCrossingFrequency(middle, 48000.0), 440.0, 2.0);
    EXPECT_NEAR(test::rms(middle), 0.5 / std::sqrt(2.0), 0.03);
}

TEST_F(AudioEngineTest, MetersComeAtMostEveryThirtiethOfASecond) {
    ASSERT_TRUE(start());
    // Ten blocks 10 ms apart: reports at 0, 40 and 80 ms.
    for (int i = 0; i < 10; ++i) {
        deliver(480, 0.01f * float(i + 1));
        clock_.advance(10ms);
    }
    auto meters = updatesOf<AudioEngineUpdate::Meters>();
    ASSERT_EQ(meters.size(), 3u);
    EXPECT_FLOAT_EQ(meters[0].meters.mic, 0.01f);
    EXPECT_FLOAT_EQ(meters[1].meters.mic, 0.05f);
    EXPECT_FLOAT_EQ(meters[2].meters.mic, 0.09f);
    EXPECT_FLOAT_EQ(meters[2].meters.peakWindowMax, 0.09f);
    EXPECT_FLOAT_EQ(meters[2].meters.system, 0.0f);
}

TEST_F(AudioEngineTest, FailedWriteIsReportedOnceAndTheFileTakesNothingMore) {
    ASSERT_TRUE(start());
    int handed = 0;
    engine_->setMixedBufferCallback([&](std::span<const float>) { ++handed; });

    // A file-size limit makes the disk refuse the fourth block.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit = old;
    limit.rlim_cur = 3 * 4800 * sizeof(float) + 200;
    setrlimit(RLIMIT_FSIZE, &limit);
    for (int i = 0; i < 6; ++i) deliver(4800, 0.1f);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    for (int i = 0; i < 2; ++i) deliver(4800, 0.1f);

    EXPECT_THAT(takeUpdatesExceptMeters(), ElementsAre(AudioEngineUpdate::fatalError(
                                               QStringLiteral("Could not write the recording: File too large"))));
    EXPECT_EQ(linesWith(QStringLiteral("Write error: ")).size(), 1u);
    EXPECT_EQ(handed, 8);  // the live consumers keep getting audio
    const qint64 sizeAfterFailure = QFileInfo(path("rec.wav")).size();
    stop();
    EXPECT_LE(QFileInfo(path("rec.wav")).size(), sizeAfterFailure + 200);  // nothing appended after the failure
}

// ---- devices ----

TEST_F(AudioEngineTest, DefaultDeviceIsKeptAcrossRestartsAndExplicitSelectionSwitchesMidRecording) {
    mic_->setDevices({{73, QStringLiteral("Built-in")}, {74, QStringLiteral("Headset")}}, 73);
    ASSERT_TRUE(start());
    // The system default moves; a restart keeps the device the recording began on.
    mic_->setDefault(74);
    tick();
    EXPECT_EQ(linesWith(QStringLiteral("🎤 Explicitly set input device ID: 73")).size(), 1u);

    QCoro::waitFor(engine_->selectInputDevice(74));
    EXPECT_EQ(linesWith(QStringLiteral("🎤 Switched input device to ID 74 mid-recording")).size(), 1u);

    // An unknown device falls back to the default.
    QCoro::waitFor(engine_->selectInputDevice(99));
    EXPECT_EQ(linesWith(QStringLiteral("⚠️ Could not set input device (status: 5), using default")).size(), 1u);
    EXPECT_THAT(mic_->startedDevices(), ElementsAre(73u, 73u, 74u, 74u));
    EXPECT_THAT(takeUpdatesExceptMeters(), ElementsAre(AudioEngineUpdate::micEngineRestarted(1)));

    // While stopped a selection only stores the id; the next start uses the caller's.
    stop();
    QCoro::waitFor(engine_->selectInputDevice(73));
    EXPECT_EQ(mic_->capturesStarted(), 4);
}

// ---- watchdog ----

TEST_F(AudioEngineTest, WatchdogRestartsFiveTimesThenGivesUpAtEveryLaterUnhealthyTick) {
    ASSERT_TRUE(start());
    takeLines();
    for (int n = 1; n <= 5; ++n) tick();  // no block ever arrives
    EXPECT_THAT(linesWith(QStringLiteral("Mic watchdog")),
                ElementsAre(QStringLiteral("🚨 Mic watchdog: no new buffers in 1s, restarting mic engine"),
                            QStringLiteral("✅ Mic watchdog: engine restarted (#1)"),
                            QStringLiteral("🚨 Mic watchdog: no new buffers in 1s, restarting mic engine"),
                            QStringLiteral("✅ Mic watchdog: engine restarted (#2)"),
                            QStringLiteral("🚨 Mic watchdog: no new buffers in 1s, restarting mic engine"),
                            QStringLiteral("✅ Mic watchdog: engine restarted (#3)"),
                            QStringLiteral("🚨 Mic watchdog: no new buffers in 1s, restarting mic engine"),
                            QStringLiteral("✅ Mic watchdog: engine restarted (#4)"),
                            QStringLiteral("🚨 Mic watchdog: no new buffers in 1s, restarting mic engine"),
                            QStringLiteral("✅ Mic watchdog: engine restarted (#5)")));
    EXPECT_THAT(takeUpdatesExceptMeters(),
                ElementsAre(AudioEngineUpdate::micEngineRestarted(1), AudioEngineUpdate::micEngineRestarted(2),
                            AudioEngineUpdate::micEngineRestarted(3), AudioEngineUpdate::micEngineRestarted(4),
                            AudioEngineUpdate::micEngineRestarted(5)));
    takeLines();

    tick();
    EXPECT_THAT(takeLines(), ElementsAre(QStringLiteral("🚨 Mic watchdog: no new buffers in 1s, restarting mic engine"),
                                         QStringLiteral("❌ Mic watchdog: too many restarts (6), giving up")));
    EXPECT_THAT(takeUpdatesExceptMeters(), ElementsAre(AudioEngineUpdate::fatalError(kWatchdogFatal)));
    tick();
    EXPECT_THAT(takeLines(), ElementsAre(QStringLiteral("🚨 Mic watchdog: no new buffers in 1s, restarting mic engine"),
                                         QStringLiteral("❌ Mic watchdog: too many restarts (7), giving up")));
    EXPECT_THAT(takeUpdatesExceptMeters(), ElementsAre(AudioEngineUpdate::fatalError(kWatchdogFatal)));

    // No restart is tried once given up, and the engine keeps its file and stream.
    EXPECT_EQ(mic_->capturesStarted(), 6);
    EXPECT_EQ(mic_->liveCaptures(), 1);
}

// With system audio playing, giving up on the microphone does not end the
// recording: the user is told, the microphone is tried again now and then, and
// its blocks take over when they return.
TEST_F(AudioEngineTest, WatchdogGivingUpDuringACallKeepsRecordingTheSystemAudio) {
    ASSERT_TRUE(start());
    engine_->setSystemAudioActive(true, std::nullopt);
    takeUpdatesExceptMeters();
    for (int n = 1; n <= 5; ++n) tick();
    takeUpdatesExceptMeters();
    takeLines();

    tick();
    EXPECT_THAT(takeLines(), ElementsAre(QStringLiteral("🚨 Mic watchdog: no new buffers in 1s, restarting mic engine"),
                                         QStringLiteral("⚠️ Mic watchdog: too many restarts (6), recording the system audio alone")));
    const std::vector<AudioEngineUpdate> told = takeUpdatesExceptMeters();
    ASSERT_EQ(told.size(), 1u);
    const auto* silent = told[0].as<AudioEngineUpdate::MicSilent>();
    ASSERT_NE(silent, nullptr) << "no microphone report";
    EXPECT_TRUE(silent->silent);
    ASSERT_TRUE(silent->message.has_value());
    EXPECT_TRUE(silent->message->contains(QStringLiteral("still being recorded")));

    // Told once; a restart every fifth tick from then on.
    const int before = mic_->capturesStarted();
    for (int n = 7; n <= 15; ++n) tick();
    EXPECT_TRUE(updatesOf<AudioEngineUpdate::FatalError>().empty());
    EXPECT_TRUE(updatesOf<AudioEngineUpdate::MicSilent>().empty());
    EXPECT_EQ(mic_->capturesStarted(), before + 2);  // at the 10th and the 15th tick

    // The microphone comes back: the report clears and the count starts afresh.
    tick(0.1f);
    EXPECT_THAT(takeUpdatesExceptMeters(), ElementsAre(AudioEngineUpdate::micSilent(false, std::nullopt)));
    EXPECT_EQ(linesWith(QStringLiteral("✅ Mic watchdog: the microphone delivers again")).size(), 1u);
    tick();
    EXPECT_EQ(linesWith(QStringLiteral("✅ Mic watchdog: engine restarted (#1)")).size(), 1u);
}

TEST_F(AudioEngineTest, WatchdogSeesAStoppedStreamAndAFailedRestart) {
    ASSERT_TRUE(start());
    tick(0.1f);  // healthy
    mic_->setRunning(false);
    mic_->failStarts(1);
    tick(0.1f);  // blocks still counted, but the stream says it stopped
    tick();      // the failed restart left no microphone
    EXPECT_THAT(linesWith(QStringLiteral("Mic watchdog")),
                ElementsAre(QStringLiteral("🚨 Mic watchdog: engine not running, restarting mic engine"),
                            QStringLiteral("❌ Mic watchdog: restart failed: Connection terminated"),
                            QStringLiteral("🚨 Mic watchdog: engine not running, restarting mic engine"),
                            QStringLiteral("✅ Mic watchdog: engine restarted (#2)")));
    EXPECT_THAT(takeUpdatesExceptMeters(), ElementsAre(AudioEngineUpdate::micEngineRestarted(2)));
}

TEST_F(AudioEngineTest, ConfigurationChangeRestartsCountTowardsTheWatchdogLimit) {
    ASSERT_TRUE(start());
    for (int n = 1; n <= 6; ++n) {
        ASSERT_TRUE(mic_->fireConfigurationChange());
        sync();
    }
    EXPECT_EQ(linesWith(QStringLiteral("⚠️ Audio engine configuration changed — scheduling restart")).size(), 6u);
    EXPECT_EQ(linesWith(QStringLiteral("✅ Mic engine restarted after config change (#6)")).size(), 1u);
    EXPECT_EQ(takeUpdatesExceptMeters().size(), 6u);
    EXPECT_EQ(mic_->capturesStarted(), 7);

    tick();  // unhealthy: gives up at once
    EXPECT_EQ(linesWith(QStringLiteral("❌ Mic watchdog: too many restarts (7), giving up")).size(), 1u);
    EXPECT_THAT(takeUpdatesExceptMeters(), ElementsAre(AudioEngineUpdate::fatalError(kWatchdogFatal)));
    EXPECT_EQ(mic_->capturesStarted(), 7);
}

// ---- silence ----

TEST_F(AudioEngineTest, SilenceGetsTwoHardResetsFiveSecondsApartThenTheReportThenRecovery) {
    ASSERT_TRUE(start());
    const int startsBefore = mic_->capturesStarted();
    std::vector<int> resetTicks;
    std::vector<int> reportTicks;
    for (int t = 1; t <= 20; ++t) {
        tick(0.0f);
        if (!linesWith(QStringLiteral("🔄 Mic silence recovery attempt #")).empty()) resetTicks.push_back(t);
        if (!updatesOf<AudioEngineUpdate::MicSilent>().empty()) reportTicks.push_back(t);
        std::lock_guard lock(mutex_);
        lines_.erase(std::remove_if(lines_.begin(), lines_.end(),
                                    [](const QString& l) { return l.startsWith(QStringLiteral("🔄")); }),
                     lines_.end());
    }
    EXPECT_THAT(resetTicks, ElementsAre(5, 10));
    ASSERT_FALSE(reportTicks.empty());
    EXPECT_EQ(reportTicks.front(), 15);
    EXPECT_EQ(mic_->capturesStarted(), startsBefore + 2);
    EXPECT_THAT(linesWith(QStringLiteral("🔇 Mic silence detected: ")),
                ElementsAre(QStringLiteral("🔇 Mic silence detected: windowPeak=0.000000 for 5.0s"),
                            QStringLiteral("🔇 Mic silence detected: windowPeak=0.000000 for 5.0s"),
                            QStringLiteral("🔇 Mic silence detected: windowPeak=0.000000 for 5.0s"),
                            QStringLiteral("🔇 Mic silence detected: windowPeak=0.000000 for 5.0s")));
    EXPECT_EQ(linesWith(QStringLiteral("❌ Mic silence recovery exhausted — surfacing error to UI")).size(), 1u);
    // Hard resets are no restarts of the watchdog's count and send nothing; the report comes once.
    EXPECT_THAT(takeUpdatesExceptMeters(), ElementsAre(AudioEngineUpdate::micSilent(true, kSilentMicrophoneText)));

    for (int t = 21; t <= 25; ++t) tick(0.3f);
    EXPECT_EQ(linesWith(QStringLiteral("✅ Mic recovered: peak 0.30000 above threshold")).size(), 1u);
    EXPECT_THAT(takeUpdatesExceptMeters(), ElementsAre(AudioEngineUpdate::micSilent(false, std::nullopt)));

    // A new silent spell starts again with hard reset 1.
    takeLines();
    for (int t = 26; t <= 30; ++t) tick(0.0f);
    EXPECT_EQ(linesWith(QStringLiteral("🔄 Mic silence recovery attempt #1: hard-resetting mic engine")).size(), 1u);
}

TEST_F(AudioEngineTest, SilenceIsNotMeasuredInTheGracePeriodAfterADeviceSwitch) {
    ASSERT_TRUE(start());
    for (int t = 1; t <= 4; ++t) tick(0.0f);
    QCoro::waitFor(engine_->selectInputDevice(73));  // new window and a new grace period from here
    for (int t = 5; t <= 8; ++t) tick(0.0f);
    EXPECT_TRUE(linesWith(QStringLiteral("🔇")).empty());
    tick(0.0f);
    EXPECT_EQ(linesWith(QStringLiteral("🔇")).size(), 1u);
}

}  // namespace
}  // namespace mr
