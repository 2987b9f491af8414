/*
 * Answers microphone access requests with true, without suspending or asking anyone.
 */
#include "platform/MicrophoneAccess.h"

namespace mr {

QCoro::Task<bool> DesktopMicrophoneAccess::requestAccess() { co_return true; }

}  // namespace mr
