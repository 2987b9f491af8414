#pragma once

#include <QPointer>

#include "app/RecorderStatusSource.h"
#include "recording/AudioRecorder.h"

namespace mr {

// The recording controller as the shell sees it: its flags, elapsed time and
// the session hand-over, passed straight through.
class AudioRecorderStatus final : public RecorderStatusSource {
    Q_OBJECT
public:
    explicit AudioRecorderStatus(AudioRecorder* recorder, QObject* parent = nullptr);

    bool isRecording() const override;
    bool isProcessing() const override;
    double elapsed() const override;
    bool isVideoMode() const override;
    void setAuthManager(AuthManager* auth) override;

    AudioRecorder* recorder() const { return recorder_; }

private:
    QPointer<AudioRecorder> recorder_;
};

}  // namespace mr
