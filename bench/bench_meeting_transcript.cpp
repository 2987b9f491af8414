// A meeting's live transcript: 10,000 events through the manager's event handling
// (one speaker growing one row, and alternating speakers adding a row each), and
// the floating panel's view while 50 events a second arrive. "core_at_50_per_s"
// is the share of one core the main thread spends then (0.05 is the 5 % target);
// for the handling alone it is 50 / events_per_s.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QTimer>

#include <ctime>
#include <vector>

#include "platform/Clock.h"
#include "screens/FloatingTranscriptView.h"
#include "transcription/LiveTranscriptManager.h"

namespace {

constexpr int kEvents = 10'000;
constexpr double kEventsPerSecond = 50.0;
constexpr int kFeedMs = 4000;

QByteArray event(int i, bool alternating) {
    const int speaker = alternating ? i % 2 + 1 : 1;
    return QByteArray(R"({"type":"transcript","segments":[{"speaker":")") + QByteArray::number(speaker) +
           R"(","text":"piece )" + QByteArray::number(i) + R"( of what was said in the meeting",)" +
           R"("absolute_start_time":"2026-01-05T09:)" + QByteArray::number(10'000 + i) + R"("}]})";
}

std::vector<QByteArray> events(int count, bool alternating, int offset = 0) {
    std::vector<QByteArray> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(event(offset + i, alternating));
    return out;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void handleEvents(benchmark::State& state, bool alternating) {
    const std::vector<QByteArray> payloads = events(kEvents, alternating);
    QNetworkAccessManager network;
    for (auto _ : state) {
        mr::LiveTranscriptManager manager(mr::Clock::system(), network);
        for (const QByteArray& payload : payloads) manager.handleEvent(payload);
        benchmark::DoNotOptimize(manager.segments().size());
    }
    state.counters["events_per_s"] =
        benchmark::Counter(static_cast<double>(kEvents) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_HandleEventsOneSpeaker(benchmark::State& state) { handleEvents(state, false); }
void BM_HandleEventsAlternatingSpeakers(benchmark::State& state) { handleEvents(state, true); }

// The panel's view on screen, already showing range(0) rows, while 50 events a
// second arrive for 4 s (alternating speakers: a new row every time), as the
// stream delivers them between the event loop's other work.
void BM_PanelViewAt50PerSecond(benchmark::State& state) {
    const int shownRows = static_cast<int>(state.range(0));
    QNetworkAccessManager network;
    mr::LiveTranscriptManager manager(mr::Clock::system(), network);
    for (const QByteArray& payload : events(shownRows, true)) manager.handleEvent(payload);
    mr::FloatingTranscriptView view(manager, [] {});
    view.resize(340, 420);
    view.show();
    QApplication::processEvents();

    int next = shownRows;
    double share = 0;
    for (auto _ : state) {
        QTimer feed;
        feed.setTimerType(Qt::PreciseTimer);
        feed.setInterval(static_cast<int>(1000 / kEventsPerSecond));
        QObject::connect(&feed, &QTimer::timeout, [&] { manager.handleEvent(event(next++, true)); });
        QEventLoop loop;
        QTimer::singleShot(kFeedMs, &loop, &QEventLoop::quit);
        const double cpuStart = threadCpuSeconds();
        feed.start();
        loop.exec();
        feed.stop();
        share += (threadCpuSeconds() - cpuStart) / (kFeedMs / 1000.0);
    }
    state.counters["core_at_50_per_s"] = share / static_cast<double>(state.iterations());
    state.counters["rows"] = static_cast<double>(manager.segments().size());
}

}  // namespace

BENCHMARK(BM_HandleEventsOneSpeaker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandleEventsAlternatingSpeakers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelViewAt50PerSecond)->Arg(0)->Arg(5'000)->Iterations(1)->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
