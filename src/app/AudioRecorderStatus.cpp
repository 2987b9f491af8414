/*
 * Presents an AudioRecorder as a RecorderStatusSource by passing on its change signals and
 * answering each question from the recorder itself, with no state copied here.
 */
#include "app/AudioRecorderStatus.h"

namespace mr {

AudioRecorderStatus::AudioRecorderStatus(AudioRecorder* recorder, QObject* parent)
    : RecorderStatusSource(parent), recorder_(recorder) {
    // Signal to signal: a listener that calls a getter in response reads the recorder's current
    // value.
    connect(recorder, &AudioRecorder::isRecordingChanged, this, &RecorderStatusSource::isRecordingChanged);
    connect(recorder, &AudioRecorder::isProcessingChanged, this, &RecorderStatusSource::isProcessingChanged);
    connect(recorder, &AudioRecorder::elapsedChanged, this, &RecorderStatusSource::elapsedChanged);
    connect(recorder, &AudioRecorder::isVideoModeChanged, this, &RecorderStatusSource::isVideoModeChanged);
}

// Without a recorder the getters answer as if idle: false, and 0.0 seconds elapsed.
bool AudioRecorderStatus::isRecording() const { return recorder_ && recorder_->isRecording(); }
bool AudioRecorderStatus::isProcessing() const { return recorder_ && recorder_->isProcessing(); }
double AudioRecorderStatus::elapsed() const { return recorder_ ? recorder_->elapsed() : 0.0; }
bool AudioRecorderStatus::isVideoMode() const { return recorder_ && recorder_->isVideoMode(); }

void AudioRecorderStatus::setAuthManager(AuthManager* auth) {
    if (recorder_) recorder_->setAuthManager(auth);
}

}  // namespace mr
