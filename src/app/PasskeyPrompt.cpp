#include "app/PasskeyPrompt.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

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
    for (auto& [id, dialog] : open_) delete dialog.data();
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
    if (mainWindow_ && mainWindow_->isVisible()) return mainWindow_;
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
    QFont font = heading->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() + 2);
    heading->setFont(font);
    auto* text = new QLabel(message(request), dialog);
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
    // Closing the window any other way counts as Cancel.
    QObject::connect(dialog, &QDialog::finished, dialog, [this, ceremony, done = std::move(done)](int result) {
        if (open_.erase(ceremony) == 0) return;  // dismissed: nobody waits
        done(result == QDialog::Accepted);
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
