#pragma once

#include <QString>

#include <cstddef>

namespace mr {

// Errors of audio capture set-up, each with its user-visible description.
struct RecorderError {
    enum class Code { noDisplay, noMicrophone };

    Code code = Code::noDisplay;

    static RecorderError noDisplay() { return {Code::noDisplay}; }
    static RecorderError noMicrophone() { return {Code::noMicrophone}; }

    QString message() const;
    // The case as written in reports: "noDisplay", "noMicrophone".
    QString caseName() const;

    bool operator==(const RecorderError&) const = default;
};

size_t qHash(const RecorderError& error, size_t seed = 0);

}  // namespace mr
