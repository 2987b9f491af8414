#include "app/PasskeyPrompt.h"

#include "screens/Theme.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <utility>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kSignInTitle = u"Sign in with Passkey"_s;
const QString kAddTitle = u"Add a passkey"_s;
const QString kSignInMessage = u"Sign in to %1 as %2 with the passkey kept in your keyring?"_s;
const QString kAddMessage = u"Create a passkey for %2 on %1? Its key stays in your keyring."_s;
const QString kContinue = u"Continue"_s;
const QString kCancel = u"Cancel"_s;

}  // namespace

PasskeyPrompt::PasskeyPrompt() = default;

PasskeyPrompt::~PasskeyPrompt() {
    // Nobody is answered any more: the map is emptied before the dialogs go.
    const auto open = std::exchange(open_, {});
    for (const auto& [id, dialog] : open) delete dialog.data();
    delete ownWindow_.data();
}

QString PasskeyPrompt::title(PresenceRequest::Kind kind) {
    return kind == PresenceRequest::Kind::signIn ? kSignInTitle : kAddTitle;
}

QString PasskeyPrompt::message(const PresenceRequest& request) {
    const QString text = request.kind == PresenceRequest::Kind::signIn ? kSignInMessage : kAddMessage;
    return text.arg(request.site, request.account);
}

QWidget* PasskeyPrompt::anchor() const {
    if (mainWindow_ && mainWindow_->isVisible()) {
        // A sheet open over the main window (the passkey sheet) takes the prompt,
        // so the prompt blocks the window the user acted in.
        if (QWidget* modal = QApplication::activeModalWidget()) {
            for (QWidget* w = modal->parentWidget(); w; w = w->parentWidget()) {
                if (w == mainWindow_) return modal;
            }
        }
        return mainWindow_;
    }
    return QApplication::activeWindow();
}

void PasskeyPrompt::ask(quint64 ceremony, const PresenceRequest& request, std::function<void(bool)> done) {
    QWidget* parent = anchor();
    if (!parent) {
        if (!ownWindow_) ownWindow_ = new QWidget();
        parent = ownWindow_;
    }
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(u"passkeyPrompt"_s);
    dialog->setWindowTitle(title(request.kind));
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(14);
    auto* heading = new QLabel(title(request.kind), dialog);
    // The app's fonts are sized in pixels, so the heading takes its own size.
    heading->setFont(theme::font(theme::TextStyle::title3, QFont::Bold));
    auto* text = new QLabel(message(request), dialog);
    text->setFont(theme::font(theme::TextStyle::body));
    text->setObjectName(u"passkeyPromptMessage"_s);
    text->setWordWrap(true);
    text->setMinimumWidth(320);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* confirm = buttons->addButton(kContinue, QDialogButtonBox::AcceptRole);
    buttons->addButton(kCancel, QDialogButtonBox::RejectRole);
    confirm->setDefault(true);
    layout->addWidget(heading);
    layout->addWidget(text);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Closing the window any other way counts as Cancel; so does the dialog going
    // away with the window it stands on (a sheet closed under it).
    auto answer = std::make_shared<std::function<void(bool)>>(std::move(done));
    QObject::connect(dialog, &QDialog::finished, dialog, [this, ceremony, answer](int result) {
        if (open_.erase(ceremony) == 0) return;  // dismissed: nobody waits
        (*answer)(result == QDialog::Accepted);
    });
    QObject::connect(dialog, &QObject::destroyed, [this, alive = std::weak_ptr<int>(alive_), ceremony, answer] {
        if (alive.expired() || open_.erase(ceremony) == 0) return;  // answered or dismissed before
        (*answer)(false);
    });
    open_[ceremony] = dialog;
    dialog->open();
}

void PasskeyPrompt::dismiss(quint64 ceremony) {
    auto it = open_.find(ceremony);
    if (it == open_.end()) return;
    QPointer<QDialog> dialog = it->second;
    open_.erase(it);
    if (dialog) dialog->reject();
}

QDialog* PasskeyPrompt::dialog(quint64 ceremony) const {
    auto it = open_.find(ceremony);
    return it == open_.end() ? nullptr : it->second.data();
}

}  // namespace mr
