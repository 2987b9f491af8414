#pragma once

#include <qcoro/qcorotask.h>

#include <memory>

namespace mr {

// Whether the app may record from the microphone. A Linux desktop has no
// per-application microphone permission: the desktop implementation grants
// every request at once. Tests put a denying double in its place.
class MicrophoneAccess {
public:
    virtual ~MicrophoneAccess() = default;
    virtual QCoro::Task<bool> requestAccess() = 0;

    static std::shared_ptr<MicrophoneAccess> desktop();
};

}  // namespace mr
