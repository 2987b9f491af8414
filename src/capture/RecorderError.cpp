#include "capture/RecorderError.h"

#include <QHashFunctions>

namespace mr {

namespace {
const QString kNoDisplayText = QStringLiteral("No display found for system audio capture");
const QString kNoMicrophoneText = QStringLiteral("No microphone available");
}  // namespace

QString RecorderError::message() const {
    switch (code) {
    case Code::noDisplay: return kNoDisplayText;
    case Code::noMicrophone: return kNoMicrophoneText;
    }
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
