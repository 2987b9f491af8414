#pragma once

#include <qcoro/qcorotask.h>

#include <memory>

namespace mr {

// Whether the app may record from the microphone. Tests put a denying double in its place.
class MicrophoneAccess {
public:
    virtual ~MicrophoneAccess() = default;
    virtual QCoro::Task<bool> requestAccess() = 0;
};

// A Linux desktop has no per-application microphone permission: every request is granted at once.
class DesktopMicrophoneAccess final : public MicrophoneAccess {
public:
    QCoro::Task<bool> requestAccess() override;
};

}  // namespace mr
