// The screen recorder's states and texts, on a fake frame source and a manual clock.
#include "capture/VideoRecorder.h"
#include "support/FakeScreenFrameSource.h"

#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace mr {
namespace {

using namespace std::chrono_literals;
using test::FakeScreenFrameSource;

// Start and stop are run to completion here, so tests read as plain sequential code. The members
// are public because the case lambdas in the table below reach them through a VideoRecorderTest
// reference, which protected access would not allow.
class VideoRecorderTest : public ::testing::Test {
public:
    // Besides the framework's own call, the table test calls this once per case to get a fresh
    // recorder. Source, clocks and directory are kept; only the recorder is replaced.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        VideoCore::Dependencies deps;
        deps.frameSource = source;
        deps.resolveTarget =
            [this](ScreenCaptureTargetOption) -> QCoro::Task<std::expected<VideoCaptureSetup, VideoRecorderError>> {
            // Read at each resolve, not when the recorder is built, so a test can set or clear the
            // error between two starts.
            if (resolveError) co_return std::unexpected(*resolveError);
            co_return VideoCaptureSetup{{ScreenCaptureContent::DisplayArea{{0, 0, 64, 36}}}, 64, 36};
        };
        // Two separate clocks: this one goes to the core, the other drives elapsed. The tests
        // advance only the latter.
        deps.clock = &frameClock;
        recorder = std::make_unique<VideoRecorder>(std::move(deps), clock);
    }

    QUrl file(const QString& name = QStringLiteral("out.mp4")) { return QUrl::fromLocalFile(dir.filePath(name)); }

    // Blocks until the start has finished. A start held back by the source would never return from
    // here, so the preparing case calls the recorder directly.
    std::expected<void, VideoRecorderError> start(const QUrl& url) {
        return QCoro::waitFor(recorder->start(url, ScreenCaptureTargetOption::mainDisplay()));
    }
    std::expected<QUrl, VideoRecorderError> stop() { return QCoro::waitFor(recorder->stop()); }

    // A recording with one frame, so that it can be finished.
    QUrl record(const QString& name = QStringLiteral("out.mp4")) {
        const QUrl url = file(name);
        // EXPECT rather than ASSERT, because an ASSERT can only be used in a function that returns
        // void.
        EXPECT_TRUE(start(url).has_value());
        EXPECT_TRUE(source->emitFrame(Nanos(1'000'000'000)));
        return url;
    }

    ManualClock clock;
    ManualClock frameClock;
    std::shared_ptr<FakeScreenFrameSource> source = std::make_shared<FakeScreenFrameSource>();
    std::optional<VideoRecorderError> resolveError;
    QTemporaryDir dir;
    // Declared last and so destroyed first, while the clocks and the error that its resolver reads
    // still exist.
    std::unique_ptr<VideoRecorder> recorder;
};

TEST_F(VideoRecorderTest, RefusedCallsAndFailedStartsGiveTheirTexts) {
    struct Case {
        const char* name;
        // Brings the recorder where the case needs it and makes the call under test.
        std::function<std::optional<VideoRecorderError>(VideoRecorderTest&)> run;
        // A text that ends in a space is compared as a prefix only; the rest of the real message
        // is not checked.
        QString message;
        QString stateAfter;
    };
    const Case cases[] = {
        {"stop when new",
         [](VideoRecorderTest& t) { return std::optional(t.stop().error()); },
         "VideoRecorder is not recording.", "idle"},
        {"start while recording",
         [](VideoRecorderTest& t) {
             t.record();
             return std::optional(t.start(t.file("second.mp4")).error());
         },
         "VideoRecorder in invalid state: start() called from recording", "recording"},
        {"stop while preparing",
         [](VideoRecorderTest& t) {
             // The hold must be set before the start, and lifted before the task is awaited, or
             // the wait would never end. In between, both a stop and a second start are refused
             // without disturbing the pending one.
             t.source->holdStarts();
             auto starting = t.recorder->start(t.file(), ScreenCaptureTargetOption::mainDisplay());
             EXPECT_EQ(t.recorder->state().name(), "preparing");
             auto refused = QCoro::waitFor(t.recorder->stop());
             auto startingAgain = QCoro::waitFor(t.recorder->start(t.file(), ScreenCaptureTargetOption::mainDisplay()));
             EXPECT_EQ(startingAgain.error().message(),
                       "VideoRecorder in invalid state: start() called from preparing");
             EXPECT_EQ(t.recorder->state().name(), "preparing");
             t.source->releaseStarts();
             EXPECT_TRUE(QCoro::waitFor(starting).has_value());
             // Returned only after the held start has completed, so the state checked for this
             // case is "recording": the refused stop did not cancel it.
             return std::optional(refused.error());
         },
         "VideoRecorder in invalid state: stop() during preparing", "recording"},
        {"start with the target gone",
         [](VideoRecorderTest& t) {
             t.resolveError = VideoRecorderError::noDisplay();
             return std::optional(t.start(t.file()).error());
         },
         "No display found for screen capture.", "error"},
        {"start refused by the desktop",
         [](VideoRecorderTest& t) {
             // With the second field true the failure is reported as denied permission. The next
             // case leaves it out, and its text is appended to the general message.
             t.source->failNextStart({QString(), true});
             return std::optional(t.start(t.file()).error());
         },
         "Permission denied — allow screen capture for this app in your desktop's privacy settings.", "error"},
        {"capture fails to start",
         [](VideoRecorderTest& t) {
             t.source->failNextStart({QStringLiteral("Could not connect to the X server.")});
             return std::optional(t.start(t.file()).error());
         },
         "Could not start screen capture: Could not connect to the X server.", "error"},
        {"desktop cannot be listed",
         [](VideoRecorderTest& t) {
             t.resolveError = VideoRecorderError::shareableContentFailed(QStringLiteral("no X server"));
             return std::optional(t.start(t.file()).error());
         },
         "Could not enumerate displays: no X server", "error"},
        {"writer cannot create the file",
         [](VideoRecorderTest& t) {
             // The "missing" directory is never created, so the start fails at the output file
             // although target and source are fine.
             return std::optional(t.start(QUrl::fromLocalFile(t.dir.filePath("missing/out.mp4"))).error());
         },
         "Could not set up video writer: could not create ", "error"},
        {"stop with no frame captured",
         [](VideoRecorderTest& t) {
             // The start succeeds, but no frame is emitted, so it is the stop that fails and
             // leaves the error state.
             EXPECT_TRUE(t.start(t.file()).has_value());
             return std::optional(t.stop().error());
         },
         "Could not set up video writer: finishWriting status=0 error=nil", "error"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const auto error = c.run(*this);
        ASSERT_TRUE(error.has_value());
        if (c.message.endsWith(' ')) {
            EXPECT_TRUE(error->message().startsWith(c.message)) << error->message().toStdString();
        } else {
            EXPECT_EQ(error->message(), c.message);
        }
        EXPECT_EQ(recorder->state().name(), c.stateAfter);
        if (c.stateAfter == "error") {
            // The state must carry the very text that the call returned.
            EXPECT_EQ(recorder->state(), VideoRecorderState{VideoRecorderState::Error{error->message()}});
            // After a failed start or stop the recorder starts again.
            resolveError.reset();
            // The reset above is needed first, or the resolver would refuse this start as well.
            // For the other failures it changes nothing.
            const QUrl again = record("again.mp4");
            EXPECT_EQ(recorder->state().name(), "recording");
            EXPECT_EQ(stop().value(), again);
        }
        // Destroys the old recorder before the next SetUp builds one on the same source.
        recorder.reset();
    }
}

TEST_F(VideoRecorderTest, StopReturnsTheFinishedFileAndAgainAfterwards) {
    QSignalSpy states(recorder.get(), &VideoRecorder::stateChanged);
    const QUrl url = record();
    EXPECT_EQ(recorder->outputURL(), url);
    auto first = stop();
    ASSERT_TRUE(first.has_value()) << first.error().message().toStdString();
    EXPECT_EQ(*first, url);
    EXPECT_TRUE(QFileInfo(url.toLocalFile()).size() > 0);
    EXPECT_EQ(recorder->state().name(), "idle");
    EXPECT_EQ(states.count(), 4);  // preparing, recording, finalising, idle

    // A second stop while idle returns the remembered URL. An unchanged start count and a source
    // that is not running show that no capture was revived for it.
    const int startsBefore = source->startCount();
    EXPECT_EQ(stop().value(), url);  // without touching the core
    EXPECT_EQ(source->startCount(), startsBefore);
    EXPECT_FALSE(source->running());

    // A failed start after a finished recording: stop still answers with that file.
    resolveError = VideoRecorderError::noDisplay();
    EXPECT_FALSE(start(file("next.mp4")).has_value());
    // A recorder that never finished a file refuses this call, as in the "stop when new" case; the
    // remembered URL makes the difference.
    EXPECT_EQ(stop().value(), url);
}

TEST_F(VideoRecorderTest, ElapsedCountsFromTheStartAndIsResetOnlyByASuccessfulStop) {
    QSignalSpy elapsed(recorder.get(), &VideoRecorder::elapsedChanged);
    ASSERT_TRUE(start(file()).has_value());
    EXPECT_EQ(recorder->elapsed(), 0.0);
    // Elapsed moves in steps of 100 ms: nothing at 99 ms, 0.1 at 100 ms. After 250 ms more, at 350
    // ms, the last step was the one at 300 ms, hence 0.3 and not 0.35.
    clock.advance(99ms);
    EXPECT_EQ(elapsed.count(), 0);
    clock.advance(1ms);
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 0.1);
    clock.advance(250ms);
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 0.3);

    // No frame was captured, so the stop fails; elapsed keeps its value and stops counting.
    EXPECT_FALSE(stop().has_value());
    clock.advance(500ms);
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 0.3);

    // A new start does not reset it; the loop runs again from the new start.
    ASSERT_TRUE(start(file()).has_value());
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 0.3);
    clock.advance(200ms);
    // Counted from the second start alone: adding to the old value would give 0.5. The old 0.3
    // stood only until the first new step.
    EXPECT_DOUBLE_EQ(recorder->elapsed(), 0.2);
    // This stop needs a frame to succeed, and only a successful stop brings elapsed back to zero.
    ASSERT_TRUE(source->emitFrame(Nanos(1'000'000'000)));
    ASSERT_TRUE(stop().has_value());
    EXPECT_EQ(recorder->elapsed(), 0.0);
    clock.advance(300ms);
    EXPECT_EQ(recorder->elapsed(), 0.0);
}

}  // namespace
}  // namespace mr
