#pragma once

#include <QMetaType>
#include <QString>

#include <optional>
#include <variant>

namespace mr {

// The life cycle of one recording, as the recorder publishes it.
struct RecordingState {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Preparing {
        bool operator==(const Preparing&) const = default;
    };
    struct Recording {
        bool operator==(const Recording&) const = default;
    };
    struct Stopping {
        bool operator==(const Stopping&) const = default;
    };
    struct PendingSave {
        bool operator==(const PendingSave&) const = default;
    };
    struct Uploading {
        double progress = 0.0;  // fraction of the body sent, 0…1
        bool operator==(const Uploading&) const = default;
    };
    struct Uploaded {
        QString name;
        std::optional<QString> id;  // the server's identifier, when the answer carried one
        bool operator==(const Uploaded&) const = default;
    };
    struct Error {
        QString message;  // shown to the user
        bool operator==(const Error&) const = default;
    };

    std::variant<Idle, Preparing, Recording, Stopping, PendingSave, Uploading, Uploaded, Error> value;

    static RecordingState idle() { return {Idle{}}; }
    static RecordingState preparing() { return {Preparing{}}; }
    static RecordingState recording() { return {Recording{}}; }
    static RecordingState stopping() { return {Stopping{}}; }
    static RecordingState pendingSave() { return {PendingSave{}}; }
    static RecordingState uploading(double progress) { return {Uploading{progress}}; }
    static RecordingState uploaded(QString name, std::optional<QString> id) {
        return {Uploaded{std::move(name), std::move(id)}};
    }
    static RecordingState error(QString message) { return {Error{std::move(message)}}; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    // True exactly in recording.
    bool isRecording() const { return is<Recording>(); }
    // True in preparing, stopping, pendingSave and uploading.
    bool isProcessing() const { return is<Preparing>() || is<Stopping>() || is<PendingSave>() || is<Uploading>(); }
    // A new recording may start from here.
    bool allowsStart() const { return is<Idle>() || is<Uploaded>() || is<Error>(); }

    // The case's name, with its payload: "uploading(0.5)", "error(No microphone available)".
    QString description() const;

    bool operator==(const RecordingState&) const = default;
};

}  // namespace mr

Q_DECLARE_METATYPE(mr::RecordingState)
