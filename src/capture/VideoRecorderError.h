#pragma once

#include <QString>

namespace mr {

// The screen recorder's errors; message() is the text callers show.
struct VideoRecorderError {
    enum class Kind {
        shareableContentFailed,
        scStreamStartFailed,
        writerSetupFailed,
        invalidState,
        permissionDenied,
        noDisplay,
        notRecording,
    };

    Kind kind = Kind::notRecording;
    QString text;  // the detail of the kinds that carry one

    static VideoRecorderError shareableContentFailed(const QString& text) { return {Kind::shareableContentFailed, text}; }
    static VideoRecorderError scStreamStartFailed(const QString& text) { return {Kind::scStreamStartFailed, text}; }
    static VideoRecorderError writerSetupFailed(const QString& text) { return {Kind::writerSetupFailed, text}; }
    static VideoRecorderError invalidState(const QString& text) { return {Kind::invalidState, text}; }
    static VideoRecorderError permissionDenied() { return {Kind::permissionDenied, {}}; }
    static VideoRecorderError noDisplay() { return {Kind::noDisplay, {}}; }
    static VideoRecorderError notRecording() { return {Kind::notRecording, {}}; }

    QString message() const;

    bool operator==(const VideoRecorderError&) const = default;
};

// Diagnostics of the screen recorder, its core and its writer: the system log,
// subsystem "com.mirelvandost.recorder", category "video".
void videoLog(const QString& message);

}  // namespace mr
