#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QLineEdit;

namespace mr {

class AuthManager;
class Clock;

namespace kit {
class Card;
class ErrorRow;
class FilledButton;
}  // namespace kit

// One meeting service the backend can send a bot to, with the name of its image.
struct SupportedPlatform {
    QString displayName;
    QString imageName;
};

// The Join Meeting tab: the user pastes a meeting link and the backend sends a
// recording bot into that meeting. After a bot was sent the screen waits 1.5 s
// and calls `onJoined` (the shell then shows the Recordings tab).
//
// Main thread only. A join request is not kept by the screen: it runs to its
// end after the screen has gone, and `onJoined` still runs then; the request
// touches the screen only while it exists.
class JoinMeetingView : public QWidget {
    Q_OBJECT
public:
    JoinMeetingView(AuthManager& auth, Clock& clock, std::function<void()> onJoined, QWidget* parent = nullptr);
    ~JoinMeetingView() override;

    // The four services, in the order the screen lists them.
    static const std::array<SupportedPlatform, 4>& supportedPlatforms();
    // The link with blanks (spaces and tabs) removed from both ends; line breaks stay.
    static QString trimmedLink(const QString& link);
    // Our own neutral picture for a service's image name (a null image for unknown names).
    static QImage platformImage(const QString& imageName, int pixelSize, qreal devicePixelRatio = 1.0);

    // The join action of the button and of Return in the link field. Does
    // nothing for a blank link or while a request runs.
    void join();

    QString meetingURL() const;
    bool joining() const { return joining_; }
    std::optional<QString> error() const { return error_; }
    bool success() const { return success_; }

    // The parts tests drive and read.
    QLineEdit* linkField() const { return linkField_; }
    kit::FilledButton* joinButton() const { return joinButton_; }
    kit::Card* errorRow() const { return errorRow_; }
    kit::ErrorRow* errorMessage() const { return errorMessage_; }
    kit::Card* successRow() const { return successRow_; }
    QLabel* successLabel() const { return successLabel_; }
    // The chips in table order.
    const std::array<QWidget*, 4>& platformChips() const { return chips_; }

private:
    static QCoro::Task<> sendBot(QPointer<JoinMeetingView> self, AuthManager& auth, Clock& clock,
                                 std::function<void()> onJoined, QString link);
    QWidget* buildForm();
    QWidget* buildPlatforms();
    void refresh();

    AuthManager& auth_;
    Clock& clock_;
    std::function<void()> onJoined_;
    bool joining_ = false;
    std::optional<QString> error_;
    bool success_ = false;

    kit::Card* errorRow_ = nullptr;
    kit::ErrorRow* errorMessage_ = nullptr;
    kit::Card* successRow_ = nullptr;
    QLabel* successLabel_ = nullptr;
    QLineEdit* linkField_ = nullptr;
    kit::FilledButton* joinButton_ = nullptr;
    std::array<QWidget*, 4> chips_{};
};

}  // namespace mr
