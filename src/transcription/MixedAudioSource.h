#pragma once

#include <functional>
#include <span>

namespace mr {

// One mixed 48 kHz mono block, called on the capture engine's queue.
using MixedAudioBufferCallback = std::function<void(std::span<const float> samples)>;

// What a live-transcript source needs of the recording controller: its transcript
// consumer (onMixedAudioBuffer) and the call that makes the engine pick up a new one.
class MixedAudioSource {
public:
    virtual ~MixedAudioSource() = default;

    // An empty callback clears the consumer.
    virtual void setOnMixedAudioBuffer(MixedAudioBufferCallback consumer) = 0;
    // Re-installs the engine's mixed-audio callback from the current consumer.
    virtual void updateMixedBufferCallback() = 0;
    // The consumer set now (empty when none), so an owner can tell whether it is still its own.
    virtual MixedAudioBufferCallback onMixedAudioBuffer() const = 0;
};

}  // namespace mr
