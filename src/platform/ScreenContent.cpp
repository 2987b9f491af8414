#include "platform/ScreenContent.h"

#include "platform/X11ScreenContentSource.h"

namespace mr {

namespace {
const QString kPermissionDeniedText = QStringLiteral("Screen capture is not allowed for this application");
const QString kNoConnectionText = QStringLiteral("Could not connect to the X server");
const QString kRequestFailedText = QStringLiteral("The X server did not answer the screen content request");
}  // namespace

QString ScreenContentError::message() const {
    QString base;
    switch (code) {
    case Code::permissionDenied: base = kPermissionDeniedText; break;
    case Code::noConnection: base = kNoConnectionText; break;
    case Code::requestFailed: base = kRequestFailedText; break;
    }
    return detail.isEmpty() ? base : base + QStringLiteral(": ") + detail;
}

ScreenContentSource& ScreenContentSource::system() {
    static X11ScreenContentSource source;
    return source;
}

}  // namespace mr
