#pragma once

#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/SystemAudio.h"

namespace mr::test {

// A scripted system-audio layer: starts that fail on demand or wait for the test, streams the
// test feeds and ends, and a log of starts and stops. The calling thread plays the layer's thread.
class FakeSystemAudioSource final : public SystemAudioSource {
public:
    ~FakeSystemAudioSource() override;

    // The next `count` starts fail with this error.
    void failStarts(int count, SystemAudioSourceError error);
    // While holding, each start makes its stream (which can deliver at once) and then waits
    // for releaseStart() before it returns.
    void setHolding(bool holding);
    void releaseStart();
    int heldStarts() const;

    // While slow, a stream's stop waits for releaseStop() (at most 5 s), as on a busy sound server.
    void setSlowStop(bool slow);
    void releaseStop();
    int stopsWaiting() const;

    int startsRequested() const;
    int liveStreams() const;
    // "start N" when stream N was made, "stop N" when it was stopped, in order.
    std::vector<QString> events() const;
    // The format the last start asked for.
    AudioFormat lastRequested() const;

    // A buffer for the newest live stream's output; false when there is none.
    bool deliver(const AudioSampleBuffer& buffer);
    // 48 kHz mono float samples as the stream's audio output.
    bool deliverSamples(std::span<const float> samples);
    // Ends the newest live stream by itself, as a vanished output does.
    bool failNewest(SystemAudioSourceError error);
    // The default output moves away from the newest live stream's device.
    bool changeDefaultOutput();

    std::expected<std::unique_ptr<SystemAudioStream>, SystemAudioSourceError> startCapture(
        AudioFormat requested, OutputHandler onOutput, FailureHandler onFailure,
        OutputChangedHandler onOutputChanged) override;

    struct StreamState {
        int number = 0;
        OutputHandler onOutput;
        FailureHandler onFailure;
        OutputChangedHandler onOutputChanged;
        bool alive = true;
    };

private:
    class Stream;
    std::shared_ptr<StreamState> newestLiveLocked() const;

    mutable std::recursive_mutex mutex_;
    std::condition_variable_any released_;
    std::vector<std::shared_ptr<StreamState>> streams_;
    std::vector<QString> events_;
    int failingStarts_ = 0;
    SystemAudioSourceError startError_;
    bool holding_ = false;
    bool closing_ = false;
    int held_ = 0;
    int heldTotal_ = 0;
    int releases_ = 0;
    int requested_ = 0;
    bool slowStop_ = false;
    int stopsWaiting_ = 0;
    int stopReleases_ = 0;
    AudioFormat lastRequested_;
};

}  // namespace mr::test
