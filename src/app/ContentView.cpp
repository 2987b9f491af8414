#include "app/ContentView.h"

#include "account/AuthManager.h"
#include "app/LoginView.h"
#include "app/RecorderStatusSource.h"
#include "screens/Kit.h"
#include "screens/Theme.h"

#include <QLabel>
#include <QPainter>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kWaitingForKeyringText = u"Waiting for your keyring to unlock…"_s;

// Plain at first, so a quick restore shows nothing at all; the line comes only
// when the desktop's unlock prompt is likely up.
QWidget* makeWaitingView() {
    auto* view = new QWidget();
    auto* layout = new QVBoxLayout(view);
    auto* note = kit::makeLabel(kWaitingForKeyringText, theme::font(theme::TextStyle::callout), theme::secondary(), view);
    note->setAlignment(Qt::AlignCenter);
    note->setVisible(false);
    layout->addWidget(note, 0, Qt::AlignCenter);
    QTimer::singleShot(ContentView::waitingNoteDelayMs, note, [note] { note->setVisible(true); });
    return view;
}

}  // namespace

ContentView::ContentView(AuthManager& auth, RecorderStatusSource* recorder, TabScreenFactory screens,
                         QWidget* parent)
    : QWidget(parent), auth_(auth), recorder_(recorder), screens_(std::move(screens)) {
    setFixedSize(fixedWidth, fixedHeight);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(&auth_, &AuthManager::isLoggedInChanged, this, &ContentView::showRoot);
    connect(&auth_, &AuthManager::restored, this, &ContentView::showRoot);
    showRoot();
}

ContentView::~ContentView() = default;

LoginView* ContentView::loginView() const { return qobject_cast<LoginView*>(screen_.data()); }

MainTabView* ContentView::mainTabView() const { return qobject_cast<MainTabView*>(screen_.data()); }

QWidget* ContentView::waitingView() const { return waiting_.data(); }

void ContentView::setPasskeySignIn(LoginView::PasskeySignIn signIn) {
    passkeySignIn_ = std::move(signIn);
    if (auto* login = qobject_cast<LoginView*>(screen_.data())) login->setPasskeySignIn(passkeySignIn_);
}

void ContentView::setPasskeysSheet(MainTabView::PasskeysSheetFactory factory) {
    passkeysSheet_ = std::move(factory);
    if (auto* shell = qobject_cast<MainTabView*>(screen_.data())) shell->setPasskeysSheet(passkeysSheet_);
}

void ContentView::showRoot() {
    if (!auth_.isRestored()) {
        // Neither screen yet: the sign-in screen would flash before a restored shell.
        if (!waiting_) {
            waiting_ = makeWaitingView();
            layout()->addWidget(waiting_);
            if (isVisible()) waiting_->show();
        }
        return;
    }
    if (waiting_) {
        waiting_->hide();
        waiting_->deleteLater();
        waiting_ = nullptr;
    }
    const bool loggedIn = auth_.isLoggedIn();
    if (screen_ && loggedIn == loggedInShown_) return;
    loggedInShown_ = loggedIn;
    // Each branch is built anew when it becomes active: every sign-in starts
    // on the Record tab, every sign-in screen with empty fields.
    if (screen_) {
        screen_->hide();
        screen_->deleteLater();
    }
    QWidget* next = nullptr;
    if (loggedIn) {
        auto* shell = new MainTabView(auth_, recorder_, screens_);
        if (passkeysSheet_) shell->setPasskeysSheet(passkeysSheet_);
        next = shell;
    } else {
        auto* login = new LoginView(auth_);
        if (passkeySignIn_) login->setPasskeySignIn(passkeySignIn_);
        next = login;
    }
    layout()->addWidget(next);
    screen_ = next;
    if (isVisible()) next->show();
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window coming back from minimised is no new appearance.
    if (!event->spontaneous()) onAppear();
}

void ContentView::onAppear() {
    if (recorder_) recorder_->setAuthManager(&auth_);
    // Not kept: the check reports through the session's state.
    auth_.validateSession();
    emit appeared();
}

void ContentView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), theme::windowBackground());
    if (firstPaint_) {
        firstPaint_ = false;
        emit firstShown();
    }
}

}  // namespace mr
