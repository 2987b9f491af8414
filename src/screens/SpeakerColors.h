#pragma once

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <array>
#include <cstddef>

#include "transcription/TranscriptSegment.h"

// Speakers of a transcript are told apart by colour: a fixed palette of 15,
// assigned in the order speakers first appear. Safe from any thread.
namespace mr {

inline constexpr std::size_t kSpeakerPaletteSize = 15;

// The 15 speaker colours, parsed once per process.
const std::array<QColor, kSpeakerPaletteSize>& speakerPalette();

// A palette text such as "#3B82F6" as an opaque sRGB colour: everything that is
// neither a letter nor a digit is trimmed from both ends, the rest read as hex.
QColor paletteColor(QStringView text);

// The distinct speakers of the rows, in the order of their first appearance.
QStringList uniqueSpeakers(const QList<TranscriptSegment>& segments);

// The palette index of a speaker: its position among uniqueSpeakers, else the
// magnitude of the speaker as a signed 64-bit decimal, else of its hash; mod 15.
std::size_t speakerColorIndex(const QString& speaker, const QList<TranscriptSegment>& segments);
QColor speakerColor(const QString& speaker, const QList<TranscriptSegment>& segments);

}  // namespace mr
