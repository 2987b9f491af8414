/*
 * Turns a recorder error code into display text or a short case name, and hashes the code alone.
 */
#include "capture/RecorderError.h"

#include <QHashFunctions>

namespace mr {

using namespace Qt::StringLiterals;

namespace {
const QString kNoDisplayText = u"No display found for system audio capture"_s;
const QString kNoMicrophoneText = u"No microphone available"_s;
}  // namespace

QString RecorderError::message() const {
    switch (code) {
    case Code::noDisplay: return kNoDisplayText;
    case Code::noMicrophone: return kNoMicrophoneText;
    }
    // Reached only when code holds a value outside the enumerators; the caller then gets a null
    // string. A new enumerator needs a case in both switches.
    return {};
}

QString RecorderError::caseName() const {
    switch (code) {
    case Code::noDisplay: return QStringLiteral("noDisplay");
    case Code::noMicrophone: return QStringLiteral("noMicrophone");
    }
    return {};
}

size_t qHash(const RecorderError& error, size_t seed) { return qHashMulti(seed, static_cast<int>(error.code)); }

}  // namespace mr
