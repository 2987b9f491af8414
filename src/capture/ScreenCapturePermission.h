#pragma once

#include "platform/Clock.h"
#include "platform/ScreenContent.h"

#include <qcoro/qcorotask.h>

#include <QString>

namespace mr {

// Whether screen capture works: true once a content request succeeds. A "not
// allowed" answer is asked again after 1, 2 and 3 s (four requests at most);
// any other failure answers false at once. The requests run off the awaiting
// thread, which needs an event loop; several probes may run at once.
QCoro::Task<bool> hasScreenCapturePermission(ScreenContentSource& source, Clock& clock);

// X11 has no screen-recording settings: says so in one line and opens nothing.
void openScreenRecordingSettings();

// Whether the desktop offers screen capture to this process at all: an X display is named.
bool preflightScreenCaptureAccess();

// What to tell the user when screen capture was refused: the not-applied advice when the
// pre-flight says capture is available, else the not-allowed advice.
QString screenCaptureAdvice(bool preflightGranted);

}  // namespace mr
