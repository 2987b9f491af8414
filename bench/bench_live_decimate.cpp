// Decimation to 16 kHz PCM and framing of one 4096-frame mixed block, as the
// streamer's queue does it for every block. Reports the real-time factor
// ("rtf": seconds of 48 kHz audio handled per second); the target is >= 5000.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "transcription/LivePcmFramer.h"

static void BM_LiveDecimateAndFrame(benchmark::State& state) {
    constexpr size_t kBlock = 4096;
    constexpr double kRate = 48'000.0;
    std::vector<float> block(kBlock);
    for (size_t i = 0; i < kBlock; ++i)
        block[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kRate));

    mr::LivePcmFramer framer;
    const auto send = [](const QByteArray& frame) { benchmark::DoNotOptimize(frame.constData()); };
    for (auto _ : state) {
        framer.append(block, send);
        benchmark::ClobberMemory();
    }
    state.counters["rtf"] = benchmark::Counter(
        static_cast<double>(kBlock) / kRate * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LiveDecimateAndFrame);

BENCHMARK_MAIN();
