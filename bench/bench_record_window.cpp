// What the Record window costs while a recording runs: the process's CPU
// seconds per recorded second with the Record screen visible on the X server,
// then with it hidden, in one run on the real recorder (test PulseAudio).
// Target: visible / hidden <= 2.
//
//   scripts/testenv -- build/bench/bench/bench_record_window     (an optimised build without sanitizers)
#include "account/AuthManager.h"
#include "app/DesktopParts.h"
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
#include <QTest>

#include <benchmark/benchmark.h>


#include <cstdio>
#include <cstring>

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
    mr::RecorderView view(recorder, auth, parts.screenContent(), parts.clock(), parts.speechService());
    view.show();
    if (!QTest::qWaitForWindowExposed(&view, 10000)) {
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
        visible = cpuPerSecond(seconds);
        view.hide();
        std::fprintf(stderr, "bench: hidden for %d s\n", seconds);
        hidden = cpuPerSecond(seconds);
        view.show();
        state.SetIterationTime(2.0 * seconds);
    }
    recorder.stopRecording();
    QTest::qWaitFor([&] { return !recorder.isRecording() && !recorder.isProcessing(); }, 15000);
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
        if (!mic.start(mr::test::sineTone(440, 0.2f, 1.0), mr::test::AudioFeed::After::Repeat)) return 1;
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
