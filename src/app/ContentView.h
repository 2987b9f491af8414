#pragma once

#include "app/LoginView.h"

#include "app/MainTabView.h"

#include <QPointer>
#include <QWidget>

namespace mr {

class AuthManager;
class LoginView;
class RecorderStatusSource;

// The window's root: the signed-in shell while a user is signed in, else the
// sign-in screen. Until the session manager has read the stored session (the
// desktop may be asking to unlock the keyring) it shows neither: a plain page,
// with a waiting line once that takes a while. Each time it comes on screen it
// hands the recorder the session manager and checks the session.
class ContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int fixedWidth = 480;
    static constexpr int fixedHeight = 680;

    ContentView(AuthManager& auth, RecorderStatusSource* recorder, TabScreenFactory screens = {},
                QWidget* parent = nullptr);
    ~ContentView() override;

    LoginView* loginView() const;
    MainTabView* mainTabView() const;
    // The page shown while the session is restored; null once a screen shows.
    QWidget* waitingView() const;
    // How long the waiting page stays plain before its line shows.
    static constexpr int waitingNoteDelayMs = 1500;

    // How the sign-in screen runs a passkey sign-in; without one its button stays disabled.
    void setPasskeySignIn(LoginView::PasskeySignIn signIn);
    // How the shell builds its passkey sheet; without one it offers no passkey management.
    void setPasskeysSheet(MainTabView::PasskeysSheetFactory factory);

signals:
    // Each time the content comes on screen (the scene's own action follows it).
    void appeared();
    // Once, when the window first shows its content.
    void firstShown();

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void onAppear();
    void showRoot();

    AuthManager& auth_;
    RecorderStatusSource* recorder_;
    TabScreenFactory screens_;
    LoginView::PasskeySignIn passkeySignIn_;
    MainTabView::PasskeysSheetFactory passkeysSheet_;
    QPointer<QWidget> screen_;
    QPointer<QWidget> waiting_;
    bool loggedInShown_ = false;
    bool firstPaint_ = true;
};

}  // namespace mr
