#pragma once

#include "account/APIClient.h"
#include "account/Recording.h"
#include "screens/Kit.h"

#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace mr {

class AuthManager;
class Clock;
class RecordingRow;

// Opens the floating live transcript of a meeting (the app wires the panel in).
using LiveTranscriptOpener =
    std::function<void(const QString& meetingId, const QString& serverURL, const QString& token)>;

// The meeting statuses that count as an active bot (exact text).
bool isActiveMeetingStatus(const QString& status);

// Batches shown by one member (the lowest `batch_index`, missing as 0, ties in
// server order), then everything newest first by `created_at`: by instant
// where both times are server times, by text otherwise; missing dates last.
std::vector<Recording> groupAndSortRecordings(const std::vector<Recording>& recordings);

// One active meeting bot: pulsing dot, code and platform, "Live" and "Stop".
class ActiveMeetingRow : public QWidget {
    Q_OBJECT
public:
    ActiveMeetingRow(Meeting meeting, bool stopping, std::function<void()> onStop, std::function<void()> onLive,
                     QWidget* parent = nullptr);

    const Meeting& meeting() const { return meeting_; }
    bool stopping() const { return stopping_; }
    bool hovering() const { return hovering_; }
    QAbstractButton* liveButton() const { return live_; }
    QAbstractButton* stopButton() const { return stop_; }
    QString platformText() const;
    kit::ElidedLabel* codeLabel() const { return code_; }
    QWidget* dot() const { return dot_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    Meeting meeting_;
    bool stopping_;
    bool hovering_ = false;
    QWidget* dot_ = nullptr;
    kit::ElidedLabel* code_ = nullptr;
    QLabel* platform_ = nullptr;
    QAbstractButton* live_ = nullptr;
    QAbstractButton* stop_ = nullptr;
};

// The Recordings tab: the active meeting bots and the uploaded recordings.
//
// Loads both lists together when built, whenever the application becomes
// active while it exists, on refresh and "Retry", and after a bot stop; the
// newest load decides what shows. Main thread only. The first load and a
// stop with its polls run in coroutines the view does not own: they keep
// going after the view has gone and touch it only while it exists. The auth
// manager and the clock outlive every such coroutine (the app owns them).
class RecordingsListView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMaxStopPolls = 8;
    static constexpr std::chrono::milliseconds kStopPollInterval{2000};

    RecordingsListView(AuthManager& auth, Clock& clock, LiveTranscriptOpener openLive, QWidget* parent = nullptr);
    ~RecordingsListView() override;

    // One full load of both lists (spinner on until the newest load ends).
    QCoro::Task<> load();
    // The server base for links, as stored (or the built-in one).
    static QString serverURL();

    // "Stop": asks the server to stop the bot, then reads the meetings every
    // 2 s until it has left the active statuses (at most 8 times) and reloads.
    void stopBot(const Meeting& meeting);
    // "Live": the meeting's transcript in the floating panel; nothing without a token.
    void openLiveTranscript(const Meeting& meeting);

    bool loading() const { return loading_; }
    const std::vector<Recording>& recordings() const { return recordings_; }
    const std::vector<Meeting>& meetings() const { return meetings_; }
    std::vector<Meeting> activeMeetings() const;
    bool isStopping(const QString& meetingId) const { return stoppingIds_.contains(meetingId); }
    std::optional<QString> loadError() const { return loadError_; }
    // The message of the last failed stop, shown while its bot is listed.
    std::optional<QString> stopError() const;

    // The parts tests drive and read.
    QAbstractButton* refreshButton() const;
    qreal refreshAngle() const;
    QWidget* spinnerRow() const { return spinnerRow_; }
    QWidget* activeSection() const { return activeSection_; }
    QWidget* errorBox() const { return errorBox_; }
    QLabel* errorText() const { return errorText_; }
    QAbstractButton* retryButton() const { return retry_; }
    QWidget* emptyState() const { return emptyState_; }
    QList<RecordingRow*> recordingRows() const;
    QList<ActiveMeetingRow*> meetingRows() const;

private:
    struct StopFailure {
        QString meetingId;
        QString message;
    };
    class RefreshButton;

    static QCoro::Task<> runLoad(QPointer<RecordingsListView> self, AuthManager& auth, quint64 generation);
    static QCoro::Task<> runStop(QPointer<RecordingsListView> self, AuthManager& auth, Clock& clock, Meeting meeting);
    void apply(quint64 generation, RecordingsFetchResult result, std::vector<Meeting> meetings);
    void rebuild();
    QWidget* buildErrorBox();
    QWidget* buildEmptyState();

    AuthManager& auth_;
    Clock& clock_;
    LiveTranscriptOpener openLive_;

    std::vector<Recording> recordings_;
    std::vector<Meeting> meetings_;
    bool loading_ = true;
    QSet<QString> stoppingIds_;
    std::optional<QString> loadError_;
    std::optional<StopFailure> stopFailure_;
    quint64 loadsStarted_ = 0;
    quint64 loadApplied_ = 0;

    RefreshButton* refresh_ = nullptr;
    QWidget* spinnerRow_ = nullptr;
    QVBoxLayout* bodyLayout_ = nullptr;
    QWidget* body_ = nullptr;
    QWidget* activeSection_ = nullptr;
    QWidget* errorBox_ = nullptr;
    QLabel* errorText_ = nullptr;
    QAbstractButton* retry_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QWidget* list_ = nullptr;
};

}  // namespace mr
