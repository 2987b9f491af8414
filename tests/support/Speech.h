#pragma once
// Test speech: a sentence spoken by espeak-ng and converted by sox.

#include <QString>

#include <optional>
#include <vector>

namespace mr::test {

// The sentence in espeak-ng's voice (en-US by default) as mono float samples at
// sampleRate; absent, with why in *error, when either program fails.
std::optional<std::vector<float>> spokenSentence(const QString& text, int sampleRate, QString* error = nullptr,
                                                 const QString& voice = QStringLiteral("en-us"));

// Lower-case words of a text, without punctuation.
QStringList wordsOf(const QString& text);
// The share of the distinct words of `spoken` that occur in `heard` (0 when spoken has none).
double wordOverlap(const QString& spoken, const QString& heard);

}  // namespace mr::test
