#include "platform/SystemAudio.h"

#include "platform/PulseSystemAudio.h"

namespace mr {

QString SystemAudioSourceError::message() const {
    return QStringLiteral("PulseAudio error %1: %2").arg(status).arg(description);
}

std::shared_ptr<SystemAudioSource> SystemAudioSource::system() {
    static const std::shared_ptr<SystemAudioSource> source = std::make_shared<PulseSystemAudio>();
    return source;
}

}  // namespace mr
