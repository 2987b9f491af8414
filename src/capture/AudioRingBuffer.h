#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace mr {

// Fixed-capacity sample ring that overwrites its oldest samples when full.
// Guards its fields with its own lock; storage is allocated once.
class AudioRingBuffer {
public:
    explicit AudioRingBuffer(int64_t capacity);

    void write(std::span<const float> samples);
    // Takes up to `requested` samples, oldest first; fewer (possibly none) when fewer are stored.
    std::vector<float> read(int64_t requested);

    int64_t count() const;
    int64_t capacity() const { return capacity_; }

private:
    mutable std::mutex lock_;
    std::vector<float> buffer_;
    int64_t writeIndex_ = 0;
    int64_t readIndex_ = 0;
    int64_t count_ = 0;
    const int64_t capacity_;
};

}  // namespace mr
