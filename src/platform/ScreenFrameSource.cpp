/*
 * Passes captured frames from a producing thread to an output on a serial queue, and makes black
 * frames. push() and finish() store their data under the mutex and make sure one drain is posted;
 * drain() then empties the store on the queue, handing over frames first and the end error last.
 * The output is called with the mutex released, so a slow output does not block the producer.
 */
#include "platform/ScreenFrameSource.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

namespace mr {

std::shared_ptr<ScreenFrameDelivery> ScreenFrameDelivery::make(std::shared_ptr<ScreenStreamOutput> output,
                                                               SerialQueue& queue, int depth) {
    return std::shared_ptr<ScreenFrameDelivery>(new ScreenFrameDelivery(std::move(output), queue, depth));
}

// A depth of zero or less becomes 1, so the newest frame always has a place.
ScreenFrameDelivery::ScreenFrameDelivery(std::shared_ptr<ScreenStreamOutput> output, SerialQueue& queue, int depth)
    : output_(std::move(output)), queue_(queue), depth_(static_cast<size_t>(std::max(depth, 1))) {}

void ScreenFrameDelivery::push(ScreenFrame frame) {
    {
        std::lock_guard lock(mutex_);
        // Refusing frames once an end is recorded keeps the end behind the last frame.
        if (closed_ || endError_) return;
        // With depth 2 and frames A and B waiting, pushing C drops A and leaves B and C.
        if (frames_.size() >= depth_) {
            frames_.pop_front();
            ++dropped_;
        }
        frames_.push_back(std::move(frame));
    }
    scheduleDrain();
}

void ScreenFrameDelivery::finish(const QString& errorDescription) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || endError_) return;
        endError_ = errorDescription;
    }
    scheduleDrain();
}

void ScreenFrameDelivery::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
    endError_.reset();
}

int64_t ScreenFrameDelivery::framesDropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void ScreenFrameDelivery::scheduleDrain() {
    {
        std::lock_guard lock(mutex_);
        // A drain already posted or running will find the new data, so at most one is outstanding.
        if (drainPending_) return;
        drainPending_ = true;
    }
    // The weak pointer lets a drain that outlives its delivery do nothing; once locked, it keeps
    // the delivery alive while draining.
    queue_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
    });
}

void ScreenFrameDelivery::drain() {
    for (;;) {
        ScreenFrame frame;
        std::optional<QString> end;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                drainPending_ = false;
                return;
            }
            if (!frames_.empty()) {
                frame = std::move(frames_.front());
                frames_.pop_front();
            } else {
                // Cleared under the same lock that saw the empty deque: a later push posts a new
                // drain, so no frame is stranded.
                drainPending_ = false;
                if (!endError_) return;
                end = std::move(endError_);
                endError_.reset();
                // Takes over from endError_, just reset, in refusing later pushes and a second
                // end.
                closed_ = true;
            }
        }
        if (end) {
            output_->didStopWithError(*end);
            return;
        }
        output_->didOutputFrame(frame);
    }
}

std::shared_ptr<AVFrame> makeBlackVideoFrame(int width, int height) {
    AVFrame* frame = av_frame_alloc();
    if (!frame) return nullptr;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, 64) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    // Limited-range black is luma 16 with both chroma planes at the neutral 128. Filling whole
    // rows by linesize covers the alignment padding too.
    std::memset(frame->data[0], 16, static_cast<size_t>(frame->linesize[0]) * static_cast<size_t>(height));
    // Chroma rows round up, so a height of 5 has 3.
    const size_t chroma = static_cast<size_t>(frame->linesize[1]) * static_cast<size_t>((height + 1) / 2);
    std::memset(frame->data[1], 128, chroma);
    std::memset(frame->data[2], 128, chroma);
    return std::shared_ptr<AVFrame>(frame, [](AVFrame* f) { av_frame_free(&f); });
}

}  // namespace mr
