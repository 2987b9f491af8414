/*
 * Joins byte pairs, low byte first, into signed 16-bit samples, so FF FF gives -1.
 */
#pragma once

#include <QByteArray>
#include <cstdint>
#include <vector>

// Signed 16-bit little-endian PCM bytes as samples.
inline std::vector<int16_t> pcm16Samples(const QByteArray& bytes) {
    std::vector<int16_t> out;
    out.reserve(static_cast<size_t>(bytes.size() / 2));
    // An odd last byte has no partner and is left out.
    for (qsizetype i = 0; i + 1 < bytes.size(); i += 2) {
        const auto lo = static_cast<uint8_t>(bytes[i]);
        const auto hi = static_cast<uint8_t>(bytes[i + 1]);
        out.push_back(static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8))));
    }
    return out;
}
