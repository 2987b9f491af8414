/*
 * Stores float samples in a circular array, where a write that runs past the end continues at
 * index 0. write() moves the write index and, once the ring is full, pushes the read index along
 * with it; read() takes samples out from the read index. Both adjust the stored count under the
 * same lock, so different threads may write and read.
 */
#include "capture/AudioRingBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace mr {

namespace {

// With asserts compiled out, a capacity of zero or less becomes 1, which keeps the modulo
// operations from dividing by zero.
int64_t positiveCapacity(int64_t capacity) {
    assert(capacity > 0 && "AudioRingBuffer needs a positive capacity");
    return std::max<int64_t>(capacity, 1);
}

}  // namespace

AudioRingBuffer::AudioRingBuffer(int64_t capacity)
    : buffer_(static_cast<size_t>(positiveCapacity(capacity)), 0.0f), capacity_(positiveCapacity(capacity)) {}

void AudioRingBuffer::write(std::span<const float> samples) {
    const std::lock_guard guard(lock_);
    const auto total = static_cast<int64_t>(samples.size());
    if (total == 0) {
        return;
    }
    // Only the newest `capacity_` samples can survive; writing them alone gives the same
    // contents and indexes as writing every sample in turn.
    const int64_t kept = std::min(total, capacity_);
    const float* source = samples.data() + (total - kept);
    const int64_t skipped = total - kept;

    // With capacity 4, write index 1 and 10 samples, 6 are skipped: start is (1 + 6 % 4) % 4 = 3,
    // so one sample goes to slot 3 and three to slots 0 to 2.
    int64_t start = (writeIndex_ + skipped % capacity_) % capacity_;
    const int64_t first = std::min(kept, capacity_ - start);
    std::memcpy(buffer_.data() + start, source, static_cast<size_t>(first) * sizeof(float));
    std::memcpy(buffer_.data(), source + first, static_cast<size_t>(kept - first) * sizeof(float));

    writeIndex_ = (start + kept) % capacity_;
    const int64_t room = capacity_ - count_;
    if (total > room) {
        count_ = capacity_;
        readIndex_ = writeIndex_;  // full: the oldest sample sits where the next one goes
    } else {
        count_ += total;
    }
}

std::vector<float> AudioRingBuffer::read(int64_t requested) {
    const std::lock_guard guard(lock_);
    const int64_t k = std::clamp<int64_t>(requested, 0, count_);
    std::vector<float> out(static_cast<size_t>(k));
    if (k == 0) {
        return out;
    }
    const int64_t first = std::min(k, capacity_ - readIndex_);
    std::memcpy(out.data(), buffer_.data() + readIndex_, static_cast<size_t>(first) * sizeof(float));
    std::memcpy(out.data() + first, buffer_.data(), static_cast<size_t>(k - first) * sizeof(float));
    readIndex_ = (readIndex_ + k) % capacity_;
    count_ -= k;
    return out;
}

int64_t AudioRingBuffer::count() const {
    const std::lock_guard guard(lock_);
    return count_;
}

}  // namespace mr
