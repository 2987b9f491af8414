// The real parts the other suites rely on: a tone written with MicFeed arrives
// on the "mic" source, one played with SpeakerFeed on the system audio.
#include <gtest/gtest.h>

#include "support/TestEnv.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cmath>

namespace {

using mr::test::AudioFeed;
using mr::test::kTestSampleRate;

// A record stream, mono float32 at 48 kHz, connected when made.
class Recorder {
public:
    explicit Recorder(const char* source) {
        pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, kTestSampleRate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(kTestSampleRate / 100 * sizeof(float));
        int err = 0;
        stream_ = pa_simple_new(nullptr, "mr-tests", PA_STREAM_RECORD, source, "test record", &sampleSpec, nullptr, &attr, &err);
        if (!stream_) error_ = pa_strerror(err);
    }
    ~Recorder() {
        if (stream_) pa_simple_free(stream_);
    }
    bool ok() const { return stream_ != nullptr; }
    const std::string& error() const { return error_; }
    // Blocks until that much audio has arrived.
    std::vector<float> read(double seconds) {
        std::vector<float> out(static_cast<size_t>(seconds * kTestSampleRate));
        int err = 0;
        if (pa_simple_read(stream_, out.data(), out.size() * sizeof(float), &err) < 0) {
            ADD_FAILURE() << "recording failed: " << pa_strerror(err);
            out.clear();
        }
        return out;
    }

private:
    pa_simple* stream_ = nullptr;
    std::string error_;
};

struct ToneStats {
    size_t loudFrames = 0;  // from the first to the last sample above a floor
    float peak = 0;
    double frequency = 0;   // from the zero crossings in that stretch
};

ToneStats analyse(const std::vector<float>& x) {
    ToneStats st;
    constexpr float kFloor = 0.05f;
    size_t first = x.size(), last = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        st.peak = std::max(st.peak, std::fabs(x[i]));
        if (std::fabs(x[i]) > kFloor) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first >= last) return st;
    st.loudFrames = last - first + 1;
    size_t crossings = 0;
    for (size_t i = first + 1; i <= last; ++i)
        if ((x[i - 1] < 0) != (x[i] < 0)) ++crossings;
    st.frequency = crossings / 2.0 * kTestSampleRate / static_cast<double>(st.loudFrames);
    return st;
}

// The recording holds the half-second tone once, at its level and pitch.
void expectHalfSecondTone(const std::vector<float>& recorded, float amplitude, double frequency) {
    const ToneStats st = analyse(recorded);
    EXPECT_NEAR(st.peak, amplitude, 0.03f);
    EXPECT_NEAR(static_cast<double>(st.loudFrames), 0.5 * kTestSampleRate, 0.1 * kTestSampleRate);
    EXPECT_NEAR(st.frequency, frequency, frequency * 0.01);
}

std::vector<float> quarterSecondOfSilenceThen(const std::vector<float>& tone) {
    std::vector<float> samples(kTestSampleRate / 4, 0.0f);
    samples.insert(samples.end(), tone.begin(), tone.end());
    return samples;
}

TEST(TestEnvironmentSerial, MicFeedArrivesOnTheMicSource) {
    MR_REQUIRE_ENV(Pulse);
    // The recorder is there before the tone, as with a real microphone.
    Recorder recorder("mic");
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    mr::test::MicFeed feed;
    // Silence after the tone: the source delivers only what is written.
    ASSERT_TRUE(feed.start(quarterSecondOfSilenceThen(mr::test::sineTone(440, 0.5f, 0.5)), AudioFeed::After::Silence))
        << feed.error().toStdString();
    const auto recorded = recorder.read(1.5);
    feed.stop();
    EXPECT_TRUE(feed.error().isEmpty()) << feed.error().toStdString();
    expectHalfSecondTone(recorded, 0.5f, 440.0);
}

TEST(TestEnvironmentSerial, SpeakerFeedArrivesOnTheSystemAudio) {
    MR_REQUIRE_ENV(Pulse);
    Recorder recorder("speakers.monitor");
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    mr::test::SpeakerFeed feed;
    ASSERT_TRUE(feed.start(quarterSecondOfSilenceThen(mr::test::sineTone(1000, 0.4f, 0.5)))) << feed.error().toStdString();
    const auto recorded = recorder.read(1.5);
    EXPECT_TRUE(feed.waitUntilDone(std::chrono::seconds(10)));
    feed.stop();
    expectHalfSecondTone(recorded, 0.4f, 1000.0);
}

TEST(TestEnvironmentSerial, MicFeedWithNobodyRecordingDropsInsteadOfQueueing) {
    MR_REQUIRE_ENV(Pulse);
    {
        mr::test::MicFeed feed;
        ASSERT_TRUE(feed.start(mr::test::sineTone(440, 0.5f, 0.5)));
        ASSERT_TRUE(feed.waitUntilDone(std::chrono::seconds(10)));
        // The FIFO holds well under the half second written; the rest found nobody.
        EXPECT_GT(feed.framesDropped(), kTestSampleRate / 4);
    }
    // A later feed starts from an empty FIFO: its recorder does not hear the old tone.
    mr::test::MicFeed quiet;
    ASSERT_TRUE(quiet.start({}, AudioFeed::After::Silence));
    Recorder recorder("mic");
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    EXPECT_LT(analyse(recorder.read(0.5)).peak, 0.01f);
}

}  // namespace
