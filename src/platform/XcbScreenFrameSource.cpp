/*
 * Captures a display area, one window or a set of windows at a steady rate and delivers the
 * pictures as YUV 4:2:0 frames. startCapture() connects on the caller's thread and then starts a
 * capture thread, which waits for each tick, grabs pixels through Grabber, draws the cursor and
 * converts the picture into a frame from FramePool. ScreenFrameDelivery takes the frame from
 * there. stopCapture() joins that thread before it closes the connection, so the X calls need no
 * lock; the mutex covers the stop flag and the counters.
 */
#include "platform/ScreenFrameSource.h"

#include "platform/XcbHandles.h"

#include <xcb/composite.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kNoXServer = u"Could not connect to the X server."_s;
const QString kConnectionLost = u"The connection to the X server was lost."_s;
const QString kNoComposite = u"The X server offers no Composite extension."_s;
const QString kWindowGone = u"The captured window is no longer available."_s;
const QString kDisplayGone = u"The captured display is no longer available."_s;
const QString kAlreadyStarted = u"The capture is already running."_s;

// A window's top-level ancestor changes only when a window manager reparents it.
constexpr Nanos kAncestorRefresh = std::chrono::seconds(1);

using xcb::Error;
using xcb::Reply;

// Reusable output frames, so a 30 fps stream does not allocate per frame.
class FramePool {
public:
    // One buffer holds the three planes. The members are initialised in declaration order and
    // build on each other: strides, then plane sizes, then the pool.
    FramePool(int width, int height)
        : width_(width),
          height_(height),
          lumaStride_(align(width)),
          chromaStride_(align((width + 1) / 2)),
          lumaSize_(static_cast<size_t>(lumaStride_) * static_cast<size_t>(height)),
          chromaSize_(static_cast<size_t>(chromaStride_) * static_cast<size_t>((height + 1) / 2)),
          pool_(av_buffer_pool_init(lumaSize_ + 2 * chromaSize_ + 64, av_buffer_alloc)) {}
    // Frames still held elsewhere stay valid: libavutil frees the pool once its last buffer has
    // come back.
    ~FramePool() { av_buffer_pool_uninit(&pool_); }
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Gives a frame whose buffer returns to the pool with the last reference, or null when memory
    // runs out. The pixels are left over from earlier use, so the caller must overwrite the whole
    // visible picture.
    std::shared_ptr<AVFrame> get() {
        AVFrame* f = av_frame_alloc();
        if (!f) return nullptr;
        f->buf[0] = av_buffer_pool_get(pool_);
        if (!f->buf[0]) {
            av_frame_free(&f);
            return nullptr;
        }
        f->format = AV_PIX_FMT_YUV420P;
        f->width = width_;
        f->height = height_;
        f->data[0] = f->buf[0]->data;
        // The planes follow one another inside buf[0], so that single reference keeps them all
        // alive.
        f->data[1] = f->data[0] + lumaSize_;
        f->data[2] = f->data[1] + chromaSize_;
        f->linesize[0] = lumaStride_;
        f->linesize[1] = chromaStride_;
        f->linesize[2] = chromaStride_;
        return std::shared_ptr<AVFrame>(f, [](AVFrame* p) { av_frame_free(&p); });
    }

    // Black in limited-range YUV is 16 for luma and 128 for both chroma planes; zeros would show
    // as green.
    void fillBlack(AVFrame* f) const {
        std::memset(f->data[0], 16, lumaSize_);
        std::memset(f->data[1], 128, chromaSize_);
        std::memset(f->data[2], 128, chromaSize_);
    }

private:
    // Rounds up to a multiple of 64: 1366 becomes 1408, and 1408 stays as it is.
    static int align(int v) { return (v + 63) & ~63; }
    int width_, height_, lumaStride_, chromaStride_;
    size_t lumaSize_, chromaSize_;
    AVBufferPool* pool_;
};

// 32-bit BGRX pixels as the X server hands them over.
struct Image {
    // Borrowed, not owned. A grabbed image points into the Grabber's memory and holds until its
    // next grab; the canvas image points into canvas_.
    uint8_t* data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
};

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
};

// The largest even rectangle of the source's aspect ratio centred in the output.
Rect letterbox(int srcW, int srcH, int outW, int outH) {
    // An empty source would divide by zero below.
    if (srcW <= 0 || srcH <= 0) return {0, 0, outW, outH};
    // The tighter side decides: 1920x1200 into 1920x1080 gives min(1.0, 0.9) = 0.9, so the picture
    // is 1728x1080 and starts at x = 96.
    const double scale = std::min(double(outW) / srcW, double(outH) / srcH);
    // Rounded down to even because a chroma sample covers two pixels each way. The clamp needs an
    // output of at least 2x2.
    int w = std::clamp(int(std::lround(srcW * scale)) & ~1, 2, outW);
    int h = std::clamp(int(std::lround(srcH * scale)) & ~1, 2, outH);
    // Sizes within a pixel or two of the output fill it: no one-pixel bars.
    if (outW - w <= 2) w = outW;
    if (outH - h <= 2) h = outH;
    // The offsets are even too, since scale() halves them for the chroma planes: a gap of 6 gives
    // 3, rounded down to 2.
    return {((outW - w) / 2) & ~1, ((outH - h) / 2) & ~1, w, h};
}

// Premultiplied ARGB cursor over BGRX pixels, clipped to the image.
void drawCursor(Image& img, const xcb_xfixes_get_cursor_image_reply_t* cursor, const uint32_t* pixels, int originX,
                int originY) {
    // The cursor's position is that of its hotspot in root coordinates. With the pointer at 500, a
    // hotspot of 4 and an image starting at 300, the left edge falls on column 196.
    const int left = cursor->x - cursor->xhot - originX;
    const int top = cursor->y - cursor->yhot - originY;
    for (int cy = 0; cy < cursor->height; ++cy) {
        const int y = top + cy;
        if (y < 0 || y >= img.height) continue;
        uint8_t* row = img.data + static_cast<ptrdiff_t>(y) * img.stride;
        for (int cx = 0; cx < cursor->width; ++cx) {
            const int x = left + cx;
            if (x < 0 || x >= img.width) continue;
            const uint32_t c = pixels[cy * cursor->width + cx];
            const uint32_t a = c >> 24;
            if (a == 0) continue;
            uint8_t* d = row + x * 4;
            // Split lowest byte first, giving blue, green and red in the order of the image's
            // bytes.
            const uint32_t src[3] = {c & 0xff, (c >> 8) & 0xff, (c >> 16) & 0xff};
            // The colour already contains its alpha, so just the background is weighted. With
            // alpha 128, colour 100 and background 200, it is 100 + (200 * 127 + 127) / 255 = 200.
            // The limit catches cursors whose colour exceeds their alpha.
            for (int i = 0; i < 3; ++i) d[i] = uint8_t(std::min<uint32_t>(255, src[i] + (d[i] * (255 - a) + 127) / 255));
        }
    }
}

// Pixels of a drawable: into a shared-memory segment when the server offers
// MIT-SHM, else through a plain GetImage reply.
class Grabber {
public:
    explicit Grabber(xcb_connection_t* c) : c_(c) {
        if (const auto* ext = xcb_get_extension_data(c_, &xcb_shm_id); ext && ext->present) {
            Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c_, xcb_shm_query_version(c_), nullptr));
            // An answer shows that the extension exists, not that memory can be shared with this
            // server; ensureSegment() finds that out when it attaches.
            useShm_ = v != nullptr;
        }
    }
    // Sends a detach request, so the Grabber must go before its connection.
    ~Grabber() { release(); }
    Grabber(const Grabber&) = delete;
    Grabber& operator=(const Grabber&) = delete;

    // Absent with the X error code (0 when the failure was not an X error).
    std::expected<Image, uint8_t> grab(xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t w, uint16_t h) {
        // Assumes 4 bytes per pixel, which connect() has checked for the root's depth.
        const size_t bytes = size_t(w) * size_t(h) * 4;
        // If no segment can be set up, this same call carries on with GetImage. A grab that fails
        // with a segment in place is returned as an error, without a second attempt.
        if (useShm_ && ensureSegment(bytes)) {
            xcb_generic_error_t* raw = nullptr;
            // The reply comes after the server has filled the segment, so waiting for it is what
            // makes the pixels ready to read.
            Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
                c_, xcb_shm_get_image(c_, drawable, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0), &raw));
            Error err(raw);
            if (!r) return std::unexpected(err ? err->error_code : uint8_t(0));
            return Image{shmData_, int(w) * 4, w, h};
        }
        xcb_generic_error_t* raw = nullptr;
        Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u), &raw));
        Error err(raw);
        if (!r) return std::unexpected(err ? err->error_code : uint8_t(0));
        const int len = xcb_get_image_data_length(r.get());
        // Checked first because the copy below would read past a shorter reply.
        if (size_t(len) < bytes) return std::unexpected(uint8_t(0));
        // Copied because the reply is freed on return.
        plain_.assign(xcb_get_image_data(r.get()), xcb_get_image_data(r.get()) + bytes);
        return Image{plain_.data(), int(w) * 4, w, h};
    }

private:
    // The segment grows but does not shrink: after a 1280x720 image (3686400 bytes), an 800x600
    // one (1920000 bytes) uses the same memory.
    bool ensureSegment(size_t bytes) {
        if (shmData_ && bytes <= shmSize_) return true;
        release();
        const size_t size = std::max(bytes, size_t(4096));
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        // Also turns shared memory off for the rest of this Grabber's life, so the failure is not
        // repeated on later frames.
        if (id < 0) return useShm_ = false;
        void* addr = shmat(id, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return useShm_ = false;
        }
        seg_ = xcb_generate_id(c_);
        // The checked form waits for the server's answer. The server must have attached before the
        // segment is marked for removal below, since the id may be unusable afterwards.
        Error err(xcb_request_check(c_, xcb_shm_attach_checked(c_, seg_, uint32_t(id), 0)));
        // The segment goes away with the last detach, also when this process dies.
        shmctl(id, IPC_RMID, nullptr);
        if (err) {
            shmdt(addr);
            return useShm_ = false;
        }
        // Set after the last step that can fail, so a non-null shmData_ means that both sides are
        // attached; release() relies on this.
        shmData_ = static_cast<uint8_t*>(addr);
        shmSize_ = size;
        return true;
    }

    void release() {
        if (!shmData_) return;
        xcb_shm_detach(c_, seg_);
        // The detach may be the last request for a while and would otherwise stay in the buffer.
        xcb_flush(c_);
        shmdt(shmData_);
        shmData_ = nullptr;
        shmSize_ = 0;
    }

    xcb_connection_t* c_;
    bool useShm_ = false;
    xcb_shm_seg_t seg_ = 0;
    uint8_t* shmData_ = nullptr;
    size_t shmSize_ = 0;
    std::vector<uint8_t> plain_;
};

// Width and height exclude the border, as in X geometry.
struct WindowPlacement {
    int x = 0, y = 0;  // root coordinates of the window's inside
    int width = 0, height = 0, border = 0;
    bool viewable = false;
};

// Holds references to the clock and the queue, so both must outlive the stream. startCapture() and
// stopCapture() handle thread_ without a lock and must not run at the same time.
class XcbScreenStream final : public ScreenStream {
public:
    XcbScreenStream(Clock& clock, ScreenCaptureContent content, ScreenStreamConfiguration config,
                    std::shared_ptr<ScreenStreamOutput> output, SerialQueue& queue)
        : clock_(clock), content_(std::move(content)), config_(config), output_(std::move(output)), queue_(queue) {}

    // Joins the thread before the members it uses are destroyed.
    ~XcbScreenStream() override { (void)stopCapture(); }

    std::expected<void, ScreenCaptureError> startCapture() override {
        // A thread that ended by itself after an error is still joinable, so a restart needs
        // stopCapture() first.
        if (thread_.joinable()) return std::unexpected(ScreenCaptureError{kAlreadyStarted});
        if (auto ok = connect(); !ok) {
            // connect() may stop half-way; this releases whatever it had set up.
            disconnect();
            return ok;
        }
        // Made before the thread starts, because run() uses it without a check.
        delivery_ = ScreenFrameDelivery::make(output_, queue_, config_.queueDepth);
        {
            std::lock_guard lock(mutex_);
            stopping_ = false;
        }
        thread_ = std::thread([this] { run(); });
        return {};
    }

    std::expected<void, ScreenCaptureError> stopCapture() override {
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex so that the capture thread cannot test the flag, miss the
            // notification and then sleep through the whole wait.
            stopping_ = true;
        }
        wake_.notify_all();
        // The thread uses both the delivery and the connection, so it must have ended before they
        // are closed. A thread cannot join itself, so this must not be called from the capture
        // thread.
        if (thread_.joinable()) thread_.join();
        if (delivery_) delivery_->close();
        disconnect();
        return {};
    }

    ScreenStreamStatistics statistics() const override {
        std::lock_guard lock(mutex_);
        // Dropped frames are the ticks that were skipped plus the frames the delivery discarded.
        return {captured_, missedTicks_ + (delivery_ ? delivery_->framesDropped() : 0)};
    }

private:
    std::expected<void, ScreenCaptureError> connect() {
        int screenNumber = 0;
        connection_.reset(xcb_connect(nullptr, &screenNumber));
        c_ = connection_.get();
        if (!c_ || xcb_connection_has_error(c_)) return std::unexpected(ScreenCaptureError{kNoXServer});
        const xcb_setup_t* setup = xcb_get_setup(c_);
        auto it = xcb_setup_roots_iterator(setup);
        // Steps to the screen that the display name selected; its root is the one captured.
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) return std::unexpected(ScreenCaptureError{kNoXServer});
        root_ = it.data->root;

        // Image, drawCursor() and blit() count on 4 bytes per pixel, so another layout at the
        // root's depth is refused here and not shown garbled.
        for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f)) {
            if (f.data->depth == it.data->root_depth && f.data->bits_per_pixel != 32) {
                return std::unexpected(ScreenCaptureError{
                    QStringLiteral("Unsupported screen format: depth %1 at %2 bits per pixel.")
                        .arg(f.data->depth)
                        .arg(f.data->bits_per_pixel)});
            }
        }

        if (config_.showsCursor) {
            if (const auto* ext = xcb_get_extension_data(c_, &xcb_xfixes_id); ext && ext->present) {
                // XFixes expects a client to announce its version before it sends other requests.
                // Without an answer the capture goes on without a cursor.
                Reply<xcb_xfixes_query_version_reply_t> v(
                    xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
                hasXFixes_ = v != nullptr;
            }
        }
        grabber_ = std::make_unique<Grabber>(c_);
        pool_ = std::make_unique<FramePool>(int(config_.width), int(config_.height));

        std::vector<uint32_t> windows;
        if (auto* w = std::get_if<ScreenCaptureContent::SingleWindow>(&content_.value)) windows = {w->windowID};
        if (auto* w = std::get_if<ScreenCaptureContent::WindowsOnCanvas>(&content_.value)) {
            windows = w->windowIDs;
            // Four bytes for each pixel of the display; the size stays fixed for the whole
            // capture.
            canvas_.assign(size_t(w->display.width) * size_t(w->display.height) * 4, 0);
        }
        // A display area is read from the root window and needs no Composite.
        if (std::holds_alternative<ScreenCaptureContent::DisplayArea>(content_.value)) return {};

        const auto* composite = xcb_get_extension_data(c_, &xcb_composite_id);
        if (!composite || !composite->present) return std::unexpected(ScreenCaptureError{kNoComposite});
        Reply<xcb_composite_query_version_reply_t> v(
            xcb_composite_query_version_reply(c_, xcb_composite_query_version(c_, 0, 4), nullptr));
        // grabWindow() names window pixmaps, which Composite offers from 0.2 on: 0.1 is refused,
        // while 0.2 and 1.0 pass.
        if (!v || (v->major_version == 0 && v->minor_version < 2)) {
            return std::unexpected(ScreenCaptureError{kNoComposite});
        }
        // Redirected windows keep their whole contents in a pixmap, also where
        // other windows cover them. The redirection ends with the connection.
        for (uint32_t id : windows) {
            Error err(xcb_request_check(
                c_, xcb_composite_redirect_window_checked(c_, id, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
            // A missing window ends a single-window capture before it begins. In a set the error
            // is passed over, and the capture skips windows it cannot find.
            if (err && std::holds_alternative<ScreenCaptureContent::SingleWindow>(content_.value)) {
                return std::unexpected(ScreenCaptureError{kWindowGone});
            }
        }
        return {};
    }

    void disconnect() {
        // Goes first because the Grabber still sends its detach over the connection.
        grabber_.reset();
        if (sws_) {
            sws_freeContext(sws_);
            sws_ = nullptr;
        }
        connection_.reset();
        c_ = nullptr;
    }

    void run() {
        const Nanos interval = config_.minimumFrameInterval;
        const Nanos t0 = clock_.monotonic();
        int64_t tick = 0;
        for (;;) {
            // Counted from the start and not from the previous frame, so small delays do not add
            // up.
            Nanos due = t0 + interval * tick;
            {
                std::unique_lock lock(mutex_);
                while (!stopping_) {
                    // Worked out again after each wake-up, since a wait may end early without a
                    // stop request.
                    const Nanos left = due - clock_.monotonic();
                    if (left <= Nanos(0)) break;
                    wake_.wait_for(lock, left);
                }
                if (stopping_) return;
                // Ticks that passed while the last frame was made are skipped, not caught up.
                const Nanos late = clock_.monotonic() - due;
                // With an interval of 33 ms, tick 10 is due at 330 ms. If the time is already 400
                // ms, it is 70 ms late: 2 ticks are missed and tick 12, due at 396 ms, is made at
                // once. The interval must be above zero for this division.
                if (late >= interval) {
                    const int64_t missed = late / interval;
                    tick += missed;
                    missedTicks_ += missed;
                    due = t0 + interval * tick;
                }
            }
            drainEvents();
            auto frame = captureFrame();
            if (!frame) {
                // The delivery passes the reason on and the thread ends; connection and thread are
                // cleaned up by stopCapture().
                delivery_->finish(frame.error());
                return;
            }
            // A null frame means there was nothing to show this tick; it is not counted as
            // captured and the stream goes on.
            if (*frame) {
                {
                    std::lock_guard lock(mutex_);
                    ++captured_;
                }
                // The frame carries the time it was due, not the time of the grab, so the
                // timestamps stay evenly spaced.
                delivery_->push(ScreenFrame{std::move(*frame), due, interval, ScreenFrameStatus::complete});
            }
            ++tick;
        }
    }

    void drainEvents() {
        // Errors of unchecked requests arrive as events; nothing else is selected.
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) std::free(e);
    }

    // A frame, nothing this tick (the window is unmapped), or the end of the stream.
    std::expected<std::shared_ptr<AVFrame>, QString> captureFrame() {
        if (xcb_connection_has_error(c_)) return std::unexpected(kConnectionLost);
        // The alternative held in content_ selects the capture() overload, so a new kind of
        // content needs an overload to compile.
        return std::visit([this](const auto& kind) { return capture(kind); }, content_.value);
    }

    // Collects the reply to what cursorCookie() sent. Both test hasXFixes_, so the empty cookie is
    // not waited for.
    Reply<xcb_xfixes_get_cursor_image_reply_t> requestCursor(xcb_xfixes_get_cursor_image_cookie_t& cookie) {
        if (!hasXFixes_) return nullptr;
        return Reply<xcb_xfixes_get_cursor_image_reply_t>(xcb_xfixes_get_cursor_image_reply(c_, cookie, nullptr));
    }

    void overlayCursor(Image& img, const xcb_xfixes_get_cursor_image_reply_t* cursor, int originX, int originY) {
        if (!cursor) return;
        drawCursor(img, cursor, xcb_xfixes_get_cursor_image_cursor_image(cursor), originX, originY);
    }

    // Sent ahead of the other requests to save a round trip. The callers collect the reply before
    // they return, so none is left behind in the connection.
    xcb_xfixes_get_cursor_image_cookie_t cursorCookie() {
        return hasXFixes_ ? xcb_xfixes_get_cursor_image(c_) : xcb_xfixes_get_cursor_image_cookie_t{0};
    }

    std::expected<std::shared_ptr<AVFrame>, QString> capture(const ScreenCaptureContent::DisplayArea& d) {
        auto cookie = cursorCookie();
        auto img = grabber_->grab(root_, int16_t(d.area.x), int16_t(d.area.y), uint16_t(d.area.width),
                                  uint16_t(d.area.height));
        auto cursor = requestCursor(cookie);
        if (!img) {
            if (xcb_connection_has_error(c_)) return std::unexpected(kConnectionLost);
            // The root window itself does not go away, so a refused grab is taken to mean that the
            // area no longer lies on the screen, and the stream ends.
            return std::unexpected(kDisplayGone);
        }
        overlayCursor(*img, cursor.get(), d.area.x, d.area.y);
        return scale(*img);
    }

    std::expected<std::shared_ptr<AVFrame>, QString> capture(const ScreenCaptureContent::SingleWindow& w) {
        auto cookie = cursorCookie();
        auto placement = place(w.windowID);
        auto cursor = requestCursor(cookie);
        if (!placement) return std::unexpected(kWindowGone);
        // A hidden or minimised window yields no frame but keeps the stream alive until it is
        // shown again.
        if (!placement->viewable || placement->width <= 0 || placement->height <= 0) return nullptr;
        auto img = grabWindow(w.windowID, *placement);
        if (!img) {
            if (xcb_connection_has_error(c_)) return std::unexpected(kConnectionLost);
            return nullptr;  // unmapped or resized in between; the next tick tries again
        }
        // The cursor is given in root coordinates, so the window's own origin is taken off.
        overlayCursor(*img, cursor.get(), placement->x, placement->y);
        return scale(*img);
    }

    std::expected<std::shared_ptr<AVFrame>, QString> capture(const ScreenCaptureContent::WindowsOnCanvas& app) {
        auto cookie = cursorCookie();
        Image canvas{canvas_.data(), int(app.display.width) * 4, int(app.display.width), int(app.display.height)};
        // Windows move and close between ticks, and their old pixels would otherwise remain.
        std::fill(canvas_.begin(), canvas_.end(), uint8_t(0));
        for (uint32_t id : stackingOrder(app.windowIDs)) {
            auto placement = place(id);
            // Unlike the single window, a missing one is left out and the others are still drawn.
            if (!placement || !placement->viewable || placement->width <= 0 || placement->height <= 0) continue;
            auto img = grabWindow(id, *placement);
            if (!img) continue;
            // Root coordinates become canvas coordinates: a window at x = 2000 on a display that
            // starts at 1920 is drawn at 80.
            blit(*img, canvas, placement->x - app.display.x, placement->y - app.display.y);
        }
        auto cursor = requestCursor(cookie);
        // On a broken connection the requests above fail one by one and leave a blank canvas, so
        // this is tested before that canvas could be sent as a picture.
        if (xcb_connection_has_error(c_)) return std::unexpected(kConnectionLost);
        overlayCursor(canvas, cursor.get(), app.display.x, app.display.y);
        return scale(canvas);
    }

    // Absent when the window no longer exists.
    std::optional<WindowPlacement> place(uint32_t window) {
        // The three requests are sent before any reply is read, which costs one round trip instead
        // of three.
        auto gc = xcb_get_geometry(c_, window);
        auto ac = xcb_get_window_attributes(c_, window);
        auto tc = xcb_translate_coordinates(c_, window, root_, 0, 0);
        xcb_generic_error_t* raw = nullptr;
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c_, gc, &raw));
        Error gErr(raw);
        // Cleared between replies so that one error object cannot end up with two owners.
        raw = nullptr;
        Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c_, ac, &raw));
        Error aErr(raw);
        raw = nullptr;
        Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(c_, tc, &raw));
        Error tErr(raw);
        if (!g || !a || !t) return std::nullopt;
        return WindowPlacement{t->dst_x, t->dst_y, g->width, g->height, g->border_width,
                               a->map_state == XCB_MAP_STATE_VIEWABLE};
    }

    std::expected<Image, uint8_t> grabWindow(uint32_t window, const WindowPlacement& p) {
        // A window gets a new pixmap when it is resized or mapped again, so the name is taken
        // afresh for each grab.
        const xcb_pixmap_t pixmap = xcb_generate_id(c_);
        // Not checked here: if naming fails, the grab fails as well, and the stray error is
        // discarded by drainEvents().
        xcb_composite_name_window_pixmap(c_, window, pixmap);
        // The named pixmap includes the border; take the inside only.
        auto img = grabber_->grab(pixmap, int16_t(p.border), int16_t(p.border), uint16_t(p.width),
                                  uint16_t(p.height));
        // Gives up this name alone; the window keeps its pixmap.
        xcb_free_pixmap(c_, pixmap);
        return img;
    }

    // The windows bottom to top, by the stacking of their top-level ancestors
    // (a window manager may have put each into a frame of its own).
    std::vector<uint32_t> stackingOrder(const std::vector<uint32_t>& windows) {
        const Nanos now = clock_.monotonic();
        // Finding an ancestor takes a round trip per level, two for a window inside a frame, so
        // the result is kept for a while.
        if (topLevels_.empty() || now - topLevelsAt_ >= kAncestorRefresh) {
            topLevels_.clear();
            for (uint32_t id : windows) {
                uint32_t current = id;
                // The limit ends the walk if the tree keeps changing. A window whose ancestor is
                // not found gets no entry and is left out until a later refresh.
                for (int depth = 0; depth < 16; ++depth) {
                    Reply<xcb_query_tree_reply_t> tree(
                        xcb_query_tree_reply(c_, xcb_query_tree(c_, current), nullptr));
                    if (!tree) break;
                    if (tree->parent == root_ || tree->parent == XCB_NONE) {
                        topLevels_[id] = current;
                        break;
                    }
                    current = tree->parent;
                }
            }
            topLevelsAt_ = now;
        }
        std::vector<uint32_t> ordered;
        // The stacking itself is read on each call; just the ancestors come from the cache.
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
        if (!tree) return ordered;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        // The root lists its children bottom to top, so windows drawn later cover earlier ones.
        // Windows that share an ancestor keep their order in the given list.
        for (int i = 0; i < count; ++i) {
            for (uint32_t id : windows) {
                auto it = topLevels_.find(id);
                if (it != topLevels_.end() && it->second == children[i]) ordered.push_back(id);
            }
        }
        return ordered;
    }

    // Copies the part of src that falls inside dst. A source 300 wide placed at x = -50 fills
    // columns 0 to 249, starting from its own column 50.
    static void blit(const Image& src, Image& dst, int atX, int atY) {
        const int x0 = std::max(0, atX), y0 = std::max(0, atY);
        const int x1 = std::min(dst.width, atX + src.width), y1 = std::min(dst.height, atY + src.height);
        if (x0 >= x1 || y0 >= y1) return;
        for (int y = y0; y < y1; ++y) {
            std::memcpy(dst.data + ptrdiff_t(y) * dst.stride + x0 * 4,
                        src.data + ptrdiff_t(y - atY) * src.stride + (x0 - atX) * 4, size_t(x1 - x0) * 4);
        }
    }

    std::shared_ptr<AVFrame> scale(const Image& img) {
        const int outW = int(config_.width), outH = int(config_.height);
        const Rect r = letterbox(img.width, img.height, outW, outH);
        auto frame = pool_->get();
        // Running out of memory costs this tick's frame and does not end the stream.
        if (!frame) return nullptr;
        // Recycled frames still hold an older picture, which would show in the bars around this
        // one.
        if (r != Rect{0, 0, outW, outH}) pool_->fillBlack(frame.get());
        // Points each plane at the picture's corner: with r.x = 96, luma starts at column 96 and
        // chroma at 48.
        uint8_t* dst[4] = {frame->data[0] + ptrdiff_t(r.y) * frame->linesize[0] + r.x,
                           frame->data[1] + ptrdiff_t(r.y / 2) * frame->linesize[1] + r.x / 2,
                           frame->data[2] + ptrdiff_t(r.y / 2) * frame->linesize[2] + r.x / 2, nullptr};
        // The usual case, a picture of the output's own size, needs no scaler.
        if (img.width == r.width && img.height == r.height) {
            bgrxToYuv420(img.data, img.stride, img.width, img.height, dst, frame->linesize);
            return frame;
        }
        // Returns the same context while the sizes are unchanged; otherwise the old one is freed
        // and replaced. The result must go back into sws_, or the pointer there would be stale.
        sws_ = sws_getCachedContext(sws_, img.width, img.height, AV_PIX_FMT_BGR0, r.width, r.height,
                                    AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) return nullptr;
        const uint8_t* src[4] = {img.data, nullptr, nullptr, nullptr};
        const int srcStride[4] = {img.stride, 0, 0, 0};
        sws_scale(sws_, src, srcStride, 0, img.height, dst, frame->linesize);
        return frame;
    }

    Clock& clock_;
    const ScreenCaptureContent content_;
    const ScreenStreamConfiguration config_;
    std::shared_ptr<ScreenStreamOutput> output_;
    SerialQueue& queue_;

    // Touched by the capture thread while it runs, else by start and stop.
    xcb::Connection connection_;
    xcb_connection_t* c_ = nullptr;  // connection_'s, while it is open
    xcb_window_t root_ = 0;
    bool hasXFixes_ = false;
    std::unique_ptr<Grabber> grabber_;
    std::unique_ptr<FramePool> pool_;
    SwsContext* sws_ = nullptr;
    std::vector<uint8_t> canvas_;
    // Maps each captured window to its ancestor directly below the root, or to itself when it has
    // no frame.
    std::unordered_map<uint32_t, uint32_t> topLevels_;
    Nanos topLevelsAt_{0};

    std::shared_ptr<ScreenFrameDelivery> delivery_;
    std::thread thread_;
    // Guards stopping_, captured_ and missedTicks_, which the capture thread shares with callers
    // while it runs.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    int64_t captured_ = 0;
    int64_t missedTicks_ = 0;
};

class XcbScreenFrameSource final : public ScreenFrameSource {
public:
    explicit XcbScreenFrameSource(Clock& clock) : clock_(clock) {}
    std::unique_ptr<ScreenStream> makeStream(const ScreenCaptureContent& content,
                                             const ScreenStreamConfiguration& configuration,
                                             std::shared_ptr<ScreenStreamOutput> output,
                                             SerialQueue& deliveryQueue) override {
        // Does not contact the X server yet; a missing server shows up as an error of
        // startCapture().
        return std::make_unique<XcbScreenStream>(clock_, content, configuration, std::move(output), deliveryQueue);
    }

private:
    Clock& clock_;
};

}  // namespace

// The source and its streams keep a reference to the clock, which must outlive them.
std::shared_ptr<ScreenFrameSource> makeXcbScreenFrameSource(Clock& clock) {
    return std::make_shared<XcbScreenFrameSource>(clock);
}

}  // namespace mr
