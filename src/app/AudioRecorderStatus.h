#pragma once

#include "app/RecorderStatusSource.h"

namespace mr {

class AudioRecorder;

// The shell's view of the recording controller: its flags, elapsed time and
// the session-manager hand-over, forwarded from the AudioRecorder.
class AudioRecorderStatus final : public RecorderStatusSource {
    Q_OBJECT
public:
    explicit AudioRecorderStatus(AudioRecorder& recorder, QObject* parent = nullptr);

    bool isRecording() const override;
    bool isProcessing() const override;
    double elapsed() const override;
    void setAuthManager(AuthManager* auth) override;

private:
    AudioRecorder& recorder_;
};

}  // namespace mr
