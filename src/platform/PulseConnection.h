#pragma once

#include <QString>

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>

namespace mr {

// Holds the threaded main loop's lock for a scope (never taken on the loop's own thread).
class PulseLoopLock {
public:
    explicit PulseLoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~PulseLoopLock() { pa_threaded_mainloop_unlock(loop_); }
    PulseLoopLock(const PulseLoopLock&) = delete;
    PulseLoopLock& operator=(const PulseLoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

// The text libpulse gives for one of its error numbers.
QString pulseErrorText(int status);

// One libpulse client: a threaded main loop and a context on it, connected on demand and
// again after the server went away. Failures are libpulse error numbers (PA_ERR_*).
// Everything but the constructor, the destructor and loop() runs with the loop lock held.
class PulseConnection {
public:
    struct Options {
        // Server address ("unix:/path/native"); absent: the client's usual lookup (PULSE_SERVER, ...).
        std::optional<QString> server;
        // Longest wait for one answer of the server.
        std::chrono::milliseconds timeout{2000};
        // The loop thread's name.
        const char* loopName = "com.mirelvandost.pulse";
        // Server events to subscribe to after each connection; delivered to onEvent on the loop's thread.
        pa_subscription_mask_t subscriptions = PA_SUBSCRIPTION_MASK_NULL;
        std::function<void(pa_context*, pa_subscription_event_type_t, uint32_t index)> onEvent;
        // Runs once each new connection is ready (loop thread or caller, lock held).
        std::function<void()> onConnected;
    };

    explicit PulseConnection(Options options);
    ~PulseConnection();  // drops the context and ends the loop; no callback runs afterwards

    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    pa_threaded_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }

    // Waits on the loop's condition until pred holds or the timeout passes; returns pred().
    bool waitUntil(const std::function<bool()>& pred);

    bool contextGood() const { return context_ && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }
    bool contextReady() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

    std::expected<void, int> ensureConnected();
    void dropContext();

    // Waits for an operation whose callback sets `done`; on success returns make().
    template <typename Make>
    auto finish(pa_operation* op, const bool& done, Make make) -> std::expected<decltype(make()), int> {
        if (!op) return std::unexpected(pa_context_errno(context_));
        waitUntil([&] { return done || !contextGood(); });
        if (!done) {
            pa_operation_cancel(op);
            pa_operation_unref(op);
            return std::unexpected(contextGood() ? int(PA_ERR_TIMEOUT) : int(PA_ERR_CONNECTIONTERMINATED));
        }
        pa_operation_unref(op);
        return make();
    }

    // The server's default sink and source names (empty when it has none).
    struct ServerDefaults {
        QString sinkName;
        QString sourceName;
    };
    std::expected<ServerDefaults, int> queryServerDefaults();

private:
    static void onContextState(pa_context*, void* userdata);
    static void onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata);

    Options options_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

// One record stream of 32-bit float samples on a source, on a connection's loop. Every call
// runs with the loop lock held; the handlers run on the loop's thread with the lock held.
class PulseRecordStream {
public:
    // A fragment of interleaved samples in the stream's format; valid only during the call.
    using BlockHandler = std::function<void(const float* samples, size_t frames)>;
    // Every state change of the stream, after the loop's waiters were woken.
    using StateHandler = std::function<void(pa_stream_state_t state)>;

    explicit PulseRecordStream(PulseConnection& connection) : connection_(connection) {}
    ~PulseRecordStream();  // the owner calls release() first, with the lock held
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    // Connects to the source asking for `rate` and `channels` in fragments of about blockFrames,
    // and waits until the stream is ready. Returns the format the server settled on, or the
    // libpulse error number (PA_ERR_NOTSUPPORTED when the samples are not 32-bit float).
    std::expected<pa_sample_spec, int> open(const char* streamName, const QString& source, uint32_t rate,
                                            uint32_t channels, uint32_t blockFrames, pa_stream_flags_t flags,
                                            BlockHandler onBlock, StateHandler onState);
    // Disconnects; no handler runs afterwards.
    void release();

    pa_stream* get() const { return stream_; }

private:
    static void onStreamState(pa_stream* s, void* userdata);
    static void onStreamRead(pa_stream* s, size_t, void* userdata);

    PulseConnection& connection_;
    pa_stream* stream_ = nullptr;
    size_t frameBytes_ = sizeof(float);
    BlockHandler onBlock_;
    StateHandler onState_;
};

}  // namespace mr
