/*
 * Finds out whether the display, the sound server and the keyring are usable, and plays test audio
 * into the mic FIFO or a PulseAudio sink. A feed opens its destination on the caller's thread; a
 * background thread then writes chunks against a steady clock and closes the destination before it
 * ends. The base class owns the thread, the pacing and the stop logic, while the derived feeds
 * supply open, write and close. The stop flag, the first-pass flag and the error text are shared
 * under one mutex and condition variable, and the frame counters are atomic.
 */
#include "support/TestEnv.h"

// glib has members named "signals", a Qt keyword macro.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")
#include <pulse/error.h>
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>

namespace mr::test {

namespace {

// 48000 / 100 = 480 frames, or 1920 bytes of mono float.
constexpr size_t kChunkFrames = kTestSampleRate / 100;  // 10 ms
constexpr int kSmallestPipe = 16 * 1024;                // ~85 ms of mono float

std::optional<QString> checkX11() {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return QStringLiteral("DISPLAY is not set");
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    // xcb_connect returns an object even when it fails, so the error has to be asked for, and the
    // object is released in both cases.
    const int err = xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (err != 0) return QStringLiteral("no X server answers on DISPLAY=%1").arg(qEnvironmentVariable("DISPLAY"));
    return std::nullopt;
}

std::optional<QString> checkPulse() {
    const QString server = qEnvironmentVariable("PULSE_SERVER");
    if (server.isEmpty()) return QStringLiteral("PULSE_SERVER is not set");
    if (!server.startsWith("unix:")) return QStringLiteral("PULSE_SERVER is not a unix: address");
    const QByteArray path = server.mid(5).toLocal8Bit();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison is >= to keep one byte for the terminating zero, which the zeroed addr
    // already supplies.
    if (static_cast<size_t>(path.size()) >= sizeof(addr.sun_path)) return QStringLiteral("PULSE_SERVER path too long");
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only the connection is tried; no PulseAudio protocol is spoken, so a listening socket is
    // enough to pass.
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) return QStringLiteral("no PulseAudio daemon answers on %1").arg(server);
    // The FIFO counts as part of Pulse: a running daemon without it is still reported as missing.
    const QByteArray fifo = qgetenv("MR_TEST_MIC_FIFO");
    struct stat st {};
    if (fifo.isEmpty() || ::stat(fifo.constData(), &st) != 0 || !S_ISFIFO(st.st_mode))
        return QStringLiteral("MR_TEST_MIC_FIFO is not a FIFO");
    return std::nullopt;
}

std::optional<QString> checkKeyring() {
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return QStringLiteral("DBUS_SESSION_BUS_ADDRESS is not set");
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) {
        const QString why = QStringLiteral("no Secret Service: %1").arg(QString::fromUtf8(error ? error->message : "?"));
        g_clear_error(&error);
        return why;
    }
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    std::optional<QString> why;
    // A null collection can come without a GError when no collection has the default alias; the
    // message then has no suffix.
    if (!collection) {
        why = QStringLiteral("no default collection%1").arg(error ? QString(": ") + QString::fromUtf8(error->message) : QString());
    } else if (secret_collection_get_locked(collection)) {
        why = QStringLiteral("the default collection is locked");
    }
    g_clear_error(&error);
    if (collection) g_object_unref(collection);
    g_object_unref(service);
    return why;
}

}  // namespace

// The match is exact: CI=1 or CI=TRUE leaves a missing part as a skip.
bool mrTestEnvRequired() { return qEnvironmentVariable("CI") == QLatin1String("true"); }

// The lock is held during the check, so threads asking at the same time do not repeat it. Failures
// are cached as well: a service that comes up later in the process is still reported as missing.
std::optional<QString> missingEnvPart(EnvPart part) {
    static std::mutex m;
    static std::map<EnvPart, std::optional<QString>> cache;
    std::lock_guard lock(m);
    auto it = cache.find(part);
    if (it != cache.end()) return it->second;
    std::optional<QString> why;
    switch (part) {
    case EnvPart::X11: why = checkX11(); break;
    case EnvPart::Pulse: why = checkPulse(); break;
    case EnvPart::Keyring: why = checkKeyring(); break;
    }
    if (why && qEnvironmentVariableIsEmpty("MR_TEST_ENV")) *why += " (run the tests with scripts/test or scripts/testenv)";
    cache.emplace(part, why);
    return why;
}

std::vector<float> sineTone(double frequencyHz, float amplitude, double seconds, int sampleRate) {
    // Rounds instead of truncating, so a product that lands just below a whole number does not
    // lose a sample; 0.01 s at 48000 Hz gives 480.
    const auto n = static_cast<size_t>(std::llround(seconds * sampleRate));
    std::vector<float> out(n);
    // The phase is computed from the index each time, so rounding errors do not build up over a
    // long tone.
    for (size_t i = 0; i < n; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(i) / sampleRate));
    return out;
}

// ---- AudioFeed ----

AudioFeed::~AudioFeed() { stop(); }

// A feed can be started again; the flags, the error and both counters begin afresh. Opening here
// instead of on the thread lets a failure come back as the return value.
bool AudioFeed::start(std::vector<float> samples, After after) {
    // Has to come first: the old thread still uses the members reset below, and assigning to a
    // joinable std::thread terminates the program.
    stop();
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
        firstPassDone_ = false;
        error_.clear();
    }
    written_ = 0;
    dropped_ = 0;
    QString why;
    if (!open(why)) {
        fail(why);
        return false;
    }
    thread_ = std::thread([this, s = std::move(samples), after]() mutable { run(std::move(s), after); });
    return true;
}

// Does no harm on a feed that never started, as there is no thread to join. The derived
// destructors call it too, because the thread calls virtual write and close, which must not happen
// once the derived part is destroyed.
void AudioFeed::stop() {
    {
        // Set under the mutex so that the feed thread cannot test the flag, miss the notification
        // and then sleep until its next chunk.
        std::lock_guard lock(mutex_);
        stopRequested_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// False on a timeout and on an error, even one that comes after the first pass. With Repeat or
// Silence it returns true after the first pass while the feed goes on.
bool AudioFeed::waitUntilDone(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return firstPassDone_ || !error_.isEmpty(); }) && error_.isEmpty();
}

QString AudioFeed::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Wakes waitUntilDone at once. When write calls this on the feed thread, run sees the error right
// after that write and leaves its loop.
void AudioFeed::fail(const QString& error) {
    std::lock_guard lock(mutex_);
    error_ = error;
    cv_.notify_all();
}

void AudioFeed::run(std::vector<float> samples, After after) {
    using clock = std::chrono::steady_clock;
    const std::vector<float> silence(kChunkFrames, 0.0f);
    const auto chunkTime = std::chrono::microseconds(1'000'000 * kChunkFrames / kTestSampleRate);
    auto due = clock::now();
    size_t pos = 0;
    bool finished = false;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // Paces and listens for stop() in one wait: the result is true only when a stop is
            // requested, and false once the chunk is due. A due time already past returns at once.
            if (cv_.wait_until(lock, due, [this] { return stopRequested_; })) break;
        }
        const float* data = nullptr;
        size_t frames = 0;
        if (pos < samples.size()) {
            data = samples.data() + pos;
            // The last chunk may be short: 1000 samples go out as 480, 480 and 40, and the 40
            // still take a full 10 ms slot.
            frames = std::min(kChunkFrames, samples.size() - pos);
            pos += frames;
        } else if (after == After::Silence) {
            data = silence.data();
            frames = silence.size();
        }
        if (frames > 0) {
            if (write(data, frames)) {
                written_ += static_cast<int64_t>(frames);
            } else {
                // A write that failed with an error is counted here too, before the check below
                // ends the loop.
                dropped_ += static_cast<int64_t>(frames);
            }
            // error() takes the mutex itself, so this must not run with the lock held.
            if (!error().isEmpty()) break;
        }
        // Empty input gets here on the first turn, so waitUntilDone succeeds without a sample
        // written.
        if (pos >= samples.size()) {
            {
                std::lock_guard lock(mutex_);
                if (!firstPassDone_) {
                    firstPassDone_ = true;
                    cv_.notify_all();
                }
            }
            if (after == After::Stop) {
                finished = true;
                break;
            }
            // With no samples to repeat, the feed just idles until stop().
            if (after == After::Repeat && !samples.empty()) pos = 0;
        }
        // Counts from the previous due time, not from now, so delays do not add up; a late thread
        // sends its overdue chunks back to back until it has caught up.
        due += chunkTime;
    }
    // Every way out of the loop leads here; finished is true only when After::Stop ran through all
    // samples.
    close(finished);
}

// ---- MicFeed ----

MicFeed::~MicFeed() { stop(); }

bool MicFeed::open(QString& error) {
    const QByteArray path = qgetenv("MR_TEST_MIC_FIFO");
    if (path.isEmpty()) {
        error = QStringLiteral("MR_TEST_MIC_FIFO is not set");
        return false;
    }
    // The reader (PulseAudio) holds the FIFO open, so this open does not block;
    // without a reader it fails with ENXIO instead of hanging.
    fd_ = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        error = QStringLiteral("cannot open the mic FIFO: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::fcntl(fd_, F_SETPIPE_SZ, kSmallestPipe);
    // Throw away what an earlier writer left while nobody recorded.
    const int drain = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (drain >= 0) {
        char buf[4096];
        // Ends with EAGAIN once the FIFO is empty. It would not be end-of-file, since fd_ already
        // holds a write end.
        while (::read(drain, buf, sizeof buf) > 0) {
        }
        ::close(drain);
    }
    return true;
}

bool MicFeed::write(const float* data, size_t frames) {
    // A chunk (1920 bytes) is below PIPE_BUF: it goes in whole or not at all.
    const size_t bytes = frames * sizeof(float);
    for (;;) {
        const ssize_t n = ::write(fd_, data, bytes);
        if (n == static_cast<ssize_t>(bytes)) return true;
        // Interrupted before anything was written, so the same chunk can be sent again whole.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return false;  // nobody records: the FIFO is full
        fail(QStringLiteral("writing the mic FIFO failed: %1").arg(n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("short write")));
        return false;
    }
}

// The argument does not matter here: there is no drain or flush step, only the descriptor to give
// back.
void MicFeed::close(bool) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// ---- SpeakerFeed ----

SpeakerFeed::~SpeakerFeed() { stop(); }

bool SpeakerFeed::open(QString& error) {
    pa_sample_spec sampleSpec{};
    sampleSpec.format = PA_SAMPLE_FLOAT32LE;
    sampleSpec.rate = kTestSampleRate;
    sampleSpec.channels = 1;
    // A short buffer keeps the stream close to the paced writes.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // In bytes: 48000 * 50 / 1000 * 4 = 9600 for the default 50 ms. The fields set to -1 leave the
    // choice to the server.
    attr.tlength = static_cast<uint32_t>(kTestSampleRate * options_.buffer.count() / 1000 * sizeof(float));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int err = 0;
    const QByteArray server = options_.server.value_or(QString()).toUtf8();
    const QByteArray sink = options_.sink.toUtf8();
    // A null server makes libpulse use its default, which PULSE_SERVER sets. The byte arrays are
    // named variables so that their pointers last through the call.
    stream_ = pa_simple_new(options_.server ? server.constData() : nullptr, "mr-tests", PA_STREAM_PLAYBACK,
                            sink.constData(), "test audio", &sampleSpec, nullptr, &attr, &err);
    if (!stream_) {
        error = QStringLiteral("cannot play into %1: %2").arg(options_.sink, QString::fromUtf8(pa_strerror(err)));
        return false;
    }
    return true;
}

// Blocks while the stream's buffer is full instead of dropping the chunk, so false means an error
// here.
bool SpeakerFeed::write(const float* data, size_t frames) {
    int err = 0;
    if (pa_simple_write(stream_, data, frames * sizeof(float), &err) < 0) {
        fail(QStringLiteral("playing into speakers failed: %1").arg(QString::fromUtf8(pa_strerror(err))));
        return false;
    }
    return true;
}

void SpeakerFeed::close(bool finished) {
    if (!stream_) return;
    int err = 0;
    // Draining waits until the buffered tail has been played; after a stop or an error the tail is
    // discarded, so the feed ends sooner.
    if (finished) {
        pa_simple_drain(stream_, &err);
    } else {
        pa_simple_flush(stream_, &err);
    }
    pa_simple_free(stream_);
    stream_ = nullptr;
}

}  // namespace mr::test
