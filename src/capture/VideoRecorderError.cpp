/*
 * Turns an error's kind into the text shown to the user and sends the recorder's diagnostics to
 * the system log. The first four kinds append the error's detail to a fixed prefix, the others are
 * complete sentences and ignore it.
 */
#include "capture/VideoRecorderError.h"

#include "platform/Log.h"

namespace mr {

using namespace Qt::StringLiterals;

namespace {
const QString kShareableContentFailed = u"Could not enumerate displays: "_s;
const QString kStreamStartFailed = u"Could not start screen capture: "_s;
const QString kWriterSetupFailed = u"Could not set up video writer: "_s;
const QString kInvalidState = u"VideoRecorder in invalid state: "_s;
// X11 has no per-app grant: the desktop's privacy settings are where a portal or
// a locked-down session would refuse screen capture.
const QString kPermissionDenied =
    QStringLiteral("Permission denied — allow screen capture for this app in your desktop's privacy settings.");
const QString kNoDisplay = u"No display found for screen capture."_s;
const QString kNotRecording = u"VideoRecorder is not recording."_s;
}  // namespace

QString VideoRecorderError::message() const {
    switch (kind) {
    case Kind::shareableContentFailed: return kShareableContentFailed + text;
    case Kind::scStreamStartFailed: return kStreamStartFailed + text;
    case Kind::writerSetupFailed: return kWriterSetupFailed + text;
    // A stop while preparing reads "VideoRecorder in invalid state: stop() during preparing".
    case Kind::invalidState: return kInvalidState + text;
    case Kind::permissionDenied: return kPermissionDenied;
    case Kind::noDisplay: return kNoDisplay;
    case Kind::notRecording: return kNotRecording;
    }
    // Reached only if kind holds a value outside the enumerators; the switch has no default, so
    // compilers can warn about an unhandled new kind.
    return kNotRecording;
}

void videoLog(const QString& message) {
    systemLog(QStringLiteral("com.mirelvandost.recorder"), QStringLiteral("video"), message);
}

}  // namespace mr
