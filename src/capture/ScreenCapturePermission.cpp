#include "capture/ScreenCapturePermission.h"

#include "platform/Background.h"
#include "platform/Log.h"

namespace mr {

namespace {
constexpr int kMaxProbeAttempts = 4;
constexpr Millis kProbeRetryStep{1000};
const QString kNoSettingsLine =
    QStringLiteral("⚠️ No screen-recording settings to open: X11 lets every application capture the screen");
}  // namespace

QCoro::Task<bool> hasScreenCapturePermission(ScreenContentSource& source, Clock& clock) {
    for (int attempt = 1;; ++attempt) {
        const ShareableContentResult result = co_await runInBackground([&source] { return source.shareableContent(); });
        if (result) co_return true;
        if (!result.error().isPermissionDenied() || attempt == kMaxProbeAttempts) co_return false;
        co_await clock.sleep(kProbeRetryStep * attempt);
    }
}

void openScreenRecordingSettings() { logLine(kNoSettingsLine); }

}  // namespace mr
