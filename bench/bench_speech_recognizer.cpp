// The on-device recogniser's decoding speed: a minute of espeak-ng speech (en-US)
// through pocketsphinx with the installed model, on one core, as the recogniser's
// worker decodes it (100 ms chunks, a hypothesis after each, a new utterance after
// each pause). Reports "x_realtime": seconds of audio decoded per second of wall
// time; the target is >= 3.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "transcription/LivePcmFramer.h"
#include "transcription/PocketsphinxDecoder.h"

namespace {

const char* const kParagraph =
    "please send me the report by friday and call me when you are ready. the meeting starts at nine in the "
    "morning and we will talk about the budget for next year. after lunch the team will review the design and "
    "decide which features go into the first release.";

// A minute of speech at 16 kHz, converted from 48 kHz float by the live decimator.
std::vector<int16_t> minuteOfSpeech() {
    // If either tool leaves no readable raw file, the open below fails and the empty vector makes
    // the benchmark skip instead of timing nothing.
    QTemporaryDir dir;
    const QString wav = dir.filePath("speech.wav");
    const QString raw = dir.filePath("speech.f32");
    QProcess::execute("espeak-ng", {"-v", "en-us", "-s", "140", "-w", wav, "--", kParagraph});
    QProcess::execute("sox", {wav, "-r", "48000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", raw});
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    // The integer division drops any trailing bytes that do not make up a whole float, and the
    // copy below uses the same rounded size.
    std::vector<float> once(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(once.data(), bytes.constData(), once.size() * sizeof(float));
    once.insert(once.end(), 48'000, 0.0f);  // a pause between repetitions
    std::vector<float> minute;
    while (!once.empty() && minute.size() < 60 * 48'000) minute.insert(minute.end(), once.begin(), once.end());
    // Whole repetitions overshoot the minute, so the tail is cut to 2,880,000 samples, possibly in
    // the middle of a word.
    minute.resize(std::min<std::size_t>(minute.size(), 60 * 48'000));
    std::vector<int16_t> pcm;
    // Each step is 100 ms: 4,800 samples at 48 kHz become about 1,600 at 16 kHz, over 600 blocks
    // for the minute.
    for (std::size_t at = 0; at < minute.size(); at += 4'800) {
        const QByteArray block = mr::decimateToPcm16(std::span(minute).subspan(at, std::min<std::size_t>(4'800, minute.size() - at)));
        const auto* samples = reinterpret_cast<const int16_t*>(block.constData());
        // The block's size is in bytes, two to a sample.
        pcm.insert(pcm.end(), samples, samples + block.size() / 2);
    }
    return pcm;
}

// Restricts the calling thread to the CPU it is running on at that moment; threads it starts later
// inherit the mask.
void pinToOneCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

}  // namespace

static void BM_SpeechRecognizerMinute(benchmark::State& state) {
    const std::vector<int16_t> pcm = minuteOfSpeech();
    const auto model = mr::PocketsphinxModel::englishUS(mr::PocketsphinxModel::installedModelDirectory());
    if (pcm.empty() || !model) {
        state.SkipWithError("no speech (espeak-ng, sox) or no installed en-US model");
        return;
    }
    auto decoder = mr::PocketsphinxDecoder::load(*model);
    if (!decoder) {
        state.SkipWithError("the model did not load");
        return;
    }
    pinToOneCore();
    mr::PocketsphinxDecoder& ps = **decoder;
    std::size_t finals = 0;
    for (auto _ : state) {
        ps.startUtterance();
        // Latched once speech is detected, so silence before the first word does not end the
        // utterance.
        bool heard = false;
        for (std::size_t at = 0; at < pcm.size(); at += 1'600) {
            ps.process(std::span(pcm).subspan(at, std::min<std::size_t>(1'600, pcm.size() - at)));
            const bool speaking = ps.inSpeech();
            heard = heard || speaking;
            benchmark::DoNotOptimize(ps.hypothesis());
            if (heard && !speaking) {
                ps.endUtterance();
                // Read between ending this utterance and starting the next, so it counts the
                // finished text; a pause that yielded no words adds nothing.
                finals += ps.hypothesis().isEmpty() ? 0 : 1;
                ps.startUtterance();
                heard = false;
            }
        }
        // Closes the utterance still open when the samples run out, so the next iteration can
        // start its own; its text is not counted in the finals.
        ps.endUtterance();
    }
    // Covers all iterations, because the rate counter divides by their total time: two one-minute
    // passes taking 40 s give 120 / 40 = 3.
    const double audioSeconds = double(pcm.size()) / 16'000.0 * double(state.iterations());
    state.counters["x_realtime"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate);
    state.counters["utterances"] = double(finals) / double(state.iterations());
}
// Real time makes the rate counter divide by wall time rather than CPU time.
BENCHMARK(BM_SpeechRecognizerMinute)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

BENCHMARK_MAIN();
