// CPU time per recorded second of a 1920x1080 display at 30 fps: the screen
// recorder against `ffmpeg -f x11grab` with libx264 at the same settings, on the
// same X server in the same run. bench/video_vs_ffmpeg.sh starts the X server and
// a moving picture; run alone, the program uses $DISPLAY as it is.
//
//   bench_video_recorder [--seconds N] [--rounds N] [google benchmark flags]
//
// The two recorders take turns, so that a change in the machine's load between
// runs falls on both; the totals over all rounds give the ratio. The frame rate
// kept (display, and a covered 640x480 window drawn by the program itself) is
// measured here, not in the tests: it depends on the machine's load.
//   bench_video_recorder --animate      draws moving bars until killed
#include "capture/VideoRecorder.h"
#include "platform/ScreenFrameSource.h"
#include "platform/X11ScreenContentSource.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr double kFrameRateFloor = 30 * 0.9;
double gSeconds = 10;
int gRounds = 3;

struct Result {
    int runs = 0;
    double cpu = 0;       // seconds, all rounds
    double recorded = 0;  // seconds, all rounds
    int64_t frames = 0;
    int64_t expected = 0;
    int64_t dropped = 0;
    double cpuPerSecond() const { return recorded > 0 ? cpu / recorded : 0; }

    // One recording of `seconds`: into the totals and the benchmark's counters.
    void add(benchmark::State& state, double cpuUsed, double seconds, int64_t framesWritten, int64_t framesDropped) {
        ++runs;
        cpu += cpuUsed;
        recorded += seconds;
        frames += framesWritten;
        expected += int64_t(std::floor(seconds * 30));
        dropped += framesDropped;
        state.counters["cpu_s_per_recorded_s"] = cpuUsed / seconds;
        state.counters["frames"] = double(framesWritten);
        state.counters["dropped"] = double(framesDropped);
    }
};
Result gOurs, gFfmpeg, gWindow;

double cpuSeconds(const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

int64_t videoFrames(const QString& path) {
    QProcess p;
    p.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                        "stream=nb_read_packets", "-of", "csv=p=0", path});
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().toLongLong();
}

// One recording of the target per iteration, with the mix fed as the capture engine would.
void recordTarget(benchmark::State& state, const mr::ScreenCaptureTargetOption& target, Result& result) {
    QTemporaryDir dir;
    const QUrl url = QUrl::fromLocalFile(dir.filePath("ours.mp4"));
    mr::X11ScreenContentSource content;
    for (auto _ : state) {
        mr::VideoCore::Dependencies deps;
        deps.frameSource = mr::makeXcbScreenFrameSource(mr::Clock::system());
        deps.resolveTarget = mr::contentTargetResolver(content, mr::Clock::system());
        deps.clock = &mr::Clock::system();
        mr::VideoRecorder recorder(std::move(deps), mr::Clock::system());
        std::atomic<bool> feeding{true};
        // The recording's mix arrives as it would from the capture engine.
        std::thread feeder([&] {
            std::vector<float> block(960);
            int64_t n = 0;
            auto due = std::chrono::steady_clock::now();
            while (feeding) {
                for (auto& s : block) s = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(n++) / 48000.0));
                recorder.appendAudio(block);
                due += 20ms;
                std::this_thread::sleep_until(due);
            }
        });
        rusage before{}, after{};
        getrusage(RUSAGE_SELF, &before);
        auto started = QCoro::waitFor(recorder.start(url, target));
        if (!started) {
            feeding = false;
            feeder.join();
            state.SkipWithError(started.error().message().toUtf8().constData());
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(gSeconds)) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            std::this_thread::sleep_for(10ms);
        }
        const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        auto stopped = QCoro::waitFor(recorder.stop());
        getrusage(RUSAGE_SELF, &after);
        feeding = false;
        feeder.join();
        if (!stopped) {
            state.SkipWithError(stopped.error().message().toUtf8().constData());
            return;
        }
        state.SetIterationTime(recorded);
        result.add(state, cpuSeconds(after) - cpuSeconds(before), recorded, videoFrames(stopped->toLocalFile()),
                   recorder.lastStreamStatistics().framesDropped);
    }
}

void BM_VideoRecorderDisplay(benchmark::State& state) {
    recordTarget(state, mr::ScreenCaptureTargetOption::mainDisplay(), gOurs);
}

// Colour bars moving across a drawable, redrawn 30 times a second until `stop`.
void drawBars(xcb_connection_t* c, xcb_drawable_t target, int width, int height, const std::atomic<bool>& stop) {
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, target, 0, nullptr);
    for (int frame = 0; !stop; ++frame) {
        for (int bar = 0; bar < 12; ++bar) {
            const uint32_t colour = uint32_t((bar * 40 + frame * 3) % 256) << 16 | uint32_t((bar * 90) % 256) << 8 |
                                    uint32_t((255 - bar * 20 + frame) % 256);
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const int barWidth = std::max(1, width / 12);
            const int x = (bar * barWidth + frame * 8) % width;
            xcb_rectangle_t r{int16_t(x), 0, uint16_t(barWidth), uint16_t(height)};
            xcb_poly_fill_rectangle(c, target, gc, 1, &r);
        }
        xcb_flush(c);
        if (xcb_connection_has_error(c)) return;
        std::this_thread::sleep_for(33ms);
    }
    xcb_free_gc(c, gc);
}

xcb_window_t makeWindow(xcb_connection_t* c, xcb_screen_t* screen, int x, int y, int width, int height) {
    const xcb_window_t w = xcb_generate_id(c);
    const uint32_t values[] = {screen->black_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, int16_t(x), int16_t(y), uint16_t(width),
                      uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                      values);
    xcb_map_window(c, w);
    return w;
}

// A 640x480 window with moving bars, wholly covered by another window: the
// recorder must capture the window itself, not what is on the screen.
void BM_VideoRecorderCoveredWindow(benchmark::State& state) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        state.SkipWithError("no X server");
        return;
    }
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = makeWindow(c, screen, 200, 150, 640, 480);
    // Listed as a normal top-level window, as a window manager would mark it.
    const char kWmState[] = "WM_STATE";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(sizeof kWmState - 1), kWmState), nullptr);
    if (atom) {
        const uint32_t normal[2] = {1, XCB_WINDOW_NONE};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom->atom, atom->atom, 32, 2, normal);
        std::free(atom);
    }
    const xcb_window_t cover = makeWindow(c, screen, 150, 100, 800, 600);
    xcb_flush(c);
    std::atomic<bool> stop{false};
    std::thread painter([&] { drawBars(c, window, 640, 480, stop); });
    std::this_thread::sleep_for(200ms);
    mr::ScreenCaptureTargetOption target;
    target.kind = mr::ScreenCaptureTargetOption::Kind::window(window);
    recordTarget(state, target, gWindow);
    stop = true;
    painter.join();
    xcb_destroy_window(c, cover);
    xcb_destroy_window(c, window);
    xcb_disconnect(c);
}

void BM_FfmpegX11grabDisplay(benchmark::State& state) {
    QTemporaryDir dir;
    const QByteArray out = dir.filePath("ffmpeg.mp4").toLocal8Bit();
    const QByteArray display = qgetenv("DISPLAY") + "+0,0";
    const QByteArray seconds = QByteArray::number(gSeconds, 'f', 3);
    const QByteArray threads = QByteArray::number(mr::AssetWriterBundle::kEncoderThreads);
    for (auto _ : state) {
        const char* args[] = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                              "-f", "x11grab", "-framerate", "30", "-video_size", "1920x1080", "-draw_mouse", "1",
                              "-i", display.constData(), "-t", seconds.constData(),
                              "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "high",
                              "-b:v", "4M", "-g", "60", "-threads", threads.constData(), "-pix_fmt", "yuv420p",
                              "-movflags", "+faststart",
                              out.constData(), nullptr};
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            execvp("ffmpeg", const_cast<char* const*>(args));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(wall);
        const int64_t frames = videoFrames(QString::fromLocal8Bit(out));
        // x11grab reports no drops of its own: count the frames missing from the file.
        const int64_t missing = std::max<int64_t>(0, int64_t(std::floor(gSeconds * 30)) - frames);
        gFfmpeg.add(state, cpuSeconds(usage), gSeconds, frames, missing);
    }
}

// Moving bars over the whole screen, redrawn 30 times a second, so that both
// recorders encode a changing picture.
int animate() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = makeWindow(c, screen, 0, 0, screen->width_in_pixels, screen->height_in_pixels);
    const std::atomic<bool> never{false};
    drawBars(c, w, screen->width_in_pixels, screen->height_in_pixels, never);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--animate") == 0) return animate();
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            gSeconds = std::atof(argv[++i]);
            continue;
        }
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            gRounds = std::max(1, std::atoi(argv[++i]));
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = int(args.size());
    QCoreApplication app(count, args.data());
    benchmark::Initialize(&count, args.data());
    for (int round = 1; round <= gRounds; ++round) {
        const std::string suffix = "/round:" + std::to_string(round);
        benchmark::RegisterBenchmark(("VideoRecorder/display1920x1080@30" + suffix).c_str(), BM_VideoRecorderDisplay)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("ffmpeg_x11grab_libx264/display1920x1080@30" + suffix).c_str(),
                                     BM_FfmpegX11grabDisplay)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
        benchmark::RegisterBenchmark(("VideoRecorder/coveredWindow640x480@30" + suffix).c_str(),
                                     BM_VideoRecorderCoveredWindow)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kSecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    if (gOurs.runs > 0 && gFfmpeg.runs > 0) {
        std::printf("\nCPU time per recorded second, 1920x1080 at 30 fps, %d x %.0f s each (libx264 veryfast,"
                    " zerolatency, High, 4 Mbit/s, key frames every 60, %d threads):\n",
                    gRounds, gSeconds, mr::AssetWriterBundle::kEncoderThreads);
        const auto line = [](const char* name, const Result& r) {
            std::printf("  %-16s %.3f s/s  frames %lld of %lld  dropped %lld\n", name, r.cpuPerSecond(),
                        static_cast<long long>(r.frames), static_cast<long long>(r.expected),
                        static_cast<long long>(r.dropped));
        };
        line("VideoRecorder", gOurs);
        line("ffmpeg x11grab", gFfmpeg);
        std::printf("  ratio            %.2f (target <= 1.00)\n", gOurs.cpuPerSecond() / gFfmpeg.cpuPerSecond());
    }
    // The frames kept, against 90% of 30 a second.
    const auto rate = [](const char* name, const Result& r) {
        if (r.runs == 0 || r.recorded <= 0) return;
        const double fps = double(r.frames) / r.recorded;
        std::printf("  %-28s %.1f frames/s (target >= %.1f: %s)\n", name, fps, kFrameRateFloor,
                    fps >= kFrameRateFloor ? "met" : "NOT met");
    };
    std::printf("\nFrame rate kept:\n");
    rate("display 1920x1080", gOurs);
    rate("covered window 640x480", gWindow);
    return 0;
}
