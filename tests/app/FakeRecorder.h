/*
 * Stands in for the recorder behind RecorderStatusSource: a test sets a state, the signal goes
 * out, and listeners read the new value back through the getters.
 */
#pragma once

#include "app/RecorderStatusSource.h"

namespace mr::test {

// A recorder whose flags the test sets; each setter stores, then announces.
class FakeRecorder : public RecorderStatusSource {
    Q_OBJECT
public:
    bool isRecording() const override { return recording_; }
    bool isProcessing() const override { return processing_; }
    double elapsed() const override { return elapsed_; }
    bool isVideoMode() const override { return videoMode_; }
    void setAuthManager(AuthManager* auth) override {
        auth_ = auth;
        ++authHandOvers;
    }

    // Like the other setters, signals even when the value is unchanged.
    void setRecording(bool on) {
        recording_ = on;
        emit isRecordingChanged();
    }
    void setProcessing(bool on) {
        processing_ = on;
        emit isProcessingChanged();
    }
    void setVideoMode(bool on) {
        videoMode_ = on;
        emit isVideoModeChanged();
    }
    void setElapsed(double seconds) {
        elapsed_ = seconds;
        emit elapsedChanged();
    }

    AuthManager* auth_ = nullptr;
    // Counts calls, also those that pass the same manager again, so a test can see repeated
    // hand-overs.
    int authHandOvers = 0;

private:
    bool recording_ = false;
    bool processing_ = false;
    double elapsed_ = 0;
    bool videoMode_ = false;
};

}  // namespace mr::test
