// Records audio only the way a user does, with the window hidden: the app's recorder on its
// desktop parts (the microphone and the default output's monitor mixed into a WAV), its Record
// view built but not shown, for a number of seconds; prints the CPU time the process used while
// recording. bench/audio_vs_ffmpeg.sh runs it beside ffmpeg.
//
//   audio_record_bench <seconds>
//
// Output, last line: cpu_seconds=<user+system while recording> seconds=<recorded>

#include "account/AuthManager.h"
#include "app/DesktopParts.h"
#include "capture/ScreenCaptureTargetOption.h"
#include "platform/UserDefaults.h"
#include "recording/AudioRecorder.h"
#include "screens/RecorderView.h"
#include "screens/RecordingConsentModel.h"
#include "screens/Theme.h"

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seconds>\n", argv[0]);
        return 2;
    }
    const int seconds = std::atoi(argv[1]);
    qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb");
    QApplication app(argc, argv);
    mr::theme::apply(app);
    QTemporaryDir settings;
    mr::UserDefaults::useLocationForTesting(settings.path());
    mr::UserDefaults::set(mr::RecordingConsentModel::acknowledgedKey, true);

    mr::DesktopParts parts;
    mr::AuthManager auth(parts.secretStore());
    mr::AudioRecorder recorder(parts.recorderServices());
    mr::RecorderView view(recorder, auth, parts.screenContent(), parts.clock(), parts.speechService());  // never shown
    recorder.requestStartRecording(false, mr::ScreenCaptureTargetOption::mainDisplay());
    if (!QTest::qWaitFor([&] { return recorder.isRecording(); }, 15000)) {
        std::fprintf(stderr, "the recording did not start\n");
        return 1;
    }
    // A plain event loop (no polling wait of the harness's own) for the recorded time.
    const double cpuBefore = cpuSeconds();
    QEventLoop recording;
    QTimer::singleShot(seconds * 1000, &recording, &QEventLoop::quit);
    recording.exec();
    const double cpu = cpuSeconds() - cpuBefore;
    recorder.stopRecording();
    QTest::qWaitFor([&] { return !recorder.isRecording() && !recorder.isProcessing(); }, 15000);
    recorder.discardRecording();
    std::printf("cpu_seconds=%.3f seconds=%d\n", cpu, seconds);
    return 0;
}
