#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <expected>
#include <optional>
#include <vector>

namespace mr {

// One speaker of a recording, as the backend names and colours it.
struct RecordingSpeaker {
    QString name;
    QString color;

    bool operator==(const RecordingSpeaker&) const = default;
    static std::expected<RecordingSpeaker, QString> fromJson(const QJsonValue& value, const QString& path);
};

// One uploaded recording (a server-side transcription); fields keep the wire keys.
struct Recording {
    QString id;
    QString original_filename;
    QString status;
    std::optional<QString> created_at;
    std::optional<qint64> duration_ms;
    std::optional<QString> language;
    std::optional<QString> ai_title;
    std::optional<QString> batch_id;
    std::optional<qint64> batch_index;
    std::optional<std::vector<RecordingSpeaker>> speaker_list;

    bool operator==(const Recording&) const = default;
    // Strict: a missing required key, or any key of the wrong JSON type, fails.
    static std::expected<Recording, QString> fromJson(const QJsonValue& value, const QString& path);
};

// The paged answer form; only `items` is used.
struct RecordingsEnvelope {
    std::vector<Recording> items;
    std::optional<qint64> total;
    std::optional<qint64> limit;
    std::optional<qint64> offset;

    static std::expected<RecordingsEnvelope, QString> fromJson(const QJsonValue& value);
};

// What the Recordings tab gets: a list (maybe empty) and, when something failed,
// the message to show.
struct RecordingsFetchResult {
    std::vector<Recording> recordings;
    std::optional<QString> error;
};

// The envelope form first, then a bare array. On failure: the envelope's decode
// error, for the log.
std::expected<std::vector<Recording>, QString> decodeRecordingsBody(const QByteArray& body);

}  // namespace mr
