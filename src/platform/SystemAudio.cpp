/*
 * Formats a sound server error for reports, as in "PulseAudio error 6: description".
 */
#include "platform/SystemAudio.h"

namespace mr {

QString SystemAudioSourceError::message() const {
    return QStringLiteral("PulseAudio error %1: %2").arg(status).arg(description);
}

}  // namespace mr
