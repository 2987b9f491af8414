// A meeting's live transcript: 10,000 events through the manager's event handling
// (one speaker growing one row, and alternating speakers adding a row each), and
// the floating panel's view while events arrive, with the list laid out and
// painted after each one. "core_at_50_per_s" is the share of one core that
// 50 events a second take on the main thread; the target is under 5 %.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
#include <QNetworkAccessManager>

#include <ctime>
#include <vector>

#include "platform/Clock.h"
#include "screens/FloatingTranscriptView.h"
#include "transcription/LiveTranscriptManager.h"

namespace {

constexpr int kEvents = 10'000;
constexpr double kEventsPerSecond = 50.0;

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

// The panel's view on screen, already showing range(0) rows; each iteration is one
// more event, handled and drawn (alternating speakers: a new row every time).
void BM_PanelViewPerEvent(benchmark::State& state) {
    const int shownRows = static_cast<int>(state.range(0));
    QNetworkAccessManager network;
    mr::LiveTranscriptManager manager(mr::Clock::system(), network);
    for (const QByteArray& payload : events(shownRows, true)) manager.handleEvent(payload);
    mr::FloatingTranscriptView view(manager, [] {});
    view.resize(340, 420);
    view.show();
    QApplication::processEvents();

    int next = shownRows;
    double cpu = 0;
    for (auto _ : state) {
        const QByteArray payload = event(next++, true);
        const double start = threadCpuSeconds();
        manager.handleEvent(payload);
        // Everything the event loop does for it: the list's update, its scroll to
        // the newest row on the next turn, layout and painting.
        QApplication::processEvents();
        QApplication::processEvents();
        view.repaint();
        cpu += threadCpuSeconds() - start;
    }
    const double perEvent = cpu / static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_event"] = perEvent * 1e3;
    state.counters["core_at_50_per_s"] = perEvent * kEventsPerSecond;
}

}  // namespace

BENCHMARK(BM_HandleEventsOneSpeaker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HandleEventsAlternatingSpeakers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelViewPerEvent)->Arg(0)->Arg(1'000)->Arg(5'000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
