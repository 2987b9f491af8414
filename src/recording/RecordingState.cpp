/*
 * Turns a recording state into a short text by visiting the variant.
 */
#include "recording/RecordingState.h"

namespace mr {

QString RecordingState::description() const {
    // One overload for each alternative: a case added to the variant without one here fails to
    // compile.
    struct Describe {
        QString operator()(const Idle&) const { return QStringLiteral("idle"); }
        QString operator()(const Preparing&) const { return QStringLiteral("preparing"); }
        QString operator()(const Recording&) const { return QStringLiteral("recording"); }
        QString operator()(const Stopping&) const { return QStringLiteral("stopping"); }
        QString operator()(const PendingSave&) const { return QStringLiteral("pendingSave"); }
        QString operator()(const Uploading& s) const {
            // Numbers take their shortest form, so 1.0 reads "uploading(1)".
            return QStringLiteral("uploading(%1)").arg(s.progress);
        }
        QString operator()(const Uploaded& s) const {
            // Both values go in with one arg call, so a "%2" inside the name stays as it is.
            return QStringLiteral("uploaded(%1, %2)").arg(s.name, s.id.value_or(QStringLiteral("nil")));
        }
        QString operator()(const Error& s) const { return QStringLiteral("error(%1)").arg(s.message); }
    };
    return std::visit(Describe{}, value);
}

}  // namespace mr
