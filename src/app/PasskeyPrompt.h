#pragma once

#include "account/PasskeyManager.h"

#include <QPointer>
#include <QString>

#include <map>
#include <memory>

class QDialog;
class QWidget;

namespace mr {

// The user-presence prompt of the app's passkey authenticator: a window-modal
// dialog over the main window or its open sheet (else the active one, else a new window) naming
// the site and the account, with Continue and Cancel. Main thread only.
class PasskeyPrompt : public UserPresencePrompt {
public:
    PasskeyPrompt();
    ~PasskeyPrompt() override;

    void ask(quint64 ceremony, const PresenceRequest& request, std::function<void(bool)> done) override;
    void dismiss(quint64 ceremony) override;

    // The open dialog of a ceremony (tests drive it).
    QDialog* dialog(quint64 ceremony) const;
    // The window the dialog attaches to first.
    void setMainWindow(QWidget* window) { mainWindow_ = window; }
    // The main window when shown (or the modal sheet open over it), else the
    // active window, else none.
    QWidget* anchor() const;

    static QString title(PresenceRequest::Kind kind);
    static QString message(const PresenceRequest& request);

private:
    std::map<quint64, QPointer<QDialog>> open_;
    QPointer<QWidget> mainWindow_;
    QPointer<QWidget> ownWindow_;
    // Answered dialogs are deleted later, possibly after this prompt: their handlers check it still lives.
    std::shared_ptr<int> alive_ = std::make_shared<int>();
};

}  // namespace mr
