/*
 * Makes speech samples for tests by running espeak-ng and then sox on files in a temporary
 * directory, and scores how much of one text's vocabulary turns up in another. Synthesis goes from
 * text to a WAV file, to a headerless float file at the requested rate, to a vector; a failing
 * step ends it with an empty optional. Both texts of a comparison are split by the same word rule,
 * so case and punctuation do not change the score.
 */
#include "support/Speech.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <cstring>

namespace mr::test {

namespace {

// Blocks for up to 60 seconds. A program that cannot be started also ends up in the failure
// branch, because waitForFinished then returns false.
bool run(const QString& program, const QStringList& args, QString* error) {
    QProcess process;
    process.start(program, args);
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (error) *error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<float>> spokenSentence(const QString& text, int sampleRate, QString* error,
                                                 const QString& voice) {
    // Both files vanish with this object on return, so the samples are copied out before that.
    QTemporaryDir dir;
    if (!dir.isValid()) return std::nullopt;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    const QString raw = dir.filePath(QStringLiteral("speech.f32"));
    // The text is one argument of its own, never parsed by a shell.
    if (!run(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), voice, QStringLiteral("-s"), QStringLiteral("140"),
                                           QStringLiteral("-w"), wav, QStringLiteral("--"), text},
             error))
        return std::nullopt;
    if (!run(QStringLiteral("sox"), {wav, QStringLiteral("-r"), QString::number(sampleRate), QStringLiteral("-c"),
                                     QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("32"),
                                     QStringLiteral("-e"), QStringLiteral("floating-point"), QStringLiteral("-t"),
                                     QStringLiteral("raw"), raw},
             error))
        return std::nullopt;
    QFile file(raw);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // The integer division drops a trailing partial sample: 10 bytes give 2 floats.
    std::vector<float> samples(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * sizeof(float));
    return samples;
}

QStringList wordsOf(const QString& text) {
    // The apostrophe belongs to a word, so "Don't stop!" gives "don't" and "stop".
    static const QRegularExpression separators(QStringLiteral("[^\\w']+"));
    return text.toLower().split(separators, Qt::SkipEmptyParts);
}

double wordOverlap(const QString& spoken, const QString& heard) {
    const QStringList spokenWords = wordsOf(spoken);
    const QSet<QString> distinct(spokenWords.begin(), spokenWords.end());
    if (distinct.isEmpty()) return 0;
    const QStringList heardList = wordsOf(heard);
    const QSet<QString> heardWords(heardList.begin(), heardList.end());
    int found = 0;
    // Order and repeats do not count: spoken "the cat the dog" against heard "a dog the" finds 2
    // of 3 distinct words, about 0.67.
    for (const QString& word : distinct) found += heardWords.contains(word) ? 1 : 0;
    return double(found) / double(distinct.size());
}

}  // namespace mr::test
