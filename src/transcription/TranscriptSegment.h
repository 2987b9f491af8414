#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace mr {

// One displayed transcript row from any live-transcript source.
struct TranscriptSegment {
    int64_t id = 0;       // unique within one transcript
    QString speaker;      // the speaker key as the source gives it
    QString displayName;  // the label shown for the speaker
    QString text;
    std::optional<QString> timestamp;  // a time label from the source, when it has one

    bool operator==(const TranscriptSegment&) const = default;
};

}  // namespace mr
