#pragma once

#include <QPointer>

#include "account/AuthManager.h"
#include "recording/AudioRecorder.h"
#include "transcription/AccessTokenSource.h"
#include "transcription/MixedAudioSource.h"

namespace mr {

// The recorder as the source of a transcript's mixed audio. Holds it weakly:
// a recorder gone before stop() simply has no consumer to clear.
class RecorderMixedAudioSource final : public MixedAudioSource {
public:
    explicit RecorderMixedAudioSource(AudioRecorder* recorder) : recorder_(recorder) {}
    void setOnMixedAudioBuffer(MixedAudioBufferCallback consumer) override;
    void updateMixedBufferCallback() override;
    MixedAudioBufferCallback onMixedAudioBuffer() const override;

private:
    QPointer<AudioRecorder> recorder_;
};

// The session as the source of access tokens: the stored token, and the
// session manager's shared refresh. Holds the manager weakly.
class SessionAccessTokenSource final : public AccessTokenSource {
public:
    explicit SessionAccessTokenSource(AuthManager* auth) : auth_(auth) {}
    std::optional<QString> readAccessToken() const override;
    QCoro::Task<bool> refreshAccessToken() override;

private:
    QPointer<AuthManager> auth_;
};

}  // namespace mr
