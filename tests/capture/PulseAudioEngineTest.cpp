// The microphone layer and the engine on a real PulseAudio daemon: the environment's
// "mic" FIFO for a recorded tone, and daemons of the test's own for faults (killed
// server, switched and removed sources, events).
#include <QCoreApplication>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "AudioEngineTestAccess.h"
#include "EngineTestSupport.h"
#include "capture/AudioEngine.h"
#include "platform/Log.h"
#include "platform/PulseMicrophone.h"
#include "support/FakeScreenContentSource.h"
#include "support/FakeSystemAudioSource.h"
#include "support/PrivatePulseDaemon.h"
#include "support/TestEnv.h"
#include "support/WavReader.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;

namespace mr {
namespace {

using namespace enginetest;

// These recordings never start system audio: its source and the content lookup are idle doubles.
std::shared_ptr<SystemAudioSource> idleSystemAudio() { return std::make_shared<test::FakeSystemAudioSource>(); }
// The engine takes this double by reference, so it is a static that stays valid for every engine
// built in the program.
ScreenContentSource& idleContent() {
    static test::FakeScreenContentSource content;
    return content;
}

// ---- the environment's server ----

class AudioEngineSerial : public ::testing::Test {
protected:
    void SetUp() override { MR_REQUIRE_ENV(Pulse); }
    QTemporaryDir dir_;
    // Its callback and log tap keep a raw pointer to this object. The engine is a local of the
    // test body, so it is destroyed before the fixture's log.
    EngineLog log_;
};

TEST_F(AudioEngineSerial, RecordsTheMicToneIntoAFloatWavWithTheDocumentedLines) {
    test::MicFeed feed;
    ASSERT_TRUE(feed.start(test::sineTone(440.0, 0.5f, 1.0), test::AudioFeed::After::Repeat)) << feed.error().toStdString();
    AudioEngine engine(std::make_shared<PulseMicrophone>(), Clock::system(), idleSystemAudio(), idleContent());
    const QString file = dir_.filePath(QStringLiteral("tone.wav"));

    // Device 0 asks for the system default, as the log lines checked below confirm. waitFor runs
    // an event loop until the coroutine has finished, so the result is ready on the next line.
    auto started = QCoro::waitFor(engine.start(file, 0, ScreenCaptureTargetOption::mainDisplay(), log_.callback()));
    ASSERT_TRUE(started) << describe(started).toStdString();
    const auto begin = SteadyClock::now();

    // A file read while recording is a valid WAV whose header covers nearly everything on disk.
    runFor(2000ms);
    auto partial = test::readWav(file);
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->riffWave);
    // Four bytes per mono float sample make 192000 bytes a second. After two seconds of recording
    // the header has to admit to at least one of them.
    EXPECT_GE(partial->dataSize / 4.0 / 48000.0, 1.0);
    // The RIFF size leaves out its own tag and size field, hence the 8. What remains is audio on
    // disk that the header does not cover yet: 96000 bytes, for example, would be a lag of 0.5 s.
    const double headerLagSeconds = double(partial->fileSize - (uint64_t(partial->riffSize) + 8)) / 4.0 / 48000.0;
    EXPECT_GE(headerLagSeconds, 0.0);
    EXPECT_LE(headerLagSeconds, 1.0);

    // Reading the partial file took time too, so only the rest of the three seconds since the
    // start is waited. A negative rest makes runFor return at once.
    runFor(std::chrono::duration_cast<std::chrono::milliseconds>(begin + 3000ms - SteadyClock::now()));
    // Taken before stop, so that the time stopping needs is not counted as recorded audio.
    const double recorded = seconds(SteadyClock::now() - begin);
    QCoro::waitFor(engine.stop());
    feed.stop();

    auto wav = test::readWav(file);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->riffWave);
    EXPECT_TRUE(wav->sizesConsistent());
    // Format tag 3 is IEEE float in a WAV header; 1 would be integer PCM.
    EXPECT_EQ(wav->formatTag, 3);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_EQ(wav->sampleRate, 48000u);
    EXPECT_EQ(wav->bitsPerSample, 32);
    EXPECT_NEAR(wav->seconds(), recorded, 0.2);

    // Leaves 0.2 s out at each end, so that start-up and shutdown cannot blur the tone
    // measurements.
    const auto tone = secondsOf(*wav, 0.2, wav->seconds() - 0.2);
    EXPECT_NEAR(test::zeroCrossingFrequency(tone, 48000.0), 440.0, 1.0);
    // A sine's RMS is its peak divided by the square root of two, here 0.5 / 1.414 = 0.354.
    // Together with the single-frequency amplitude below it shows that the level is unchanged and
    // that hardly anything but the tone was recorded.
    EXPECT_NEAR(test::rms(tone), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(amplitudeAt(tone, 440.0), 0.5, 0.03);
    EXPECT_LT(amplitudeAt(tone, 1000.0), 0.01);

    // The id is computed from the source name alone, so the expected log lines can be built
    // without asking the engine.
    const uint32_t id = PulseMicrophone::hashSourceName(QStringLiteral("mic"));
    const std::vector<QString> lines = log_.lines();
    // Five start lines and five buffer lines are the least expected. The assertion also has to
    // stop the test here, because the next check forms an iterator five lines in.
    ASSERT_GE(lines.size(), 10u);
    EXPECT_THAT(std::vector<QString>(lines.begin(), lines.begin() + 5),
                ElementsAre(QStringLiteral("🎤 Default input device: mic (ID: %1)").arg(id),
                            QStringLiteral("🎤 Using system default input device (ID: %1)").arg(id),
                            QStringLiteral("🎤 Mic hardware format: float32le 1ch 48000Hz"),
                            QStringLiteral("🎤 No conversion needed, formats match"),
                            QStringLiteral("✅ Mic engine started, running=true")));
    // The pattern accepts only peaks that start with 0, so a buffer reaching full scale would fail
    // as well.
    const QRegularExpression bufferLine(QStringLiteral("^🎤 Mic buffer #(\\d+): frames=\\d+, peak=0\\.\\d{6}$"));
    std::vector<int> numbers;
    for (const QString& l : log_.linesWith(QStringLiteral("🎤 Mic buffer #"))) {
        auto m = bufferLine.match(l);
        ASSERT_TRUE(m.hasMatch()) << l.toStdString();
        numbers.push_back(m.captured(1).toInt());
    }
    // The list must match exactly: a sixth numbered line fails just like a missing one, so the
    // logging has to end after five buffers.
    EXPECT_THAT(numbers, ElementsAre(1, 2, 3, 4, 5));
    // An undisturbed recording must show no alarm and no restart, and no mix line either, since
    // system audio was never started.
    EXPECT_FALSE(log_.hasLine(QStringLiteral("🚨")));
    EXPECT_FALSE(log_.hasLine(QStringLiteral("configuration changed")));
    EXPECT_FALSE(log_.hasLine(QStringLiteral("🔊 Mix #")));
}

// ---- no server at all ----

TEST(PulseMicrophoneTest, WithoutASoundServerStartFailsWithNoMicrophone) {
    QTemporaryDir dir;
    EngineLog log;
    PulseMicrophone::Options options;
    // A socket path inside a fresh temporary directory has no listener, and naming it keeps the
    // microphone away from a server that may be running on the machine.
    options.server = QStringLiteral("unix:") + dir.filePath(QStringLiteral("nobody-listens"));
    AudioEngine engine(std::make_shared<PulseMicrophone>(options), Clock::system(), idleSystemAudio(), idleContent());
    auto started = QCoro::waitFor(engine.start(dir.filePath(QStringLiteral("rec.wav")), 0,
                                               ScreenCaptureTargetOption::mainDisplay(), log.callback()));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), QStringLiteral("No microphone available"));
    // Only the fixed part of the line is compared; the status after it is left open.
    EXPECT_TRUE(log.hasLine(QStringLiteral("⚠️ Could not get default input device (status: ")));
    EXPECT_TRUE(log.hasLine(QStringLiteral("❌ Could not connect to the sound server: ")));
    // A start that fails for want of a microphone must not leave an empty recording behind.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("rec.wav"))));
}

// ---- servers of the test's own ----

class PulseFaultsSerial : public ::testing::Test {
protected:
    // Each test gets a daemon of its own, so killing it or changing its sources cannot disturb the
    // environment's server. start() hands back a reason only on failure, and a fatal failure in
    // SetUp keeps the test body from running.
    void SetUp() override {
        MR_REQUIRE_ENV(Pulse);
        if (auto why = daemon_.start()) FAIL() << why->toStdString();
        PulseMicrophone::Options options;
        options.server = daemon_.server();
        mic_ = std::make_shared<PulseMicrophone>(options);
    }

    // Loads another pipe source; returns its module index.
    QString loadPipeSource(const QString& name, int rate = 48000, int channels = 1) {
        // The module reads raw samples from a FIFO named after the source. The description is set
        // to the same name, so tests can expect one string for both source and device name. The
        // index is trimmed because it is later passed back to unload-module; an empty result means
        // that loading failed.
        auto index = daemon_.pactl({QStringLiteral("load-module"), QStringLiteral("module-pipe-source"),
                                    QStringLiteral("source_name=") + name,
                                    QStringLiteral("file=") + daemon_.path(name + QStringLiteral(".fifo")),
                                    QStringLiteral("format=float32le"), QStringLiteral("rate=%1").arg(rate),
                                    QStringLiteral("channels=%1").arg(channels),
                                    QStringLiteral("source_properties=device.description=") + name});
        return index ? index->trimmed() : QString();
    }

    // Starts on device 0, so the recording begins on whichever source is the default at that
    // moment. The file name is relative to the temporary directory.
    std::expected<void, AudioEngineError> start(AudioEngine& engine, const QString& file) {
        return QCoro::waitFor(engine.start(dir_.filePath(file), 0, ScreenCaptureTargetOption::mainDisplay(),
                                           log_.callback()));
    }

    // Declared first and so destroyed last: the fixture's microphone is released while the daemon
    // object still exists.
    test::PrivatePulseDaemon daemon_;
    std::shared_ptr<PulseMicrophone> mic_;
    QTemporaryDir dir_;
    EngineLog log_;
};

TEST_F(PulseFaultsSerial, SourcesHaveStableIdsAndTheListLeavesMonitorsOut) {
    const QString module = loadPipeSource(QStringLiteral("mic2"));
    ASSERT_FALSE(module.isEmpty());
    auto devices = mic_->inputDevices();
    ASSERT_TRUE(devices) << devices.error().message().toStdString();
    const uint32_t micId = PulseMicrophone::hashSourceName(QStringLiteral("mic"));
    const uint32_t mic2Id = PulseMicrophone::hashSourceName(QStringLiteral("mic2"));
    // Zero means the system default when a recording starts, so no real source may have it as its
    // id.
    EXPECT_NE(micId, 0u);
    // ElementsAre demands exactly these two in this order, so a monitor source in the list would
    // fail the test. The last field marks the default source, which is mic until a test changes
    // it.
    EXPECT_THAT(*devices, ElementsAre(AudioInputDevice{micId, QStringLiteral("mic"), true},
                                      AudioInputDevice{mic2Id, QStringLiteral("mic2"), false}));
    EXPECT_EQ(mic_->defaultInputDevice(), micId);
    EXPECT_EQ(mic_->sourceName(mic2Id), QStringLiteral("mic2"));

    // Plugged again, the source gets a new server index but keeps its id.
    ASSERT_TRUE(daemon_.pactl({QStringLiteral("unload-module"), module}));
    ASSERT_FALSE(loadPipeSource(QStringLiteral("mic2")).isEmpty());
    auto again = mic_->inputDevices();
    ASSERT_TRUE(again);
    // Stops the test on a short list, since the next check indexes the second entry.
    ASSERT_EQ(again->size(), 2u);
    EXPECT_EQ((*again)[1].id, mic2Id);
    EXPECT_EQ(mic_->deviceName(mic2Id), QStringLiteral("mic2"));
    EXPECT_EQ(mic_->deviceFormat(mic2Id)->description, QStringLiteral("float32le 1ch 48000Hz"));
}

TEST_F(PulseFaultsSerial, RestartEventsComeForLostOrMovedStreamsAndDefaultChangesButNotForPropertyChanges) {
    ASSERT_FALSE(loadPipeSource(QStringLiteral("mic2")).isEmpty());
    const uint32_t mic2Id = PulseMicrophone::hashSourceName(QStringLiteral("mic2"));
    test::ReopeningFifoFeed feed(daemon_.micFifo());
    ASSERT_TRUE(feed.start(test::sineTone(440.0, 0.3f, 1.0), test::AudioFeed::After::Repeat));

    // The counters live on the heap because the callbacks hold their own shared copies: a Probe
    // can be moved or replaced while a callback still counts. They are atomic since the test polls
    // them meanwhile.
    struct Probe {
        std::unique_ptr<MicrophoneCapture> capture;
        std::unique_ptr<MicrophoneCapture::Observation> observation;
        std::shared_ptr<std::atomic<int>> events = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<std::atomic<int>> blocks = std::make_shared<std::atomic<int>>(0);
    };
    auto open = [&](uint32_t device) {
        Probe p;
        auto blocks = p.blocks;
        auto capture = mic_->startCapture(device, AudioFormat{48000.0, 1},
                                          [blocks](const float*, uint32_t, const AudioFormat&) { ++*blocks; });
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
        // return a Probe. On failure the capture stays null, which the callers assert.
        EXPECT_TRUE(capture) << (capture ? std::string() : capture.error().message().toStdString());
        if (!capture) return p;
        p.capture = std::move(*capture);
        auto events = p.events;
        p.observation = p.capture->observeConfigurationChange([events] { ++*events; });
        return p;
    };
    const auto pactl = [&](QStringList args) { return daemon_.pactl(args).has_value(); };

    // Volume and mute of our own source: property changes only.
    Probe onMic = open(0);
    ASSERT_TRUE(onMic.capture);
    // Audio has to flow before the properties change; on a stream that never ran, zero events
    // would prove nothing.
    EXPECT_TRUE(waitUntil([&] { return *onMic.blocks > 3; }, 3000ms));
    EXPECT_TRUE(onMic.capture->isRunning());
    ASSERT_TRUE(pactl({QStringLiteral("set-source-volume"), QStringLiteral("mic"), QStringLiteral("80%")}));
    ASSERT_TRUE(pactl({QStringLiteral("set-source-mute"), QStringLiteral("mic"), QStringLiteral("1")}));
    ASSERT_TRUE(pactl({QStringLiteral("set-source-mute"), QStringLiteral("mic"), QStringLiteral("0")}));
    // The absence of an event cannot be waited for, so an unwanted one gets half a second to
    // arrive.
    runFor(500ms);
    EXPECT_EQ(*onMic.events, 0);

    // The default source changes.
    ASSERT_TRUE(pactl({QStringLiteral("set-default-source"), QStringLiteral("mic2")}));
    EXPECT_TRUE(waitUntil([&] { return *onMic.events == 1; }, 3000ms));
    // Lets go of the first capture before the next one opens. The step below takes the first
    // source output in the server's list for its own.
    onMic = Probe{};

    // Our stream is moved to another source.
    Probe moved = open(PulseMicrophone::hashSourceName(QStringLiteral("mic")));
    ASSERT_TRUE(moved.capture);
    auto outputs = daemon_.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("source-outputs")});
    ASSERT_TRUE(outputs && !outputs->isEmpty());
    // The short list separates its fields by tabs and begins with the index, so the first field of
    // the whole text is the index of the first stream.
    const QString output = outputs->split(QLatin1Char('\t')).value(0);
    ASSERT_TRUE(pactl({QStringLiteral("move-source-output"), output, QStringLiteral("mic2")}));
    EXPECT_TRUE(waitUntil([&] { return *moved.events == 1; }, 3000ms));
    moved = Probe{};

    // Our source is removed: reported once, although the server also moves or ends the stream.
    Probe onMic2 = open(mic2Id);
    ASSERT_TRUE(onMic2.capture);
    const auto modules = daemon_.pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")});
    ASSERT_TRUE(modules);
    QString mic2Module;
    // A module's arguments are part of its line, so the source name finds the right one; the line
    // for plain mic does not contain the longer text. The first tab-separated field is the index
    // to unload.
    for (const QString& line : modules->split(QLatin1Char('\n'))) {
        if (line.contains(QStringLiteral("source_name=mic2"))) mic2Module = line.split(QLatin1Char('\t')).value(0);
    }
    ASSERT_TRUE(pactl({QStringLiteral("unload-module"), mic2Module}));
    EXPECT_TRUE(waitUntil([&] { return *onMic2.events >= 1; }, 3000ms));
    // A second report could follow the first, so the exact count is checked after a pause. Waiting
    // for a count of one would succeed on the first event and miss the next.
    runFor(300ms);
    EXPECT_EQ(*onMic2.events, 1);
}

TEST_F(PulseFaultsSerial, SwitchingBetweenTwoPipeSourcesMidRecordingPutsTheSecondSourceInTheFile) {
    ASSERT_FALSE(loadPipeSource(QStringLiteral("mic2")).isEmpty());
    const uint32_t micId = PulseMicrophone::hashSourceName(QStringLiteral("mic"));
    const uint32_t mic2Id = PulseMicrophone::hashSourceName(QStringLiteral("mic2"));
    // Each source carries its own frequency, 440 Hz on mic and 1000 Hz on mic2, so the tone found
    // in a stretch of the file tells which source was recorded there.
    test::ReopeningFifoFeed low(daemon_.micFifo());
    test::ReopeningFifoFeed high(daemon_.path(QStringLiteral("mic2.fifo")));
    ASSERT_TRUE(low.start(test::sineTone(440.0, 0.4f, 1.0), test::AudioFeed::After::Repeat));
    ASSERT_TRUE(high.start(test::sineTone(1000.0, 0.4f, 1.0), test::AudioFeed::After::Repeat));

    AudioEngine engine(mic_, Clock::system(), idleSystemAudio(), idleContent());
    auto started = start(engine, QStringLiteral("switch.wav"));
    ASSERT_TRUE(started) << describe(started).toStdString();
    runFor(1200ms);

    // The system default moves to mic2: the microphone restarts once and stays on the
    // device the recording began on.
    ASSERT_TRUE(daemon_.pactl({QStringLiteral("set-default-source"), QStringLiteral("mic2")}));
    EXPECT_TRUE(waitUntil([&] { return log_.hasLine(QStringLiteral("✅ Mic engine restarted after config change (#1)")); },
                          3000ms));
    // The recording was started on device 0, yet the restart names mic's id. Asking for the
    // default again would have landed on mic2.
    EXPECT_TRUE(log_.hasLine(QStringLiteral("🎤 Explicitly set input device ID: %1").arg(micId)));
    runFor(1200ms);

    // The user picks mic2.
    QCoro::waitFor(engine.selectInputDevice(mic2Id));
    // Checked without polling: the line has to be there once the awaited switch is done.
    EXPECT_TRUE(log_.hasLine(QStringLiteral("🎤 Switched input device to ID %1 mid-recording").arg(mic2Id)));
    runFor(1500ms);
    QCoro::waitFor(engine.stop());

    auto wav = test::readWav(dir_.filePath(QStringLiteral("switch.wav")));
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->sizesConsistent());
    // The first stretch ends at 1.0 s, inside the 1.2 s before the default changed. The second
    // lies in the last second, inside the 1.5 s after the switch to mic2, so neither contains a
    // changeover.
    const auto before = secondsOf(*wav, 0.2, 1.0);
    const auto after = secondsOf(*wav, wav->seconds() - 1.0, wav->seconds() - 0.1);
    EXPECT_GT(amplitudeAt(before, 440.0), 0.3);
    EXPECT_LT(amplitudeAt(before, 1000.0), 0.02);
    EXPECT_GT(amplitudeAt(after, 1000.0), 0.3);
    EXPECT_LT(amplitudeAt(after, 440.0), 0.02);
    // The new default counts as a configuration change, the user's own switch must not.
    EXPECT_EQ(log_.linesWith(QStringLiteral("configuration changed")).size(), 1u);
    EXPECT_FALSE(log_.anyFatal());
}

TEST_F(PulseFaultsSerial, RecordingGoesOnAfterTheSoundServerIsKilledAndStartedAgain) {
    // The feed is started once and left alone, yet the tone is expected again after the daemon's
    // return, so it has to carry on with the FIFO the new daemon reads.
    test::ReopeningFifoFeed feed(daemon_.micFifo());
    ASSERT_TRUE(feed.start(test::sineTone(440.0, 0.4f, 1.0), test::AudioFeed::After::Repeat));
    AudioEngine engine(mic_, Clock::system(), idleSystemAudio(), idleContent());
    const QString file = dir_.filePath(QStringLiteral("survivor.wav"));
    auto started = start(engine, QStringLiteral("survivor.wav"));
    ASSERT_TRUE(started) << describe(started).toStdString();
    // Makes sure that the microphone really delivers before the server goes away.
    ASSERT_TRUE(waitUntil([&] { return log_.hasLine(QStringLiteral("🎤 Mic buffer #5:")); }, 3000ms));
    runFor(500ms);

    daemon_.kill();
    // With the server gone, the immediate restart has to fail. Waiting for that line before the
    // daemon returns leaves the recovery to the watchdog.
    EXPECT_TRUE(waitUntil([&] { return log_.hasLine(QStringLiteral("❌ Failed to restart mic engine: ")); }, 3000ms));
    runFor(300ms);
    // The microphone keeps the server address it got in SetUp, so recovery depends on the daemon
    // coming back at the same address.
    if (auto why = daemon_.start()) FAIL() << why->toStdString();

    ASSERT_TRUE(waitUntil([&] { return log_.hasLine(QStringLiteral("✅ Mic watchdog: engine restarted (#")); }, 8000ms));
    // Marks how far the file had got at the restart; only samples after this point can show that
    // the microphone is back.
    const size_t samplesAtRestart = test::readWav(file)->samples.size();
    runFor(1500ms);
    QCoro::waitFor(engine.stop());
    feed.stop();

    EXPECT_TRUE(log_.hasLine(QStringLiteral("🚨 Mic watchdog: engine not running, restarting mic engine")));
    EXPECT_FALSE(log_.anyFatal());
    auto wav = test::readWav(file);
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->sizesConsistent());
    EXPECT_EQ(wav->formatTag, 3);
    EXPECT_EQ(wav->sampleRate, 48000u);
    // The microphone came back: more than a second of tone after the restart.
    ASSERT_GT(wav->samples.size(), samplesAtRestart + 48000);
    // Skips another 4800 samples, 0.1 s, to keep the restart's edge out of the measurement. The
    // assertion above guarantees that this offset lies within the file.
    const auto tail = std::span<const float>(wav->samples).subspan(samplesAtRestart + 4800);
    EXPECT_GT(amplitudeAt(tail, 440.0), 0.3);
}

TEST_F(PulseFaultsSerial, SourceInItsOwnFormatGoesThroughTheConverter) {
    ASSERT_FALSE(loadPipeSource(QStringLiteral("wide"), 44100, 2).isEmpty());
    // Interleaved 44.1 kHz stereo frames, written as a float stream.
    const std::vector<float> frames = test::sineBlock(441.0, 0.4, 44100.0, 44100, 2);
    test::ReopeningFifoFeed feed(daemon_.path(QStringLiteral("wide.fifo")));
    ASSERT_TRUE(feed.start(frames, test::AudioFeed::After::Repeat));

    PulseMicrophone::Options options;
    options.server = daemon_.server();
    // Leaves the stream at 44.1 kHz stereo, so the engine's own converter has to do the work. The
    // fixture's microphone lacks this option, hence a second one on the same daemon.
    options.keepSourceFormat = true;
    AudioEngine engine(std::make_shared<PulseMicrophone>(options), Clock::system(), idleSystemAudio(), idleContent());
    const QString file = dir_.filePath(QStringLiteral("wide.wav"));
    auto started = QCoro::waitFor(engine.start(file, PulseMicrophone::hashSourceName(QStringLiteral("wide")),
                                               ScreenCaptureTargetOption::mainDisplay(), log_.callback()));
    ASSERT_TRUE(started) << describe(started).toStdString();
    runFor(2500ms);
    QCoro::waitFor(engine.stop());

    EXPECT_TRUE(log_.hasLine(QStringLiteral("🎤 Mic hardware format: float32le 2ch 44100Hz")));
    EXPECT_TRUE(log_.hasLine(QStringLiteral("🎤 Converter created: 44100.0Hz/2ch → 48000.0Hz/1ch")));
    auto wav = test::readWav(file);
    ASSERT_TRUE(wav);
    // Guarantees that at least 0.3 s is left after 0.1 s is cut from each end.
    ASSERT_GT(wav->seconds(), 0.5);
    const auto tone = secondsOf(*wav, 0.1, wav->seconds() - 0.1);
    // The frequency exposes a wrong rate: 44.1 kHz frames written unconverted into a 48 kHz file
    // would read as 441 * 48000 / 44100 = 480 Hz, far outside the tolerance of 2 Hz.
    EXPECT_NEAR(test::zeroCrossingFrequency(tone, 48000.0), 441.0, 2.0);
    EXPECT_NEAR(amplitudeAt(tone, 441.0), 0.4, 0.04);
}

}  // namespace
}  // namespace mr
