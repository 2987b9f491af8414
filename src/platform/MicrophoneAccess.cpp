#include "platform/MicrophoneAccess.h"

namespace mr {

namespace {
class DesktopMicrophoneAccess final : public MicrophoneAccess {
public:
    QCoro::Task<bool> requestAccess() override { co_return true; }
};
}  // namespace

std::shared_ptr<MicrophoneAccess> MicrophoneAccess::desktop() { return std::make_shared<DesktopMicrophoneAccess>(); }

}  // namespace mr
