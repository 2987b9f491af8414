#include "platform/PulseSystemAudio.h"

#include "platform/PulseConnection.h"

namespace mr {

namespace {

constexpr const char* kStreamName = "System audio";
// About 21 ms at 48 kHz: small blocks keep the ring ahead of the microphone's larger ones.
constexpr uint32_t kRequestedBlockFrames = 1024;

const QString kNoDefaultOutput = QStringLiteral("no default output to record");
const QString kOutputMissing = QStringLiteral("the default output \"%1\" is not there");
const QString kNoMonitor = QStringLiteral("the default output \"%1\" has no monitor");
const QString kFormatRefused = QStringLiteral("the monitor does not deliver 32-bit float samples");
const QString kOutputWentAway = QStringLiteral("the output \"%1\" went away");
const QString kServerWentAway = QStringLiteral("the connection to the sound server was lost");

SystemAudioError paError(int status) { return SystemAudioError{status, pulseErrorText(status)}; }

PulseConnection::Options connectionOptions(const PulseSystemAudio::Options& options) {
    PulseConnection::Options c;
    c.server = options.server;
    c.timeout = options.timeout;
    c.loopName = "com.mirelvandost.pulse.system";
    return c;
}

}  // namespace

class PulseSystemAudio::Impl {
public:
    explicit Impl(const Options& options) : connection_(connectionOptions(options)) {}

    PulseConnection& connection() { return connection_; }

    // The default sink and its monitor source. Lock held.
    std::expected<std::pair<QString, QString>, SystemAudioError> defaultMonitor() {
        auto defaults = connection_.queryServerDefaults();
        if (!defaults) return std::unexpected(paError(defaults.error()));
        if (defaults->sinkName.isEmpty()) return std::unexpected(SystemAudioError{PA_ERR_NOENTITY, kNoDefaultOutput});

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
                if (eol != 0) {
                    r->done = true;
                    pa_threaded_mainloop_signal(r->loop, 0);
                    return;
                }
                r->found = true;
                if (info->monitor_source_name) r->monitor = QString::fromUtf8(info->monitor_source_name);
            },
            &result);
        auto finished = connection_.finish(op, result.done, [] { return true; });
        if (!finished) return std::unexpected(paError(finished.error()));
        if (!result.found)
            return std::unexpected(SystemAudioError{PA_ERR_NOENTITY, kOutputMissing.arg(defaults->sinkName)});
        if (result.monitor.isEmpty())
            return std::unexpected(SystemAudioError{PA_ERR_NOENTITY, kNoMonitor.arg(defaults->sinkName)});
        return std::pair{defaults->sinkName, result.monitor};
    }

private:
    PulseConnection connection_;
};

// One record stream on a monitor. Every callback runs on the loop's thread with its lock held.
class PulseMonitorStream final : public SystemAudioStream {
public:
    PulseMonitorStream(std::shared_ptr<PulseSystemAudio::Impl> owner, SystemAudioSource::OutputHandler onOutput,
                       SystemAudioSource::FailureHandler onFailure)
        : owner_(std::move(owner)),
          onOutput_(std::move(onOutput)),
          onFailure_(std::move(onFailure)) {}

    ~PulseMonitorStream() override { stopCapture(); }

    // Lock held.
    std::expected<void, SystemAudioError> open(const QString& sinkName, const QString& monitor, AudioFormat requested) {
        sinkName_ = sinkName;
        PulseConnection& connection = owner_->connection();
        pa_context* ctx = connection.context();
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(requested.sampleRate), uint8_t(requested.channels)};
        if (!pa_sample_spec_valid(&spec)) return std::unexpected(paError(PA_ERR_INVALID));
        stream_ = pa_stream_new(ctx, kStreamName, &spec, nullptr);
        if (!stream_) return std::unexpected(paError(pa_context_errno(ctx)));
        pa_stream_set_state_callback(stream_, &PulseMonitorStream::onState, this);
        pa_stream_set_read_callback(stream_, &PulseMonitorStream::onRead, this);

        pa_buffer_attr attr{};
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(kRequestedBlockFrames * pa_frame_size(&spec));
        // Never moved to another source: the microphone must not leak into the system audio.
        const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        const QByteArray name = monitor.toUtf8();
        if (pa_stream_connect_record(stream_, name.constData(), &attr, flags) < 0) {
            const int status = pa_context_errno(ctx);
            release();
            return std::unexpected(paError(status));
        }
        connection.waitUntil([this] {
            const pa_stream_state_t s = pa_stream_get_state(stream_);
            return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        });
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
            const int status = PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) ? PA_ERR_TIMEOUT : pa_context_errno(ctx);
            release();
            return std::unexpected(paError(status ? status : PA_ERR_UNKNOWN));
        }
        const pa_sample_spec* actual = pa_stream_get_sample_spec(stream_);
        if (actual->format != PA_SAMPLE_FLOAT32LE) {
            release();
            return std::unexpected(SystemAudioError{PA_ERR_NOTSUPPORTED, kFormatRefused});
        }
        format_ = AudioStreamDescription{double(actual->rate), true, uint32_t(actual->channels), 32};
        ready_ = true;
        return {};
    }

    void stopCapture() override {
        PulseLoopLock lock(owner_->connection().loop());
        release();
    }

private:
    // Lock held. No callback of this stream runs afterwards.
    void release() {
        ready_ = false;
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    static void onState(pa_stream* s, void* userdata) {
        auto* self = static_cast<PulseMonitorStream*>(userdata);
        pa_threaded_mainloop_signal(self->owner_->connection().loop(), 0);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) || !self->ready_ || self->failed_) return;
        self->failed_ = true;
        const int status = pa_context_errno(pa_stream_get_context(s));
        QString reason;
        if (status == PA_ERR_KILLED || status == PA_ERR_NOENTITY) {
            reason = kOutputWentAway.arg(self->sinkName_);
        } else if (status == PA_ERR_CONNECTIONTERMINATED || !self->owner_->connection().contextGood()) {
            reason = kServerWentAway;
        } else {
            reason = pulseErrorText(status);
        }
        if (self->onFailure_) self->onFailure_(SystemAudioError{status, reason});
    }

    static void onRead(pa_stream* s, size_t, void* userdata) {
        auto* self = static_cast<PulseMonitorStream*>(userdata);
        const size_t frameBytes = sizeof(float) * std::max<uint32_t>(1, self->format_.channelsPerFrame);
        for (;;) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (data == nullptr) carries no samples: drop it.
            if (data && self->onOutput_ && self->ready_) {
                const AudioSampleBuffer buffer{self->format_, int64_t(bytes / frameBytes),
                                               std::span(static_cast<const std::byte*>(data), bytes)};
                self->onOutput_(buffer, StreamOutputType::audio);
            }
            pa_stream_drop(s);
        }
    }

    std::shared_ptr<PulseSystemAudio::Impl> owner_;
    QString sinkName_;
    SystemAudioSource::OutputHandler onOutput_;
    SystemAudioSource::FailureHandler onFailure_;
    pa_stream* stream_ = nullptr;
    AudioStreamDescription format_;
    bool ready_ = false;
    bool failed_ = false;
};

PulseSystemAudio::PulseSystemAudio() : PulseSystemAudio(Options{}) {}

PulseSystemAudio::PulseSystemAudio(Options options) : impl_(std::make_shared<Impl>(options)) {}

PulseSystemAudio::~PulseSystemAudio() = default;

std::expected<std::unique_ptr<SystemAudioStream>, SystemAudioError> PulseSystemAudio::startCapture(
    AudioFormat requested, OutputHandler onOutput, FailureHandler onFailure) {
    // Made before the lock is taken, so a failed stream is released after it is let go.
    auto stream = std::make_unique<PulseMonitorStream>(impl_, std::move(onOutput), std::move(onFailure));
    {
        PulseLoopLock lock(impl_->connection().loop());
        if (auto connected = impl_->connection().ensureConnected(); !connected)
            return std::unexpected(paError(connected.error()));
        auto monitor = impl_->defaultMonitor();
        if (!monitor) return std::unexpected(monitor.error());
        if (auto opened = stream->open(monitor->first, monitor->second, requested); !opened)
            return std::unexpected(opened.error());
    }
    return stream;
}

}  // namespace mr
