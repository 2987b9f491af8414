/*
 * Records what the default output plays by opening a record stream on the monitor source of the
 * default sink. startCapture() connects, looks up the sink and its monitor, and opens the stream,
 * all under one hold of the loop lock. From then on the loop's thread calls the handlers:
 * deliver() for samples, fail() when the stream breaks, defaultSinkIs() when another sink becomes
 * the default. A stream does not follow a new default by itself; it reports the change once and
 * keeps recording its old sink until it is stopped.
 */
#include "platform/PulseSystemAudio.h"

#include "platform/PulseConnection.h"

#include <set>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

constexpr const char* kStreamName = "System audio";
// About 21 ms at 48 kHz: small blocks keep the ring ahead of the microphone's larger ones.
constexpr uint32_t kRequestedBlockFrames = 1024;

// Messages for failures that need more than libpulse's own text; %1 is filled with the sink name.
const QString kNoDefaultOutput = u"no default output to record"_s;
const QString kOutputMissing = u"the default output \"%1\" is not there"_s;
const QString kNoMonitor = u"the default output \"%1\" has no monitor"_s;
const QString kOutputWentAway = u"the output \"%1\" went away"_s;
const QString kServerWentAway = u"the connection to the sound server was lost"_s;

SystemAudioSourceError paError(int status) { return SystemAudioSourceError{status, pulseErrorText(status)}; }

}  // namespace

class PulseMonitorStream;

// Owns the connection and the list of running streams. The streams share ownership of it, so the
// connection outlives the PulseSystemAudio while one of them exists.
class PulseSystemAudio::Impl {
public:
    // The options capture this while the object is still being built; streams_ is declared before
    // connection_ and so already exists when the connection is made.
    explicit Impl(const Options& options) : connection_(connectionOptions(options)) {}

    // The running streams, told when the default sink changes. Lock held.
    void addStream(PulseMonitorStream* stream) { streams_.insert(stream); }
    // Erasing a stream that was never added, as after a failed open, does nothing.
    void removeStream(PulseMonitorStream* stream) { streams_.erase(stream); }

    PulseConnection& connection() { return connection_; }

    // The default sink and its monitor source. Lock held.
    std::expected<std::pair<QString, QString>, SystemAudioSourceError> defaultMonitor() {
        // Takes two round trips: the first gives the default sink's name, the second that sink's
        // monitor. Each may wait up to the connection's timeout.
        auto defaults = connection_.queryServerDefaults();
        if (!defaults) return std::unexpected(paError(defaults.error()));
        if (defaults->sinkName.isEmpty()) return std::unexpected(SystemAudioSourceError{PA_ERR_NOENTITY, kNoDefaultOutput});

        struct Result {
            pa_threaded_mainloop* loop;
            bool done = false;
            bool found = false;
            QString monitor;
        } result{connection_.loop(), false, false, {}};
        const QByteArray sink = defaults->sinkName.toUtf8();
        pa_operation* op = pa_context_get_sink_info_by_name(
            connection_.context(), sink.constData(),
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* r = static_cast<Result*>(userdata);
                // A missing sink ends with a negative eol and no entry, so done is set while found
                // stays false. That keeps "not there" apart from a timeout, which finish()
                // reports.
                if (eol != 0) {
                    r->done = true;
                    pa_threaded_mainloop_signal(r->loop, 0);
                    return;
                }
                r->found = true;
                if (info->monitor_source_name) r->monitor = QString::fromUtf8(info->monitor_source_name);
            },
            &result);
        // The returned true carries nothing; the answer is in result. On a timeout finish()
        // cancels the operation, so the callback cannot write to this stack frame later.
        auto finished = connection_.finish(op, result.done, [] { return true; });
        if (!finished) return std::unexpected(paError(finished.error()));
        if (!result.found)
            return std::unexpected(SystemAudioSourceError{PA_ERR_NOENTITY, kOutputMissing.arg(defaults->sinkName)});
        if (result.monitor.isEmpty())
            return std::unexpected(SystemAudioSourceError{PA_ERR_NOENTITY, kNoMonitor.arg(defaults->sinkName)});
        // Sink name first, monitor source second: startCapture() hands them to open() in that
        // order.
        return std::pair{defaults->sinkName, result.monitor};
    }

private:
    PulseConnection::Options connectionOptions(const Options& options) {
        PulseConnection::Options c;
        c.server = options.server;
        c.timeout = options.timeout;
        c.loopName = "com.mirelvandost.pulse.system";
        c.subscriptions = PA_SUBSCRIPTION_MASK_SERVER;
        c.onEvent = [this](pa_context* context, pa_subscription_event_type_t type, uint32_t) {
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
            // Asked without waiting, because this runs on the loop's thread, which has to stay
            // free to receive the answer.
            pa_operation* op = pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* userdata) {
                    // A server without a default sink gives an empty name, which defaultSinkIs()
                    // ignores.
                    if (info) static_cast<Impl*>(userdata)->onDefaultSink(QString::fromUtf8(info->default_sink_name ? info->default_sink_name : ""));
                },
                this);
            if (op) pa_operation_unref(op);
        };
        return c;
    }
    void onDefaultSink(const QString& sinkName);

    std::set<PulseMonitorStream*> streams_;
    // Last: it goes first, so no server callback runs once the fields above are gone.
    PulseConnection connection_;
};

// One record stream on a monitor. Its handlers run on the loop's thread with its lock held.
class PulseMonitorStream final : public SystemAudioStream {
public:
    PulseMonitorStream(std::shared_ptr<PulseSystemAudio::Impl> owner, SystemAudioSource::OutputHandler onOutput,
                       SystemAudioSource::FailureHandler onFailure,
                       SystemAudioSource::OutputChangedHandler onOutputChanged)
        : owner_(std::move(owner)),
          onOutput_(std::move(onOutput)),
          onFailure_(std::move(onFailure)),
          onOutputChanged_(std::move(onOutputChanged)),
          stream_(owner_->connection()) {}

    // Also runs after an explicit stopCapture(), so that method has to stand being called twice.
    // It takes the loop lock, so a stream must not be destroyed from one of its own handlers.
    ~PulseMonitorStream() override { stopCapture(); }

    // Lock held.
    std::expected<void, SystemAudioSourceError> open(const QString& sinkName, const QString& monitor, AudioFormat requested) {
        // Kept for comparison in defaultSinkIs() and for the text in fail().
        sinkName_ = sinkName;
        // Never moved to another source: the microphone must not leak into the system audio.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        auto opened = stream_.open(
            kStreamName, monitor, uint32_t(requested.sampleRate), requested.channels, kRequestedBlockFrames, flags,
            [this](const float* samples, size_t frames) { deliver(samples, frames); },
            [this](pa_stream_state_t state) {
                // While open() is still waiting, fail() does nothing because ready_ is false; the
                // error then comes back through opened.
                if (!PA_STREAM_IS_GOOD(state)) fail();
            });
        if (!opened) return std::unexpected(paError(opened.error()));
        // Filled from what the server settled on, not from the request, and before ready_ is set,
        // since deliver() computes sizes from it.
        format_ = AudioStreamDescription{double(opened->rate), true, uint32_t(opened->channels), 32};
        ready_ = true;
        owner_->addStream(this);
        return {};
    }

    void stopCapture() override {
        PulseLoopLock lock(owner_->connection().loop());
        // Cleared before the release, so a state change caused by the disconnect is not reported
        // as a failure.
        ready_ = false;
        owner_->removeStream(this);
        stream_.release();
    }

    // Lock held.
    void defaultSinkIs(const QString& sinkName) {
        // Tells of the first change only. For a stream opened on sink A, a switch to B is
        // reported; going back to A and then to B again is not.
        if (!ready_ || failed_ || outputChanged_ || sinkName.isEmpty() || sinkName == sinkName_) return;
        outputChanged_ = true;
        if (onOutputChanged_) onOutputChanged_();
    }

private:
    void deliver(const float* samples, size_t frames) {
        if (!ready_ || !onOutput_) return;
        // A frame holds one sample per channel: 1024 frames of 2 channels at 4 bytes make 8192
        // bytes.
        const size_t bytes = frames * format_.channelsPerFrame * sizeof(float);
        // The buffer views the stream's memory without copying, so a handler that needs the
        // samples after it returns must copy them.
        const AudioSampleBuffer buffer{format_, int64_t(frames),
                                       std::span(reinterpret_cast<const std::byte*>(samples), bytes)};
        onOutput_(buffer);
    }

    // The stream ended by itself after it was ready: reported once.
    void fail() {
        if (!ready_ || failed_) return;
        // Set before the handler runs. The stream stays in the owner's list until it is stopped,
        // but defaultSinkIs() skips it from here on.
        failed_ = true;
        PulseConnection& connection = owner_->connection();
        const int status = pa_context_errno(connection.context());
        QString reason;
        // Checked before the connection: these codes mean the stream's source was taken away,
        // while the server itself may be fine.
        if (status == PA_ERR_KILLED || status == PA_ERR_NOENTITY) {
            // Only the text is chosen here; the handler gets the libpulse number unchanged in each
            // case.
            reason = kOutputWentAway.arg(sinkName_);
        } else if (status == PA_ERR_CONNECTIONTERMINATED || !connection.contextGood()) {
            reason = kServerWentAway;
        } else {
            reason = pulseErrorText(status);
        }
        if (onFailure_) onFailure_(SystemAudioSourceError{status, reason});
    }

    // Destroyed last because it is declared first; stream_ refers to the connection it owns.
    std::shared_ptr<PulseSystemAudio::Impl> owner_;
    SystemAudioSource::OutputHandler onOutput_;
    SystemAudioSource::FailureHandler onFailure_;
    SystemAudioSource::OutputChangedHandler onOutputChanged_;
    PulseRecordStream stream_;
    QString sinkName_;
    AudioStreamDescription format_;
    // True only between a successful open() and stopCapture(); the handlers do nothing outside
    // that span.
    bool ready_ = false;
    bool failed_ = false;
    bool outputChanged_ = false;
};

// Called after a server event even when the default sink is the same as before; no last name is
// kept here, so each stream compares with its own.
void PulseSystemAudio::Impl::onDefaultSink(const QString& sinkName) {
    // Copied first: a handler may lead to streams being stopped later.
    const std::set<PulseMonitorStream*> streams = streams_;
    for (PulseMonitorStream* stream : streams) stream->defaultSinkIs(sinkName);
}

PulseSystemAudio::PulseSystemAudio() : PulseSystemAudio(Options{}) {}

PulseSystemAudio::PulseSystemAudio(Options options) : impl_(std::make_shared<Impl>(options)) {}

PulseSystemAudio::~PulseSystemAudio() = default;

std::expected<std::unique_ptr<SystemAudioStream>, SystemAudioSourceError> PulseSystemAudio::startCapture(
    AudioFormat requested, OutputHandler onOutput, FailureHandler onFailure, OutputChangedHandler onOutputChanged) {
    // Made before the lock is taken, so a failed stream is released after it is let go.
    auto stream = std::make_unique<PulseMonitorStream>(impl_, std::move(onOutput), std::move(onFailure),
                                                       std::move(onOutputChanged));
    {
        // Held from connecting to opening; the calls inside rely on it and do not take it
        // themselves.
        PulseLoopLock lock(impl_->connection().loop());
        if (auto connected = impl_->connection().ensureConnected(); !connected)
            return std::unexpected(paError(connected.error()));
        auto monitor = impl_->defaultMonitor();
        if (!monitor) return std::unexpected(monitor.error());
        // On failure the lock is let go first, then the stream's destructor takes it again to
        // clean up.
        if (auto opened = stream->open(monitor->first, monitor->second, requested); !opened)
            return std::unexpected(opened.error());
    }
    return stream;
}

}  // namespace mr
