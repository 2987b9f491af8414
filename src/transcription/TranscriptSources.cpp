/*
 * Forwards calls to the recorder and the session manager while they exist; once one is gone,
 * setters do nothing and getters give an empty consumer, no token or a failed refresh.
 */
#include "transcription/TranscriptSources.h"

namespace mr {

void RecorderMixedAudioSource::setOnMixedAudioBuffer(MixedAudioBufferCallback consumer) {
    if (recorder_) recorder_->setOnMixedAudioBuffer(std::move(consumer));
}

void RecorderMixedAudioSource::updateMixedBufferCallback() {
    if (recorder_) recorder_->updateMixedBufferCallback();
}

MixedAudioBufferCallback RecorderMixedAudioSource::onMixedAudioBuffer() const {
    return recorder_ ? recorder_->onMixedAudioBuffer() : MixedAudioBufferCallback{};
}

std::optional<QString> SessionAccessTokenSource::readAccessToken() const {
    return auth_ ? auth_->accessToken() : std::nullopt;
}

QCoro::Task<bool> SessionAccessTokenSource::refreshAccessToken() {
    // A local copy, so the await does not depend on this adapter.
    QPointer<AuthManager> auth = auth_;
    if (!auth) co_return false;
    co_return co_await auth->refreshAccessToken();
}

}  // namespace mr
