// Gain-control mixer throughput on 48 kHz blocks of the size the capture engine hands it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "capture/AGCState.h"

namespace {

constexpr int kSampleRate = 48000;
constexpr int kFrames = 4096;
constexpr int kBlocks = 64;  // a few seconds of signal, cycled so the state keeps moving

// Speech-like microphone: noise shaped by a syllable-rate envelope with pauses.
std::vector<float> speechLike(size_t frames) {
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> out(frames);
    float lowpass = 0.0f;
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / kSampleRate;
        const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 4.0 * t));
        const double phrase = std::sin(2 * std::numbers::pi * 0.3 * t) > -0.3 ? 1.0 : 0.05;
        lowpass = 0.85f * lowpass + 0.15f * noise(rng);
        out[i] = float(0.25 * syllable * phrase) * lowpass;
    }
    return out;
}

std::vector<float> tone(size_t frames) {
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / kSampleRate;
        out[i] = float(0.08 * std::sin(2 * std::numbers::pi * 440.0 * t) * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 0.5 * t)));
    }
    return out;
}

// Argument: microphone level multiplier; 1 is an ordinary call, 40 an overdriven microphone
// that the gain floor cannot tame, so about half the blocks run the soft-knee fix-up (~7% of samples).
void BM_AgcMix(benchmark::State& state) {
    auto mic = speechLike(size_t(kFrames) * kBlocks);
    for (float& s : mic) s *= float(state.range(0));
    const auto sys = tone(size_t(kFrames) * kBlocks);
    mr::AGCState agc;
    int block = 0;
    for (auto _ : state) {
        const size_t offset = size_t(block) * kFrames;
        auto result = agcMix(std::span(mic).subspan(offset, kFrames), std::span(sys).subspan(offset, kFrames), true, agc);
        agc = result.state;
        benchmark::DoNotOptimize(result.samples.data());
        benchmark::ClobberMemory();
        block = (block + 1) % kBlocks;
    }
    // Audio seconds mixed per wall-clock second.
    state.counters["realtime_x"] =
        benchmark::Counter(double(state.iterations()) * kFrames / kSampleRate, benchmark::Counter::kIsRate);
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_AgcMix)->Arg(1)->Arg(40);

}  // namespace

BENCHMARK_MAIN();
