/*
 * Renders one live-transcript event as a single line by visiting the variant it holds, with one
 * text form per kind of event.
 */
#include "transcription/LiveTranscriptEvent.h"

#include "platform/Overloaded.h"

namespace mr {

QString describe(const LiveTranscriptEvent& event) {
    using E = LiveTranscriptEvent;
    // There is no catch-all lambda, so a new alternative in the variant fails to compile until it
    // gets a rendering here.
    return std::visit(
        Overloaded{
            [](const E::Connected& e) { return QStringLiteral("connected(%1)").arg(e.transcriptionId); },
            [](const E::Segment& e) {
                return QStringLiteral("segment(%1, \"%2\", %3, %4, %5)")
                    .arg(e.speaker, e.text)
                    .arg(e.startMs)
                    .arg(e.endMs)
                    .arg(e.isFinal ? QStringLiteral("final") : QStringLiteral("interim"));
            },
            [](const E::Partial& e) { return QStringLiteral("partial(\"%1\", %2)").arg(e.text, e.speaker); },
            [](const E::SpeakerNames& e) {
                // QMap iterates in ascending key order, so the text is the same however the names
                // were inserted: b=Bob and a=Ann give speakerNames(a=Ann, b=Bob).
                QStringList pairs;
                for (auto it = e.names.begin(); it != e.names.end(); ++it) pairs << it.key() + "=" + it.value();
                return QStringLiteral("speakerNames(%1)").arg(pairs.join(", "));
            },
            [](const E::Status& e) { return QStringLiteral("status(%1)").arg(e.text); },
            [](const E::Error& e) { return QStringLiteral("error(%1)").arg(e.text); },
            [](const E::Disconnected&) { return QStringLiteral("disconnected"); },
        },
        event.value);
}

}  // namespace mr
