/*
 * Builds the concrete platform objects once and wires them into the bundles that recorders take.
 * Microphone, system audio, screen content and clock are shared by what it hands out, while each
 * call makes a fresh engine. Some of those parts keep references into this object, so it has to
 * outlive them.
 */
#include "app/DesktopParts.h"

#include "account/KeychainStore.h"
#include "capture/AudioEngine.h"
#include "capture/VideoCore.h"
#include "capture/VideoRecorder.h"
#include "platform/MicrophoneAccess.h"
#include "platform/PulseMicrophone.h"
#include "platform/PulseSystemAudio.h"
#include "platform/ScreenFrameSource.h"
#include "platform/X11ScreenContentSource.h"
#include "recording/CurlUploadTransport.h"
#include "transcription/PocketsphinxDecoder.h"
#include "transcription/PocketsphinxSpeechService.h"

namespace mr {

DesktopParts::DesktopParts()
    : clock_(Clock::system()),
      microphone_(std::make_shared<PulseMicrophone>()),
      systemAudio_(std::make_shared<PulseSystemAudio>()),
      screenContent_(std::make_unique<X11ScreenContentSource>()),
      speech_(std::make_unique<PocketsphinxSpeechService>(PocketsphinxModel::installedModelDirectory())),
      secretStore_(std::make_unique<KeychainSecretStore>()) {}

// Defined here because the header only forward-declares some types held by unique_ptr, and
// deleting them needs the full definitions.
DesktopParts::~DesktopParts() = default;

std::shared_ptr<AudioEngine> DesktopParts::makeAudioEngine() {
    // The whole default output is recorded for every target.
    return std::make_shared<AudioEngine>(microphone_, clock_, systemAudio_, *screenContent_);
}

// Each call yields a separate engine and transport, but the microphone given to the device list is
// the same object the engine records from.
AudioRecorderServices DesktopParts::recorderServices() {
    AudioRecorderServices services;
    services.engine = std::make_shared<AudioEngineCapture>(makeAudioEngine());
    services.inputDevices = std::make_shared<MicrophoneInputDevices>(microphone_);
    services.microphoneAccess = std::make_shared<DesktopMicrophoneAccess>();
    services.screenCaptureAccess = std::make_shared<ContentScreenCaptureAccess>(*screenContent_, clock_);
    // Runs later, when a recorder asks for a screen recorder, and reaches clock_ and
    // screenContent_ through the captured this. The factory must not be called after this object
    // is gone.
    services.makeScreenRecorder = [this] {
        VideoCore::Dependencies dependencies;
        dependencies.frameSource = makeXcbScreenFrameSource(clock_);
        dependencies.resolveTarget = contentTargetResolver(*screenContent_, clock_);
        dependencies.clock = &clock_;
        return std::make_shared<VideoScreenRecorder>(std::make_shared<VideoRecorder>(std::move(dependencies), clock_));
    };
    services.uploadTransport = std::make_shared<CurlUploadTransport>();
    services.clock = &clock_;
    return services;
}

}  // namespace mr
