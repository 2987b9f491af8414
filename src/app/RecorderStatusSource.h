#pragma once

#include <QObject>

namespace mr {

class AuthManager;

// What the shell needs of the recording controller: the status item follows
// its flags and elapsed time, the shell header whether a recording runs and
// whether it also records the screen, and the window root hands it the session
// manager. The recording controller is plugged in through a small adapter, so
// the shell depends on nothing else of it. Change signals come after the new
// value is stored.
class RecorderStatusSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    virtual bool isRecording() const = 0;
    virtual bool isProcessing() const = 0;
    virtual double elapsed() const = 0;  // seconds
    virtual bool isVideoMode() const = 0;
    virtual void setAuthManager(AuthManager* auth) = 0;

signals:
    void isRecordingChanged();
    void isProcessingChanged();
    void elapsedChanged();
    void isVideoModeChanged();
};

}  // namespace mr
