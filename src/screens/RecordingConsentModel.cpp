/*
 * Holds the wording of the recording obligations and the state behind the consent dialog. The
 * acceptance tick lives in the object and is gone with it, while the acknowledgement and the
 * reminder choice sit in the user defaults, so needsConsent() can be asked before a sheet exists.
 * Accepting unlocks agree(), which stores the acknowledgement and hands control to the owner's
 * callback.
 */
#include "screens/RecordingConsentModel.h"

#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"
#include "screens/BrowserLink.h"

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kInformEveryone =
    u"You must inform all people whose voices you will record. A spoken disclosure at the start of the recording is the safest practice."_s;
const QString kAllPartyConsent =
    u"In some jurisdictions — California (CIPA), Illinois, Maryland, Massachusetts, Florida, the EU and the UK — the law requires consent from EVERY participant, not just one party."_s;
const QString kVoiceBiometrics =
    u"Voice biometric processing (speaker identification) is opt-in; for users in Illinois it is blocked by default under BIPA."_s;
const QString kAuthority =
    u"You confirm that you have the authority to make this recording on the device, network, or premises where you are recording."_s;
const QString kScreenVideo =
    u"I understand that the screen video will record everything visible on my main display — including private messages, browser tabs, and other open apps — and I have closed anything I don't want captured."_s;

}  // namespace

RecordingConsentModel::RecordingConsentModel(bool recordsVideo, std::function<void()> onAgree,
                                             std::function<void()> onCancel, QObject* parent)
    : QObject(parent), recordsVideo_(recordsVideo), onAgree_(std::move(onAgree)), onCancel_(std::move(onCancel)) {}

bool RecordingConsentModel::needsConsent() {
    if (!UserDefaults::boolValue(acknowledgedKey)) return true;
    // A stored acknowledgement is not enough when the reminder is on: acknowledged and remind both
    // true still asks for consent.
    return UserDefaults::boolValue(remindEachRecordingKey);
}

QStringList RecordingConsentModel::obligations() const { return obligations(recordsVideo_); }

QStringList RecordingConsentModel::obligations(bool recordsVideo) {
    QStringList list{kInformEveryone, kAllPartyConsent, kVoiceBiometrics, kAuthority};
    if (recordsVideo) list << kScreenVideo;
    return list;
}

void RecordingConsentModel::setAcknowledged(bool value) {
    if (acknowledged_ == value) return;
    acknowledged_ = value;
    emit acknowledgedChanged(value);
}

bool RecordingConsentModel::remindEachRecording() const { return UserDefaults::boolValue(remindEachRecordingKey); }

void RecordingConsentModel::setRemindEachRecording(bool value) {
    // Read before the write; afterwards the getter would return the new value and no change would
    // ever be signalled.
    const bool old = remindEachRecording();
    UserDefaults::set(remindEachRecordingKey, value);
    if (old != value) emit remindEachRecordingChanged(value);
}

void RecordingConsentModel::agree() {
    if (!canAgree()) return;
    // Stored before the callback runs, so an onAgree that asks needsConsent() already sees the
    // acknowledgement.
    UserDefaults::set(acknowledgedKey, true);
    if (onAgree_) onAgree_();
}

void RecordingConsentModel::cancel() {
    // A reminder choice made before cancelling stays stored, because its setter wrote it at once.
    if (onCancel_) onCancel_();
}

QString RecordingConsentModel::termsAddress() { return joinLink(BundleInfo::webAddress(), termsPath); }

bool RecordingConsentModel::openTerms() { return openBrowserLinkOrTell(termsAddress()); }

}  // namespace mr
