// The engine's system audio with doubles and the manual clock: the attempts and their retry
// schedule, the reports and texts, what a stop, a restart and a stream that ends by itself do,
// and the extraction of samples from stream buffers.
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <cstring>
#include <mutex>

#include "AudioEngineTestAccess.h"
#include "EngineTestSupport.h"
#include "capture/AudioEngine.h"
#include "capture/ScreenCapturePermission.h"
#include "capture/StreamOutputHandler.h"
#include "platform/Log.h"
#include "support/CoroutineTest.h"
#include "support/FakeMicrophone.h"
#include "support/FakeScreenContentSource.h"
#include "support/FakeSystemAudioSource.h"
#include "support/QtPrinters.h"
#include "support/WavReader.h"

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace mr {
namespace {

using namespace enginetest;
using Update = AudioEngineUpdate;
using test::FakeScreenContentSource;


// The content the doubles offer by default: display 7 and window 42, owned by the listed
// application. No window 999 is in it, which is what makes the "window closed" case fail to find
// its target.
ShareableContent oneDisplayAndAWindow() {
    ShareableContent content;
    content.displays.push_back(ShareableDisplay{7, QStringLiteral("screen"), 1920, 1080, QRect(0, 0, 1920, 1080), true});
    content.applications.push_back(ShareableApplication{QStringLiteral("editor"), QStringLiteral("Editor")});
    content.windows.push_back(ShareableWindow{42, QRect(10, 10, 400, 300), QStringLiteral("Notes"), true,
                                              content.applications.front(), 1234});
    return content;
}

// Sets or clears DISPLAY for one scope: the pre-flight that picks the advice looks at it.
class DisplayVariable {
public:
    // The old value and whether the variable existed are both read before anything changes,
    // because the initialisers run ahead of the body. Reading them later would save the test's own
    // value.
    explicit DisplayVariable(bool set) : saved_(qgetenv("DISPLAY")), had_(qEnvironmentVariableIsSet("DISPLAY")) {
        if (set) {
            qputenv("DISPLAY", ":99");
        } else {
            qunsetenv("DISPLAY");
        }
    }
    // Putting the old state back keeps one case's choice from reaching the next case or the other
    // tests, since the environment belongs to the whole process.
    ~DisplayVariable() {
        if (had_) {
            qputenv("DISPLAY", saved_);
        } else {
            qunsetenv("DISPLAY");
        }
    }

private:
    QByteArray saved_;
    // qgetenv gives an empty array both for an unset variable and for one set to nothing, so
    // saved_ alone could not tell whether to put the variable back or remove it.
    bool had_;
};

// Each test gets a fresh engine wired to doubles for the microphone, the output stream and the
// screen content, and to a clock that moves only when the test advances it. The tests drive the
// doubles, let queued work finish with sync(), and then compare the doubles' records and the log
// with what they expect.
class SystemAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Uptime well past zero, as on a running system, so the first meters report is due at once.
        clock_.advance(10s);
        // Permission is granted unless a test says otherwise; those that need a refusal or a
        // failure replace this with setAnswers().
        content_.setContent(oneDisplayAndAWindow());
        engine_ = std::make_unique<AudioEngine>(mic_, clock_, system_, content_);
    }

    // The engine goes first, while the clock and the doubles it was built on still exist. The
    // member order gives the same sequence, so engine_ has to stay the last member.
    void TearDown() override { engine_.reset(); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    // The file lands in the temporary directory, which is removed with the fixture. A failed
    // ASSERT here returns from this helper only: the calling test is marked as failed but carries
    // on with its next line.
    void start(const QString& file = QStringLiteral("rec.wav"),
               ScreenCaptureTargetOption target = ScreenCaptureTargetOption::mainDisplay()) {
        auto started = QCoro::waitFor(engine_->start(path(file), 0, std::move(target), log_.callback()));
        ASSERT_TRUE(started) << started.error().message().toStdString();
    }
    void stop() { QCoro::waitFor(engine_->stop()); }

    // Runs the operation to its end. Whenever it waits on the clock, the clock moves on by
    // 100 ms and the microphone delivers 100 ms, as in a real recording.
    void run(QCoro::Task<> task) {
        // Timers already pending do not belong to the wait being looked for, so only a count above
        // this one is read as the operation waiting on the clock.
        const int baseline = clock_.pendingTimers();  // the watchdog while recording
        auto done = test::startTask(std::move(task));
        while (!*done) {
            // The wait runs the event loop, so the coroutine can make progress meanwhile. The
            // limit is 20 s of real time, not of the manual clock, and turns a hang into a
            // failure.
            ASSERT_TRUE(QTest::qWaitFor([&] { return *done || clock_.pendingTimers() > baseline; }, 20000))
                << "the operation neither ended nor waited on the clock";
            // Without this check an operation that has just ended would still get one more block
            // and another 100 ms, which would shift what the test sees afterwards.
            if (*done) break;
            // At 48 kHz, 4800 samples are 100 ms, so the recorded audio and the clock advance
            // together. A wait of 1.5 s takes 15 such turns, and since the waits are whole
            // multiples of 100 ms, the next request falls exactly on its due time.
            mic_->deliverConstant(4800, 0.1f);
            clock_.advance(100ms);
        }
        // The operation may have left jobs on the audio queue; they have to run before the caller
        // looks at flags, ring or reports.
        sync();
    }
    // An empty job is posted and waited for: once it has run, the jobs queued ahead of it have run
    // too. Checks on the engine's audio state need this after each delivery.
    void sync() { engine_->audioQueue().postAndWait([] {}); }

    // This and takeMeters() both take the whole batch of updates from the log and keep one kind of
    // it. The other kind in that batch is dropped, so a test cannot get both from the same stretch
    // by calling one after the other.
    std::vector<Update> takeReports() { return reportsOf(log_.takeUpdates()); }
    std::vector<AudioMeters> takeMeters() { return metersOf(log_.takeUpdates()); }
    // The system-audio lines, in order.
    std::vector<QString> systemAudioLines() {
        // Lines are picked by marker or wording so that unrelated recording messages do not upset
        // exact comparisons. "ystem audio" leaves out the first letter to match both "System
        // audio" at the start of a sentence and "system audio" within one.
        std::vector<QString> out;
        for (const auto& l : log_.lines()) {
            if (l.startsWith(QStringLiteral("🔍")) || l.contains(QStringLiteral("Attempt")) ||
                l.contains(QStringLiteral("TCC")) || l.contains(QStringLiteral("ystem audio")))
                out.push_back(l);
        }
        return out;
    }

    QTemporaryDir dir_;
    ManualClock clock_;
    // The source stamps its requests with the manual clock, which lets a test compare the retry
    // schedule to the millisecond. It takes the clock's address, so clock_ must be declared before
    // it.
    FakeScreenContentSource content_{&clock_};
    std::shared_ptr<test::FakeMicrophone> mic_ = std::make_shared<test::FakeMicrophone>();
    std::shared_ptr<test::FakeSystemAudioSource> system_ = std::make_shared<test::FakeSystemAudioSource>();
    EngineLog log_;
    std::unique_ptr<AudioEngine> engine_;
};

// How a permission refusal reads inside an attempt's failure line. The user does not get this text
// but the advice from screenCaptureAdvice(), as the reports of the refused cases show.
const QString kRefused = QStringLiteral("Screen capture is not allowed for this application");

// ---- attempts ----

TEST_F(SystemAudioTest, AttemptsRetryOnlyARefusedScreenCaptureAndEndWithOneReportPair) {
    // The cases share one engine and one set of doubles, one recording after the other, so counts
    // are compared as differences and each case has to end with a stop.
    const ShareableContentResult refused = std::unexpected(FakeScreenContentSource::permissionDenied());
    const ShareableContentResult content = oneDisplayAndAWindow();
    const auto line = [](const char* utf8) { return QString::fromUtf8(utf8); };
    struct Case {
        const char* name;
        // The last answer is repeated when the list runs out: a single refusal serves all nine
        // requests of a case, while three refusals and a grant let the fourth request succeed.
        std::vector<ShareableContentResult> answers;
        ScreenCaptureTargetOption target;
        int failingStreamStarts;
        bool displaySet;
        // Refused throughout, the first attempt asks at 0, 1500 and 4500 ms. After a wait of 1.5 s
        // the second starts at 6000 and asks again at 7500 and 10500; after 3 s more the third
        // asks at 13500, 15000 and 18000.
        std::vector<int64_t> requestOffsetsMs;  // content requests, from the first one
        std::vector<QString> lines;
        std::vector<Update> reports;
        int streamStarts;  // each attempt's stream starts beside its lookup; a failed lookup stops it
    };
    // The content lookup retries at 1.5 s and 4.5 s itself; the attempts wait 1.5 s, then 3 s.
    const std::vector<int64_t> refusedOffsets{0, 1500, 4500, 6000, 7500, 10500, 13500, 15000, 18000};
    // Three attempts have only two retry lines between them: the third failure is final, so no
    // wait is announced after it.
    const std::vector<QString> refusedLines{
        line("🔍 System audio attempt 1/3..."),         line("⚠️ Attempt 1 failed: ") + kRefused,
        line("🔄 TCC error detected, retrying in 1.5s..."), line("🔍 System audio attempt 2/3..."),
        line("⚠️ Attempt 2 failed: ") + kRefused,       line("🔄 TCC error detected, retrying in 3.0s..."),
        line("🔍 System audio attempt 3/3..."),         line("⚠️ Attempt 3 failed: ") + kRefused};
    // Only a refusal by the screen content lookup leads to another attempt. A missing window,
    // another lookup error or a refused stream ends the operation after its first attempt. In each
    // case the active flag is reported before the error text, and a success sends an empty error
    // to clear an older one.
    const std::vector<Case> cases{
        {"first attempt succeeds", {content}, ScreenCaptureTargetOption::mainDisplay(), 0, true, {0},
         {line("🔍 System audio attempt 1/3..."), line("✅ System audio capture started on attempt 1")},
         {Update::systemAudioActive(true), Update::systemAudioError(std::nullopt)}, 1},
        {"refused every time, display named", {refused}, ScreenCaptureTargetOption::mainDisplay(), 0, true,
         refusedOffsets, refusedLines,
         {Update::systemAudioActive(false), Update::systemAudioError(screenCaptureAdvice(true))}, 3},
        {"refused every time, no display", {refused}, ScreenCaptureTargetOption::mainDisplay(), 0, false,
         refusedOffsets, refusedLines,
         {Update::systemAudioActive(false), Update::systemAudioError(screenCaptureAdvice(false))}, 3},
        {"refused through the first attempt, then granted", {refused, refused, refused, content},
         ScreenCaptureTargetOption::mainDisplay(), 0, true, {0, 1500, 4500, 6000},
         {line("🔍 System audio attempt 1/3..."), line("⚠️ Attempt 1 failed: ") + kRefused,
          line("🔄 TCC error detected, retrying in 1.5s..."), line("🔍 System audio attempt 2/3..."),
          line("✅ System audio capture started on attempt 2")},
         {Update::systemAudioActive(true), Update::systemAudioError(std::nullopt)}, 2},
        {"window closed", {content}, ScreenCaptureTargetOption{QStringLiteral("window:999"), QStringLiteral("Gone"),
                                                               std::nullopt, ScreenCaptureTargetOption::Kind::window(999)},
         0, true, {0}, {line("🔍 System audio attempt 1/3..."), line("⚠️ Attempt 1 failed: noDisplay")},
         {Update::systemAudioActive(false), Update::systemAudioError(QStringLiteral("noDisplay"))}, 1},
        {"content lookup fails otherwise",
         {std::unexpected(FakeScreenContentSource::requestFailed(QStringLiteral("timed out")))},
         ScreenCaptureTargetOption::mainDisplay(), 0, true, {0},
         {line("🔍 System audio attempt 1/3..."),
          line("⚠️ Attempt 1 failed: The X server did not answer the screen content request: timed out")},
         {Update::systemAudioActive(false),
          Update::systemAudioError(QStringLiteral("The X server did not answer the screen content request: timed out"))},
         1},
        {"stream refused", {content}, ScreenCaptureTargetOption::mainDisplay(), 1, true, {0},
         {line("🔍 System audio attempt 1/3..."),
          line("⚠️ Attempt 1 failed: PulseAudio error 5: no default output to record")},
         {Update::systemAudioActive(false),
          Update::systemAudioError(QStringLiteral("PulseAudio error 5: no default output to record"))},
         1},
    };

    int fileNumber = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayVariable display(c.displaySet);
        content_.setAnswers(c.answers);
        // Taken before the recording starts, since the doubles keep counting across the cases.
        const int requestsBefore = content_.requestCount();
        const int startsBefore = system_->startsRequested();
        // A count of 0 lets the streams start; with 1, the first start of this case fails with the
        // given error.
        system_->failStarts(c.failingStreamStarts, SystemAudioSourceError{5, QStringLiteral("no default output to record")});
        start(QStringLiteral("rec-%1.wav").arg(++fileNumber), c.target);
        // Starting the recording sends reports and writes lines of its own. Dropping both here
        // leaves just what the attempts add.
        takeReports();
        log_.clearLines();

        run(engine_->startSystemAudioWithRetry());

        EXPECT_THAT(systemAudioLines(), ElementsAreArray(c.lines));
        EXPECT_THAT(takeReports(), ElementsAreArray(c.reports));
        const std::vector<Millis> times = content_.requestTimes();
        std::vector<int64_t> offsets;
        // Only this case's requests are turned into offsets, measured from its first one. If it
        // made none, the loop does not run and the missing first entry is never read.
        for (size_t i = size_t(requestsBefore); i < times.size(); ++i)
            offsets.push_back((times[i] - times[size_t(requestsBefore)]).count());
        EXPECT_THAT(offsets, ElementsAreArray(c.requestOffsetsMs));
        EXPECT_EQ(system_->startsRequested() - startsBefore, c.streamStarts);
        stop();
        // This holds for the failed cases too: a stream that started beside a lookup that then
        // failed must not survive the attempt.
        EXPECT_EQ(system_->liveStreams(), 0);
    }
}

// Follows samples from the output's stream through the ring and the mix into the file, and checks
// the meters on the way.
TEST_F(SystemAudioTest, StartedStreamFeedsTheMixAndEndsWithStop) {
    start();
    run(engine_->startSystemAudioWithRetry());
    EXPECT_EQ(system_->lastRequested(), (AudioFormat{48000.0, 1}));
    EXPECT_TRUE(AudioEngineTestAccess::systemAudioActiveFlag(*engine_));
    // Earlier meters are thrown away so that the last one below can only come from the tone.
    takeMeters();

    // The stream's samples wait in the ring and meet the next microphone block in the mix.
    const std::vector<float> tone = test::sineBlock(1000.0, 0.5, 48000.0, 4800);
    ASSERT_TRUE(system_->deliverSamples(tone));
    sync();
    // Nothing has drained the ring yet, because mixing is driven by microphone blocks. The system
    // meter is already updated at this point, so it does not depend on the mix.
    EXPECT_EQ(AudioEngineTestAccess::systemRingCount(*engine_), 4800);
    const std::vector<AudioMeters> meters = takeMeters();
    ASSERT_FALSE(meters.empty());
    EXPECT_FLOAT_EQ(meters.back().system, peakMagnitude(tone));
    // A block as long as the waiting tone, 4800 samples, so the mix takes the ring down to exactly
    // 0.
    ASSERT_TRUE(mic_->deliverConstant(4800, 0.1f));
    sync();
    EXPECT_EQ(AudioEngineTestAccess::systemRingCount(*engine_), 0);

    stop();
    EXPECT_THAT(system_->events(), ElementsAre(QStringLiteral("start 1"), QStringLiteral("stop 1")));
    auto wav = test::readWav(path("rec.wav"));
    ASSERT_TRUE(wav);
    // The mixed block was the last one delivered before the stop, so it sits at the end of the
    // file.
    const std::span<const float> last = std::span<const float>(wav->samples).last(4800);
    // The microphone's constant 0.1 adds nothing at 1 kHz, because 4800 samples hold exactly 100
    // periods of it. What is measured there is the tone, and the low bound asks only that it be
    // present, not that it keep its level.
    EXPECT_GT(2.0 * std::sqrt(test::goertzelPower(last, 48000.0, 1000.0)), 0.05);
    // Samples after stop go nowhere.
    EXPECT_FALSE(system_->deliverSamples(tone));
}

// The hard case is a stream start that outlives its recording: it returns when a second recording
// is already running, and must neither touch that one nor leave a stream behind.
TEST_F(SystemAudioTest, AttemptFinishingAfterStopIsDiscarded) {
    start(QStringLiteral("first.wav"));
    system_->setHolding(true);
    // The task is started without being waited for, as a blocking wait would never return while
    // the double holds the stream's start.
    auto done = test::startTask(engine_->startSystemAudioWithRetry());
    ASSERT_TRUE(QTest::qWaitFor([&] { return system_->heldStarts() == 1; }, 10000));

    // The stream already delivers while its start has not returned.
    ASSERT_TRUE(system_->deliverSamples(std::vector<float>(480, 0.25f)));
    sync();
    EXPECT_EQ(AudioEngineTestAccess::systemRingCount(*engine_), 480);

    // The first recording ends and the second begins with the old attempt still suspended, so the
    // attempt can notice the change only after it resumes.
    stop();
    start(QStringLiteral("second.wav"));
    takeReports();
    takeMeters();
    // Samples of the first recording's stream never reach the second one.
    ASSERT_TRUE(system_->deliverSamples(std::vector<float>(480, 0.75f)));
    sync();
    // The delivery itself succeeds, since the old stream is still alive in the double; the samples
    // are dropped on the engine's side, and the ring of the second recording stays empty.
    EXPECT_EQ(AudioEngineTestAccess::systemRingCount(*engine_), 0);

    // The attempt now resumes, finds that its recording is over, stops its own stream and sends no
    // report, so the second recording's state is left as it was.
    system_->releaseStart();
    ASSERT_TRUE(QTest::qWaitFor([&] { return *done; }, 10000));
    sync();
    EXPECT_EQ(system_->liveStreams(), 0);
    EXPECT_THAT(system_->events(), ElementsAre(QStringLiteral("start 1"), QStringLiteral("stop 1")));
    EXPECT_THAT(takeReports(), IsEmpty());
    for (const AudioMeters& m : takeMeters()) EXPECT_EQ(m.system, 0.0f);
    EXPECT_FALSE(AudioEngineTestAccess::systemAudioActiveFlag(*engine_));
    EXPECT_THAT(systemAudioLines(),
                ElementsAre(QStringLiteral("🔍 System audio attempt 1/3..."),
                            QStringLiteral("⚠️ System audio start discarded: the recording stopped meanwhile")));

    // Without a recording no attempt is made at all.
    stop();
    log_.clearLines();
    run(engine_->startSystemAudioWithRetry());
    // Still the one start from the first recording: without a recording the call returns before it
    // asks for a stream.
    EXPECT_EQ(system_->startsRequested(), 1);
    EXPECT_THAT(systemAudioLines(), ElementsAre(QStringLiteral("⚠️ System audio not started: no recording is running")));
}

// Stops a recording while the operation sleeps between two attempts. run() cannot be used, as it
// would go on to the end.
TEST_F(SystemAudioTest, StopDuringTheRetryWaitEndsTheAttempts) {
    content_.setAnswers({std::unexpected(FakeScreenContentSource::permissionDenied())});
    start();
    auto done = test::startTask(engine_->startSystemAudioWithRetry());
    // The first attempt's three lookups (0, 1.5 and 4.5 s), then the wait of 1.5 s begins.
    const auto waiting = [&] {
        const std::vector<QString> lines = systemAudioLines();
        return lines.size() == 3 && lines[2].startsWith(QStringLiteral("🔄"));
    };
    while (!waiting()) {
        // Two pending timers mean the recording's own and the one the operation is waiting on, so
        // it is time to move the clock.
        ASSERT_TRUE(QTest::qWaitFor([&] { return waiting() || clock_.pendingTimers() >= 2; }, 10000));
        if (waiting()) break;
        mic_->deliverConstant(4800, 0.1f);
        clock_.advance(100ms);
    }
    stop();
    takeReports();
    // Past the 1.5 s of the wait, so the sleeping operation wakes up and meets the stopped
    // recording.
    clock_.advance(2s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return *done; }, 10000));
    const std::vector<QString> lines = systemAudioLines();
    // Guards the iterator arithmetic below, which skips the three lines written before the stop.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(std::vector<QString>(lines.begin() + 3, lines.end()),
                ElementsAre(QStringLiteral("🔍 System audio attempt 2/3..."),
                            QStringLiteral("⚠️ System audio start discarded: the recording stopped meanwhile")));
    // The second attempt announces itself but gives up before it asks for content, so only the
    // first attempt's three lookups count.
    EXPECT_EQ(content_.requestCount(), 3);
    // The first attempt's stream started beside its lookups and was stopped with it.
    EXPECT_EQ(system_->startsRequested(), 1);
    EXPECT_EQ(system_->liveStreams(), 0);
    EXPECT_THAT(takeReports(), IsEmpty());
}

// Proves that stopping suspends the coroutine instead of blocking: a timer on the main thread can
// fire only while its event loop is free.
TEST_F(SystemAudioTest, StopWaitsForASlowStreamWithoutHoldingTheMainThread) {
    start();
    run(engine_->startSystemAudioWithRetry());
    ASSERT_EQ(system_->liveStreams(), 1);
    system_->setSlowStop(true);
    int fired = 0;
    QTimer timer;
    timer.setInterval(1);
    // The callback refers to the local counter. The timer is declared after it and is therefore
    // destroyed first, so no late tick can reach a counter that is gone.
    QObject::connect(&timer, &QTimer::timeout, [&] { ++fired; });
    timer.start();

    auto done = test::startTask(engine_->stop());
    ASSERT_TRUE(QTest::qWaitFor([&] { return system_->stopsWaiting() == 1; }, 10000));
    // The stop waits on the stream while the main thread's timer keeps firing.
    const int before = fired;
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired >= before + 3; }, 10000));
    EXPECT_FALSE(*done);
    system_->releaseStop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return *done; }, 10000));
    EXPECT_EQ(system_->liveStreams(), 0);
}

// Here nobody calls the restart: the engine reacts to the stream's notice by itself, so the test
// waits for effects instead of for a task.
TEST_F(SystemAudioTest, ADefaultOutputChangeRestartsSystemAudioOnceWithTheRestartsReports) {
    start();
    run(engine_->startSystemAudioWithRetry());
    takeReports();
    log_.clearLines();
    ASSERT_TRUE(system_->changeDefaultOutput());
    // The third event is the new stream's start, which the double records before the engine has
    // sent its final reports. That is why the updates are waited for separately below.
    ASSERT_TRUE(QTest::qWaitFor([&] { return system_->events().size() == 3; }, 10000));
    sync();
    EXPECT_THAT(system_->events(),
                ElementsAre(QStringLiteral("start 1"), QStringLiteral("stop 1"), QStringLiteral("start 2")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return log_.updates().size() >= 3; }, 10000));
    // The restart first clears any older error, and the new attempt then sends its usual success
    // pair.
    EXPECT_THAT(takeReports(), ElementsAre(Update::systemAudioError(std::nullopt), Update::systemAudioActive(true),
                                           Update::systemAudioError(std::nullopt)));
    EXPECT_EQ(system_->liveStreams(), 1);
    EXPECT_TRUE(log_.hasLine(QStringLiteral("🔀 Default output changed: restarting system audio on its monitor")));
    stop();
    // A change reported after stop starts nothing.
    EXPECT_FALSE(system_->changeDefaultOutput());
    EXPECT_EQ(system_->startsRequested(), 2);
}

// The old stream must be stopped before the new one starts, and the event list, being in order,
// would show an overlap.
TEST_F(SystemAudioTest, RestartStopsTheRunningStreamBeforeStartingAgain) {
    // Without a recording: nothing is sent and nothing starts.
    run(engine_->restartSystemAudio());
    EXPECT_EQ(system_->startsRequested(), 0);
    EXPECT_THAT(takeReports(), IsEmpty());

    start();
    run(engine_->startSystemAudioWithRetry());
    takeReports();
    log_.clearLines();
    run(engine_->restartSystemAudio());
    EXPECT_THAT(system_->events(),
                ElementsAre(QStringLiteral("start 1"), QStringLiteral("stop 1"), QStringLiteral("start 2")));
    EXPECT_THAT(takeReports(), ElementsAre(Update::systemAudioError(std::nullopt), Update::systemAudioActive(true),
                                           Update::systemAudioError(std::nullopt)));
    EXPECT_THAT(systemAudioLines(), ElementsAre(QStringLiteral("🔄 System audio restart: previous stream stopped"),
                                                QStringLiteral("🔍 System audio attempt 1/3..."),
                                                QStringLiteral("✅ System audio capture started on attempt 1")));
    EXPECT_EQ(system_->liveStreams(), 1);

    // A restart that fails again ends with the failure pair and leaves no stream running.
    system_->failStarts(1, SystemAudioSourceError{6, QStringLiteral("Connection refused")});
    run(engine_->restartSystemAudio());
    EXPECT_THAT(takeReports(),
                ElementsAre(Update::systemAudioError(std::nullopt), Update::systemAudioActive(false),
                            Update::systemAudioError(QStringLiteral("PulseAudio error 6: Connection refused"))));
    EXPECT_EQ(system_->liveStreams(), 0);
    EXPECT_FALSE(AudioEngineTestAccess::systemAudioActiveFlag(*engine_));
    stop();
}

TEST_F(SystemAudioTest, StreamEndingMidRecordingIsReportedAndTheMicrophoneGoesOn) {
    start();
    run(engine_->startSystemAudioWithRetry());
    takeReports();
    ASSERT_TRUE(mic_->deliverConstant(4800, 0.1f));
    sync();

    // The stream fails on its own, with no call into the engine, as when the output device
    // disappears.
    ASSERT_TRUE(system_->failNewest(SystemAudioSourceError{12, QStringLiteral("the output \"speakers\" went away")}));
    sync();
    // Only the message follows the fixed prefix. The error number 12 is left out, unlike the
    // failed starts above, whose text names the number.
    const QString stopped = QStringLiteral("System audio capture stopped: the output \"speakers\" went away");
    EXPECT_THAT(takeReports(), ElementsAre(Update::systemAudioActive(false), Update::systemAudioError(stopped)));
    EXPECT_EQ(system_->liveStreams(), 0);
    EXPECT_FALSE(AudioEngineTestAccess::systemAudioActiveFlag(*engine_));

    // The recording goes on, on the microphone alone.
    ASSERT_TRUE(mic_->deliverConstant(4800, 0.1f));
    sync();
    stop();
    auto wav = test::readWav(path("rec.wav"));
    ASSERT_TRUE(wav);
    // Every block of the run above, the mixed one and the microphone-only one after it.
    ASSERT_GE(wav->samples.size(), 9600u);
    // Exact equality: the last block is the microphone's alone, with nothing from the ended stream
    // mixed in and no change of level.
    EXPECT_EQ(std::vector<float>(wav->samples.end() - 4800, wav->samples.end()), std::vector<float>(4800, 0.1f));
    // Reported once: a stop afterwards adds nothing.
    EXPECT_THAT(takeReports(), IsEmpty());
}

TEST_F(SystemAudioTest, BuffersWithoutFormatOrBytesAreIgnoredAndOddBytesRoundDown) {
    start();
    run(engine_->startSystemAudioWithRetry());
    takeMeters();

    // Seven bytes: one whole float and three left over.
    std::array<std::byte, 7> seven{};
    const float quarter = -0.25f;
    // Copied byte by byte because a byte array need not be aligned for a float.
    std::memcpy(seven.data(), &quarter, sizeof quarter);
    const AudioStreamDescription mono{48000.0, true, 1, 32};
    ASSERT_TRUE(system_->deliver(AudioSampleBuffer{mono, 1, std::span<const std::byte>(seven)}));
    sync();
    // 7 / 4 rounds down to 1, so one sample arrives and the three spare bytes are dropped.
    EXPECT_EQ(AudioEngineTestAccess::systemRingCount(*engine_), 1);
    const std::vector<AudioMeters> meters = takeMeters();
    ASSERT_EQ(meters.size(), 1u);
    // The meter shows a magnitude, so the sample -0.25 reads as 0.25.
    EXPECT_EQ(meters[0].system, 0.25f);

    // Had any of the three buffers below been accepted, the ring would grow from 1 to 5 and a
    // meter of 0.5 would appear.
    const std::array<float, 4> four{0.5f, 0.5f, 0.5f, 0.5f};
    const auto bytes = std::as_bytes(std::span(four));
    // In turn: no format, no data block, and a data block that is there but empty. The stream
    // takes each delivery, and the engine drops it without even a meter update.
    ASSERT_TRUE(system_->deliver(AudioSampleBuffer{std::nullopt, 4, bytes}));
    ASSERT_TRUE(system_->deliver(AudioSampleBuffer{mono, 4, std::nullopt}));
    ASSERT_TRUE(system_->deliver(AudioSampleBuffer{mono, 4, std::span<const std::byte>()}));
    sync();
    EXPECT_EQ(AudioEngineTestAccess::systemRingCount(*engine_), 1);
    EXPECT_THAT(takeMeters(), IsEmpty());
    stop();
}

// ---- sample extraction ----

std::vector<std::byte> bytesOf(const auto& values) {
    // The bytes are a copy in the machine's own byte order. An empty input is fine, as sizeof does
    // not evaluate values[0].
    std::vector<std::byte> out(values.size() * sizeof(values[0]));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

TEST(StreamSamplesTest, FloatSamplesAveragesChannelsScalesIntegersAndResamplesOtherRates) {
    const auto floats = [](std::vector<float> v) { return bytesOf(v); };
    const auto shorts = [](std::vector<int16_t> v) { return bytesOf(v); };
    // 441 frames are 10 ms at 44.1 kHz, and 10 ms at 48 kHz are 480 samples: 441 * 48000 / 44100 =
    // 480.
    const std::vector<std::byte> frames441 = shorts(std::vector<int16_t>(441 * 2, 16384));
    struct Case {
        const char* name;
        std::optional<AudioStreamDescription> format;
        int64_t numSamples;
        std::optional<std::vector<std::byte>> bytes;  // absent: no data block
        // With neither this nor a size given, the case expects no result at all, which is
        // different from an empty list of samples.
        std::optional<std::vector<float>> expected;
        std::optional<size_t> expectedSize;  // checked instead when expected is absent
    };
    const AudioStreamDescription float48mono{48000.0, true, 1, 32};
    // Worth noting among the values: -32768 / 32767 lies slightly below -1 and is not clamped;
    // 24-bit integers are turned down, not converted; two samples at 24 kHz are read at positions
    // 0, 0.5, 1 and 1.5, the last of which holds the final sample.
    const std::vector<Case> cases{
        {"no format", std::nullopt, 2, floats({0.5f, 0.25f}), std::nullopt, std::nullopt},
        {"no samples", float48mono, 0, floats({0.5f}), std::nullopt, std::nullopt},
        {"no data block", float48mono, 2, std::nullopt, std::nullopt, std::nullopt},
        {"empty data block", float48mono, 2, std::vector<std::byte>{}, std::nullopt, std::nullopt},
        {"float mono", float48mono, 2, floats({0.5f, -0.25f}), std::vector<float>{0.5f, -0.25f}, std::nullopt},
        {"no channel count is one channel", AudioStreamDescription{48000.0, true, 0, 32}, 2, floats({0.5f, -0.25f}),
         std::vector<float>{0.5f, -0.25f}, std::nullopt},
        {"float stereo averaged", AudioStreamDescription{48000.0, true, 2, 32}, 2, floats({0.2f, 0.4f, -1.0f, 0.0f}),
         std::vector<float>{(0.2f + 0.4f) / 2.0f, -0.5f}, std::nullopt},
        {"fewer bytes than samples pads with zeros", float48mono, 4, floats({0.5f, 0.25f}),
         std::vector<float>{0.5f, 0.25f, 0.0f, 0.0f}, std::nullopt},
        {"16-bit stereo scaled by 1/32767", AudioStreamDescription{48000.0, false, 2, 16}, 2,
         shorts({32767, -32767, 16384, 16384}), std::vector<float>{0.0f, 16384.0f / 32767.0f}, std::nullopt},
        {"16-bit mono full negative", AudioStreamDescription{48000.0, false, 1, 16}, 1, shorts({-32768}),
         std::vector<float>{-32768.0f / 32767.0f}, std::nullopt},
        {"24-bit integers", AudioStreamDescription{48000.0, false, 1, 24}, 1, std::vector<std::byte>(3), std::nullopt,
         std::nullopt},
        {"44.1 kHz stereo 16-bit: 441 frames become 480", AudioStreamDescription{44100.0, false, 2, 16}, 441,
         frames441, std::nullopt, 480},
        {"48000.5 Hz is not resampled", AudioStreamDescription{48000.5, true, 1, 32}, 3, floats({0.1f, 0.2f, 0.3f}),
         std::vector<float>{0.1f, 0.2f, 0.3f}, std::nullopt},
        {"24 kHz doubled", AudioStreamDescription{24000.0, true, 1, 32}, 2, floats({0.0f, 1.0f}),
         std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioSampleBuffer buffer{c.format, c.numSamples, std::nullopt};
        // An absent block and an empty one must stay distinct, so an empty vector becomes a span
        // that is present but has no bytes. The buffer only views the bytes, which the case keeps
        // alive.
        if (c.bytes) buffer.dataBlock = c.bytes->empty() ? std::span<const std::byte>() : std::span(*c.bytes);
        const std::optional<std::vector<float>> got = floatSamples(buffer);
        if (c.expected) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *c.expected);
        } else if (c.expectedSize) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->size(), *c.expectedSize);
            // Both channels and all frames hold the same value, so averaging and interpolating
            // must leave it as it is, up to rounding, through to the last sample.
            for (float x : *got) EXPECT_FLOAT_EQ(x, 16384.0f / 32767.0f);
        } else {
            EXPECT_FALSE(got);
        }
    }
}

TEST(StreamSamplesTest, ResampleLinearInterpolatesWithoutFiltering) {
    struct Case {
        const char* name;
        std::vector<float> input;
        double from;
        double to;
        std::vector<float> expected;
    };
    // Output sample i is read at position i * from / to. For 32 to 48 kHz, two samples become 2 *
    // 1.5 = 3, read at 0, 2/3 and 4/3: 0, then 3 * 2/3 = 2, then the last sample held as 3. A rate
    // of zero or below returns the input unchanged, and one sample at a sixth of the rate still
    // gives one.
    const std::vector<Case> cases{
        {"no source rate", {1.0f, 2.0f}, 0.0, 48000.0, {1.0f, 2.0f}},
        {"negative target rate", {1.0f, 2.0f}, 48000.0, -1.0, {1.0f, 2.0f}},
        {"no samples", {}, 44100.0, 48000.0, {}},
        {"up by two, the last sample held", {0.0f, 1.0f}, 24000.0, 48000.0, {0.0f, 0.5f, 1.0f, 1.0f}},
        {"down by two takes every other", {0.0f, 1.0f, 2.0f, 3.0f}, 48000.0, 24000.0, {0.0f, 2.0f}},
        {"1.5 samples round up to 2", {1.0f, 2.0f, 3.0f}, 48000.0, 24000.0, {1.0f, 3.0f}},
        {"never fewer than one", {5.0f}, 48000.0, 8000.0, {5.0f}},
        {"up by three halves", {0.0f, 3.0f}, 32000.0, 48000.0, {0.0f, 2.0f, 3.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resampleLinear(c.input, c.from, c.to), c.expected);
    }
}

}  // namespace
}  // namespace mr
