#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "transcription/LivePcmFramer.h"
#include "transcription/LiveTranscriptEvent.h"
#include "transcription/ServerMessageDecoder.h"

class QWebSocket;

namespace mr {

// Carries the recording's mixed audio to the live transcription endpoint over one
// WebSocket and reports what happens there as LiveTranscriptEvent values on the
// main thread. All state lives on its own serial queue; callers return at once.
//
// One connection at a time: only the current socket's failures lead to a
// reconnect, and a replaced socket is closed with its later messages ignored.
class LiveAudioStreamer : public std::enable_shared_from_this<LiveAudioStreamer> {
public:
    using TranscriptCallback = std::function<void(const LiveTranscriptEvent&)>;
    // Runs on the main thread; a fresh access token, or none when the session cannot be renewed.
    using AuthCallback = std::function<QCoro::Task<std::optional<QString>>()>;

    static constexpr int kAuthCloseCode = 4001;
    static constexpr Millis kKeepaliveInterval{15'000};
    static constexpr Millis kCloseDelay{500};
    static constexpr int kMaxReconnectDelaySeconds = 30;

    // Shared so that the capture engine's callback can hold it weakly.
    static std::shared_ptr<LiveAudioStreamer> create(Clock& clock);
    ~LiveAudioStreamer();

    LiveAudioStreamer(const LiveAudioStreamer&) = delete;
    LiveAudioStreamer& operator=(const LiveAudioStreamer&) = delete;

    // Both take effect on the queue in call order, so setting them before start() is enough.
    void setOnTranscriptUpdate(TranscriptCallback callback);
    void setOnAuthNeeded(AuthCallback callback);

    void start(const QString& serverURL, const QString& token, const QStringList& languageHints);
    void stop();

    // Called on the capture engine's queue for every mixed 48 kHz block: copies and hands it on.
    void sendAudio(std::span<const float> samples);

    // The stream's address: the base trimmed of "/", its http(s) scheme turned into ws(s),
    // then the path and the percent-encoded token. Carries the token: never log it.
    // Absent when the result is not a ws or wss address with a host.
    static std::optional<QUrl> streamUrl(const QString& serverURL, const QString& token);
    // The same address without its token query, for log lines.
    static QString streamEndpointForLog(const QString& serverURL);
    // min(2^attempts, 30) seconds.
    static int reconnectDelaySeconds(int64_t attempts);

private:
    explicit LiveAudioStreamer(Clock& clock);

    // Everything below runs on queue_.
    void startOnQueue(const QString& serverURL, const QString& token, const QStringList& languageHints);
    void connect();
    void sendInitialConfig();
    void startKeepalive();
    void keepaliveTick();
    void sendBinary(const QByteArray& frame);
    void stopOnQueue();
    void disconnect(int code, const QString& reason);
    void teardownConnection();
    void handleDisconnect(QWebSocket* socket, const QString& description, std::optional<int> closeCode);
    void refreshAndReconnect();
    void reconnect(const QString& token);
    void failAuthentication();
    void handleServerMessage(QWebSocket* socket, const QString& text);
    void deliver(const LiveTranscriptEvent& event);

    void wireSocket(QWebSocket* socket);
    void onSocketConnected(QWebSocket* socket);
    void sendNow(const QByteArray& payload, bool binary);
    void retireSocket(QWebSocket* socket, int code, const QString& reason);
    void release();
    // Drops a timer from inside its own callback without destroying it there.
    void disposeLater(std::unique_ptr<ClockTimer> timer);

    static QCoro::Task<> runRefresh(std::weak_ptr<LiveAudioStreamer> weak, AuthCallback callback, uint64_t stream);

    Clock& clock_;
    std::unique_ptr<SerialQueue> queue_;

    // Queue state.
    bool released_ = false;
    TranscriptCallback onTranscriptUpdate_;
    AuthCallback onAuthNeeded_;
    QWebSocket* socket_ = nullptr;
    bool socketOpen_ = false;
    struct Outgoing {
        QByteArray payload;
        bool binary = false;
    };
    std::vector<Outgoing> outbox_;  // what was sent before the handshake finished
    LivePcmFramer accumulationBuffer_;
    bool isActive_ = false;
    QString serverURL_;
    QString token_;
    QStringList languageHints_{QStringLiteral("it"), QStringLiteral("en")};
    int64_t reconnectAttempts_ = 0;
    std::optional<Nanos> lastAudioSentAt_;
    Nanos connectedAt_{0};
    std::optional<double> pendingPingSilence_;
    std::unique_ptr<ClockTimer> keepaliveTimer_;
    std::unique_ptr<ClockTimer> reconnectTimer_;
    struct PendingClose {
        QPointer<QWebSocket> socket;
        std::unique_ptr<ClockTimer> timer;
    };
    std::vector<std::unique_ptr<PendingClose>> pendingCloses_;
    std::vector<QPointer<QWebSocket>> retired_;  // closing, deleted once closed
    ServerMessageDecoder decoder_;
    uint64_t streamGeneration_ = 0;  // one per start; a token refresh of an earlier stream is ignored
    bool renewedTokenUnconfirmed_ = false;
};

}  // namespace mr
