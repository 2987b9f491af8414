/*
 * Lists the input sources of a PulseAudio server, records from them, and reports when a recording
 * has to be rebuilt. A device query takes the loop lock, connects if needed and asks the server
 * through Impl, which also maps source names to numeric ids. A capture opens its own record stream
 * on the shared connection, and its samples go from the loop's thread straight to the block
 * handler. A removed source, a new default, a move, a suspend or a broken stream leads to
 * reportChange(), which calls the observer at most once per capture.
 */
#include "platform/PulseMicrophone.h"

#include "platform/PulseConnection.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

namespace mr {

namespace {

constexpr const char* kStreamName = "Microphone";
constexpr uint32_t kRequestedBlockFrames = 4096;

// Owned copy of what is needed from a pa_source_info, because libpulse's struct and its strings
// last only as long as the callback.
struct SourceEntry {
    uint32_t index = PA_INVALID_INDEX;
    QString name;
    QString description;
    bool isMonitor = false;
    pa_sample_spec sampleSpec{};
};

MicrophoneError paError(int status) { return MicrophoneError{status, pulseErrorText(status)}; }

// Turns the connection's bare error number into a MicrophoneError with text; a value is moved
// through unchanged.
template <typename T>
std::expected<T, MicrophoneError> asMicrophone(std::expected<T, int> result) {
    if (!result) return std::unexpected(paError(result.error()));
    return std::move(*result);
}

using LoopLock = PulseLoopLock;

}  // namespace

class PulseCapture;

// Shared state behind the microphone. Captures and observations hold it by shared_ptr, so the loop
// keeps running until the last of them is gone, even after the PulseMicrophone itself.
class PulseMicrophone::Impl : public std::enable_shared_from_this<PulseMicrophone::Impl> {
public:
    explicit Impl(Options options)
        : options_(options),
          connection_(PulseConnection::Options{
              options.server, options.timeout, "com.mirelvandost.pulse",
              pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SOURCE),
              [this](pa_context* c, pa_subscription_event_type_t type, uint32_t index) { onSubscription(c, type, index); },
              [this] {
                  // Gives onDefaultSourceName() a name to compare with after each connection; if
                  // the query fails, the previous name stays.
                  if (auto defaults = connection_.queryServerDefaults()) defaultSourceName_ = defaults->sourceName;
              }}) {}

    pa_threaded_mainloop* loop() const { return connection_.loop(); }
    PulseConnection& connection() { return connection_; }
    const Options& options() const { return options_; }
    pa_context* context() const { return connection_.context(); }

    // ---- all below run with the loop lock held ----

    bool contextReady() const { return connection_.contextReady(); }

    std::expected<void, MicrophoneError> ensureConnected() {
        if (auto connected = connection_.ensureConnected(); !connected) return std::unexpected(paError(connected.error()));
        return {};
    }

    std::expected<QString, MicrophoneError> queryDefaultSourceName() {
        auto defaults = connection_.queryServerDefaults();
        if (!defaults) return std::unexpected(paError(defaults.error()));
        return defaults->sourceName;
    }

    // Collects the sources in a struct on this stack frame. That works because finish() either
    // sees done or cancels the operation, so no callback writes to the frame after the return.
    std::expected<std::vector<SourceEntry>, MicrophoneError> querySources() {
        struct Result {
            pa_threaded_mainloop* loop;
            bool done = false;
            std::vector<SourceEntry> sources;
        } result{loop(), false, {}};
        pa_operation* op = pa_context_get_source_info_list(
            context(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* r = static_cast<Result*>(userdata);
                // The callback runs once per source with eol 0; a nonzero eol closes the list and
                // carries no entry, so info must not be read then.
                if (eol != 0) {
                    r->done = true;
                    pa_threaded_mainloop_signal(r->loop, 0);
                    return;
                }
                SourceEntry e;
                e.index = info->index;
                e.name = QString::fromUtf8(info->name ? info->name : "");
                e.description = QString::fromUtf8(info->description ? info->description : "");
                e.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
                e.sampleSpec = info->sample_spec;
                r->sources.push_back(std::move(e));
            },
            &result);
        auto sources = asMicrophone(connection_.finish(op, result.done, [&] { return std::move(result.sources); }));
        if (sources) {
            // Registers monitors too, and does so before resolve() looks an id up. An id kept from
            // an earlier run can therefore be found again by a new instance, as long as its name
            // hashes to the same free id.
            for (const SourceEntry& e : *sources) idForName(e.name);
        }
        return sources;
    }

    // The id of a source name: its hash, moved on past 0 and past ids other names already hold.
    uint32_t idForName(const QString& name) {
        // A separate mutex, since sourceName() reads these maps without the loop lock.
        std::lock_guard guard(idMutex_);
        if (auto it = nameToId_.find(name); it != nameToId_.end()) return it->second;
        // If two names both hash to 7, the first one seen keeps 7 and the second gets 8. At
        // 4294967295 the unsigned step wraps to 0, which is skipped, and goes on with 1. The id
        // then stays fixed for this instance.
        uint32_t id = hashSourceName(name);
        while (id == 0 || idToName_.contains(id)) ++id;
        nameToId_[name] = id;
        idToName_[id] = name;
        return id;
    }

    QString nameForId(uint32_t id) const {
        std::lock_guard guard(idMutex_);
        auto it = idToName_.find(id);
        return it == idToName_.end() ? QString() : it->second;
    }

    // The source a device id stands for; 0 is the server's default input (never a monitor).
    std::expected<SourceEntry, MicrophoneError> resolve(uint32_t deviceId) {
        // Must come before nameForId() below: listing the sources is what fills the id maps.
        auto sources = querySources();
        if (!sources) return std::unexpected(sources.error());
        QString wanted;
        if (deviceId == 0) {
            auto name = queryDefaultSourceName();
            if (!name) return std::unexpected(name.error());
            // Remembered here so that a later server event carrying the same name is not taken for
            // a change.
            defaultSourceName_ = *name;
            wanted = *name;
        } else {
            wanted = nameForId(deviceId);
        }
        for (const SourceEntry& e : *sources) {
            // An unknown id or a server without a default leaves wanted empty, which matches
            // nothing. A default that is a monitor is refused as well; these cases end in
            // PA_ERR_NOENTITY.
            if (!wanted.isEmpty() && e.name == wanted && !e.isMonitor) return e;
        }
        return std::unexpected(paError(PA_ERR_NOENTITY));
    }

    static uint32_t hashSourceName(const QString& name) {
        // FNV-1a over the UTF-8 name.
        uint32_t h = 2166136261u;
        for (char c : name.toUtf8()) {
            // The cast matters where char is signed: byte 0xC3 would otherwise widen to 0xFFFFFFC3
            // and change the upper bits, giving other ids for non-ASCII names.
            h ^= uint8_t(c);
            h *= 16777619u;
        }
        // 0 is reserved for "the default input" in resolve(), so a hash of 0 becomes 1.
        return h == 0 ? 1 : h;
    }

    void addCapture(PulseCapture* capture) { captures_.insert(capture); }
    void removeCapture(PulseCapture* capture) { captures_.erase(capture); }

private:
    void onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index);
    void onDefaultSourceName(const QString& name);

    Options options_;
    // The last default source name learned from the server; onDefaultSourceName() reports only a
    // difference from it.
    QString defaultSourceName_;
    // Plain pointers, not owned: a capture enters after a successful open and takes itself out in
    // its destructor, both under the loop lock.
    std::set<PulseCapture*> captures_;
    mutable std::mutex idMutex_;
    std::map<QString, uint32_t> nameToId_;
    std::map<uint32_t, QString> idToName_;
    // Last: it goes first, so no server callback runs once the fields above are gone.
    PulseConnection connection_;
};

// One record stream. Every callback runs on the loop's thread with its lock held.
class PulseCapture final : public MicrophoneCapture {
public:
    // Reads owner_, not the moved-from parameter, so owner_ has to stay declared before stream_.
    PulseCapture(std::shared_ptr<PulseMicrophone::Impl> owner, Microphone::BlockHandler onBlock)
        : owner_(std::move(owner)), onBlock_(std::move(onBlock)), stream_(owner_->connection()) {}

    // Takes the loop lock, so it must not run on the loop's thread: a handler cannot destroy its
    // own capture. The observer is cleared before the stream is released, so the shutdown itself
    // is not reported as a change. The lock ends with this body, before owner_ is dropped, which
    // may be the last reference and end the loop.
    ~PulseCapture() override {
        LoopLock lock(owner_->loop());
        owner_->removeCapture(this);
        *handler_ = nullptr;
        stream_.release();
    }

    // Runs with the lock held. Until ready_ is set, blocks are dropped and state changes are
    // ignored; a failure in that time reaches the caller through the return value instead.
    std::expected<void, MicrophoneError> open(const SourceEntry& source, AudioFormat requested) {
        sourceIndex_ = source.index;
        deviceId_ = owner_->idForName(source.name);
        int flags = PA_STREAM_ADJUST_LATENCY;
        // With these flags the server uses the source's own rate and channel count, so the format
        // in opened can differ from the requested one.
        if (owner_->options().keepSourceFormat) flags |= PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS;
        auto opened = stream_.open(
            kStreamName, source.name, uint32_t(requested.sampleRate), requested.channels, kRequestedBlockFrames,
            pa_stream_flags_t(flags),
            [this](const float* samples, size_t frames) {
                // Blocks can arrive while open() still waits for the stream, when format_ is not
                // filled in yet; ready_ holds them back.
                if (onBlock_ && ready_) onBlock_(samples, uint32_t(frames), format_);
            },
            [this](pa_stream_state_t state) {
                if (!PA_STREAM_IS_GOOD(state)) reportChange();
            });
        if (!opened) return std::unexpected(paError(opened.error()));
        pa_stream_set_moved_callback(stream_.get(), &PulseCapture::onMoved, this);
        pa_stream_set_suspended_callback(stream_.get(), &PulseCapture::onSuspended, this);
        // Set before ready_, because the block handler passes format_ along with the samples.
        format_ = AudioFormat{double(opened->rate), uint32_t(opened->channels)};
        ready_ = true;
        owner_->addCapture(this);
        return {};
    }

    bool isRunning() const override {
        LoopLock lock(owner_->loop());
        pa_stream* s = stream_.get();
        // pa_stream_is_suspended() gives 1 when suspended and a negative number on error; an error
        // does not count as suspended.
        return s && pa_stream_get_state(s) == PA_STREAM_READY && owner_->contextReady() && pa_stream_is_suspended(s) != 1;
    }

    // Needs no lock: format_ is written only in open(), before startCapture() hands the capture
    // out.
    AudioFormat format() const override { return format_; }
    uint32_t deviceId() const override { return deviceId_; }

    // Holds the handler slot and the loop, so it may outlive the capture.
    class PulseObservation final : public Observation {
    public:
        PulseObservation(std::shared_ptr<PulseMicrophone::Impl> owner, std::shared_ptr<std::function<void()>> slot)
            : owner_(std::move(owner)), slot_(std::move(slot)) {}
        ~PulseObservation() override {
            // The slot is read on the loop's thread, so once this lock is held no handler call is
            // in progress, and none follows after the slot is emptied.
            LoopLock lock(owner_->loop());
            *slot_ = nullptr;
        }

    private:
        std::shared_ptr<PulseMicrophone::Impl> owner_;
        std::shared_ptr<std::function<void()>> slot_;
    };

    // A capture has one slot, so a new handler replaces the one before it.
    std::unique_ptr<Observation> observeConfigurationChange(std::function<void()> handler) override {
        LoopLock lock(owner_->loop());
        *handler_ = std::move(handler);
        return std::make_unique<PulseObservation>(owner_, handler_);
    }

    uint32_t sourceIndex() const { return sourceIndex_; }

    // A stream reports the need for a rebuild once: the rebuild replaces it.
    void reportChange() {
        if (!ready_ || reported_) return;
        // Marked before the call, so a second cause stays silent. An unplugged source, for
        // example, can bring both a REMOVE event and a failed stream, and only the first of them
        // reaches the handler.
        reported_ = true;
        if (*handler_) (*handler_)();
    }

private:
    static void onMoved(pa_stream*, void* userdata) { static_cast<PulseCapture*>(userdata)->reportChange(); }

    // libpulse calls this on suspend and on resume; only the suspend counts as a change.
    static void onSuspended(pa_stream* s, void* userdata) {
        if (pa_stream_is_suspended(s) == 1) static_cast<PulseCapture*>(userdata)->reportChange();
    }

    // Declared first so that it is destroyed last: stream_ refers to the connection inside it.
    std::shared_ptr<PulseMicrophone::Impl> owner_;
    Microphone::BlockHandler onBlock_;
    std::shared_ptr<std::function<void()>> handler_ = std::make_shared<std::function<void()>>();
    PulseRecordStream stream_;
    AudioFormat format_;
    uint32_t sourceIndex_ = PA_INVALID_INDEX;
    uint32_t deviceId_ = 0;
    bool ready_ = false;
    bool reported_ = false;
};

void PulseMicrophone::Impl::onSubscription(pa_context* c, pa_subscription_event_type_t type, uint32_t index) {
    Impl* self = this;
    // One value packs what the event concerns and what happened to it; the two masks take them
    // apart.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // Copy first: a handler may lead to captures being added or removed later.
        const std::set<PulseCapture*> captures = self->captures_;
        for (PulseCapture* capture : captures) {
            if (capture->sourceIndex() == index) capture->reportChange();
        }
        return;
    }
    // A source's property change (volume, mute, ports) never means a rebuild.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER && kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
        // The event does not say what changed, so the server info is fetched again. This runs on
        // the loop's thread, where waiting as finish() does would block the loop that must deliver
        // the answer, so the callback carries on instead.
        pa_operation* op = pa_context_get_server_info(
            c,
            [](pa_context*, const pa_server_info* info, void* userdata) {
                if (!info) return;
                static_cast<Impl*>(userdata)->onDefaultSourceName(
                    QString::fromUtf8(info->default_source_name ? info->default_source_name : ""));
            },
            self);
        // Gives up only this reference; the operation goes on and its callback still runs.
        if (op) pa_operation_unref(op);
    }
}

// Server events that leave the default source alone stop at the comparison. A real change is told
// to each capture, including one opened with an explicit device id.
void PulseMicrophone::Impl::onDefaultSourceName(const QString& name) {
    if (name == defaultSourceName_) return;
    defaultSourceName_ = name;
    const std::set<PulseCapture*> captures = captures_;
    for (PulseCapture* capture : captures) capture->reportChange();
}

// ---- PulseMicrophone ----

PulseMicrophone::PulseMicrophone() : PulseMicrophone(Options{}) {}

PulseMicrophone::PulseMicrophone(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

PulseMicrophone::~PulseMicrophone() = default;

std::expected<void, MicrophoneError> PulseMicrophone::connect() {
    LoopLock lock(impl_->loop());
    return impl_->ensureConnected();
}

std::expected<uint32_t, MicrophoneError> PulseMicrophone::defaultInputDevice() {
    LoopLock lock(impl_->loop());
    if (auto c = impl_->ensureConnected(); !c) return std::unexpected(c.error());
    auto source = impl_->resolve(0);
    if (!source) return std::unexpected(source.error());
    // Returns the concrete id of the current default rather than 0, so it keeps naming this source
    // if the default changes later.
    return impl_->idForName(source->name);
}

std::expected<QString, MicrophoneError> PulseMicrophone::deviceName(uint32_t deviceId) {
    LoopLock lock(impl_->loop());
    if (auto c = impl_->ensureConnected(); !c) return std::unexpected(c.error());
    auto source = impl_->resolve(deviceId);
    if (!source) return std::unexpected(source.error());
    return source->description.isEmpty() ? source->name : source->description;
}

std::expected<InputDeviceFormat, MicrophoneError> PulseMicrophone::deviceFormat(uint32_t deviceId) {
    LoopLock lock(impl_->loop());
    if (auto c = impl_->ensureConnected(); !c) return std::unexpected(c.error());
    auto source = impl_->resolve(deviceId);
    if (!source) return std::unexpected(source.error());
    char text[PA_SAMPLE_SPEC_SNPRINT_MAX];
    // Gives a short text such as "s16le 2ch 44100Hz".
    pa_sample_spec_snprint(text, sizeof text, &source->sampleSpec);
    return InputDeviceFormat{double(source->sampleSpec.rate), uint32_t(source->sampleSpec.channels), QString::fromUtf8(text)};
}

std::expected<std::vector<AudioInputDevice>, MicrophoneError> PulseMicrophone::inputDevices() {
    LoopLock lock(impl_->loop());
    if (auto c = impl_->ensureConnected(); !c) return std::unexpected(c.error());
    auto sources = impl_->querySources();
    if (!sources) return std::unexpected(sources.error());
    // A failure here is not fatal: the list is still returned, with no device marked as default.
    const auto defaultName = impl_->queryDefaultSourceName();
    std::vector<AudioInputDevice> devices;
    for (const SourceEntry& e : *sources) {
        if (e.isMonitor) continue;
        devices.push_back(AudioInputDevice{impl_->idForName(e.name), e.description.isEmpty() ? e.name : e.description,
                                           defaultName && *defaultName == e.name});
    }
    return devices;
}

std::expected<std::unique_ptr<MicrophoneCapture>, MicrophoneError> PulseMicrophone::startCapture(
    uint32_t deviceId, AudioFormat requested, BlockHandler onBlock) {
    // Created outside the locked block, so on an early return the lock is let go before the
    // capture's destructor takes it again.
    auto capture = std::make_unique<PulseCapture>(impl_, std::move(onBlock));
    {
        LoopLock lock(impl_->loop());
        if (auto c = impl_->ensureConnected(); !c) return std::unexpected(c.error());
        auto source = impl_->resolve(deviceId);
        if (!source) return std::unexpected(source.error());
        if (auto opened = capture->open(*source, requested); !opened) return std::unexpected(opened.error());
    }
    return capture;
}

// Knows only names this instance has already registered, and needs neither the loop lock nor a
// connection.
QString PulseMicrophone::sourceName(uint32_t deviceId) const { return impl_->nameForId(deviceId); }

uint32_t PulseMicrophone::hashSourceName(const QString& sourceName) { return Impl::hashSourceName(sourceName); }

}  // namespace mr
