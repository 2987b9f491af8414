#pragma once

#include <QMap>
#include <QString>
#include <cstdint>
#include <variant>

namespace mr {

// What happens on the live-transcription connection, as the streamer reports it
// to its owner on the main thread.
struct LiveTranscriptEvent {
    // The server has started a transcription session.
    struct Connected {
        QString transcriptionId;
        bool operator==(const Connected&) const = default;
    };
    // One piece of transcript of one speaker; times in milliseconds.
    struct Segment {
        QString speaker;
        QString text;
        int64_t startMs = 0;
        int64_t endMs = 0;
        bool isFinal = false;
        bool operator==(const Segment&) const = default;
    };
    // Interim text of one speaker.
    struct Partial {
        QString text;
        QString speaker;
        bool operator==(const Partial&) const = default;
    };
    // Speaker key -> display name.
    struct SpeakerNames {
        QMap<QString, QString> names;
        bool operator==(const SpeakerNames&) const = default;
    };
    // A status word: "connecting" from the streamer, "completed" at the end, or the server's own.
    struct Status {
        QString text;
        bool operator==(const Status&) const = default;
    };
    // A message for the user: server errors and the streamer's connection notices.
    struct Error {
        QString text;
        bool operator==(const Error&) const = default;
    };
    // The connection was closed.
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };

    std::variant<Connected, Segment, Partial, SpeakerNames, Status, Error, Disconnected> value;

    static LiveTranscriptEvent connected(const QString& transcriptionId) { return {Connected{transcriptionId}}; }
    static LiveTranscriptEvent segment(const QString& speaker, const QString& text, int64_t startMs, int64_t endMs,
                                       bool isFinal) {
        return {Segment{speaker, text, startMs, endMs, isFinal}};
    }
    static LiveTranscriptEvent partial(const QString& text, const QString& speaker) { return {Partial{text, speaker}}; }
    static LiveTranscriptEvent speakerNames(const QMap<QString, QString>& names) { return {SpeakerNames{names}}; }
    static LiveTranscriptEvent status(const QString& text) { return {Status{text}}; }
    static LiveTranscriptEvent error(const QString& text) { return {Error{text}}; }
    static LiveTranscriptEvent disconnected() { return {Disconnected{}}; }

    bool operator==(const LiveTranscriptEvent&) const = default;
};

// A one-line rendering for diagnostics and test failure messages; carries no secrets.
QString describe(const LiveTranscriptEvent& event);

}  // namespace mr
