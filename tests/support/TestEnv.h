#pragma once
// Helpers for tests that use the real parts of the test environment.
//
// The environment (scripts/testenv, started by scripts/test) exports:
//   DISPLAY                   Xvfb, 1920x1080x24
//   PULSE_SERVER              a private PulseAudio daemon: default sink "speakers" (a null
//                             sink; "speakers.monitor" is the system audio), default source
//                             "mic" (a pipe source)
//   MR_TEST_MIC_FIFO          the FIFO behind "mic": float32le, mono, 48000 Hz
//   PULSE_CLIENTCONFIG        autospawn off
//   DBUS_SESSION_BUS_ADDRESS  a private session bus with an unlocked GNOME Keyring whose
//                             "login" collection is the default one
//   HOME, XDG_RUNTIME_DIR     temporary folders
//   MR_TEST_ENV=1
//
// Missing parts: start such a test with MR_REQUIRE_ENV(X11), MR_REQUIRE_ENV(Pulse) or
// MR_REQUIRE_ENV(Keyring). Without the part the test is skipped, or fails when CI=true.
//
// Serial tests: scripts/test runs tests in parallel, except those whose gtest suite name
// ends in "Serial" (the ctest name matches 'Serial\.'), which run one at a time after the
// rest. Every test that writes into the mic FIFO, plays into "speakers", records from the
// sound server or changes its modules must be one of them:
//   TEST(AudioEngineSerial, RecordsTheMicTone) / class MicCaptureSerial : public ::testing::Test
// Tests on the keyring use their own account names and may run in parallel.
//
// The mic FIFO: the "mic" source delivers only what is written into the FIFO, and
// nothing (not silence) while nobody writes. PulseAudio holds the FIFO open read-write
// itself, so a writer's open never blocks and the source never sees end-of-file; the
// scripts therefore keep no writer of their own open. PulseAudio drains the FIFO only
// while something records from "mic", and as fast as data comes (unpaced writes arrive
// in a burst). So MicFeed paces the writing in real time (10 ms chunks), shrinks the
// FIFO to 16 KiB (about 85 ms), throws away what an earlier writer left in it when it
// starts, and drops the chunks that do not fit while nobody records, as a real
// microphone would. Start the MicFeed before the recorder when stale sound matters, and
// keep it running (After::Silence) where a recorder needs a steady mic: with no writer
// a record stream on "mic" simply gets no data.

#include <QString>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

struct pa_simple;

namespace mr::test {

enum class EnvPart { X11, Pulse, Keyring };

// CI=true: a missing part of the environment fails the test instead of skipping it.
bool mrTestEnvRequired();

// Absent when the part is there and answers; otherwise why it is not usable.
// Checked once per process.
std::optional<QString> missingEnvPart(EnvPart part);

inline constexpr int kTestSampleRate = 48000;

// A sine tone, mono float samples at sampleRate.
std::vector<float> sineTone(double frequencyHz, float amplitude, double seconds, int sampleRate = kTestSampleRate);

// Writes mono float32 samples at 48000 Hz from a background thread, paced so that
// one second of audio takes about one second. Stoppable at any time.
class AudioFeed {
public:
    enum class After {
        Stop,     // the thread ends after the last sample
        Repeat,   // the samples again, until stop()
        Silence,  // zeros, until stop()
    };

    virtual ~AudioFeed();
    AudioFeed(const AudioFeed&) = delete;
    AudioFeed& operator=(const AudioFeed&) = delete;

    // False, with error() saying why, when the destination cannot be opened.
    bool start(std::vector<float> samples, After after = After::Stop);
    void stop();
    // True once every sample has been written (or dropped) once.
    bool waitUntilDone(std::chrono::milliseconds timeout);

    int64_t framesWritten() const { return written_; }
    // Frames that found nobody listening (mic FIFO full) and were thrown away.
    int64_t framesDropped() const { return dropped_; }
    QString error() const;

protected:
    AudioFeed() = default;
    // Called on the caller's thread by start().
    virtual bool open(QString& error) = 0;
    // Called on the feed thread; false when the frames were dropped.
    virtual bool write(const float* data, size_t frames) = 0;
    // Called on the feed thread after the last write; finished says whether it ran to the end.
    virtual void close(bool finished) = 0;
    void fail(const QString& error);

private:
    void run(std::vector<float> samples, After after);

    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool stopRequested_ = false;
    bool firstPassDone_ = false;
    QString error_;
    std::atomic<int64_t> written_{0};
    std::atomic<int64_t> dropped_{0};
};

// Into the "mic" source through MR_TEST_MIC_FIFO.
class MicFeed final : public AudioFeed {
public:
    MicFeed() = default;
    ~MicFeed() override;

private:
    bool open(QString& error) override;
    bool write(const float* data, size_t frames) override;
    void close(bool finished) override;
    int fd_ = -1;
};

// Played into the "speakers" sink (a PulseAudio playback stream), so it shows up
// on "speakers.monitor", the system audio.
class SpeakerFeed final : public AudioFeed {
public:
    struct Options {
        // Absent: the environment's server.
        std::optional<QString> server;
        QString sink = QStringLiteral("speakers");
        // How far the stream runs ahead of the paced writes: a longer buffer rides out a writer
        // that a loaded machine holds up, instead of playing a gap.
        std::chrono::milliseconds buffer{50};
    };
    SpeakerFeed() = default;
    explicit SpeakerFeed(Options options) : options_(std::move(options)) {}
    ~SpeakerFeed() override;

private:
    bool open(QString& error) override;
    bool write(const float* data, size_t frames) override;
    void close(bool finished) override;
    Options options_;
    pa_simple* stream_ = nullptr;
};

}  // namespace mr::test

// Skips the test when the part is missing, or fails it when CI=true.
// part: X11, Pulse or Keyring. Use in a TEST body or in SetUp().
#define MR_REQUIRE_ENV(part)                                                                \
    do {                                                                                    \
        if (const auto mrWhyMissing_ = ::mr::test::missingEnvPart(::mr::test::EnvPart::part)) { \
            if (::mr::test::mrTestEnvRequired()) {                                          \
                FAIL() << "CI=true and " #part " is missing: " << mrWhyMissing_->toStdString(); \
            } else {                                                                        \
                GTEST_SKIP() << #part " is missing: " << mrWhyMissing_->toStdString();      \
            }                                                                               \
        }                                                                                   \
    } while (0)
