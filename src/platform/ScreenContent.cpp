/*
 * Turns a screen content error into display text: a fixed sentence chosen by its code, followed by
 * the detail when there is one.
 */
#include "platform/ScreenContent.h"

namespace mr {

using namespace Qt::StringLiterals;

namespace {
const QString kPermissionDeniedText = u"Screen capture is not allowed for this application"_s;
const QString kNoConnectionText = u"Could not connect to the X server"_s;
const QString kRequestFailedText = u"The X server did not answer the screen content request"_s;
}  // namespace

QString ScreenContentError::message() const {
    QString base;
    switch (code) {
    case Code::permissionDenied: base = kPermissionDeniedText; break;
    case Code::noConnection: base = kNoConnectionText; break;
    case Code::requestFailed: base = kRequestFailedText; break;
    }
    // With detail "timeout", noConnection reads "Could not connect to the X server: timeout".
    return detail.isEmpty() ? base : base + QStringLiteral(": ") + detail;
}

}  // namespace mr
