/*
 * Shrinks float audio blocks to 16-bit PCM, streams them over a WebSocket and turns the server's
 * answers into events on the main thread. The public methods post work to queue_, so the
 * connection state is touched there without locks. connect() opens a socket, queues the language
 * hints ahead of the audio and starts the keepalive. A failure goes through handleDisconnect(),
 * which tears the socket down and comes back to connect() after a growing delay or with a renewed
 * token. stop() sends an empty frame and keeps listening for kCloseDelay before it closes.
 */
#include "transcription/LiveAudioStreamer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>

#include "platform/Log.h"

namespace mr {

using namespace Qt::StringLiterals;

namespace {

using namespace std::chrono_literals;

const QString kQueueLabel = u"com.mirelvandost.audio.streamer"_s;
const QString kStreamPath = u"/api/live/stream"_s;
const QString kTokenQuery = u"token="_s;

const QString kAlreadyActive = u"🌐 LiveAudioStreamer already active, ignoring start()"_s;
const QString kInvalidUrlLog = u"🌐 ❌ Invalid WebSocket URL"_s;
const QString kInvalidUrl = u"Invalid WebSocket URL"_s;
const QString kConnectingTo = u"🌐 Connecting to "_s;
const QString kConnecting = u"connecting"_s;
const QString kSentConfig = u"📡 Sent initial config: "_s;
const QString kConfigSendFailed = u"🌐 ❌ Failed to send initial config: "_s;
const QString kReceiveError = u"🌐 ❌ WebSocket receive error: "_s;
const QString kSendError = u"📡 ❌ WebSocket send error: "_s;
const QString kPingSent = u"🌐 💓 Keepalive ping sent (silence: %1s)"_s;
const QString kSentEndOfStream = u"📡 Sent end-of-stream sentinel"_s;
const QString kClientStopped = u"Client stopped"_s;
const QString kDisconnected = u"🌐 Disconnected (%1)"_s;
const QString kAuthErrorLog = u"🌐 🔑 Auth error (4001), attempting token refresh…"_s;
const QString kAuthExpired = u"Authentication expired, refreshing…"_s;
const QString kReconnectingLog = u"🌐 🔄 Disconnected (%1), reconnecting in %2s (attempt #%3)"_s;
const QString kConnectionLost = u"Connection lost (%1), reconnecting in %2s…"_s;
const QString kAuthFailed = u"Authentication failed"_s;
const QString kNotOpened = u"The server did not accept the connection"_s;
const QString kServerClosed = u"The server closed the connection (code %1)"_s;
const QString kServerClosedWithReason = u"The server closed the connection (code %1: %2)"_s;

constexpr int kNormalClose = 1000;
constexpr int kGoingAway = 1001;
// Frames handed over while the handshake is still running wait for it, up to 30 s of audio.
constexpr size_t kMaxPendingFrames = 250;
// A closing socket that never hears back from the server is dropped after this.
constexpr int kCloseGraceMs = 5000;

// Slashes go from both ends because kStreamPath brings its own: a base ending in "host//" gives
// "host/api/live/stream". A base without a scheme passes through here and is turned down by the
// checks in streamUrl().
QString trimmedBase(const QString& serverURL) {
    QString base = serverURL;
    while (base.startsWith(u'/')) base.remove(0, 1);
    while (base.endsWith(u'/')) base.chop(1);
    base.replace(QStringLiteral("https://"), QStringLiteral("wss://"));
    base.replace(QStringLiteral("http://"), QStringLiteral("ws://"));
    return base;
}

double seconds(Nanos d) { return std::chrono::duration<double>(d).count(); }

// What went wrong with a socket, for the log and the user's notice.
QString closeDescription(QWebSocket* socket, bool opened) {
    // UnknownSocketError is also what a socket reports when nothing has failed, so it does not
    // count as an error here. The close code means something only after the handshake, hence the
    // order of the three cases.
    if (socket->error() != QAbstractSocket::UnknownSocketError && !socket->errorString().isEmpty())
        return socket->errorString();
    if (!opened) return kNotOpened;
    const int code = static_cast<int>(socket->closeCode());
    const QString reason = socket->closeReason();
    // The reason is filled in last, so a "%1" inside the server's text is not taken for a
    // placeholder.
    return reason.isEmpty() ? kServerClosed.arg(code) : kServerClosedWithReason.arg(code).arg(reason);
}

}  // namespace

// The constructor is private, which rules out make_shared. Shared ownership is required because
// refreshAndReconnect() calls weak_from_this().
std::shared_ptr<LiveAudioStreamer> LiveAudioStreamer::create(Clock& clock) {
    return std::shared_ptr<LiveAudioStreamer>(new LiveAudioStreamer(clock));
}

LiveAudioStreamer::LiveAudioStreamer(Clock& clock)
    : clock_(clock),
      queue_(std::make_unique<SerialQueue>(kQueueLabel)),
      decoder_([this](const LiveTranscriptEvent& e) { deliver(e); }) {}

LiveAudioStreamer::~LiveAudioStreamer() {
    // Sockets and timers are used on the queue, so they are destroyed there too. Waiting keeps the
    // members alive until that is done.
    queue_->postAndWait([this] { release(); });
    // Work posted before the release finds released_ set and does nothing.
    queue_.reset();
}

// ---- Entry points (any thread) ----

void LiveAudioStreamer::setOnTranscriptUpdate(TranscriptCallback callback) {
    // Stored on the queue because deliver() reads it there. Events already on their way to the
    // main thread keep the callback they were posted with.
    queue_->post([this, callback = std::move(callback)]() mutable {
        if (!released_) onTranscriptUpdate_ = std::move(callback);
    });
}

void LiveAudioStreamer::setOnAuthNeeded(AuthCallback callback) {
    queue_->post([this, callback = std::move(callback)]() mutable {
        if (!released_) onAuthNeeded_ = std::move(callback);
    });
}

void LiveAudioStreamer::start(const QString& serverURL, const QString& token, const QStringList& languageHints) {
    queue_->post([this, serverURL, token, languageHints] {
        if (!released_) startOnQueue(serverURL, token, languageHints);
    });
}

void LiveAudioStreamer::stop() {
    queue_->post([this] {
        if (!released_) stopOnQueue();
    });
}

void LiveAudioStreamer::sendAudio(std::span<const float> samples) {
    // Each block is decimated on its own, so it can be done here: only the
    // small 16 kHz payload is copied across to the queue.
    QByteArray pcm = decimateToPcm16(samples);
    if (pcm.isEmpty()) return;
    queue_->post([this, pcm = std::move(pcm)] {
        if (released_) return;
        // Nothing is buffered while a connection is down.
        if (isActive_ && socket_) {
            // The framer calls sendBinary() once for each full frame before it returns, possibly
            // not at all. The rest of the block waits for the next one.
            accumulationBuffer_.appendBytes(pcm, [this](const QByteArray& frame) { sendBinary(frame); });
        }
    });
}

std::optional<QUrl> LiveAudioStreamer::streamUrl(const QString& serverURL, const QString& token) {
    QUrl url(trimmedBase(serverURL) + kStreamPath, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    if (url.scheme() != u"ws" && url.scheme() != u"wss") return std::nullopt;
    // Encoding the token first keeps its characters from being read as query syntax: "a&b+c" is
    // sent as "a%26b%2Bc".
    url.setQuery(kTokenQuery + QString::fromLatin1(QUrl::toPercentEncoding(token)), QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;
    return url;
}

QString LiveAudioStreamer::streamEndpointForLog(const QString& serverURL) {
    return trimmedBase(serverURL) + kStreamPath;
}

int LiveAudioStreamer::reconnectDelaySeconds(int64_t attempts) {
    // Attempts 0 to 4 give 1, 2, 4, 8 and 16 seconds; from 5 on the doubling would pass the limit.
    // Returning early also keeps a large count out of the shift, and a negative one is treated as
    // 0.
    if (attempts >= 5) return kMaxReconnectDelaySeconds;
    return std::min(1 << std::max<int64_t>(attempts, 0), kMaxReconnectDelaySeconds);
}

// ---- Queue operations ----

void LiveAudioStreamer::startOnQueue(const QString& serverURL, const QString& token, const QStringList& languageHints) {
    // After stop() this is false even while the old socket still waits for its delayed close, so a
    // quick restart is accepted.
    if (isActive_) {
        logLine(kAlreadyActive);
        return;
    }
    serverURL_ = serverURL;
    token_ = token;
    languageHints_ = languageHints;
    isActive_ = true;
    reconnectAttempts_ = 0;
    renewedTokenUnconfirmed_ = false;
    // A token refresh requested by an earlier stream carries the old number and is dropped when it
    // returns.
    ++streamGeneration_;
    reconnectTimer_.reset();
    // Half a frame left from the previous stream must not become the beginning of this one.
    accumulationBuffer_.clear();
    decoder_.reset();
    connect();
}

// Returns before the handshake is done. The first start, the back-off timer and a renewed token
// all come through here, so it reads the address and token from the members.
void LiveAudioStreamer::connect() {
    const std::optional<QUrl> url = streamUrl(serverURL_, token_);
    if (!url) {
        // Stays active without a socket: audio is dropped and nothing retries until stop.
        logLine(kInvalidUrlLog);
        deliver(LiveTranscriptEvent::error(kInvalidUrl));
        return;
    }
    logLine(kConnectingTo + streamEndpointForLog(serverURL_).left(80) + QStringLiteral("…"));
    deliver(LiveTranscriptEvent::status(kConnecting));

    if (socket_) {
        QWebSocket* old = socket_;
        socket_ = nullptr;
        // True when start() follows stop() within kCloseDelay. Retiring the socket here would
        // close it at once, before the server has had its time to finish.
        const bool closingAfterStop = std::any_of(pendingCloses_.begin(), pendingCloses_.end(),
                                                  [old](const auto& p) { return p->socket == old; });
        // A socket that stop() ended keeps its own delayed close; it only stops being heard.
        if (closingAfterStop) {
            old->disconnect();
        } else {
            retireSocket(old, kGoingAway, QString());
        }
    }
    socketOpen_ = false;
    // Anything still queued was meant for the previous socket; the new one must begin with its own
    // config.
    outbox_.clear();
    pendingPingSilence_.reset();

    // The socket has no parent, so its deletion is up to retireSocket() or release().
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, nullptr);
    socket_ = socket;
    // The handlers are attached before open() so that an early failure is not missed.
    wireSocket(socket);
    connectedAt_ = clock_.monotonic();
    QNetworkRequest request(*url);
    request.setTransferTimeout(0);  // long-lived and possibly silent for minutes
    socket->open(request);

    // Queued within the same piece of queue work that created the socket, so no audio frame can
    // get ahead of the config.
    sendInitialConfig();
    startKeepalive();
}

// Each handler remembers the socket it was made for and compares it with socket_, which filters
// out signals from one that has been replaced. The socket is also the context object, so the
// connections end with it.
void LiveAudioStreamer::wireSocket(QWebSocket* socket) {
    QObject::connect(socket, &QWebSocket::connected, socket, [this, socket] { onSocketConnected(socket); });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [this, socket](const QString& text) { handleServerMessage(socket, text); });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [this, socket](const QByteArray& data) {
        // Stateless decoding reports a character cut off at the end as an error instead of holding
        // its bytes for a later message.
        QStringDecoder decode(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        const QString text = decode(data);
        if (decode.hasError()) return;  // not UTF-8: ignored
        handleServerMessage(socket, text);
    });
    // A lost connection reports an error, a close or both; the first one tears the socket down.
    const auto lost = [this, socket] {
        if (socket != socket_) return;
        // Read before the teardown: that clears socketOpen_, and a connection lost later would
        // then be described as never accepted.
        const QString description = closeDescription(socket, socketOpen_);
        logLine(kReceiveError + description);
        handleDisconnect(socket, description, static_cast<int>(socket->closeCode()));
    };
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket, lost);
    QObject::connect(socket, &QWebSocket::disconnected, socket, lost);
    // The ping is logged when its answer arrives, with the silence measured when it was sent.
    QObject::connect(socket, &QWebSocket::pong, socket, [this, socket](quint64, const QByteArray&) {
        if (socket != socket_ || !pendingPingSilence_) return;
        logLine(kPingSent.arg(QString::asprintf("%.0f", *pendingPingSilence_)));
        pendingPingSilence_.reset();
    });
}

void LiveAudioStreamer::onSocketConnected(QWebSocket* socket) {
    if (socket != socket_) return;
    socketOpen_ = true;
    std::vector<Outgoing> pending;
    // The order of queueing is kept: the config, then audio, then the empty end frame if stop()
    // came during the handshake. The config takes one of the kMaxPendingFrames places, which
    // leaves 249 for audio.
    pending.swap(outbox_);
    for (const Outgoing& out : pending) sendNow(out.payload, out.binary);
}

void LiveAudioStreamer::sendInitialConfig() {
    QJsonObject config;
    // With the default hints the message is {"language_hints":["it","en"]}; an empty list gives an
    // empty array.
    config.insert(QStringLiteral("language_hints"), QJsonArray::fromStringList(languageHints_));
    const QByteArray json = QJsonDocument(config).toJson(QJsonDocument::Compact);
    if (!socket_) return;
    if (socketOpen_) {
        sendNow(json, false);
    } else {
        outbox_.push_back({json, false});
    }
}

// Needs a current socket whose handshake is done. A config that fails to go out is only logged,
// while a failed audio frame counts as a lost connection.
void LiveAudioStreamer::sendNow(const QByteArray& payload, bool binary) {
    QWebSocket* socket = socket_;
    if (!binary) {
        const QString text = QString::fromUtf8(payload);
        if (socket->sendTextMessage(text) == payload.size()) {
            logLine(kSentConfig + text);
        } else {
            logLine(kConfigSendFailed + socket->errorString());
        }
        return;
    }
    // The empty end-of-stream frame has no bytes to count, so it is never treated as a failed
    // send.
    if (socket->sendBinaryMessage(payload) == payload.size() || payload.isEmpty()) return;
    const QString description = socket->errorString();
    logLine(kSendError + description);
    // Posted, not called directly, because the framer or the outbox loop may be in the middle of
    // sending; a teardown here would clear the buffer and socket_ under them. If several frames
    // fail, the first report clears socket_ and the others are ignored.
    queue_->post([this, socket = QPointer<QWebSocket>(socket), description] {
        if (released_ || !socket) return;
        handleDisconnect(socket, description, static_cast<int>(socket->closeCode()));
    });
}

void LiveAudioStreamer::startKeepalive() {
    keepaliveTimer_ = clock_.startTimer(queue_->context(), kKeepaliveInterval, true, [this] {
        if (!released_) keepaliveTick();
    });
}

void LiveAudioStreamer::keepaliveTick() {
    if (!isActive_ || !socket_) return;
    // A stream that has not sent audio yet counts its silence from the connect.
    const double silence = seconds(clock_.monotonic() - lastAudioSentAt_.value_or(connectedAt_));
    // Ticks come at a fixed pace, so silence is measured separately. With audio last sent at 10 s,
    // the tick at 15 s sees 5 s and does nothing; the one at 30 s sees 20 s and pings.
    if (silence < seconds(kKeepaliveInterval) || !socketOpen_) return;
    pendingPingSilence_ = silence;
    socket_->ping();
}

void LiveAudioStreamer::sendBinary(const QByteArray& frame) {
    if (!socket_) return;
    lastAudioSentAt_ = clock_.monotonic();
    if (socketOpen_) {
        // Once the outbox is full new frames are dropped and the older ones kept, so the config at
        // its front is never pushed out.
        sendNow(frame, true);
    } else if (outbox_.size() < kMaxPendingFrames) {
        outbox_.push_back({frame, true});
    }
}

void LiveAudioStreamer::stopOnQueue() {
    if (!isActive_) return;
    // Cleared first: from here on new audio is refused, and a failure of the closing socket no
    // longer leads to a reconnect.
    isActive_ = false;
    renewedTokenUnconfirmed_ = false;
    decoder_.reset();
    keepaliveTimer_.reset();
    reconnectTimer_.reset();

    // Between two attempts, or after an invalid address, there is no one to send an end of stream
    // to, so the end is reported at once.
    if (!socket_) {
        disconnect(kNormalClose, kClientStopped);
        return;
    }
    // End of stream; the receive side stays up until the delayed close so that the
    // server's last messages still arrive. The close is scheduled first, so that whoever
    // sees the end of stream finds it running.
    auto pending = std::make_unique<PendingClose>();
    // The entry is allocated on its own, so this pointer stays valid when the vector grows, and
    // the timer uses it to find its entry again.
    PendingClose* entry = pending.get();
    entry->socket = socket_;
    entry->timer = clock_.startTimer(queue_->context(), kCloseDelay, false, [this, entry] {
        if (released_) return;
        auto it = std::find_if(pendingCloses_.begin(), pendingCloses_.end(),
                               [entry](const auto& p) { return p.get() == entry; });
        if (it == pendingCloses_.end()) return;
        const QPointer<QWebSocket> socket = entry->socket;
        // Moved out before the erase, which would otherwise destroy the timer while its callback
        // is running.
        std::unique_ptr<PendingClose> done = std::move(*it);
        pendingCloses_.erase(it);
        disposeLater(std::move(done->timer));  // we are inside this timer's callback
        // Still the current socket means no newer start has come, so the full disconnect with its
        // event is due. Otherwise the socket is closed without an event, which the listener would
        // take for the end of the newer stream.
        if (socket && socket == socket_) {
            disconnect(kNormalClose, kClientStopped);
        } else if (socket) {
            // A newer start owns the fields now: close only the old socket.
            retireSocket(socket, kNormalClose, kClientStopped);
        }
    });
    pendingCloses_.push_back(std::move(pending));

    if (socketOpen_) {
        socket_->sendBinaryMessage(QByteArray());
    } else {
        // Goes out if the handshake finishes before the delayed close. The limit on pending frames
        // is not applied, so a full outbox cannot swallow the end mark.
        outbox_.push_back({QByteArray(), true});
    }
    logLine(kSentEndOfStream);
}

// The ending after stop(). Unlike teardownConnection() it reports the disconnect to the listener.
void LiveAudioStreamer::disconnect(int code, const QString& reason) {
    keepaliveTimer_.reset();
    if (socket_) retireSocket(socket_, code, reason);
    socket_ = nullptr;
    socketOpen_ = false;
    outbox_.clear();
    pendingPingSilence_.reset();
    accumulationBuffer_.clear();
    logLine(kDisconnected.arg(reason));
    deliver(LiveTranscriptEvent::disconnected());
}

// Leaves isActive_ set and sends no event, so handleDisconnect() can go on to reconnect. Dropping
// the partial frame keeps audio from before and after the gap out of one frame.
void LiveAudioStreamer::teardownConnection() {
    keepaliveTimer_.reset();
    if (socket_) retireSocket(socket_, kGoingAway, QString());
    socket_ = nullptr;
    socketOpen_ = false;
    outbox_.clear();
    pendingPingSilence_.reset();
    accumulationBuffer_.clear();
}

void LiveAudioStreamer::retireSocket(QWebSocket* socket, int code, const QString& reason) {
    // Has to come before close() and abort(), which can emit signals themselves.
    socket->disconnect();  // its later messages and failures are no longer heard
    std::erase_if(retired_, [](const QPointer<QWebSocket>& s) { return s.isNull(); });
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        // Deferred, since this often runs inside one of the socket's own signals.
        socket->deleteLater();
        return;
    }
    // A failed socket (lost, refused, closed by the server) has no one left to tell.
    if (socket->error() != QAbstractSocket::UnknownSocketError || socket->state() != QAbstractSocket::ConnectedState) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Connected after the blanket disconnect above, which would have removed it.
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
    // The socket is the timer's context, so the call is cancelled if the socket is deleted sooner.
    QTimer::singleShot(kCloseGraceMs, socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    // Remembered so that release() can delete it if the streamer goes away before the close
    // completes.
    retired_.push_back(socket);
}

void LiveAudioStreamer::handleDisconnect(QWebSocket* socket, const QString& description, std::optional<int> closeCode) {
    if (!isActive_) return;
    // Only the current socket's failure counts: one lost connection, one reconnect.
    if (!socket || socket != socket_) return;
    teardownConnection();

    // The first refusal asks for a new token. A second one before the server has sent a message
    // skips this, which prevents an endless run of refreshes without a pause.
    if (closeCode == kAuthCloseCode && !renewedTokenUnconfirmed_) {
        logLine(kAuthErrorLog);
        deliver(LiveTranscriptEvent::error(kAuthExpired));
        refreshAndReconnect();
        return;
    }
    // A renewed token that is refused again backs off like any other failure.
    renewedTokenUnconfirmed_ = false;

    // Taken before the count goes up: the first failure waits 1 s and is logged as attempt #1, the
    // sixth waits 30 s as #6.
    const int delay = reconnectDelaySeconds(reconnectAttempts_);
    ++reconnectAttempts_;
    // Scheduled before the notice goes out, so that whoever reads the notice finds the timer running.
    reconnectTimer_ = clock_.startTimer(queue_->context(), std::chrono::seconds(delay), false, [this] {
        if (released_) return;
        disposeLater(std::move(reconnectTimer_));  // we are inside this timer's callback
        if (isActive_ && !socket_) connect();
    });
    logLine(kReconnectingLog.arg(description).arg(delay).arg(reconnectAttempts_));
    deliver(LiveTranscriptEvent::error(kConnectionLost.arg(description).arg(delay)));
}

void LiveAudioStreamer::refreshAndReconnect() {
    if (!onAuthNeeded_) {
        // The stream number is taken now and compared when the work runs, so a stop and start
        // queued in between are not hit by this failure.
        queue_->post([this, stream = streamGeneration_] {
            if (!released_ && stream == streamGeneration_) failAuthentication();
        });
        return;
    }
    // The callback is copied here because the main thread must not read onAuthNeeded_. The weak
    // pointer lets the streamer be destroyed while a refresh is running.
    postToMain([weak = weak_from_this(), callback = onAuthNeeded_, stream = streamGeneration_] {
        runRefresh(weak, callback, stream);
    });
}

// Static, with its parameters by value: they live in the coroutine's frame across the wait, when
// the streamer and the caller's variables may be gone.
QCoro::Task<> LiveAudioStreamer::runRefresh(std::weak_ptr<LiveAudioStreamer> weak, AuthCallback callback,
                                            uint64_t stream) {
    if (weak.expired()) co_return;
    const std::optional<QString> token = co_await callback();
    const std::shared_ptr<LiveAudioStreamer> self = weak.lock();
    if (!self) co_return;
    LiveAudioStreamer* streamer = self.get();
    // The raw pointer stays valid even if self is the last owner: the destructor waits for
    // release() on the same queue, behind this work.
    streamer->queue_->post([streamer, token, stream] {
        // A later start owns the stream now; this refresh belongs to an earlier one.
        if (streamer->released_ || stream != streamer->streamGeneration_) return;
        if (token) {
            streamer->reconnect(*token);
        } else {
            streamer->failAuthentication();
        }
    });
}

void LiveAudioStreamer::reconnect(const QString& token) {
    // A stop() during the refresh leaves the stream inactive, and the new token is then dropped.
    if (!isActive_ || socket_) return;
    token_ = token;
    // The back-off restarts once the server has accepted the renewed token (its first message).
    renewedTokenUnconfirmed_ = true;
    reconnectTimer_.reset();
    connect();
}

void LiveAudioStreamer::failAuthentication() {
    // Ends the retries and lets a later start() through. The error is sent ahead of the disconnect
    // so that the listener learns the cause first.
    isActive_ = false;
    deliver(LiveTranscriptEvent::error(kAuthFailed));
    deliver(LiveTranscriptEvent::disconnected());
}

void LiveAudioStreamer::handleServerMessage(QWebSocket* socket, const QString& text) {
    if (socket != socket_) return;
    if (renewedTokenUnconfirmed_) {
        renewedTokenUnconfirmed_ = false;
        // With three failures counted the next wait would be 8 s; after this it is 1 s again.
        reconnectAttempts_ = 0;
    }
    decoder_.handleServerMessage(text);
}

void LiveAudioStreamer::disposeLater(std::unique_ptr<ClockTimer> timer) {
    if (!timer) return;
    // The timer is destroyed with this empty work, after the running callback has returned. The
    // shared_ptr keeps the lambda copyable, which a unique_ptr would not.
    queue_->post([timer = std::shared_ptr<ClockTimer>(std::move(timer))] {});
}

void LiveAudioStreamer::deliver(const LiveTranscriptEvent& event) {
    // Callback and event are copied, so the call on the main thread touches no member and works
    // even after the streamer is gone.
    postToMain([callback = onTranscriptUpdate_, event] {
        if (callback) callback(event);
    });
}

void LiveAudioStreamer::release() {
    released_ = true;
    keepaliveTimer_.reset();
    reconnectTimer_.reset();
    for (auto& pending : pendingCloses_) {
        pending->timer.reset();
        // The current socket can be in this list too; it is left to the block below so that it is
        // not deleted twice.
        if (pending->socket && pending->socket != socket_) {
            pending->socket->disconnect();
            pending->socket->close(QWebSocketProtocol::CloseCodeNormal, kClientStopped);
            // The socket is deleted right away, so the close frame is pushed out now instead of
            // waiting for the event loop.
            pending->socket->flush();
            delete pending->socket.data();
        }
    }
    pendingCloses_.clear();
    if (socket_) {
        socket_->disconnect();
        socket_->close(QWebSocketProtocol::CloseCodeGoingAway, QString());
        socket_->flush();
        delete socket_;
        socket_ = nullptr;
    }
    for (const QPointer<QWebSocket>& socket : retired_) {
        if (!socket) continue;
        socket->disconnect();
        // These were already given their close, so nothing more is sent.
        socket->abort();
        delete socket.data();
    }
    retired_.clear();
}

}  // namespace mr
