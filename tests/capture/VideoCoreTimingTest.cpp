// The file's time line: what the core writes for frames and audio arriving at
// chosen times, read back from the MP4 with ffprobe.
#include "capture/VideoCore.h"
#include "support/FakeScreenFrameSource.h"
#include "support/LogCapture.h"
#include "support/Mp4Probe.h"

#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

extern "C" {
#include <libswresample/swresample.h>
}

#include <cmath>

namespace mr {

// Reaches the core's writer on its queue.
struct VideoCoreTestAccess {
    // Hands a block over at the clock's time while the writer's converter is
    // broken, as a failing conversion would be; it works again afterwards.
    static void appendWithFailingConversion(VideoCore& core, std::vector<float> samples) {
        // The hand-over time is read before the job is posted, so waiting for the queue cannot
        // make the block look later.
        const Nanos hostTime = core.deps_.clock->monotonic();
        // The converter belongs to the writer's queue and may be touched only there. Capturing by
        // reference is fine because the call returns after the job has run.
        core.videoQueue_.postAndWait([&] {
            SwrContext* converter = core.bundle_ ? core.bundle_->audioConverter_ : nullptr;
            // Without a running recording there is no bundle and thus no converter. The ASSERT
            // leaves only the job, not the calling test.
            ASSERT_NE(converter, nullptr);
            // Closing leaves the context allocated with its options but uninitialised, so a
            // conversion fails and swr_init can bring it back.
            swr_close(converter);
            core.appendAudioOnQueue(std::move(samples), hostTime);
            // Initialised again only if the append has not already done so.
            if (!swr_is_initialized(converter)) swr_init(converter);
        });
    }
};

namespace {

using namespace std::chrono_literals;
using test::FakeScreenFrameSource;
using test::probeMp4;

constexpr int kWidth = 64;
constexpr int kHeight = 36;
constexpr double kFrame = 1.0 / 30;
// An AAC packet holds 1024 samples, about 23.2 ms at 44.1 kHz. This is the regular step between
// audio packets and the grain to which a track's end can be known.
constexpr double kAacFrame = 1024.0 / 44100;
// The AAC encoder's first packet carries one frame of priming ahead of the first sample.
constexpr double kAacPriming = kAacFrame;

// Rounds to the nearest nanosecond, so a product that lands just under a whole number does not
// lose one.
Nanos seconds(double s) { return Nanos(int64_t(std::llround(s * 1e9))); }

std::vector<float> tone(int samples) {
    std::vector<float> out(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) out[size_t(i)] = 0.3f * std::sin(2 * M_PI * 440.0 * i / 48000.0);
    return out;
}

// Runs a real core, with its real writer and file, on a manual clock and a frame source that the
// test feeds. Audio is timed by the clock at hand-over, whereas frames bring their own time, so a
// test controls the two separately.
class VideoCoreTimingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        VideoCore::Dependencies deps;
        deps.frameSource = source;
        // Answers every target with the same small area, so no display has to exist.
        deps.resolveTarget =
            [](ScreenCaptureTargetOption) -> QCoro::Task<std::expected<VideoCaptureSetup, VideoRecorderError>> {
            co_return VideoCaptureSetup{{ScreenCaptureContent::DisplayArea{{0, 0, kWidth, kHeight}}}, kWidth, kHeight};
        };
        deps.clock = &clock;
        core = std::make_unique<VideoCore>(std::move(deps));
    }

    QUrl start() {
        const QUrl url = QUrl::fromLocalFile(dir.filePath("out.mp4"));
        auto ok = startOn(url);
        EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message().toStdString());
        return url;
    }

    // Hands the error back for the tests of failing starts; start() is the variant that expects
    // success.
    std::expected<void, VideoRecorderError> startOn(const QUrl& url) {
        return QCoro::waitFor(core->start(ScreenCaptureTargetOption::mainDisplay(), url));
    }

    // The monotonic clock moves to `at` (seconds), then a block is handed over.
    void audioAt(double at, int samples = 4800) {
        const Nanos target = seconds(at);
        const Nanos now = clock.monotonic();
        // The clock never goes back: a time already passed hands the block over at the current
        // time. Anything below a whole millisecond is cut off.
        if (target > now) clock.advance(std::chrono::duration_cast<Millis>(target - now));
        core->appendAudio(tone(samples));
    }

    // Emitting a frame does not move the clock.
    void frameAt(double pts, std::optional<Nanos> duration = seconds(kFrame),
                 std::optional<ScreenFrameStatus> status = ScreenFrameStatus::complete) {
        ASSERT_TRUE(source->emitFrame(seconds(pts), duration, status));
    }

    ManualClock clock;
    std::shared_ptr<FakeScreenFrameSource> source = std::make_shared<FakeScreenFrameSource>();
    QTemporaryDir dir;
    // The core holds a plain pointer to the clock, so it is declared last and destroyed first.
    std::unique_ptr<VideoCore> core;
};

std::vector<double> ptsOf(const std::vector<test::ProbedPacket>& packets) {
    std::vector<double> out;
    for (const auto& p : packets) out.push_back(p.pts);
    return out;
}

TEST_F(VideoCoreTimingTest, FirstAcceptedFramePlacesFramesAndAudioOnTheTimeLine) {
    start();
    audioAt(999.9);                                        // before any frame: dropped
    frameAt(999.95, seconds(kFrame), ScreenFrameStatus::idle);  // not complete: not the first frame
    frameAt(1000.0);                                       // track time 0
    frameAt(999.98);                                       // earlier than the first: dropped
    frameAt(1000.1, seconds(kFrame), ScreenFrameStatus::idle);
    frameAt(1000.2, seconds(kFrame), ScreenFrameStatus::blank);
    frameAt(1000.3, seconds(kFrame), std::nullopt);        // no status attached: written
    audioAt(1000.2);                                       // handed over 0.2 s after the first frame
    // Adds blocks at 1000.3, 1000.4 and 1000.5, which makes four with the one at 1000.2.
    for (double t = 1000.3; t < 1000.55; t += 0.1) audioAt(t);
    frameAt(1000.5);
    const QUrl url = core->stop().value();

    const auto probe = probeMp4(url.toLocalFile());
    ASSERT_TRUE(probe.error.isEmpty()) << probe.error.toStdString();
    const auto video = ptsOf(probe.packetsOf("video"));
    // The frames at 1000.0, 1000.3 and 1000.5 remain. The idle, blank and too early ones leave no
    // packet.
    ASSERT_EQ(video.size(), 3u);
    EXPECT_NEAR(video[0], 0.0, 1e-4);
    EXPECT_NEAR(video[1], 0.3, 1e-4);
    EXPECT_NEAR(video[2], 0.5, 1e-4);
    const auto* audio = probe.stream("audio");
    ASSERT_NE(audio, nullptr);
    // The track starts with the first block after the first frame, at its hand-over time.
    EXPECT_NEAR(audio->startTime + kAacPriming, 0.2, 0.001);
    // Four blocks of 0.1 s from 0.2 on end at 0.6. The end is exact only to one AAC packet.
    EXPECT_NEAR(audio->startTime + audio->duration, 0.2 + 4 * 0.1, kAacFrame);
}

TEST_F(VideoCoreTimingTest, LastFrameLastsItsOwnDurationOrAThirtiethOfASecond) {
    struct Case {
        const char* name;
        std::optional<Nanos> duration;
        double expected;
    };
    const Case cases[] = {
        {"invalid duration", std::nullopt, kFrame},
        {"zero duration", Nanos(0), kFrame},
        {"own duration", seconds(0.1), 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        frameAt(10.0);
        // The first frame lasts until this one, 0.5 s, whatever its own duration says; only the
        // last frame needs a duration of its own. With 0.1 s the track is 0.6 s long.
        frameAt(10.5, c.duration);
        const auto probe = probeMp4(core->stop().value().toLocalFile());
        const auto video = probe.packetsOf("video");
        ASSERT_EQ(video.size(), 2u);
        EXPECT_NEAR(video[1].pts, 0.5, 1e-4);
        EXPECT_NEAR(video[1].duration, c.expected, 1e-4);
        EXPECT_NEAR(probe.stream("video")->duration, 0.5 + c.expected, 1e-3);
    }
}

TEST_F(VideoCoreTimingTest, StreamThatEndsByItselfHoldsItsLastFrameWhileAudioGoesOnToStop) {
    test::LogCapture log;
    start();
    // Handed over before the first frame, so it is dropped and does not count towards the length.
    audioAt(5.0, 480);
    // Thirty frames cover one second, and the ten blocks after them cover the same second.
    for (int i = 0; i < 30; ++i) frameAt(5.0 + i * kFrame);
    for (int i = 0; i < 10; ++i) audioAt(5.0 + i * 0.1);
    ASSERT_TRUE(source->endStream(QStringLiteral("The captured window is no longer available.")));
    // The last block is handed over at 7.9 and ends at 8.0, which is 3.0 s after the first frame.
    for (int i = 10; i < 30; ++i) audioAt(5.0 + i * 0.1);  // 2 s more after the window went
    const auto probe = probeMp4(core->stop().value().toLocalFile());
    const QStringList logged = log.all();

    const auto* video = probe.stream("video");
    const auto* audio = probe.stream("audio");
    ASSERT_TRUE(video && audio);
    const double audioEnd = audio->startTime + audio->duration;
    EXPECT_NEAR(audioEnd, 3.0, 2 * kAacFrame);
    EXPECT_NEAR(video->startTime + video->duration, audioEnd, 0.02);
    // The gap of two seconds is filled by stretching the last frame, not by writing it again, so
    // the count stays at 30.
    EXPECT_EQ(video->frameCount, 30);
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        QStringLiteral("SCStream stopped with error: The captured window is no longer available.")),
              logged.end());
}

TEST_F(VideoCoreTimingTest, AudioIsPlacedBySampleCountAndStartsAgainOnlyAfterAGap) {
    start();
    frameAt(1.0);
    // 100 ms blocks handed over with up to 150 ms of jitter either way: one run.
    const double handOver[] = {1.0, 1.15, 1.2, 1.25, 1.45, 1.5, 1.6, 1.7};
    for (double t : handOver) audioAt(t);
    // Then nothing for half a second: the next block starts where it was handed over.
    audioAt(2.3);
    audioAt(2.4);
    frameAt(2.5);
    const auto probe = probeMp4(core->stop().value().toLocalFile());

    const auto audio = probe.packetsOf("audio");
    ASSERT_GT(audio.size(), 10u);
    int jumps = 0;
    double jumpTo = 0;
    for (size_t i = 1; i < audio.size(); ++i) {
        const double step = audio[i].pts - audio[i - 1].pts;
        // Within a run, packets are exactly one AAC frame apart; any other step marks the start of
        // a new run.
        if (std::abs(step - kAacFrame) > 1e-4) {
            ++jumps;
            jumpTo = audio[i].pts;
        }
    }
    EXPECT_EQ(jumps, 1);
    EXPECT_NEAR(jumpTo, 1.3, 0.001);  // 2.3 s on the clock, 1.0 s after the first frame
    EXPECT_NEAR(probe.stream("audio")->startTime, 0.0, 0.001);
}

TEST_F(VideoCoreTimingTest, BlockWhoseConversionFailsLeavesAGapAndTheRestKeepsItsTime) {
    test::LogCapture log;
    start();
    frameAt(1.0);
    audioAt(1.0);
    audioAt(1.1);
    // Moves the clock from 1.1 to 1.2 by hand, as this block does not go through audioAt().
    clock.advance(Millis(100));
    VideoCoreTestAccess::appendWithFailingConversion(*core, tone(4800));  // the block of 1.2 s is lost
    // Five blocks, from 1.3 to 1.7, so the audio ends at 1.8, or 0.8 s after the first frame.
    for (double t = 1.3; t < 1.75; t += 0.1) audioAt(t);
    frameAt(1.8);
    const auto probe = probeMp4(core->stop().value().toLocalFile());
    const QStringList logged = log.all();

    const auto audio = probe.packetsOf("audio");
    ASSERT_GT(audio.size(), 10u);
    std::vector<double> jumpsTo;
    for (size_t i = 1; i < audio.size(); ++i) {
        if (std::abs(audio[i].pts - audio[i - 1].pts - kAacFrame) > 1e-4) jumpsTo.push_back(audio[i].pts);
    }
    // The blocks after the lost one play where they were handed over, not 0.1 s early.
    ASSERT_EQ(jumpsTo.size(), 1u);
    // The lost block covered 0.2 to 0.3 s, and the next one starts at 0.3. Joined on directly, it
    // would play at 0.2 and there would be no jump.
    EXPECT_NEAR(jumpsTo[0], 0.3, 0.001);
    const auto* track = probe.stream("audio");
    ASSERT_NE(track, nullptr);
    EXPECT_NEAR(track->startTime + track->duration, 0.8, kAacFrame);
    // Exactly one message: the blocks after the lost one were converted normally again.
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const QString& l) { return l.startsWith("AAC pre-encode converter error: "); }),
              1);
}

TEST_F(VideoCoreTimingTest, StopWithoutAnyAcceptedFrameFailsAndLeavesNoFile) {
    const QUrl url = start();
    // An idle frame does not open the time line, so the audio after it has nothing to be placed
    // against and is dropped as well.
    frameAt(1.0, seconds(kFrame), ScreenFrameStatus::idle);
    audioAt(1.1);
    auto stopped = core->stop();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "Could not set up video writer: finishWriting status=0 error=nil");
    EXPECT_FALSE(QFileInfo::exists(url.toLocalFile()));
    // The failed stop has still ended the recording, so a second one finds nothing to stop.
    EXPECT_EQ(core->stop().error(), VideoRecorderError::notRecording());
}

TEST_F(VideoCoreTimingTest, StartReplacesAnOldFileAndAFailedCaptureStartLeavesNone) {
    const QString path = dir.filePath("out.mp4");
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old recording");
    old.close();

    source->failNextStart({QStringLiteral("no screen")});
    auto failed = startOn(QUrl::fromLocalFile(path));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Could not start screen capture: no screen");
    // The old recording is gone too: the start clears the path even when the capture then fails.
    EXPECT_FALSE(QFileInfo::exists(path));

    // With the flag set, the failure is reported as a missing permission and the empty message is
    // not used.
    source->failNextStart({QString(), true});
    EXPECT_EQ(startOn(QUrl::fromLocalFile(path)).error(),
              VideoRecorderError::permissionDenied());
    core->tearDown();

    // After two failed starts and a teardown the same core must still be able to record.
    start();
    frameAt(1.0);
    const auto probe = probeMp4(core->stop().value().toLocalFile());
    EXPECT_EQ(probe.packetsOf("video").size(), 1u);
}

}  // namespace
}  // namespace mr
