// Per-block cost of the capture engine's mixed path: a 4096-frame microphone block as the
// tap hands it over (copied), the system ring filled with the same amount, gain-controlled
// mix, WAV write on tmpfs and meters, all on the engine's queue. The realtime_x counter is
// seconds of audio processed per second of wall time.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include "capture/AudioEngine.h"
#include "platform/X11ScreenContentSource.h"

namespace mr {

struct AudioEngineTestAccess {
    // A recording on the mixed path without a microphone stream: the blocks come from the benchmark.
    // On the queue.
    static bool open(AudioEngine& e, const QString& path) {
        e.stopOnQueue();
        e.micOutputFormat_ = AudioFormat{48000.0, 1};
        auto file = WavFileWriter::create(path, *e.micOutputFormat_);
        if (!file) return false;
        e.outputFile_ = std::move(*file);
        e.isRunning_ = true;
        e.systemAudioActiveFlag_ = true;
        return true;
    }
    static void feedSystem(AudioEngine& e, std::span<const float> samples, float peak) {
        e.systemBuffer_->write(samples);
        e.latestSystemLevel_ = peak;
        e.emitMeters();
    }
    static void processMicBuffer(AudioEngine& e, AudioBuffer block, float peak) { e.processMicBuffer(std::move(block), peak); }
};

}  // namespace mr

namespace {

constexpr uint32_t kFrames = 4096;
constexpr int kBlocks = 32;
constexpr int kBlocksPerFile = 4096;  // a new file now and then keeps tmpfs small

std::vector<float> signal(double frequency, double level, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> out(size_t(kFrames) * kBlocks);
    for (size_t i = 0; i < out.size(); ++i) {
        const double t = double(i) / 48000.0;
        out[i] = float(level * std::sin(2 * std::numbers::pi * frequency * t)) + noise(rng);
    }
    return out;
}

void BM_MixedPathBlock(benchmark::State& state) {
    QTemporaryDir dir(QStringLiteral("/dev/shm/mr-bench-XXXXXX"));
    if (!dir.isValid()) {
        state.SkipWithError("no /dev/shm");
        return;
    }
    const auto mic = signal(220.0, 0.1, 1);
    const auto sys = signal(330.0, 0.2, 2);
    // No microphone stream and no system-audio start: the blocks come from here.
    mr::X11ScreenContentSource content;
    mr::AudioEngine engine(nullptr, mr::Clock::system(), nullptr, content);
    int fileNumber = 0;
    auto newFile = [&] {
        QFile::remove(dir.filePath(QStringLiteral("bench-%1.wav").arg(fileNumber - 1)));
        return mr::AudioEngineTestAccess::open(engine, dir.filePath(QStringLiteral("bench-%1.wav").arg(fileNumber++)));
    };
    int64_t blocks = 0;
    engine.audioQueue().postAndWait([&] {
        if (!newFile()) {
            state.SkipWithError("cannot create the WAV");
            return;
        }
        for (auto _ : state) {
            const size_t at = size_t(blocks % kBlocks) * kFrames;
            const std::span<const float> sysBlock(sys.data() + at, kFrames);
            mr::AudioEngineTestAccess::feedSystem(engine, sysBlock, mr::peakMagnitude(sysBlock));
            // What the tap does: one peak scan and one copy.
            const float* micBlock = mic.data() + at;
            const float peak = mr::peakMagnitude(std::span<const float>(micBlock, kFrames));
            mr::AudioEngineTestAccess::processMicBuffer(
                engine, mr::AudioBuffer::fromInterleaved(micBlock, kFrames, mr::AudioFormat{48000.0, 1}), peak);
            if (++blocks % kBlocksPerFile == 0) {
                state.PauseTiming();
                newFile();
                state.ResumeTiming();
            }
        }
    });
    state.SetItemsProcessed(blocks);
    state.counters["realtime_x"] = benchmark::Counter(double(blocks) * kFrames / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixedPathBlock)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
