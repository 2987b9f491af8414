#pragma once

#include <QString>
#include <variant>

namespace mr {

// Status of the on-device preview (the recogniser) and of a meeting's
// transcript (its event stream). Two errors are equal when their texts are.
struct SSEConnectionStatus {
    struct Error {
        QString message;  // shown to the user
        bool operator==(const Error&) const = default;
    };
    struct Disconnected {
        bool operator==(const Disconnected&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Connected {
        bool operator==(const Connected&) const = default;
    };

    std::variant<Error, Disconnected, Connecting, Connected> value = Disconnected{};

    static SSEConnectionStatus error(const QString& message) { return {Error{message}}; }
    static SSEConnectionStatus disconnected() { return {Disconnected{}}; }
    static SSEConnectionStatus connecting() { return {Connecting{}}; }
    static SSEConnectionStatus connected() { return {Connected{}}; }

    bool isError() const { return std::holds_alternative<Error>(value); }
    bool isDisconnected() const { return std::holds_alternative<Disconnected>(value); }
    bool isConnecting() const { return std::holds_alternative<Connecting>(value); }
    bool isConnected() const { return std::holds_alternative<Connected>(value); }
    // The error's message; empty for the other cases.
    QString errorMessage() const { return isError() ? std::get<Error>(value).message : QString(); }
    // "disconnected", "connecting", "connected" or "error(<message>)", for logs and test output.
    QString description() const {
        if (isError()) return QStringLiteral("error(") + errorMessage() + u')';
        if (isConnecting()) return QStringLiteral("connecting");
        if (isConnected()) return QStringLiteral("connected");
        return QStringLiteral("disconnected");
    }

    bool operator==(const SSEConnectionStatus&) const = default;
};

}  // namespace mr
