#pragma once

#include <QString>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

struct ps_decoder_s;

namespace mr {

// The files of one installed pocketsphinx model.
struct PocketsphinxModel {
    QString acousticModel;  // folder (-hmm)
    QString languageModel;  // file (-lm)
    QString dictionary;     // file (-dict)

    // The en-US model under the package's model folder, when all its files are there.
    static std::optional<PocketsphinxModel> englishUS(const QString& modelDirectory);
    // The model folder the installed pocketsphinx package names (its pkg-config modeldir).
    static QString installedModelDirectory();
};

struct PocketsphinxError {
    QString text;
    QString message() const { return text; }
};

// One pocketsphinx decoder: 16 kHz signed 16-bit mono in, word hypotheses out.
// Not thread-safe: one thread at a time (the recogniser's worker).
class PocketsphinxDecoder {
public:
    static std::expected<std::unique_ptr<PocketsphinxDecoder>, PocketsphinxError> load(const PocketsphinxModel& model);
    ~PocketsphinxDecoder();
    PocketsphinxDecoder(const PocketsphinxDecoder&) = delete;
    PocketsphinxDecoder& operator=(const PocketsphinxDecoder&) = delete;

    bool startUtterance();
    // False when the decoder failed on the audio.
    bool process(std::span<const int16_t> samples);
    // Whether the voice detector hears speech in the audio so far.
    bool inSpeech() const;
    // The best hypothesis so far (words separated by spaces, no fillers); empty when none.
    QString hypothesis() const;
    // Ends the open utterance; hypothesis() is then the final one.
    void endUtterance();
    bool isInUtterance() const { return inUtterance_; }

private:
    explicit PocketsphinxDecoder(ps_decoder_s* decoder) : decoder_(decoder) {}
    ps_decoder_s* decoder_;
    bool inUtterance_ = false;
};

}  // namespace mr
