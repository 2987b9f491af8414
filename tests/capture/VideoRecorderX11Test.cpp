// Real recordings under X: a display, a window and an application, each checked
// with ffprobe, with audio handed over in real time as the capture engine would.
#include "capture/ShareableContent.h"
#include "capture/VideoRecorder.h"
#include "platform/ScreenFrameSource.h"
#include "platform/X11ScreenContentSource.h"
#include "support/Mp4Probe.h"
#include "support/PrivateXServer.h"
#include "support/TestEnv.h"
#include "support/X11TestClient.h"

#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>

namespace mr {
namespace {

using namespace std::chrono_literals;
using test::PrivateXServer;
using test::TestWindowOptions;
using test::X11TestClient;
using test::Mp4Probe;
using test::probeMp4;

// Colours are 0xRRGGBB, as near() unpacks them. Any two of these four differ by far more than its
// tolerance in at least one channel, so one cannot pass for another.
constexpr uint32_t kRed = 0xd02020;
constexpr uint32_t kYellow = 0xe0e020;
constexpr uint32_t kGreen = 0x20c040;
constexpr uint32_t kBlue = 0x2040e0;
const QString kAppClass = QStringLiteral("MrVideoTestApp");
const QString kOtherClass = QStringLiteral("MrVideoTestOther");

// 48 kHz mono blocks handed over in real time from a thread of its own, as the
// capture engine's queue does.
class AudioFeeder {
public:
    explicit AudioFeeder(VideoRecorder& recorder) : recorder_(recorder), thread_([this] { run(); }) {}
    // The loop looks at the flag after each sleep, so the join normally waits no longer than one
    // block. Once it returns, no further appendAudio() call can reach the recorder.
    ~AudioFeeder() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        constexpr int kBlock = 960;  // 20 ms
        // A fixed seed, so each run feeds the same noise.
        std::mt19937 noise(7);
        std::uniform_real_distribution<float> hiss(-0.05f, 0.05f);
        std::vector<float> block(kBlock);
        int64_t n = 0;
        auto due = std::chrono::steady_clock::now();
        while (!stop_) {
            // n runs on across blocks, which keeps the tone's phase continuous at block edges.
            // Tone and noise together peak at 0.35, well below full scale.
            for (auto& s : block) s = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(n++) / 48000.0)) + hiss(noise);
            recorder_.appendAudio(block);
            // The deadline is advanced from the previous deadline, not from now. Time lost in one
            // round is made up in the next ones, and the feed does not drift from real time over a
            // recording.
            due += 20ms;
            std::this_thread::sleep_until(due);
        }
    }
    VideoRecorder& recorder_;
    // Atomic because the test's thread sets it while the feeder's thread reads it.
    std::atomic<bool> stop_{false};
    // Must stay the last member: the thread starts running while the object is being built and
    // reads the two members above, which are initialised in declaration order.
    std::thread thread_;
};

// Lossy coding and the colour conversion shift values a little, so each channel may be off by up
// to 39. For kRed, whose red is 208, anything from 169 to 247 passes.
bool near(const QColor& c, uint32_t rgb) {
    const int r = int(rgb >> 16) & 0xff, g = int(rgb >> 8) & 0xff, b = int(rgb) & 0xff;
    return std::abs(c.red() - r) < 40 && std::abs(c.green() - g) < 40 && std::abs(c.blue() - b) < 40;
}

std::string describe(const std::optional<QColor>& c) {
    return c ? c->name().toStdString() : std::string("none");
}

// Each test has an X server of its own: what it records is only what it drew.
class VideoRecorderX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(X11);
        server = std::make_unique<PrivateXServer>(1920, 1080);
        ASSERT_TRUE(server->running()) << server->error().toStdString();
        // Saved so that TearDown can put it back. The variable must be changed before anything
        // here connects through it.
        previousDisplay = qgetenv("DISPLAY");
        qputenv("DISPLAY", server->display().toUtf8());
        windowsClient = std::make_unique<X11TestClient>(server->display());
        ASSERT_TRUE(windowsClient->connected());
        ASSERT_TRUE(dir.isValid());
        root = windowsClient->rootGeometry();
        VideoCore::Dependencies deps;
        deps.frameSource = makeXcbScreenFrameSource(Clock::system());
        deps.resolveTarget = contentTargetResolver(content, Clock::system());
        deps.clock = &Clock::system();
        recorder = std::make_unique<VideoRecorder>(std::move(deps), Clock::system());
    }

    void TearDown() override {
        // Clients of the server go first and the server last. This also runs when SetUp stopped
        // early, so any of the pointers may still be null.
        recorder.reset();
        windowsClient.reset();
        if (server) qputenv("DISPLAY", previousDisplay);
        server.reset();
    }

    struct Recording {
        Mp4Probe probe;
        double seconds = 0;  // from the start's return to the stop's call
    };

    // Records the target for `seconds`; `action` runs `actionAt` seconds in.
    Recording record(const ScreenCaptureTargetOption& target, double seconds, double actionAt = -1,
                     const std::function<void()>& action = {}) {
        Recording out;
        // The counter gives each recording in a test a file of its own: rec1.mp4, rec2.mp4 and so
        // on.
        const QUrl url = QUrl::fromLocalFile(dir.filePath(QStringLiteral("rec%1.mp4").arg(++recordings)));
        // Feeds from before the start until this function returns. The recorder therefore gets
        // audio while it is preparing and finalising too, and must keep only what belongs to the
        // recording.
        AudioFeeder feeder(*recorder);
        auto started = QCoro::waitFor(recorder->start(url, target));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message().toStdString());
        // The empty result makes the caller's stream checks fail in their turn.
        if (!started) return out;
        const auto t0 = std::chrono::steady_clock::now();
        // Waits by running the event loop in 10 ms slices; a plain sleep would hold up the timers
        // that change the windows. Times count from t0, so the time an action takes does not
        // lengthen the recording.
        const auto waitUntil = [&](double s) {
            const auto until = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(s));
            while (std::chrono::steady_clock::now() < until) QTest::qWait(10);
        };
        if (action) {
            waitUntil(actionAt);
            action();
        }
        waitUntil(seconds);
        // Measured before the stop, so the time spent finalising is not counted. It is the real
        // length, which may be slightly over the one asked for, and the durations in the file are
        // compared with it.
        out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        auto stopped = QCoro::waitFor(recorder->stop());
        EXPECT_TRUE(stopped.has_value()) << (stopped ? "" : stopped.error().message().toStdString());
        if (!stopped) return out;
        EXPECT_EQ(*stopped, url);
        out.probe = probeMp4(stopped->toLocalFile());
        EXPECT_TRUE(out.probe.error.isEmpty()) << out.probe.error.toStdString();
        const auto stats = recorder->lastStreamStatistics();
        EXPECT_GT(stats.framesCaptured, 0);
        return out;
    }

    // What every recording must be, whatever it shows.
    void expectWellFormed(const Recording& r, int width, int height) {
        const auto* video = r.probe.stream("video");
        const auto* audio = r.probe.stream("audio");
        // Leaves only this helper, not the test that called it. A test that goes on to use a
        // stream has to check the pointer again.
        ASSERT_TRUE(video && audio);
        EXPECT_EQ(video->codecName, "h264");
        EXPECT_EQ(video->profile, "High");
        EXPECT_EQ(video->pixelFormat, "yuv420p");
        EXPECT_EQ(video->width, width);
        EXPECT_EQ(video->height, height);
        EXPECT_LE(video->averageFrameRate, 30.05);
        const auto packets = r.probe.packetsOf("video");
        // Neighbouring frames must be at least 1/30 s apart, less 0.1 ms for timestamp rounding,
        // so about 33.23 ms. The average rate alone would let bursts through.
        for (size_t i = 1; i < packets.size(); ++i) {
            EXPECT_GE(packets[i].pts - packets[i - 1].pts, 1.0 / 30 - 1e-4) << "frame " << i;
        }
        EXPECT_LE(r.probe.longestKeyFrameDistance(), 60);
        EXPECT_EQ(audio->codecName, "aac");
        EXPECT_EQ(audio->channels, 1);
        // The feeder delivers 48 kHz, so this also shows that the audio was resampled.
        EXPECT_EQ(audio->sampleRate, 44100);
        // Anything from 102400 to 153600 passes.
        EXPECT_NEAR(audio->bitRate, 128000, 128000 * 0.2);
        // With the index ahead of the media data, playback can begin before the whole file is
        // read. Both positions are checked against zero because indexOf gives -1 for a missing
        // box, and a missing moov would otherwise count as coming first.
        const auto moov = r.probe.topLevelBoxes.indexOf("moov");
        const auto mdat = r.probe.topLevelBoxes.indexOf("mdat");
        EXPECT_TRUE(moov >= 0 && mdat >= 0 && moov < mdat) << r.probe.topLevelBoxes.join(' ').toStdString();
        // Video and audio must match each other as well as the measured time, even where frames
        // stopped arriving early.
        EXPECT_NEAR(video->duration, audio->duration, 0.1);
        EXPECT_NEAR(video->duration, r.seconds, 0.1);
        EXPECT_NEAR(audio->duration, r.seconds, 0.1);
    }

    std::unique_ptr<PrivateXServer> server;
    QByteArray previousDisplay;
    std::unique_ptr<X11TestClient> windowsClient;
    QTemporaryDir dir;
    QRect root;
    // On $DISPLAY, which names the private server by the time a request goes out.
    X11ScreenContentSource content;
    std::unique_ptr<VideoRecorder> recorder;
    int recordings = 0;
};

ScreenCaptureTargetOption windowTarget(xcb_window_t id) {
    ScreenCaptureTargetOption option;
    option.kind = ScreenCaptureTargetOption::Kind::window(id);
    return option;
}

ScreenCaptureTargetOption applicationTarget(const QString& cls) {
    ScreenCaptureTargetOption option;
    option.kind = ScreenCaptureTargetOption::Kind::application(cls);
    return option;
}

// The colour of step k of a picture that changes with time; its red tells the step.
uint32_t stepColour(int k) { return uint32_t(30 + 22 * k) << 16 | 200u << 8 | 60u; }

// Undoes stepColour: red rises by 22 a step, so an error of up to 10 still rounds to the right
// one. A red of 100 gives 70 / 22 = 3.18, step 3, whose exact red is 96. Green and blue do not
// change with the step; if either is far off, the pixel is not from this window.
std::optional<int> stepOf(const QColor& c) {
    if (std::abs(c.green() - 200) > 40 || std::abs(c.blue() - 60) > 40) return std::nullopt;
    return int(std::lround((c.red() - 30) / 22.0));
}

// How many frames a second the recorder keeps up depends on the machine's load:
// bench_video_recorder measures that. Here, what any load must still give.
TEST_F(VideoRecorderX11Test, DisplayRecordingShowsTheWholeScreen) {
    windowsClient->createWindow(TestWindowOptions().at(QRect(100, 100, 640, 480)).filled(kRed).cls(kOtherClass));
    const xcb_window_t clock =
        windowsClient->createWindow(TestWindowOptions().at(QRect(1000, 200, 200, 200)).filled(stepColour(0)).cls(kOtherClass));
    // The second window changes colour every half second while the display is recorded.
    int step = 0;
    QTimer steps;
    steps.setInterval(500);
    QObject::connect(&steps, &QTimer::timeout, [&] {
        // Stops at step 9, where red is 228. Much further and red would no longer fit its eight
        // bits.
        if (step < 9) windowsClient->fill(clock, stepColour(++step));
    });
    // The timer starts as an action at 0 s, so that step 0 is still on screen when recording
    // begins, however long the start took.
    const auto r = record(ScreenCaptureTargetOption::mainDisplay(), 5.0, 0.0, [&] { steps.start(); });
    steps.stop();
    const VideoSize size = fitVideoSize(root.width(), root.height());
    expectWellFormed(r, int(size.width), int(size.height));
    // Turns screen coordinates into video pixels, for both axes. At a video width of 1280, for
    // instance, it would be 2/3, and the red window's centre at x 420 would be looked up near 280.
    const double sx = double(size.width) / root.width();
    const auto inside = r.probe.pixelAt(2.0, int(420 * sx), int(340 * sx));
    EXPECT_TRUE(inside && near(*inside, kRed)) << describe(inside);

    // No frame shows an older picture than the one before it, and the picture moves on.
    std::vector<int> shown;
    // Samples every half second and keeps 0.2 s away from both ends: about ten samples, from 0.2 s
    // to 4.7 s.
    for (double t = 0.2; t < r.seconds - 0.2; t += 0.5) {
        const auto c = r.probe.pixelAt(t, int(1100 * sx), int(300 * sx));
        ASSERT_TRUE(c.has_value()) << "at " << t << " s";
        const std::optional<int> k = stepOf(*c);
        ASSERT_TRUE(k.has_value()) << "at " << t << " s: " << describe(c);
        shown.push_back(*k);
    }
    ASSERT_FALSE(shown.empty());
    // Equal neighbours are allowed, since a slow machine may show one step twice. A picture frozen
    // throughout would pass this too, which is why the last step must also exceed the first.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << ::testing::PrintToString(shown);
    EXPECT_GT(shown.back(), shown.front()) << ::testing::PrintToString(shown);
}

TEST_F(VideoRecorderX11Test, CoveredWindowIsRecordedAsItself) {
    // Covers x 200 to 840 and y 150 to 630. The yellow window, created later and so stacked above
    // it, spans 150 to 950 and 100 to 700.
    const xcb_window_t target = windowsClient->createWindow(TestWindowOptions().at(QRect(200, 150, 640, 480)).filled(kRed).cls(kOtherClass));
    windowsClient->createWindow(TestWindowOptions().at(QRect(150, 100, 800, 600)).filled(kYellow).cls(kOtherClass));  // covers it completely
    const auto r = record(windowTarget(target), 5.0);
    expectWellFormed(r, 640, 480);
    // Yellow at the centre would mean that the screen area was copied instead of the window's own
    // content.
    for (double t : {0.5, 2.5, 4.5}) {
        const auto centre = r.probe.pixelAt(t, 320, 240);
        EXPECT_TRUE(centre && near(*centre, kRed)) << "at " << t << " s: " << describe(centre);
    }
}

TEST_F(VideoRecorderX11Test, ClosedWindowKeepsItsLastFrameAndAllTheAudio) {
    const xcb_window_t target = windowsClient->createWindow(TestWindowOptions().at(QRect(300, 200, 480, 360)).filled(kGreen).cls(kOtherClass));
    const auto r = record(windowTarget(target), 5.0, 2.0, [&] { windowsClient->destroyWindow(target); });
    expectWellFormed(r, 480, 360);
    const auto* video = r.probe.stream("video");
    ASSERT_NE(video, nullptr);
    // Frames stop with the window, about 2 s in; the last one is held to the end.
    EXPECT_LT(video->frameCount, 75);
    const auto packets = r.probe.packetsOf("video");
    ASSERT_FALSE(packets.empty());
    EXPECT_NEAR(packets.back().pts, 2.0, 0.3);
    // The last frame's duration has to stretch over the roughly 3 s left, otherwise the video
    // would end long before the audio.
    EXPECT_NEAR(packets.back().pts + packets.back().duration, r.seconds, 0.1);
    const auto last = r.probe.pixelAt(packets.back().pts, 240, 180);
    EXPECT_TRUE(last && near(*last, kGreen)) << describe(last);
}

TEST_F(VideoRecorderX11Test, ResizedWindowIsLetterboxedIntoTheFirstSize) {
    const xcb_window_t target =
        windowsClient->createWindow(TestWindowOptions().at(QRect(100, 100, 640, 480)).filled(kRed).cls(kOtherClass));
    const auto r = record(windowTarget(target), 3.0, 1.0,
                          [&] { windowsClient->setGeometry(target, QRect(100, 100, 320, 480)); });  // half as wide
    ASSERT_NE(r.probe.stream("video"), nullptr);
    EXPECT_EQ(r.probe.stream("video")->width, 640);
    EXPECT_EQ(r.probe.stream("video")->height, 480);
    // Before the resize x 40 lies inside the red window. Later the same pixel must be black: a 320
    // wide picture centred in 640 runs from 160 to 480.
    const auto before = r.probe.pixelAt(0.5, 40, 240);
    EXPECT_TRUE(before && near(*before, kRed)) << describe(before);
    // Afterwards the narrower picture is centred at full height between black bars.
    const auto bar = r.probe.pixelAt(2.5, 40, 240);
    const auto middle = r.probe.pixelAt(2.5, 320, 240);
    ASSERT_TRUE(bar && middle);
    // Near black rather than exactly black, as the encoding is lossy.
    EXPECT_LT(bar->lightness(), 30) << describe(bar);
    EXPECT_TRUE(near(*middle, kRed)) << describe(middle);
}

TEST_F(VideoRecorderX11Test, ApplicationRecordingDrawsOnlyItsWindowsInStackingOrder) {
    // Creation order is stacking order here. Green and blue overlap from x 300 to 500 and y 250 to
    // 400, which holds the probe at 400, 300.
    windowsClient->createWindow(TestWindowOptions().at(QRect(100, 100, 400, 300)).filled(kGreen).cls(kAppClass));
    windowsClient->createWindow(TestWindowOptions().at(QRect(300, 250, 400, 300)).filled(kBlue).cls(kAppClass));  // on top of the green one where they overlap
    windowsClient->createWindow(TestWindowOptions().at(QRect(1200, 600, 300, 300)).filled(kRed).cls(kOtherClass));
    const auto r = record(applicationTarget(kAppClass), 5.0);
    // An application recording has the size of the whole display, not of its windows, so the
    // probes below are given in screen coordinates.
    const VideoSize size = fitVideoSize(root.width(), root.height());
    expectWellFormed(r, int(size.width), int(size.height));
    const double s = double(size.width) / root.width();
    struct Probe {
        int x, y;
        std::optional<uint32_t> colour;  // absent: black
    };
    const Probe probes[] = {
        {150, 150, kGreen},     // green alone
        {400, 300, kBlue},      // the overlap: the upper window
        {650, 500, kBlue},      // blue alone
        {1350, 750, {}},        // another application's window: not drawn
        {1800, 100, {}},        // the bare display
    };
    for (const auto& p : probes) {
        const auto c = r.probe.pixelAt(2.0, int(p.x * s), int(p.y * s));
        ASSERT_TRUE(c.has_value());
        if (p.colour) {
            EXPECT_TRUE(near(*c, *p.colour)) << p.x << "," << p.y << ": " << describe(c);
        } else {
            EXPECT_LT(c->lightness(), 30) << p.x << "," << p.y << ": " << describe(c);
        }
    }
}

}  // namespace
}  // namespace mr
