/*
 * Maps a speaker's name to one of a fixed set of colours. speakerColor asks speakerColorIndex for
 * an index and looks it up in the palette, which is parsed from hex texts on first use. The index
 * comes from the name's place among the transcript's distinct speakers; a name that is not in the
 * rows falls back to its numeric value, then to its hash.
 */
#include "screens/SpeakerColors.h"

#include <QHash>
#include <QSet>
#include <charconv>
#include <cstdint>
#include <optional>

namespace mr {

namespace {

// The order is the assignment order: moving an entry recolours speakers.
constexpr std::array<QStringView, kSpeakerPaletteSize> kPaletteTexts{
    u"#3B82F6", u"#EF4444", u"#10B981", u"#F59E0B", u"#8B5CF6", u"#EC4899", u"#06B6D4", u"#F97316",
    u"#6366F1", u"#14B8A6", u"#E11D48", u"#84CC16", u"#0EA5E9", u"#A855F7", u"#D946EF",
};

// |n| without overflow: the magnitude of INT64_MIN fits an unsigned 64-bit value.
uint64_t magnitude(int64_t n) { return n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n); }

// An optional sign and one or more ASCII digits, within the signed 64-bit range.
std::optional<int64_t> decimalInteger(const QString& text) {
    // toLatin1 may drop a foreign character or put a question mark in its place; the length test
    // catches the first, the digit loop the second.
    const QByteArray bytes = text.toLatin1();
    if (bytes.size() != text.size()) return std::nullopt;  // any non-Latin-1 character
    const char* begin = bytes.constData();
    const char* end = begin + bytes.size();
    const char* digits = begin;
    if (digits != end && *digits == '+')
        begin = ++digits;  // from_chars takes "-" but not "+"
    else if (digits != end && *digits == '-')
        ++digits;
    if (digits == end) return std::nullopt;
    for (const char* p = digits; p != end; ++p)
        if (*p < '0' || *p > '9') return std::nullopt;
    int64_t value = 0;
    // For "-5" begin still points at the sign, for "+5" just past it. A value beyond the 64-bit
    // range sets ec and counts as no number.
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

}  // namespace

QColor paletteColor(QStringView text) {
    const auto isAlnum = [](QChar c) { return c.isLetterOrNumber(); };
    qsizetype from = 0;
    qsizetype to = text.size();
    while (from < to && !isAlnum(text[from])) ++from;
    while (to > from && !isAlnum(text[to - 1])) --to;
    bool ok = false;
    // "#3B82F6" becomes 0x3B82F6, giving 59, 130, 246. Text that is empty after trimming or not
    // hex gives black, and bits above the low 24 are ignored.
    const uint64_t rgb = text.sliced(from, to - from).toULongLong(&ok, 16);
    const uint64_t value = ok ? rgb : 0;
    return QColor::fromRgbF(float((value >> 16) & 0xFF) / 255.f, float((value >> 8) & 0xFF) / 255.f,
                            float(value & 0xFF) / 255.f, 1.f);
}

const std::array<QColor, kSpeakerPaletteSize>& speakerPalette() {
    // Initialising a local static is thread-safe, so concurrent first calls are fine.
    static const std::array<QColor, kSpeakerPaletteSize> palette = [] {
        std::array<QColor, kSpeakerPaletteSize> colors;
        for (std::size_t i = 0; i < kSpeakerPaletteSize; ++i) colors[i] = paletteColor(kPaletteTexts[i]);
        return colors;
    }();
    return palette;
}

QStringList uniqueSpeakers(const QList<TranscriptSegment>& segments) {
    QStringList speakers;
    // The set answers membership quickly while the list keeps the order: A, B, A, C gives A, B, C.
    QSet<QString> seen;
    for (const TranscriptSegment& segment : segments)
        if (!seen.contains(segment.speaker)) {
            seen.insert(segment.speaker);
            speakers.append(segment.speaker);
        }
    return speakers;
}

std::size_t speakerColorIndex(const QString& speaker, const QList<TranscriptSegment>& segments) {
    const qsizetype position = uniqueSpeakers(segments).indexOf(speaker);
    // The sixteenth speaker, at position 15, wraps to colour 0. Position wins over value: a
    // speaker "7" in the first row gets 0, not 7.
    if (position >= 0) return static_cast<std::size_t>(position) % kSpeakerPaletteSize;
    // For a speaker absent from the rows, "-17" gives 17 % 15 = 2.
    if (const std::optional<int64_t> n = decimalInteger(speaker)) return magnitude(*n) % kSpeakerPaletteSize;
    return magnitude(static_cast<int64_t>(qHash(speaker))) % kSpeakerPaletteSize;
}

QColor speakerColor(const QString& speaker, const QList<TranscriptSegment>& segments) {
    return speakerPalette()[speakerColorIndex(speaker, segments)];
}

}  // namespace mr
