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

ScreenFrameDelivery::ScreenFrameDelivery(std::shared_ptr<ScreenStreamOutput> output, SerialQueue& queue, int depth)
    : output_(std::move(output)), queue_(queue), depth_(static_cast<size_t>(std::max(depth, 1))) {}

void ScreenFrameDelivery::push(ScreenFrame frame) {
    {
        std::lock_guard lock(mutex_);
        if (closed_ || endError_) return;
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
        if (drainPending_) return;
        drainPending_ = true;
    }
    queue_.post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
    });
}

// One frame per turn: a consumer slower than the source must not keep the
// queue to itself, or the audio and the stop queued behind it would never run.
void ScreenFrameDelivery::drain() {
    std::optional<ScreenFrame> frame;
    std::optional<QString> end;
    bool more = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            drainPending_ = false;
            return;
        }
        if (!frames_.empty()) {
            frame = std::move(frames_.front());
            frames_.pop_front();
            more = !frames_.empty() || endError_;
        } else if (endError_) {
            end = std::move(endError_);
            endError_.reset();
            closed_ = true;
        }
        if (!more) drainPending_ = false;
    }
    if (end) {
        output_->didStopWithError(*end);
        return;
    }
    if (frame) output_->didOutputFrame(*frame);
    if (more) {
        queue_.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->drain();
        });
    }
}

namespace {

// Written for the compiler to vectorise; at 1920x1080 this takes well under
// half of what the general scaler needs for the same conversion.
void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict y, int width) {
    for (int x = 0; x < width; ++x) {
        const int b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2];
        y[x] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    }
}

void chromaRow(const uint8_t* __restrict row0, const uint8_t* __restrict row1, uint8_t* __restrict u,
               uint8_t* __restrict v, int chromaWidth) {
    for (int x = 0; x < chromaWidth; ++x) {
        const int b = row0[8 * x] + row0[8 * x + 4] + row1[8 * x] + row1[8 * x + 4];
        const int g = row0[8 * x + 1] + row0[8 * x + 5] + row1[8 * x + 1] + row1[8 * x + 5];
        const int r = row0[8 * x + 2] + row0[8 * x + 6] + row1[8 * x + 2] + row1[8 * x + 6];
        u[x] = uint8_t(((-38 * r - 74 * g + 112 * b + 512) >> 10) + 128);
        v[x] = uint8_t(((112 * r - 94 * g - 18 * b + 512) >> 10) + 128);
    }
}

}  // namespace

void bgrxToYuv420(const uint8_t* src, int srcStride, int width, int height, uint8_t* const dst[3],
                  const int dstStride[3]) {
    for (int y = 0; y + 1 < height; y += 2) {
        const uint8_t* row0 = src + ptrdiff_t(y) * srcStride;
        const uint8_t* row1 = row0 + srcStride;
        lumaRow(row0, dst[0] + ptrdiff_t(y) * dstStride[0], width);
        lumaRow(row1, dst[0] + ptrdiff_t(y + 1) * dstStride[0], width);
        chromaRow(row0, row1, dst[1] + ptrdiff_t(y / 2) * dstStride[1], dst[2] + ptrdiff_t(y / 2) * dstStride[2],
                  width / 2);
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
    std::memset(frame->data[0], 16, static_cast<size_t>(frame->linesize[0]) * static_cast<size_t>(height));
    const size_t chroma = static_cast<size_t>(frame->linesize[1]) * static_cast<size_t>((height + 1) / 2);
    std::memset(frame->data[1], 128, chroma);
    std::memset(frame->data[2], 128, chroma);
    return std::shared_ptr<AVFrame>(frame, [](AVFrame* f) { av_frame_free(&f); });
}

}  // namespace mr
