#pragma once

#include "platform/Clock.h"
#include "platform/ScreenContent.h"

#include <qcoro/qcorotask.h>

namespace mr {

// Whether screen capture works: true once a content request succeeds. A "not
// allowed" answer is asked again after 1, 2 and 3 s (four requests at most);
// any other failure answers false at once. The requests run off the awaiting
// thread, which needs an event loop; several probes may run at once.
QCoro::Task<bool> hasScreenCapturePermission(ScreenContentSource& source = ScreenContentSource::system(),
                                             Clock& clock = Clock::system());

// X11 has no screen-recording settings: says so in one line and opens nothing.
void openScreenRecordingSettings();

}  // namespace mr
