// What the Record window costs while a recording runs: the process's CPU
// seconds per recorded second with the signed-in window (header with its
// pulsing "REC" pill, tab bar, Record screen with its rings, meters and elapsed
// time, at the window's fixed size) visible on the X server, then with it
// hidden, in one run on the real recorder (test PulseAudio). The microphone
// hears a tone whose loudness rises and falls like speech, so the meter moves.
// Target: visible / hidden <= 2.
//
//   scripts/testenv -- build/bench/bench/bench_record_window     (an optimised build without sanitizers)
#include "account/AuthManager.h"
#include "app/AudioRecorderStatus.h"
#include "app/ContentView.h"
#include "app/DesktopParts.h"
#include "app/MainTabView.h"
#include "capture/ScreenCaptureTargetOption.h"
#include "platform/Clock.h"
#include "platform/ScreenContent.h"
#include "platform/UserDefaults.h"
#include "recording/AudioRecorder.h"
#include "screens/RecorderView.h"
#include "screens/RecordingConsentModel.h"
#include "screens/Theme.h"
#include "support/TestEnv.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QPaintEvent>
#include <QTest>

#include <benchmark/benchmark.h>


#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>

#include <sys/resource.h>

namespace {

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// CPU seconds per wall second over `seconds` of the main loop running.
double cpuPerSecond(int seconds) {
    const double cpu0 = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(seconds * 1000);
    return (processCpuSeconds() - cpu0) / (double(wall.nsecsElapsed()) / 1e9);
}

constexpr const char* kFeedMicArgument = "--feed-mic";

// With MR_BENCH_PAINTS set: the paint events of the visible phase by widget
// class (and its parent's), with the pixels they covered, to find what repaints.
class PaintCounter : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            const QString key = QString::fromLatin1(watched->metaObject()->className()) + QStringLiteral(" in ") +
                                QString::fromLatin1(watched->parent() ? watched->parent()->metaObject()->className() : "-");
            Count& count = counts_[key];
            ++count.events;
            for (const QRect& r : static_cast<QPaintEvent*>(event)->region()) count.pixels += qint64(r.width()) * r.height();
        }
        return false;
    }
    void print(int seconds) const {
        for (const auto& [key, count] : counts_)
            std::fprintf(stderr, "paints: %-60s %7.1f/s %10lld px/s\n", qPrintable(key), double(count.events) / seconds,
                         count.pixels / seconds);
    }

private:
    struct Count {
        qint64 events = 0;
        qint64 pixels = 0;
    };
    std::map<QString, Count> counts_;
};

// A 440 Hz tone whose loudness swells and fades four times a second, between a
// murmur and a raised voice, for two seconds (then repeated).
std::vector<float> speechLikeTone() {
    std::vector<float> samples = mr::test::sineTone(440, 1.0f, 2.0);
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / mr::test::kTestSampleRate;
        const double envelope = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 4 * t);
        samples[i] *= static_cast<float>(0.02 + 0.3 * envelope);
    }
    return samples;
}

void RecordingWindowVisibleAgainstHidden(benchmark::State& state) {
    const int seconds = qEnvironmentVariableIntValue("MR_BENCH_SECONDS") > 0 ? qEnvironmentVariableIntValue("MR_BENCH_SECONDS") : static_cast<int>(state.range(0));
    // A steady tone into the test microphone, paced as a real one delivers, from
    // a process of its own so that its work is not counted.
    QProcess mic;
    mic.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kFeedMicArgument)});
    if (!mic.waitForStarted(10000)) {
        state.SkipWithError("the microphone feed did not start");
        return;
    }
    auto stopMic = qScopeGuard([&] {
        mic.kill();
        mic.waitForFinished(5000);
    });
    mr::UserDefaults::set(mr::RecordingConsentModel::acknowledgedKey, true);
    mr::DesktopParts parts;
    mr::AuthManager auth(parts.secretStore());
    mr::AudioRecorder recorder(parts.recorderServices());
    mr::AudioRecorderStatus status(&recorder);
    mr::RecorderView* recordScreen = nullptr;
    mr::MainTabView view(auth, &status, [&](mr::AppTab tab, const mr::TabScreenContext& context) -> QWidget* {
        if (tab != mr::AppTab::record) return mr::makeDefaultTabScreen(tab, context);
        recordScreen = new mr::RecorderView(recorder, context.auth, parts.screenContent(), parts.clock(),
                                            parts.speechService());
        return recordScreen;
    });
    view.setFixedSize(mr::ContentView::fixedWidth, mr::ContentView::fixedHeight);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view, 10000) || !recordScreen) {
        state.SkipWithError("the window did not come on screen");
        return;
    }
    recorder.requestStartRecording(false, mr::ScreenCaptureTargetOption::mainDisplay());
    if (!QTest::qWaitFor([&] { return recorder.isRecording(); }, 15000)) {
        state.SkipWithError("the recording did not start");
        return;
    }
    QTest::qWait(1000);  // past the start's one-off work
    double visible = 0, hidden = 0;
    for (auto _ : state) {
        std::fprintf(stderr, "bench: visible for %d s\n", seconds);
        PaintCounter paints;
        const bool countPaints = qEnvironmentVariableIsSet("MR_BENCH_PAINTS");
        if (countPaints) qApp->installEventFilter(&paints);
        visible = cpuPerSecond(seconds);
        if (countPaints) {
            qApp->removeEventFilter(&paints);
            paints.print(seconds);
        }
        view.hide();
        std::fprintf(stderr, "bench: hidden for %d s\n", seconds);
        hidden = cpuPerSecond(seconds);
        view.show();
        state.SetIterationTime(2.0 * seconds);
    }
    recorder.stopRecording();
    if (!QTest::qWaitFor([&] { return recorder.state().is<mr::RecordingState::PendingSave>(); }, 15000)) {
        state.SkipWithError("the recording did not stop");
        return;
    }
    recorder.discardRecording();
    state.counters["visible_cpu_per_s"] = visible;
    state.counters["hidden_cpu_per_s"] = hidden;
    state.counters["visible_over_hidden"] = hidden > 0 ? visible / hidden : 0;
}
BENCHMARK(RecordingWindowVisibleAgainstHidden)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], kFeedMicArgument) == 0) {
        QCoreApplication app(argc, argv);
        mr::test::MicFeed mic;
        if (!mic.start(speechLikeTone(), mr::test::AudioFeed::After::Repeat)) return 1;
        return app.exec();  // until killed
    }
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QApplication app(argc, argv);
    mr::theme::apply(app);
    QTemporaryDir settings;
    mr::UserDefaults::useLocationForTesting(settings.path());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
