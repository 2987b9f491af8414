#pragma once

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <functional>

#include "transcription/LiveTranscriptEvent.h"

namespace mr {

// Turns the live server's text frames into transcript events: typed messages,
// the compact token stream and the end notice. Keeps one piece of per-stream
// state, the token stream's partial text per speaker. Not thread-safe: the
// streamer runs it on its own queue.
class ServerMessageDecoder {
public:
    using Emit = std::function<void(const LiveTranscriptEvent&)>;

    explicit ServerMessageDecoder(Emit sink) : emit_(std::move(sink)) {}

    // One received message; events are emitted as they are produced.
    void handleServerMessage(const QString& text);

    // Forgets the token stream's partial texts (at every start and stop).
    void reset() { partialAccBySpeaker_.clear(); }

    const QHash<QString, QString>& partialAccBySpeaker() const { return partialAccBySpeaker_; }

private:
    void handleTypedMessage(const QString& type, const QJsonObject& json);
    void handleTokenMessage(const QJsonObject& json);

    Emit emit_;
    QHash<QString, QString> partialAccBySpeaker_;
};

// The first `count` characters (code points) of text, for log lines about bad input.
QString logPrefix(const QString& text, qsizetype count = 200);

}  // namespace mr
