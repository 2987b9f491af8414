#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace mr {

// What the recording-consent sheet knows and does: the obligations it lists,
// the two stored settings, the rule that decides whether consent is needed,
// and agreeing. The sheet's widget only shows it.
class RecordingConsentModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool acknowledged READ acknowledged WRITE setAcknowledged NOTIFY acknowledgedChanged)
    Q_PROPERTY(bool remindEachRecording READ remindEachRecording WRITE setRemindEachRecording NOTIFY
                   remindEachRecordingChanged)
public:
    // User defaults (Booleans; a missing key reads as false).
    static inline const QString acknowledgedKey = QStringLiteral("consent_v1_acknowledged");
    static inline const QString remindEachRecordingKey = QStringLiteral("consent_v1_remind_each_recording");
    // On the service's built-in web address.
    static inline const QString termsPath = QStringLiteral("/terms#recording-consent");

    RecordingConsentModel(bool recordsVideo, std::function<void()> onAgree, std::function<void()> onCancel,
                          QObject* parent = nullptr);

    // True when consent was never acknowledged, else the remind-each-recording setting.
    // Read from the user defaults on every call.
    static bool needsConsent();

    bool recordsVideo() const { return recordsVideo_; }
    // The obligations in order; the screen-video one only for a video recording.
    QStringList obligations() const;
    static QStringList obligations(bool recordsVideo);

    // "I understand and accept these obligations.": starts false with every sheet.
    bool acknowledged() const { return acknowledged_; }
    void setAcknowledged(bool value);
    // The agree action is possible only once the obligations are accepted.
    bool canAgree() const { return acknowledged_; }

    // "Remind me before every recording": stored at once on every change.
    bool remindEachRecording() const;
    void setRemindEachRecording(bool value);

    // Stores the acknowledgement, then runs onAgree. Does nothing until acknowledged.
    void agree();
    // Runs onCancel and nothing else.
    void cancel();

    // The terms page on the built-in web address.
    static QString termsAddress();
    // Opens it in the browser when it forms an http(s) address; false otherwise.
    static bool openTerms();

signals:
    void acknowledgedChanged(bool value);
    void remindEachRecordingChanged(bool value);

private:
    bool recordsVideo_;
    std::function<void()> onAgree_;
    std::function<void()> onCancel_;
    bool acknowledged_ = false;
};

}  // namespace mr
