/*
 * Wraps one pocketsphinx decoder so that callers deal in Qt strings and 16-bit sample spans.
 * englishUS finds the model files and load builds the decoder from them. Audio then passes through
 * startUtterance, process and endUtterance, while inSpeech and hypothesis can be read between
 * blocks. The inUtterance_ flag guards these calls: without an open utterance, process fails and
 * inSpeech is false.
 */
#include "transcription/PocketsphinxDecoder.h"

#include <QFileInfo>
#include <mutex>
#include <optional>

#include <err.h>
#include <pocketsphinx.h>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kLoadFailed = u"The speech model could not be loaded"_s;

}  // namespace

std::optional<PocketsphinxModel> PocketsphinxModel::englishUS(const QString& modelDirectory) {
    const QString base = modelDirectory + u"/en-us"_s;
    PocketsphinxModel model{base + u"/en-us"_s, base + u"/en-us.lm.bin"_s, base + u"/cmudict-en-us.dict"_s};
    // The acoustic model is a folder, so its mdef file stands for it: for "/m" the test looks at
    // /m/en-us/en-us/mdef.
    if (!QFileInfo(model.acousticModel + u"/mdef"_s).isFile() || !QFileInfo(model.languageModel).isFile() ||
        !QFileInfo(model.dictionary).isFile())
        return std::nullopt;
    return model;
}

QString PocketsphinxModel::installedModelDirectory() { return QStringLiteral(MR_POCKETSPHINX_MODELDIR); }

std::expected<std::unique_ptr<PocketsphinxDecoder>, PocketsphinxError> PocketsphinxDecoder::load(
    const PocketsphinxModel& model) {
    // The library's own chatter goes nowhere; failures are reported by their results.
    static std::once_flag quiet;
    std::call_once(quiet, [] { err_set_logfp(nullptr); });
    const QByteArray hmm = QFileInfo(model.acousticModel).absoluteFilePath().toLocal8Bit();
    const QByteArray lm = QFileInfo(model.languageModel).absoluteFilePath().toLocal8Bit();
    const QByteArray dict = QFileInfo(model.dictionary).absoluteFilePath().toLocal8Bit();
    // The paths are passed as values of named options, never parsed as options themselves.
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.constData(), "-lm", lm.constData(),
                                   "-dict", dict.constData(), "-maxhmmpf", "3000", nullptr);
    if (!config) return std::unexpected(PocketsphinxError{kLoadFailed});
    ps_decoder_t* decoder = ps_init(config);
    cmd_ln_free_r(config);  // the decoder keeps its own reference
    if (!decoder) return std::unexpected(PocketsphinxError{kLoadFailed});
    return std::unique_ptr<PocketsphinxDecoder>(new PocketsphinxDecoder(decoder));
}

PocketsphinxDecoder::~PocketsphinxDecoder() {
    if (inUtterance_) ps_end_utt(decoder_);
    ps_free(decoder_);
}

bool PocketsphinxDecoder::startUtterance() {
    // ps_start_utt fails while an utterance is open, so an open one is ended first.
    if (inUtterance_) endUtterance();
    inUtterance_ = ps_start_utt(decoder_) >= 0;
    return inUtterance_;
}

bool PocketsphinxDecoder::process(std::span<const int16_t> samples) {
    if (!inUtterance_) return false;
    if (samples.empty()) return true;
    // The two FALSE flags mean that the search runs now and that this block is not the whole
    // utterance.
    return ps_process_raw(decoder_, samples.data(), samples.size(), FALSE, FALSE) >= 0;
}

bool PocketsphinxDecoder::inSpeech() const { return inUtterance_ && ps_get_in_speech(decoder_) != 0; }

QString PocketsphinxDecoder::hypothesis() const {
    int32 score = 0;
    const char* hyp = ps_get_hyp(decoder_, &score);
    // The text belongs to the decoder, so it is copied here; null means no hypothesis.
    return hyp ? QString::fromUtf8(hyp).simplified() : QString();
}

void PocketsphinxDecoder::endUtterance() {
    if (!inUtterance_) return;
    ps_end_utt(decoder_);
    inUtterance_ = false;
}

}  // namespace mr
