// The transcript list at meeting size: the cost of appending one row to a shown
// list of 5,000 rows, and of growing its last row word by word (partial
// hypotheses). Each is measured twice: the list's own work (compare, measure,
// place the bubbles in view) and that work plus the next event-loop turn, which
// scrolls to the newest row and repaints what is in view. The target is under 1 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QCoreApplication>

#include "screens/InlineTranscriptList.h"

namespace {

QList<mr::TranscriptSegment> rows(int count) {
    QList<mr::TranscriptSegment> list;
    for (int i = 0; i < count; ++i)
        list.append({i, QStringLiteral("speaker_%1").arg(i % 4), QStringLiteral("Speaker %1").arg(i % 4 + 1),
                     QStringLiteral("Row %1: what was said, long enough to wrap onto a second line in the list.").arg(i),
                     std::nullopt});
    return list;
}

// Drains the event loop after each change, inside or outside the timing.
void settle(benchmark::State& state, bool timed) {
    if (timed) {
        QCoreApplication::processEvents();
        return;
    }
    state.PauseTiming();
    QCoreApplication::processEvents();
    state.ResumeTiming();
}

void appendRows(benchmark::State& state, bool withRepaint) {
    QList<mr::TranscriptSegment> segments = rows(5'000);
    mr::InlineTranscriptList list(segments, true);
    list.resize(360, 400);
    list.show();
    QCoreApplication::processEvents();
    int64_t next = segments.size();
    for (auto _ : state) {
        segments.append({next, QStringLiteral("speaker_1"), QStringLiteral("Speaker 2"),
                         QStringLiteral("A new row of the meeting's transcript."), std::nullopt});
        ++next;
        list.setSegments(segments);
        settle(state, withRepaint);
    }
    state.counters["rows_at_end"] = double(segments.size());
}

void growLastRow(benchmark::State& state, bool withRepaint) {
    QList<mr::TranscriptSegment> segments = rows(5'000);
    mr::InlineTranscriptList list(segments, true);
    list.resize(360, 400);
    list.show();
    QCoreApplication::processEvents();
    int words = 0;
    for (auto _ : state) {
        // One word longer; after 25 words the utterance ends and the next row starts.
        if (++words % 25 == 0)
            segments.append({segments.size(), QStringLiteral("you"), QStringLiteral("You"), QStringLiteral("so"),
                             std::nullopt});
        else
            segments.last().text += QStringLiteral(" word");
        list.setSegments(segments);
        settle(state, withRepaint);
    }
}

}  // namespace

static void BM_AppendRowAt5000(benchmark::State& state) { appendRows(state, false); }
static void BM_AppendRowAt5000WithRepaint(benchmark::State& state) { appendRows(state, true); }
static void BM_GrowLastRowAt5000(benchmark::State& state) { growLastRow(state, false); }
static void BM_GrowLastRowAt5000WithRepaint(benchmark::State& state) { growLastRow(state, true); }
BENCHMARK(BM_AppendRowAt5000)->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_AppendRowAt5000WithRepaint)->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_GrowLastRowAt5000)->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_GrowLastRowAt5000WithRepaint)->Unit(benchmark::kMicrosecond)->Iterations(500);

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
