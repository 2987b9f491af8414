#include "capture/VideoRecorderError.h"

#include "platform/Log.h"

namespace mr {

namespace {
const QString kShareableContentFailed = QStringLiteral("Could not enumerate displays: ");
const QString kStreamStartFailed = QStringLiteral("Could not start screen capture: ");
const QString kWriterSetupFailed = QStringLiteral("Could not set up video writer: ");
const QString kInvalidState = QStringLiteral("VideoRecorder in invalid state: ");
// X11 has no per-app grant: the desktop's privacy settings are where a portal or
// a locked-down session would refuse screen capture.
const QString kPermissionDenied =
    QStringLiteral("Permission denied — allow screen capture for this app in your desktop's privacy settings.");
const QString kNoDisplay = QStringLiteral("No display found for screen capture.");
const QString kNotRecording = QStringLiteral("VideoRecorder is not recording.");
}  // namespace

QString VideoRecorderError::message() const {
    switch (kind) {
    case Kind::shareableContentFailed: return kShareableContentFailed + text;
    case Kind::scStreamStartFailed: return kStreamStartFailed + text;
    case Kind::writerSetupFailed: return kWriterSetupFailed + text;
    case Kind::invalidState: return kInvalidState + text;
    case Kind::permissionDenied: return kPermissionDenied;
    case Kind::noDisplay: return kNoDisplay;
    case Kind::notRecording: return kNotRecording;
    }
    return kNotRecording;
}

void videoLog(const QString& message) {
    systemLog(QStringLiteral("com.mirelvandost.recorder"), QStringLiteral("video"), message);
}

}  // namespace mr
