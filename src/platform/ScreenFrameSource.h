#pragma once

#include "platform/Clock.h"
#include "platform/SerialQueue.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

extern "C" {
struct AVFrame;
}

namespace mr {

// The screen-frame layer: capture streams of a display, a window or an application's windows,
// each delivering time-stamped frames of the configured size to its output on a serial queue, at
// most one per frame interval and dropping the oldest when the queue falls behind; the X
// server's implementation is makeXcbScreenFrameSource.

// What one capture stream shows: a display's rectangle of the root window, one
// window (its own contents, even where other windows cover it), or a set of
// windows drawn in stacking order on a black canvas the size of a display.
// A rectangle of the root window, in pixels.
struct ScreenArea {
    int32_t x = 0;
    int32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const ScreenArea&) const = default;
};

struct ScreenCaptureContent {
    using Area = ScreenArea;
    struct DisplayArea {
        Area area;
        bool operator==(const DisplayArea&) const = default;
    };
    struct SingleWindow {
        uint32_t windowID = 0;
        bool operator==(const SingleWindow&) const = default;
    };
    struct WindowsOnCanvas {
        std::vector<uint32_t> windowIDs;
        Area display;
        bool operator==(const WindowsOnCanvas&) const = default;
    };

    std::variant<DisplayArea, SingleWindow, WindowsOnCanvas> value;

    bool operator==(const ScreenCaptureContent&) const = default;
};

// A source's note on one frame; only complete frames carry new content.
enum class ScreenFrameStatus { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

// One captured frame: planar YUV 4:2:0 at the stream's output size, the picture
// letterboxed into it. Times are on the clock the source was made with.
struct ScreenFrame {
    std::shared_ptr<const AVFrame> image;
    std::optional<Nanos> presentationTime;  // absent: the frame has no usable time
    std::optional<Nanos> duration;          // absent: unknown
    std::optional<ScreenFrameStatus> status;  // absent: the source attached none
};

struct ScreenStreamConfiguration {
    int64_t width = 0;   // output size, even
    int64_t height = 0;
    Nanos minimumFrameInterval = Nanos(1'000'000'000 / 30);
    int queueDepth = 5;  // frames waiting for the delivery queue; the oldest goes when full
    bool showsCursor = true;
};

struct ScreenCaptureError {
    QString description;
    bool permissionDenied = false;  // the desktop refused screen capture to this app
};

// Receives a stream's frames and its end, on the stream's delivery queue.
class ScreenStreamOutput {
public:
    virtual ~ScreenStreamOutput() = default;
    virtual void didOutputFrame(const ScreenFrame& frame) = 0;
    // The stream ended by itself (the window closed, the display went away, the
    // X server connection broke); no frame follows.
    virtual void didStopWithError(const QString& description) = 0;
};

struct ScreenStreamStatistics {
    int64_t framesCaptured = 0;
    int64_t framesDropped = 0;  // missed capture ticks plus frames pushed out of a full queue
};

// One running capture. startCapture and stopCapture block; call them off the
// delivery queue. Destroying a stream stops it.
class ScreenStream {
public:
    virtual ~ScreenStream() = default;
    virtual std::expected<void, ScreenCaptureError> startCapture() = 0;
    virtual std::expected<void, ScreenCaptureError> stopCapture() = 0;
    virtual ScreenStreamStatistics statistics() const = 0;
};

class ScreenFrameSource {
public:
    virtual ~ScreenFrameSource() = default;
    // The stream keeps output alive while it exists and calls it on deliveryQueue,
    // which must outlive the stream.
    virtual std::unique_ptr<ScreenStream> makeStream(const ScreenCaptureContent& content,
                                                     const ScreenStreamConfiguration& configuration,
                                                     std::shared_ptr<ScreenStreamOutput> output,
                                                     SerialQueue& deliveryQueue) = 0;
};

// Hands frames from a capture thread to a stream's output on its delivery queue.
// At most `depth` frames wait; a frame pushed into a full queue pushes the oldest
// out, so a slow consumer sees the newest frames rather than a growing lag.
class ScreenFrameDelivery : public std::enable_shared_from_this<ScreenFrameDelivery> {
public:
    static std::shared_ptr<ScreenFrameDelivery> make(std::shared_ptr<ScreenStreamOutput> output, SerialQueue& queue,
                                                     int depth);

    void push(ScreenFrame frame);
    // Delivered after every frame pushed before it.
    void finish(const QString& errorDescription);
    // Frames not yet handed over are discarded and nothing more is delivered.
    void close();

    int64_t framesDropped() const;

private:
    ScreenFrameDelivery(std::shared_ptr<ScreenStreamOutput> output, SerialQueue& queue, int depth);
    void scheduleDrain();
    void drain();

    std::shared_ptr<ScreenStreamOutput> output_;
    SerialQueue& queue_;
    const size_t depth_;
    mutable std::mutex mutex_;
    std::deque<ScreenFrame> frames_;
    std::optional<QString> endError_;
    bool drainPending_ = false;
    bool closed_ = false;
    int64_t dropped_ = 0;
};

// BGRX pixels (32 bits, as the X server hands them over) into planar YUV 4:2:0,
// BT.601 limited range, each chroma sample the mean of its 2x2 block. Even sizes;
// `dst` points at the top-left of the target rectangle in each plane.
void bgrxToYuv420(const uint8_t* src, int srcStride, int width, int height, uint8_t* const dst[3],
                  const int dstStride[3]);

// An empty planar YUV 4:2:0 frame, black, with 64-byte aligned rows.
std::shared_ptr<AVFrame> makeBlackVideoFrame(int width, int height);

// Frames from the X server (MIT-SHM grabs, Composite pixmaps, XFixes cursor),
// scaled with libswscale, stamped with clock.monotonic().
std::shared_ptr<ScreenFrameSource> makeXcbScreenFrameSource(Clock& clock);

}  // namespace mr
