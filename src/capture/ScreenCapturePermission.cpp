/*
 * Finds out whether screen content can be read and picks the advice to show when it can't. The
 * probe makes real content requests in the background and repeats them only after a permission
 * denial, while the pre-flight merely looks at the environment. The two can therefore disagree,
 * and the advice text depends on the pre-flight result.
 */
#include "capture/ScreenCapturePermission.h"

#include "platform/Background.h"
#include "platform/Log.h"

#include <QStringList>

namespace mr {

namespace {
constexpr int kMaxProbeAttempts = 4;
constexpr Millis kProbeRetryStep{1000};
const QString kNoSettingsLine =
    QStringLiteral("⚠️ No screen-recording settings to open: X11 lets every application capture the screen");

// Screen capture is not available to this process at all.
const QString kScreenCaptureNotAllowed = QStringList{
    QStringLiteral("Linux still gives this copy of the app no X display to capture, even if \"Mirelvandost "
                   "Recorder\" already shows on your screen."),
    QString(),
    QStringLiteral("1. At the login screen, choose a desktop session that runs on **X11** (or one with XWayland)."),
    QStringLiteral("2. Quit this app completely (Ctrl+Q)."),
    QStringLiteral("3. Open Mirelvandost Recorder again from **Applications** (not from a terminal without a "
                   "display or an old build in Downloads)."),
    QStringLiteral("4. Start recording — the screen and system audio are captured once the X server answers."),
    QString(),
    QStringLiteral("If it still fails, run in Terminal: xhost +SI:localuser:$(id -un)"),
    QStringLiteral("then repeat steps 2–4."),
}.join(u'\n');

// The desktop offers screen capture, but the probe did not get through.
const QString kScreenCaptureNotApplied = QStringList{
    QStringLiteral("Screen capture looks available in this session, but the X server has not answered this "
                   "running copy yet."),
    QString(),
    QStringLiteral("Quit Mirelvandost Recorder completely (Ctrl+Q), reopen from Applications, then try again."),
    QString(),
    QStringLiteral("If needed: sign out of the desktop session and back in, then quit and reopen once more."),
}.join(u'\n');
}  // namespace

// Both references are used again after each suspension, so the source and the clock must outlive
// the returned task.
QCoro::Task<bool> hasScreenCapturePermission(ScreenContentSource& source, Clock& clock) {
    for (int attempt = 1;; ++attempt) {
        const ShareableContentResult result = co_await runInBackground([&source] { return source.shareableContent(); });
        if (result) co_return true;
        // The attempt limit is tested before the sleep, so the fourth denial answers at once; the
        // waits add up to at most 1 + 2 + 3 = 6 s.
        if (!result.error().isPermissionDenied() || attempt == kMaxProbeAttempts) co_return false;
        co_await clock.sleep(kProbeRetryStep * attempt);
    }
}

void openScreenRecordingSettings() { logLine(kNoSettingsLine); }

// An unset and an empty DISPLAY both count as no display. No connection is tried, so true doesn't
// mean that an X server answers.
bool preflightScreenCaptureAccess() { return !qEnvironmentVariableIsEmpty("DISPLAY"); }

QString screenCaptureAdvice(bool preflightGranted) {
    return preflightGranted ? kScreenCaptureNotApplied : kScreenCaptureNotAllowed;
}

}  // namespace mr
