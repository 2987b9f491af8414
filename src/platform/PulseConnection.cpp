/*
 * Runs a PulseAudio connection and its record streams on a threaded main loop. Callers hold the
 * loop lock while they start an operation and then sleep in waitUntil(); callbacks on the loop
 * thread signal them to test their condition again. ensureConnected() must succeed before a stream
 * is opened or the server is queried, since both use the current context. Setup steps that fail
 * release what they made and return a PulseAudio error code.
 */
#include "platform/PulseConnection.h"

#include <algorithm>

namespace mr {

namespace {
constexpr const char* kClientName = "MirelvandostRecorder";
}  // namespace

QString pulseErrorText(int status) { return QString::fromUtf8(pa_strerror(status)); }

PulseConnection::PulseConnection(Options options) : options_(std::move(options)) {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(loop_, options_.loopName);
    pa_threaded_mainloop_start(loop_);
}

PulseConnection::~PulseConnection() {
    {
        // The context is dropped under the lock, but the lock must be released before the stop
        // below, which waits for the loop thread to end and would deadlock otherwise.
        PulseLoopLock lock(loop_);
        dropContext();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

// Needs the loop lock and must not run on the loop thread. The wait gives up the lock while asleep
// and takes it back before pred is tested. One deadline covers the whole call, however often
// unrelated signals wake it.
bool PulseConnection::waitUntil(const std::function<bool()>& pred) {
    // Milliseconds to microseconds: a timeout of 5000 becomes 5,000,000.
    const pa_usec_t timeout = pa_usec_t(options_.timeout.count()) * PA_USEC_PER_MSEC;
    timeval deadline{};
    pa_gettimeofday(&deadline);
    pa_timeval_add(&deadline, timeout);
    bool expired = false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    struct Wake {
        pa_threaded_mainloop* loop;
        bool* expired;
    } wake{loop_, &expired};
    pa_time_event* timer = api->time_new(
        api, &deadline,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* userdata) {
            auto* w = static_cast<Wake*>(userdata);
            *w->expired = true;
            pa_threaded_mainloop_signal(w->loop, 0);
        },
        &wake);
    while (!pred() && !expired) pa_threaded_mainloop_wait(loop_);
    // The timer points at locals of this call, so it has to be freed before they go out of scope.
    api->time_free(timer);
    // Testing once more lets a condition met just as the timer fired count as success.
    return pred();
}

std::expected<void, int> PulseConnection::ensureConnected() {
    if (contextGood() && !contextReady()) {
        // Another caller is connecting: wait for its outcome.
        waitUntil([this] { return !context_ || contextReady() || !contextGood(); });
    }
    if (contextReady()) return {};
    // A context can be connected only once, so one that failed or never became ready is replaced,
    // not reused.
    dropContext();

    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    context_ = pa_context_new(api, kClientName);
    if (!context_) return std::unexpected(int(PA_ERR_INTERNAL));
    // Without this callback no state change would signal the loop, and the wait below would sleep
    // until its timeout.
    pa_context_set_state_callback(context_, &PulseConnection::onContextState, this);
    if (options_.onEvent) pa_context_set_subscribe_callback(context_, &PulseConnection::onSubscription, this);
    const QByteArray server = options_.server ? options_.server->toUtf8() : QByteArray();
    // A null server name selects PulseAudio's default server; the flag makes the call fail rather
    // than start a daemon.
    if (pa_context_connect(context_, options_.server ? server.constData() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        // The error has to be read before dropContext() releases the context that holds it.
        const int status = pa_context_errno(context_);
        dropContext();
        return std::unexpected(status);
    }
    waitUntil([this] { return contextReady() || !contextGood(); });
    if (!contextReady()) {
        // A context still in a good state was merely too slow, hence the timeout code; otherwise
        // it holds its own error.
        const int status = contextGood() ? int(PA_ERR_TIMEOUT) : pa_context_errno(context_);
        dropContext();
        return std::unexpected(status ? status : int(PA_ERR_CONNECTIONREFUSED));
    }
    // Subscriptions belong to a context, so they are requested again after each reconnect. The
    // operation is released without waiting for its result.
    if (options_.subscriptions != PA_SUBSCRIPTION_MASK_NULL) {
        pa_operation* op = pa_context_subscribe(context_, options_.subscriptions, nullptr, nullptr);
        if (op) pa_operation_unref(op);
    }
    if (options_.onConnected) options_.onConnected();
    return {};
}

// Callbacks are cleared before the disconnect so that it cannot call back into this object. The
// final signal wakes threads whose condition includes a null context_.
void PulseConnection::dropContext() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    pa_threaded_mainloop_signal(loop_, 0);
}

std::expected<PulseConnection::ServerDefaults, int> PulseConnection::queryServerDefaults() {
    struct Result {
        pa_threaded_mainloop* loop;
        bool done = false;
        ServerDefaults defaults;
    } result{loop_, false, {}};
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
            // Runs on the loop thread. The names are copied because info is valid only during the
            // callback; done is set even when info is null, so a failed query also ends the wait.
            auto* r = static_cast<Result*>(userdata);
            if (info && info->default_sink_name) r->defaults.sinkName = QString::fromUtf8(info->default_sink_name);
            if (info && info->default_source_name)
                r->defaults.sourceName = QString::fromUtf8(info->default_source_name);
            r->done = true;
            pa_threaded_mainloop_signal(r->loop, 0);
        },
        &result);
    return finish(op, result.done, [&] { return result.defaults; });
}

// Only wakes the waiters, which read the new state themselves.
void PulseConnection::onContextState(pa_context*, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<PulseConnection*>(userdata)->loop_, 0);
}

void PulseConnection::onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index,
                                     void* userdata) {
    // Runs on the loop thread, so onEvent must not wait on this loop.
    auto* self = static_cast<PulseConnection*>(userdata);
    if (self->options_.onEvent) self->options_.onEvent(c, type, index);
}

// ---- PulseRecordStream ----

PulseRecordStream::~PulseRecordStream() = default;

// Needs the loop lock and a connected context. The returned format may differ from the request in
// rate and channels, so callers must use it to interpret the blocks.
std::expected<pa_sample_spec, int> PulseRecordStream::open(const char* streamName, const QString& source,
                                                          uint32_t rate, uint32_t channels, uint32_t blockFrames,
                                                          pa_stream_flags_t flags, BlockHandler onBlock,
                                                          StateHandler onState) {
    pa_context* ctx = connection_.context();
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, rate, uint8_t(channels)};
    if (!pa_sample_spec_valid(&sampleSpec)) return std::unexpected(int(PA_ERR_INVALID));
    stream_ = pa_stream_new(ctx, streamName, &sampleSpec, nullptr);
    if (!stream_) return std::unexpected(pa_context_errno(ctx));
    onBlock_ = std::move(onBlock);
    onState_ = std::move(onState);
    pa_stream_set_state_callback(stream_, &PulseRecordStream::onStreamState, this);
    pa_stream_set_read_callback(stream_, &PulseRecordStream::onStreamRead, this);

    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    // The fragment size sets how much audio arrives at a time: 480 stereo frames of 4-byte floats
    // make 3840 bytes. The fields set to -1 take the server's defaults.
    attr.fragsize = uint32_t(blockFrames * pa_frame_size(&sampleSpec));
    const QByteArray name = source.toUtf8();
    if (pa_stream_connect_record(stream_, name.constData(), &attr, flags) < 0) {
        const int status = pa_context_errno(ctx);
        release();
        return std::unexpected(status);
    }
    connection_.waitUntil([this] {
        const pa_stream_state_t s = pa_stream_get_state(stream_);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        const int status = PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ? int(PA_ERR_TIMEOUT) : pa_context_errno(ctx);
        release();
        return std::unexpected(status ? status : int(PA_ERR_UNKNOWN));
    }
    const pa_sample_spec actual = *pa_stream_get_sample_spec(stream_);
    // onStreamRead() casts the data to float, so no other sample format can be accepted.
    if (actual.format != PA_SAMPLE_FLOAT32LE) {
        release();
        return std::unexpected(int(PA_ERR_NOTSUPPORTED));
    }
    // Two channels give 8 bytes per frame; the minimum of one channel keeps the division in
    // onStreamRead() from dividing by zero.
    frameBytes_ = sizeof(float) * std::max<size_t>(1, actual.channels);
    return actual;
}

// Needs the loop lock and may be called again without effect. The destructor does not call it, so
// the owner does. Callbacks are cleared first so that the disconnect cannot reach the handlers.
void PulseRecordStream::release() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseRecordStream::onStreamState(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    pa_threaded_mainloop_signal(self->connection_.loop(), 0);
    // The handler also sees the states passed through while open() is still waiting.
    if (self->onState_) self->onState_(pa_stream_get_state(s));
}

void PulseRecordStream::onStreamRead(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    // Several fragments may be queued for one callback, so it reads until the buffer is empty.
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        // A hole (data == nullptr) carries no samples: drop it.
        const size_t frames = bytes / self->frameBytes_;
        if (data && frames > 0 && self->onBlock_) self->onBlock_(static_cast<const float*>(data), frames);
        // Holes must be dropped too, or the next peek would return the same one and the loop would
        // not end. The samples are invalid after this, so onBlock_ has to copy what it keeps.
        pa_stream_drop(s);
    }
}

}  // namespace mr
