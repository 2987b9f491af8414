#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "transcription/PocketsphinxDecoder.h"
#include "transcription/SpeechRecognizer.h"

namespace mr {

// Audio waiting for the decoder: 16 kHz samples up to a fixed capacity. What does
// not fit is dropped and counted, so a decoder that falls behind never makes the
// producer wait or the backlog grow. Safe from any thread (its own mutex).
class SpeechAudioBacklog {
public:
    explicit SpeechAudioBacklog(std::size_t capacitySamples) : capacity_(capacitySamples) {}

    // False when the block was dropped (it does not fit, or the audio has ended).
    bool push(std::span<const int16_t> samples);
    // Everything waiting, oldest first; empty when nothing is.
    std::vector<int16_t> takeAll();
    void end();
    bool hasEnded() const;
    std::size_t pendingSamples() const;
    uint64_t droppedSamples() const;
    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<int16_t> pending_;
    bool ended_ = false;
    uint64_t dropped_ = 0;
};

// The speech recogniser on Linux: pocketsphinx with the installed en-US model.
// Only "en-US" has a recogniser; it is available when the model's files are there.
// Authorisation is always granted (the desktop asks nothing).
//
// Threads: used on the main thread. One worker (its own serial queue, shared by
// every recogniser of the service) loads the model once, on first use, and decodes
// every task in turn. Requests take audio from any thread into a bounded backlog;
// task results are reported on the worker.
class PocketsphinxSpeechService final : public SpeechRecognizerService {
public:
    static inline const QString kLocale = QStringLiteral("en-US");
    // Backlog of one request: 10 s of audio covers the model's first load.
    static constexpr std::size_t kBacklogSamples = 16'000 * 10;
    // One utterance longer than this ends its task with the time-limit error.
    static constexpr std::size_t kMaxUtteranceSamples = 16'000 * 30;

    explicit PocketsphinxSpeechService(const QString& modelDirectory,
                                       std::size_t maxUtteranceSamples = kMaxUtteranceSamples);
    ~PocketsphinxSpeechService() override;

    void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> answer) override;
    std::unique_ptr<SpeechRecognizer> makeRecognizer(const QString& localeIdentifier) override;

    struct Engine;

private:
    std::optional<PocketsphinxModel> model_;
    std::shared_ptr<Engine> engine_;
};

}  // namespace mr
