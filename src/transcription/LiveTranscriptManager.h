#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Clock.h"
#include "transcription/SSEConnectionStatus.h"
#include "transcription/TranscriptSegment.h"

class QJsonObject;
class QNetworkAccessManager;
class QNetworkReply;

namespace mr {

// Follows the live transcript of a meeting bot over server-sent events: one long
// GET per attempt, whose "data: " lines become transcript rows, speaker names and
// the meeting status. A transport failure is retried after 3 s (on the clock given),
// an answer other than 200 is final.
//
// Threading: main thread only. The reply's signals and the retry timer run there;
// disconnect() aborts the reply and stops the timer, and nothing of the old attempt
// reaches the manager afterwards.
class LiveTranscriptManager : public QObject {
    Q_OBJECT
public:
    static constexpr Millis kRetryDelay{3'000};

    LiveTranscriptManager(Clock& clock, QNetworkAccessManager& network, QObject* parent = nullptr);
    ~LiveTranscriptManager() override;

    const QList<TranscriptSegment>& segments() const { return segments_; }
    const QMap<QString, QString>& speakerNames() const { return speakerNames_; }
    const SSEConnectionStatus& connectionStatus() const { return connectionStatus_; }
    const QString& meetingStatus() const { return meetingStatus_; }

    // Starts following a meeting from a clean transcript. serverURL is the base as the
    // caller has it ("/" at either end allowed); the token is sent as the bearer and
    // never logged.
    void connect(const QString& meetingId, const QString& serverURL, const QString& token);
    // Ends the stream and any pending retry; the transcript, names and meeting status stay.
    void disconnect();

    // Applies the payload of one "data: " line (UTF-8 JSON).
    void handleEvent(QByteArrayView payload);

    // base (trimmed of "/") + "/api/meetings/" + the id as one percent-encoded path
    // segment + "/live"; absent when that is no http(s) address or the id no segment.
    static std::optional<QUrl> streamUrl(const QString& meetingId, const QString& serverURL);

Q_SIGNALS:
    void segmentsChanged();
    void speakerNamesChanged();
    void connectionStatusChanged();
    void meetingStatusChanged();

private:
    struct Target {
        QString meetingId;
        QString serverURL;
        QString token;
    };

    // One connection attempt; a transport failure schedules the next one.
    void runEventStream();
    void onHead();
    void onData();
    void onFinished();
    void readLines(bool atEnd);
    void dropReply();
    void scheduleRetry();
    void setStatus(const SSEConnectionStatus& status);
    // False when the piece was shown already.
    bool mergeSegment(const QJsonObject& segment);

    Clock& clock_;
    QNetworkAccessManager& network_;

    QList<TranscriptSegment> segments_;
    QMap<QString, QString> speakerNames_;
    SSEConnectionStatus connectionStatus_ = SSEConnectionStatus::disconnected();
    QString meetingStatus_;
    int64_t nextSegmentId_ = 0;
    // Pieces already shown, by speaker and start time, so a stream that replays the
    // transcript after a reconnect adds nothing twice.
    QSet<QString> seenPieces_;

    // The running stream: present from connect() until disconnect() or a final answer.
    std::optional<Target> target_;
    QPointer<QNetworkReply> reply_;
    bool headHandled_ = false;
    QByteArray lineBuffer_;
    std::unique_ptr<ClockTimer> retryTimer_;
    uint64_t generation_ = 0;  // bumped by disconnect(); a line loop stops when it changes
};

}  // namespace mr
