#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "platform/Clock.h"
#include "transcription/AccessTokenSource.h"
#include "transcription/LiveAudioStreamer.h"
#include "transcription/LiveTranscriptEvent.h"
#include "transcription/MixedAudioSource.h"
#include "transcription/TranscriptSegment.h"
#include "transcription/TranscriptStatus.h"

namespace mr {

// The server transcription of a running recording: streams the recorder's mixed
// audio through one LiveAudioStreamer, supplies it with fresh tokens, and turns
// its events into transcript rows, speaker names and one status. Main thread only.
class ServerTranscriptManager : public QObject {
    Q_OBJECT
public:
    static inline const QString kNotLoggedIn = QStringLiteral("Not logged in");

    explicit ServerTranscriptManager(Clock& clock, QObject* parent = nullptr);
    ~ServerTranscriptManager() override;

    // Stops any running stream, clears the rows and starts a new one with the stored token.
    // Holds the session weakly (for refreshes) and the recorder until stop().
    void start(std::shared_ptr<MixedAudioSource> recorder, std::weak_ptr<AccessTokenSource> auth,
               const QString& language);
    // Ends the stream (its last events still arrive) and removes this manager's consumer
    // from the recorder. Rows and speaker names stay for display.
    void stop();

    const QList<TranscriptSegment>& segments() const { return segments_; }
    const TranscriptStatus& status() const { return status_; }
    const QMap<QString, QString>& speakerNames() const { return speakerNames_; }

    void handle(const LiveTranscriptEvent& event);
    QString speakerLabel(const QString& speaker) const;

    // "af-ZA" gives af and en; any "en…" gives only en.
    static QStringList languageHints(const QString& language);
    // The user-defaults base when present, otherwise the built-in one.
    static QString serverBase();
    static LiveAudioStreamer::AuthCallback makeAuthRefresher(std::weak_ptr<AccessTokenSource> auth);

Q_SIGNALS:
    void segmentsChanged();
    void statusChanged();
    void speakerNamesChanged();

private:
    void applySegment(const QString& speaker, const QString& text, bool isFinal);
    void applyPartial(const QString& speaker, const QString& text);
    QString accumulatePartial(const QString& speaker, const QString& text);
    bool hasOpenRow(const QString& speaker) const;
    void appendRow(const QString& speaker, const QString& text);
    void setStatus(const TranscriptStatus& status);

    QList<TranscriptSegment> segments_;
    TranscriptStatus status_ = TranscriptStatus::idle();
    QMap<QString, QString> speakerNames_;
    std::shared_ptr<LiveAudioStreamer> streamer_;
    int64_t nextSegmentId_ = 0;
    std::optional<QString> currentPartialSpeaker_;
    QHash<QString, QString> partialBufferBySpeaker_;
    std::shared_ptr<MixedAudioSource> recorder_;  // the one holding our consumer, until stop
};

// The label of a speaker key when no name map entry exists: "you" is You, otherwise
// "_" becomes a space and each word is capitalised (speaker_1 is Speaker 1).
QString defaultSpeakerLabel(const QString& speaker);

}  // namespace mr
