#pragma once

#include <QString>
#include <variant>

namespace mr {

// Status of the server transcription.
struct TranscriptStatus {
    struct Error {
        QString message;  // shown to the user
        bool operator==(const Error&) const = default;
    };
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    // The server session runs and text arrives.
    struct Active {
        bool operator==(const Active&) const = default;
    };

    std::variant<Error, Idle, Connecting, Active> value = Idle{};

    static TranscriptStatus error(const QString& message) { return {Error{message}}; }
    static TranscriptStatus idle() { return {Idle{}}; }
    static TranscriptStatus connecting() { return {Connecting{}}; }
    static TranscriptStatus active() { return {Active{}}; }

    bool isError() const { return std::holds_alternative<Error>(value); }
    bool isIdle() const { return std::holds_alternative<Idle>(value); }
    bool isConnecting() const { return std::holds_alternative<Connecting>(value); }
    bool isActive() const { return std::holds_alternative<Active>(value); }
    // The error's message; empty for the other cases.
    QString errorMessage() const { return isError() ? std::get<Error>(value).message : QString(); }

    bool operator==(const TranscriptStatus&) const = default;
};

}  // namespace mr
