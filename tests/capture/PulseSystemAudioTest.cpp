// System audio on a real PulseAudio daemon: the environment's "speakers" monitor mixed with
// the "mic" tone into the WAV, and daemons of the test's own whose sink is missing before the
// start or goes away during the recording.
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "AudioEngineTestAccess.h"
#include "EngineTestSupport.h"
#include "capture/AudioEngine.h"
#include "platform/PulseMicrophone.h"
#include "platform/PulseSystemAudio.h"
#include "platform/X11ScreenContentSource.h"
#include "support/FakeScreenContentSource.h"
#include "support/PrivatePulseDaemon.h"
#include "support/QtPrinters.h"
#include "support/TestEnv.h"
#include "support/WavReader.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace mr {
namespace {

using namespace enginetest;
using Update = AudioEngineUpdate;

// The amplitude of a frequency in each 100 ms of the stretch: the typical and the strongest.
std::vector<double> windowAmplitudes(std::span<const float> samples, double frequency) {
    // One window is 4800 samples, 100 ms at 48000 a second, in which 440, 700 and 1000 Hz each
    // complete whole cycles (44, 70 and 100). A tail shorter than a window is dropped: 12000
    // samples give two windows and leave the last 2400 unmeasured.
    constexpr size_t kWindow = 4800;
    std::vector<double> out;
    for (size_t at = 0; at + kWindow <= samples.size(); at += kWindow)
        out.push_back(amplitudeAt(samples.subspan(at, kWindow), frequency));
    return out;
}
// Takes the median so that a few disturbed windows don't decide the result. An empty stretch gives
// 0.0, which fails a "greater than" check but would pass a "less than" one, so a test for silence
// needs another check that the stretch has windows.
double medianWindow(std::span<const float> samples, double frequency) {
    auto all = windowAmplitudes(samples, frequency);
    if (all.empty()) return 0.0;
    // A partial sort is enough, since only the middle element is read. With an even count it is
    // the upper of the two middle values: four windows give index 2, the third smallest.
    std::nth_element(all.begin(), all.begin() + long(all.size() / 2), all.end());
    return all[all.size() / 2];
}
// The strictest measure for a tone that must be absent: one loud window is enough to fail it. An
// empty stretch gives 1.0, so an upper limit can't pass for want of samples.
double strongestWindow(std::span<const float> samples, double frequency) {
    const auto all = windowAmplitudes(samples, frequency);
    return all.empty() ? 1.0 : *std::max_element(all.begin(), all.end());
}

// ---- the environment's server and display ----

class SystemAudioSerial : public ::testing::Test {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Pulse);
        MR_REQUIRE_ENV(X11);
    }
    QTemporaryDir dir_;
    // As a fixture member the log outlives the engine each test creates locally, so its callback
    // stays valid until that engine is gone.
    EngineLog log_;
};

TEST_F(SystemAudioSerial, SpeakerToneAndMicToneBothReachTheFile) {
    test::MicFeed mic;
    ASSERT_TRUE(mic.start(test::sineTone(440.0, 0.3f, 1.0), test::AudioFeed::After::Repeat)) << mic.error().toStdString();
    X11ScreenContentSource content;
    // The content source is declared before the engine, so it is destroyed after it.
    AudioEngine engine(std::make_shared<PulseMicrophone>(), Clock::system(), std::make_shared<PulseSystemAudio>(), content);
    const QString file = dir_.filePath(QStringLiteral("both.wav"));
    // waitFor runs an event loop until the task finishes, so the test body can stay sequential.
    auto started = QCoro::waitFor(engine.start(file, 0, ScreenCaptureTargetOption::mainDisplay(), log_.callback()));
    ASSERT_TRUE(started) << describe(started).toStdString();

    QCoro::waitFor(engine.startSystemAudioWithRetry());
    // Waits for the reports themselves rather than relying on them being in the log when the task
    // returns. The exact comparison below then also catches a surplus or reordered report.
    ASSERT_TRUE(waitUntil([&] { return reportsOf(log_.updates()).size() >= 2; }, 3000ms));
    EXPECT_THAT(reportsOf(log_.updates()),
                ElementsAre(Update::systemAudioActive(true), Update::systemAudioError(std::nullopt)));
    EXPECT_THAT(log_.linesWith(QStringLiteral("System audio")),
                ElementsAre(QStringLiteral("🔍 System audio attempt 1/3..."),
                            QStringLiteral("✅ System audio capture started on attempt 1")));

    // Nothing plays yet: the monitor delivers silence.
    runFor(600ms);
    // Counts every update so far, not just the meters. It serves below as the index where the
    // updates from the playing phase begin.
    const size_t quietMeters = log_.updates().size();
    const std::vector<AudioMeters> quiet = metersOf(log_.updates());
    ASSERT_FALSE(quiet.empty());
    EXPECT_EQ(quiet.back().system, 0.0f);

    test::SpeakerFeed speakers;
    ASSERT_TRUE(speakers.start(test::sineTone(1000.0, 0.3f, 1.0), test::AudioFeed::After::Repeat))
        << speakers.error().toStdString();
    runFor(3000ms);
    const std::vector<Update> all = log_.updates();
    // Cuts off the updates logged before the speakers played, so the silent phase's zero levels
    // can't stand in for missing meters.
    const std::vector<AudioMeters> playing = metersOf(std::vector<Update>(all.begin() + long(quietMeters), all.end()));
    ASSERT_FALSE(playing.empty());
    // The loudest system level must match the tone's own amplitude of 0.3. That is a peak value:
    // the RMS of the same sine is about 0.21, outside the tolerance of 0.02.
    EXPECT_NEAR(std::max_element(playing.begin(), playing.end(),
                                 [](const AudioMeters& a, const AudioMeters& b) { return a.system < b.system; })
                    ->system,
                0.3, 0.02);
    // The engine stops before either feed, so both tones still play at the end of the file, where
    // the checks below measure.
    QCoro::waitFor(engine.stop());
    speakers.stop();
    mic.stop();

    auto wav = test::readWav(file);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->sizesConsistent());
    // The last second and a half, while both tones played: both are in the mix, nothing else is.
    // Each 100 ms is measured on its own: a late block of the playing test feed shifts the tone's phase.
    const auto both = secondsOf(*wav, wav->seconds() - 1.5, wav->seconds() - 0.1);
    EXPECT_GT(medianWindow(both, 440.0), 0.05);
    EXPECT_GT(medianWindow(both, 1000.0), 0.03);
    // 700 Hz is a control frequency that neither feed plays. The strongest window is tested here,
    // so even a single burst of distortion or noise fails.
    EXPECT_LT(strongestWindow(both, 700.0), 0.01);
    EXPECT_TRUE(log_.hasLine(QStringLiteral("🔊 Mix #1:")));
    // Still only the two reports from the start: playing and stopping added no change of state.
    EXPECT_EQ(reportsOf(log_.updates()).size(), 2u);
    EXPECT_FALSE(log_.anyFatal());
}

// A null sink with nothing playing sleeps in long blocks and takes a new stream's latency only at
// the next one: this long after the playback starts, its monitor answers a new stream at once, as
// an output that is playing does.
constexpr auto kSinkSettles = 2500ms;

// The 1000 Hz tone's breaks in the file after its first tenth, with the windows' typical amplitude.
struct SpeakerToneCheck {
    // The times in here count from the start of the examined stretch, not from the start of the
    // file.
    enginetest::ToneBreaks breaks;
    // Stays 0.0 when the stretch has no windows. The breaks are then empty too, so a caller must
    // check this value as well before taking clean breaks as a pass.
    double typical = 0.0;
};
SpeakerToneCheck checkSpeakerTone(const test::WavContents& wav) {
    const auto stretch = secondsOf(wav, 0.1, wav.seconds() - 0.05);
    std::vector<double> amplitudes;
    for (const ToneWindow& w : toneWindows(stretch, 1000.0)) amplitudes.push_back(w.amplitude);
    if (amplitudes.empty()) return {};
    // This reorders the amplitudes, so they no longer follow time. Only the median is read
    // afterwards, and toneBreaks works from the samples again.
    std::nth_element(amplitudes.begin(), amplitudes.begin() + long(amplitudes.size() / 2), amplitudes.end());
    const double typical = amplitudes[amplitudes.size() / 2];
    return {toneBreaks(stretch, 1000.0, 0.1, typical / 3.0), typical};
}

std::string describeBreaks(const enginetest::ToneBreaks& b) {
    std::string out = "phase jumps at";
    // Adds back the tenth of a second that the checked stretch skips, so a jump found at 3.2 s is
    // printed as 3.3 s, its place in the file.
    for (double t : b.jumps) out += " " + std::to_string(t + 0.1);
    out += "; gaps at";
    for (double t : b.gaps) out += " " + std::to_string(t + 0.1);
    return out + "; largest jump " + std::to_string(b.largestJump) + " rad";
}

TEST_F(SystemAudioSerial, ATonePlayingBeforeRecordIsInTheFileFromTheFirstTenthAndKeepsItsPhaseForAMinute) {
    // A long playback buffer: a writer held up by a loaded machine must not play a gap itself.
    test::SpeakerFeed::Options playback;
    playback.buffer = 200ms;
    test::SpeakerFeed speakers(playback);
    ASSERT_TRUE(speakers.start(test::sineTone(1000.0, 0.3f, 1.0), test::AudioFeed::After::Repeat))
        << speakers.error().toStdString();
    test::MicFeed mic;
    ASSERT_TRUE(mic.start(test::sineTone(440.0, 0.3f, 1.0), test::AudioFeed::After::Repeat)) << mic.error().toStdString();
    // The wait must come after the playback starts and before the engine does. Otherwise the
    // sink's own slow first answer would show up as missing tone at the start of the file.
    runFor(kSinkSettles);

    X11ScreenContentSource content;
    AudioEngine engine(std::make_shared<PulseMicrophone>(), Clock::system(), std::make_shared<PulseSystemAudio>(), content);
    const QString file = dir_.filePath(QStringLiteral("minute.wav"));
    // As the recorder does: system audio right after the start.
    auto started = QCoro::waitFor(engine.start(file, 0, ScreenCaptureTargetOption::mainDisplay(), log_.callback()));
    ASSERT_TRUE(started) << describe(started).toStdString();
    // Taken once the start has returned, so the time spent starting system audio counts towards
    // the minute: if that takes 400 ms, the run below lasts 59.6 s.
    const auto begin = SteadyClock::now();
    QCoro::waitFor(engine.startSystemAudioWithRetry());
    runFor(std::chrono::duration_cast<std::chrono::milliseconds>(begin + 60s - SteadyClock::now()));
    // Measured before the stop, so the time the stop takes isn't counted as recorded time.
    const double recorded = seconds(SteadyClock::now() - begin);
    QCoro::waitFor(engine.stop());
    speakers.stop();
    mic.stop();

    EXPECT_THAT(reportsOf(log_.updates()),
                ElementsAre(Update::systemAudioActive(true), Update::systemAudioError(std::nullopt)));
    auto wav = test::readWav(file);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->sizesConsistent());
    EXPECT_NEAR(wav->seconds(), recorded, 0.3);
    // A single 100 ms window right after the first tenth. Both tones must already be in it, so
    // system audio that joins late fails here even if the rest of the minute is whole.
    const auto firstTenth = secondsOf(*wav, 0.1, 0.2);
    EXPECT_GT(amplitudeAt(firstTenth, 1000.0), 0.05);
    EXPECT_GT(amplitudeAt(firstTenth, 440.0), 0.05);
    const SpeakerToneCheck tone = checkSpeakerTone(*wav);
    EXPECT_GT(tone.typical, 0.05);
    EXPECT_TRUE(tone.breaks.clean()) << describeBreaks(tone.breaks);
    EXPECT_GT(medianWindow(secondsOf(*wav, 0.1, wav->seconds()), 440.0), 0.05);
    EXPECT_FALSE(log_.anyFatal());
}

// ---- servers of the test's own ----

class SystemAudioFaultsSerial : public ::testing::Test {
protected:
    // The daemon must be running before its server name goes into both capture options. If it
    // fails to start, FAIL leaves SetUp with engine_ still null; the test body is then skipped,
    // and the reset in TearDown does nothing.
    void SetUp() override {
        MR_REQUIRE_ENV(Pulse);
        if (auto why = daemon_.start()) FAIL() << why->toStdString();
        PulseMicrophone::Options micOptions;
        micOptions.server = daemon_.server();
        PulseSystemAudio::Options systemOptions;
        systemOptions.server = daemon_.server();
        // A fixed display stands in for the real screen content, so these tests need no X11.
        content_.setContent(ShareableContent{{ShareableDisplay{1, QStringLiteral("screen"), 1920, 1080,
                                                               QRect(0, 0, 1920, 1080), true}},
                                             {},
                                             {}});
        engine_ = std::make_unique<AudioEngine>(std::make_shared<PulseMicrophone>(micOptions), Clock::system(),
                                                std::make_shared<PulseSystemAudio>(systemOptions), content_);
    }
    void TearDown() override { engine_.reset(); }

    // Looks up the module by its sink name, because pactl unloads by index. The short list is
    // tab-separated with the index first: a line "7, tab, module-null-sink, tab,
    // sink_name=speakers" yields "7". Returns false if the listing fails, no line matches or the
    // unload fails.
    bool unloadSpeakers() {
        const auto modules = daemon_.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
        if (!modules) return false;
        for (const QString& line : modules->split(QLatin1Char('\n'))) {
            if (line.contains(QStringLiteral("sink_name=speakers")))
                return daemon_.pactl({QStringLiteral("unload-module"), line.split(QLatin1Char('\t')).value(0)})
                    .has_value();
        }
        return false;
    }

    // Takes a bare file name and places it in dir_. Tests that read the file back build the same
    // full path themselves.
    std::expected<void, AudioEngineError> start(const QString& file) {
        return QCoro::waitFor(engine_->start(dir_.filePath(file), 0, ScreenCaptureTargetOption::mainDisplay(),
                                             log_.callback()));
    }

    // 440 Hz into the microphone and 1000 Hz into the default output, playing steadily.
    void playToneIntoMicAndSpeakers() {
        // Both feeds live in the fixture, so they go on playing after this helper returns and
        // until the fixture is destroyed, unless a test stops them.
        micFeed_ = std::make_unique<test::ReopeningFifoFeed>(daemon_.micFifo());
        ASSERT_TRUE(micFeed_->start(test::sineTone(440.0, 0.3f, 1.0), test::AudioFeed::After::Repeat));
        test::SpeakerFeed::Options playback;
        playback.server = daemon_.server();
        playback.buffer = 200ms;
        player_ = std::make_unique<test::SpeakerFeed>(playback);
        ASSERT_TRUE(player_->start(test::sineTone(1000.0, 0.3f, 1.0), test::AudioFeed::After::Repeat))
            << player_->error().toStdString();
        runFor(kSinkSettles);
    }

    // The order of these members matters: they are destroyed in reverse, so the feeds and the
    // engine are gone before the daemon they are connected to.
    test::PrivatePulseDaemon daemon_;
    std::unique_ptr<test::ReopeningFifoFeed> micFeed_;
    std::unique_ptr<test::SpeakerFeed> player_;
    test::FakeScreenContentSource content_;
    QTemporaryDir dir_;
    EngineLog log_;
    std::unique_ptr<AudioEngine> engine_;
};

TEST_F(SystemAudioFaultsSerial, ADefaultOutputSwitchedMidRecordingIsFollowed) {
    // The second output is loaded before the recording, so that changing the default is the only
    // event the engine sees during it.
    ASSERT_TRUE(daemon_.pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                               QStringLiteral("sink_name=headphones"), QStringLiteral("rate=48000"),
                               QStringLiteral("format=float32le"), QStringLiteral("channels=2")}));
    playToneIntoMicAndSpeakers();

    const QString file = dir_.filePath(QStringLiteral("switched.wav"));
    ASSERT_TRUE(start(QStringLiteral("switched.wav")));
    QCoro::waitFor(engine_->startSystemAudioWithRetry());
    runFor(2000ms);
    // Marks the switch by the file's own length rather than by the clock, so a delay at the start
    // of recording doesn't shift the stretches compared below.
    const size_t samplesAtSwitch = test::readWav(file)->samples.size();
    ASSERT_TRUE(daemon_.pactl({QStringLiteral("set-default-sink"), QStringLiteral("headphones")}));
    // Five reports are two from the first start and three from the restart.
    ASSERT_TRUE(waitUntil([&] { return reportsOf(log_.updates()).size() >= 5; }, 5000ms));
    runFor(4000ms);
    QCoro::waitFor(engine_->stop());

    // The restart's reports, as a retry by the user gives them.
    EXPECT_THAT(reportsOf(log_.updates()),
                ElementsAre(Update::systemAudioActive(true), Update::systemAudioError(std::nullopt),
                            Update::systemAudioError(std::nullopt), Update::systemAudioActive(true),
                            Update::systemAudioError(std::nullopt)));
    EXPECT_TRUE(log_.hasLine(QStringLiteral("🔀 Default output changed: restarting system audio on its monitor")));
    auto wav = test::readWav(file);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->sizesConsistent());
    // One channel at 48000 samples a second: 96000 samples put the switch at 2.0 s. The stretch
    // before it then runs from 0.1 to 1.9 s, and the one after it starts at 3.0 s, leaving a
    // second for the restart.
    const double switchedAt = double(samplesAtSwitch) / 48000.0;
    const auto before = secondsOf(*wav, 0.1, switchedAt - 0.1);
    const auto after = secondsOf(*wav, switchedAt + 1.0, wav->seconds() - 0.1);
    // The playback moved to the new default with it; the old output's monitor has only silence now.
    EXPECT_GT(medianWindow(before, 1000.0), 0.05);
    EXPECT_GT(medianWindow(after, 1000.0), 0.05);
    EXPECT_GT(medianWindow(after, 440.0), 0.05);
    // The tone keeps its phase on the new output.
    const enginetest::ToneBreaks breaks = toneBreaks(after, 1000.0, 0.1, medianWindow(after, 1000.0) / 3.0);
    EXPECT_TRUE(breaks.clean()) << describeBreaks(breaks);
    EXPECT_FALSE(log_.anyFatal());
}

TEST_F(SystemAudioFaultsSerial, AMicrophoneSuspendedForFiveSecondsLeavesTheSystemAudioWholeAndComesBack) {
    playToneIntoMicAndSpeakers();
    const QString file = dir_.filePath(QStringLiteral("stalled.wav"));
    ASSERT_TRUE(start(QStringLiteral("stalled.wav")));
    const auto begin = SteadyClock::now();
    QCoro::waitFor(engine_->startSystemAudioWithRetry());
    runFor(2000ms);
    // Read before the suspend command, while resumedAt is read after the resume command, so the
    // two times enclose the whole stall.
    const double suspendedAt = seconds(SteadyClock::now() - begin);
    ASSERT_TRUE(daemon_.pactl({QStringLiteral("suspend-source"), QStringLiteral("mic"), QStringLiteral("1")}));
    runFor(5000ms);
    ASSERT_TRUE(daemon_.pactl({QStringLiteral("suspend-source"), QStringLiteral("mic"), QStringLiteral("0")}));
    const double resumedAt = seconds(SteadyClock::now() - begin);
    runFor(3000ms);
    const double recorded = seconds(SteadyClock::now() - begin);
    QCoro::waitFor(engine_->stop());

    auto wav = test::readWav(file);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->sizesConsistent());
    // As long as the recording: the stall is in the file.
    EXPECT_NEAR(wav->seconds(), recorded, 0.4);
    // The speakers' tone runs through the stall without a gap; the microphone's is gone in it.
    const auto whole = secondsOf(*wav, 0.1, wav->seconds() - 0.1);
    const double typical = medianWindow(whole, 1000.0);
    EXPECT_GT(typical, 0.05);
    const enginetest::ToneBreaks breaks = toneBreaks(whole, 1000.0, 0.1, typical / 3.0);
    // Only gaps are checked, not phase jumps: this test asks that the tone is never absent.
    EXPECT_TRUE(breaks.gaps.empty()) << describeBreaks(breaks);
    // Half a second is trimmed from each side, to leave out the commands' own duration and audio
    // still in buffers. A stall from 2.1 to 7.2 s is measured from 2.6 to 6.7 s.
    const auto stalled = secondsOf(*wav, suspendedAt + 0.5, resumedAt - 0.5);
    // Also shows that the stretch has windows, without which the silence check below would pass on
    // nothing.
    EXPECT_GT(medianWindow(stalled, 1000.0), 0.05);
    EXPECT_LT(medianWindow(stalled, 440.0), 0.01);
    // The microphone's tone comes back after the stall.
    EXPECT_GT(medianWindow(secondsOf(*wav, wav->seconds() - 1.5, wav->seconds() - 0.1), 440.0), 0.05);
}

TEST_F(SystemAudioFaultsSerial, WithoutTheSinkTheStartReportsInactiveThenTheError) {
    test::ReopeningFifoFeed feed(daemon_.micFifo());
    ASSERT_TRUE(feed.start(test::sineTone(440.0, 0.3f, 1.0), test::AudioFeed::After::Repeat));
    // The sink must go before the engine starts, so that the very first attempt finds no output.
    ASSERT_TRUE(unloadSpeakers());
    auto started = start(QStringLiteral("nosink.wav"));
    ASSERT_TRUE(started) << describe(started).toStdString();

    QCoro::waitFor(engine_->startSystemAudioWithRetry());
    ASSERT_TRUE(waitUntil([&] { return reportsOf(log_.updates()).size() >= 2; }, 3000ms));
    const std::vector<Update> reports = reportsOf(log_.updates());
    ASSERT_EQ(reports.size(), 2u);
    // A failed start reports inactive first and then the reason, where a successful one reports
    // active and then a cleared error.
    EXPECT_EQ(reports[0], Update::systemAudioActive(false));
    const auto* error = reports[1].as<Update::SystemAudioError>();
    // Both the report's type and its optional text must be present before the text is dereferenced
    // below.
    ASSERT_TRUE(error && error->error);
    // The clipped word matches both "attempt" and "Attempt". Just one attempt of the three may
    // appear: this error must end the retries at once.
    EXPECT_THAT(log_.linesWith(QStringLiteral("ttempt")),
                ElementsAre(QStringLiteral("🔍 System audio attempt 1/3..."),
                            QStringLiteral("⚠️ Attempt 1 failed: ") + *error->error));
    EXPECT_EQ(*error->error, QStringLiteral("PulseAudio error 5: no default output to record"));

    // The recording goes on with the microphone alone.
    runFor(1000ms);
    QCoro::waitFor(engine_->stop());
    auto wav = test::readWav(dir_.filePath(QStringLiteral("nosink.wav")));
    ASSERT_TRUE(wav);
    EXPECT_GT(wav->seconds(), 0.7);
    // The limit is close to the fed amplitude of 0.3, well above the 0.05 used for mixed
    // recordings, so the microphone must reach the file at nearly full level.
    EXPECT_GT(amplitudeAt(secondsOf(*wav, 0.1, wav->seconds() - 0.1), 440.0), 0.25);
    EXPECT_FALSE(log_.hasLine(QStringLiteral("🔊 Mix #")));
}

TEST_F(SystemAudioFaultsSerial, UnloadingTheSinkMidRecordingReportsStoppedAndTheRecordingGoesOn) {
    test::ReopeningFifoFeed feed(daemon_.micFifo());
    ASSERT_TRUE(feed.start(test::sineTone(440.0, 0.3f, 1.0), test::AudioFeed::After::Repeat));
    const QString file = dir_.filePath(QStringLiteral("unplugged.wav"));
    auto started = start(QStringLiteral("unplugged.wav"));
    ASSERT_TRUE(started) << describe(started).toStdString();
    QCoro::waitFor(engine_->startSystemAudioWithRetry());
    // Waiting for the third mix line makes sure that system audio is really flowing into the file
    // before its sink is taken away.
    ASSERT_TRUE(waitUntil([&] { return log_.hasLine(QStringLiteral("🔊 Mix #3:")); }, 3000ms));

    ASSERT_TRUE(unloadSpeakers());
    ASSERT_TRUE(waitUntil([&] { return reportsOf(log_.updates()).size() >= 4; }, 3000ms));
    // Read after the loss has been reported, so what the file gains from here on is audio written
    // without the sink.
    const size_t samplesAtLoss = test::readWav(file)->samples.size();
    EXPECT_THAT(reportsOf(log_.updates()),
                ElementsAre(Update::systemAudioActive(true), Update::systemAudioError(std::nullopt),
                            Update::systemAudioActive(false),
                            Update::systemAudioError(
                                QStringLiteral("System audio capture stopped: the output \"speakers\" went away"))));

    runFor(1500ms);
    QCoro::waitFor(engine_->stop());
    feed.stop();
    EXPECT_FALSE(log_.anyFatal());
    // The count is unchanged 1.5 s later, so the loss is reported once and no restart follows it.
    EXPECT_EQ(reportsOf(log_.updates()).size(), 4u);
    auto wav = test::readWav(file);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->sizesConsistent());
    // More than a second of microphone after the loss.
    ASSERT_GT(wav->samples.size(), samplesAtLoss + 48000);
    // Skips another 100 ms, in which mixed audio may still be written. The assertion above keeps
    // the offset within the samples and leaves more than 43200 of them, 0.9 s, to measure.
    const auto tail = std::span<const float>(wav->samples).subspan(samplesAtLoss + 4800);
    EXPECT_GT(amplitudeAt(tail, 440.0), 0.25);
}

TEST_F(SystemAudioFaultsSerial, ALostServerEndsTheStreamWithItsOwnReport) {
    test::ReopeningFifoFeed feed(daemon_.micFifo());
    ASSERT_TRUE(feed.start(test::sineTone(440.0, 0.3f, 1.0), test::AudioFeed::After::Repeat));
    auto started = start(QStringLiteral("lost.wav"));
    ASSERT_TRUE(started) << describe(started).toStdString();
    QCoro::waitFor(engine_->startSystemAudioWithRetry());
    ASSERT_TRUE(waitUntil([&] { return log_.hasLine(QStringLiteral("🔊 Mix #2:")); }, 3000ms));

    // The microphone uses the same daemon and is lost as well, so this test checks the system
    // audio reports and that the stop still completes, not the contents of the file.
    daemon_.kill();
    ASSERT_TRUE(waitUntil([&] { return reportsOf(log_.updates()).size() >= 4; }, 3000ms));
    const std::vector<Update> reports = reportsOf(log_.updates());
    // The first two reports belong to the successful start, so the loss begins at index 2. The
    // wait above guarantees that both indexes exist.
    EXPECT_EQ(reports[2], Update::systemAudioActive(false));
    EXPECT_EQ(reports[3], Update::systemAudioError(
                              QStringLiteral("System audio capture stopped: the connection to the sound server was lost")));
    QCoro::waitFor(engine_->stop());
    feed.stop();
}

}  // namespace
}  // namespace mr
