#pragma once

#include "platform/Clock.h"
#include "platform/ScreenContent.h"
#include "recording/RecorderServices.h"

#include <memory>

namespace mr {

class AudioEngine;
class PulseMicrophone;
class PulseSystemAudio;
class SecretStore;
class SpeechRecognizerService;

// The one place that chooses the Linux implementations: the sound server's microphone and its
// default output's monitor (libpulse), the X server's content and frames (XCB), the system clock,
// the granting microphone access, the libcurl upload, the pocketsphinx recogniser and the
// Secret Service (libsecret) as the secret store. Everything below takes these as
// interfaces. Made on the main thread before anything built on it, destroyed after all of that.
class DesktopParts {
public:
    DesktopParts();
    ~DesktopParts();
    DesktopParts(const DesktopParts&) = delete;
    DesktopParts& operator=(const DesktopParts&) = delete;

    Clock& clock() const { return clock_; }
    ScreenContentSource& screenContent() const { return *screenContent_; }
    // The on-device recogniser: the installed pocketsphinx en-US model.
    SpeechRecognizerService& speechService() const { return *speech_; }
    // The desktop's Secret Service.
    SecretStore& secretStore() const { return *secretStore_; }

    // A capture engine on the shared microphone and system audio, looking targets up on the X server.
    std::shared_ptr<AudioEngine> makeAudioEngine();

    // A recorder's parts: a new capture engine on the shared microphone and system audio, the
    // X11 probe, a screen recorder per recording on the X server's frames, the network transport.
    AudioRecorderServices recorderServices();

private:
    Clock& clock_;
    std::shared_ptr<PulseMicrophone> microphone_;
    std::shared_ptr<PulseSystemAudio> systemAudio_;
    std::unique_ptr<ScreenContentSource> screenContent_;
    std::unique_ptr<SpeechRecognizerService> speech_;
    std::unique_ptr<SecretStore> secretStore_;
};

}  // namespace mr
