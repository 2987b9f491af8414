#include "app/AudioRecorderStatus.h"

#include "recording/AudioRecorder.h"

namespace mr {

AudioRecorderStatus::AudioRecorderStatus(AudioRecorder& recorder, QObject* parent)
    : RecorderStatusSource(parent), recorder_(recorder) {
    connect(&recorder_, &AudioRecorder::isRecordingChanged, this, &RecorderStatusSource::isRecordingChanged);
    connect(&recorder_, &AudioRecorder::isProcessingChanged, this, &RecorderStatusSource::isProcessingChanged);
    connect(&recorder_, &AudioRecorder::elapsedChanged, this, &RecorderStatusSource::elapsedChanged);
}

bool AudioRecorderStatus::isRecording() const { return recorder_.isRecording(); }
bool AudioRecorderStatus::isProcessing() const { return recorder_.isProcessing(); }
double AudioRecorderStatus::elapsed() const { return recorder_.elapsed(); }
void AudioRecorderStatus::setAuthManager(AuthManager* auth) { recorder_.setAuthManager(auth); }

}  // namespace mr
