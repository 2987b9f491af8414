#pragma once

#include <QAbstractButton>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QLabel;
class QVBoxLayout;

namespace mr {

class AuthManager;
class RecorderStatusSource;
class MainTabView;
class PulseModifier;

namespace kit {
class TextButton;
}

// The avatar's text: the initials of a name (see the definition for the rule).
QString userInitials(const QString& name);

// The three tabs of the signed-in shell; the raw value is the visible label.
enum class AppTab { record, recordings, join };

const std::array<AppTab, 3>& allAppTabs();
QString appTabRawValue(AppTab tab);
// The tab whose raw value equals the text exactly; none otherwise.
std::optional<AppTab> appTabFromRawValue(const QString& rawValue);
// The tab's symbol name.
QString appTabIcon(AppTab tab);

// Builds a tab's screen; it lives only while its tab is selected. The Join
// Meeting screen calls `onJoined` after a bot was sent.
struct TabScreenContext {
    AuthManager& auth;
    RecorderStatusSource* recorder;
    std::function<void()> onJoined;
};
using TabScreenFactory = std::function<QWidget*(AppTab tab, const TabScreenContext& context)>;

// The screens the shell shows today: an empty view per tab until each tab's
// screen exists.
QWidget* makeDefaultTabScreen(AppTab tab, const TabScreenContext& context);

// One button of the tab bar.
class TabButton : public QAbstractButton {
    Q_OBJECT
public:
    TabButton(AppTab tab, QWidget* parent = nullptr);
    AppTab tab() const { return tab_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    AppTab tab_;
};

// The round avatar of the header: the user's initials on orange.
class AvatarButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit AvatarButton(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};

// The profile popover: a popup under the avatar. A press on the avatar while it
// is open only closes it (the avatar does not get the click and reopen it).
class UserMenu : public QWidget {
    Q_OBJECT
public:
    UserMenu(QWidget* anchor, QWidget* parent);

    QLabel* nameLabel() const { return name_; }
    QLabel* emailLabel() const { return email_; }
    kit::TextButton* managePasskeysButton() const { return managePasskeys_; }
    kit::TextButton* signOutButton() const { return signOut_; }

    void setUser(const QString& name, const QString& email);
    // Below the anchor, its trailing edge on the anchor's.
    void placeUnderAnchor();

signals:
    void closed();
    void managePasskeysClicked();
    void signOutClicked();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    QWidget* anchor_;
    QLabel* name_;
    QLabel* email_;
    kit::TextButton* managePasskeys_;
    kit::TextButton* signOut_;
};

// The signed-in shell: header, tab bar and the selected tab's screen.
//
// Main thread only. The shell is built anew at every sign-in, so it starts on
// the Record tab with the popover and the passkey sheet closed.
class MainTabView : public QWidget {
    Q_OBJECT
public:
    // Builds the passkey sheet (a window-modal dialog on `parent`); without one
    // the profile menu offers no passkey management.
    using PasskeysSheetFactory = std::function<QDialog*(QWidget* parent, AuthManager& auth)>;

    MainTabView(AuthManager& auth, RecorderStatusSource* recorder, TabScreenFactory screens = {},
                QWidget* parent = nullptr);
    ~MainTabView() override;

    AppTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(AppTab tab);
    TabButton* tabButton(AppTab tab) const;
    QWidget* tabContent() const { return content_.data(); }
    QWidget* header() const { return header_; }

    void setPasskeysSheet(PasskeysSheetFactory factory);

    // The header's popover and sheet.
    bool showLogout() const { return showLogout_; }
    void setShowLogout(bool show);
    bool showPasskeys() const { return showPasskeys_; }
    void setShowPasskeys(bool show);

    // The popover's two actions.
    void openPasskeys();
    void signOut();

    // The header's parts tests read.
    QWidget* recordingPill() const { return recordingPill_; }
    QWidget* videoBadge() const { return videoBadge_; }
    PulseModifier* recordingPulse() const { return recordingPulse_; }
    AvatarButton* avatarButton() const { return avatar_; }
    UserMenu* userMenu() const { return userMenu_; }
    QDialog* passkeysSheet() const { return passkeysSheet_.data(); }

signals:
    void selectedTabChanged(AppTab tab);

private:
    QWidget* buildHeader();
    QWidget* buildBrandTitle();
    QWidget* buildCapsule(const QString& text, const QColor& tint, bool pulse);
    void showContent();
    void refreshRecording();
    void refreshUser();

    AuthManager& auth_;
    RecorderStatusSource* recorder_;
    TabScreenFactory screens_;
    PasskeysSheetFactory passkeysFactory_;
    AppTab selectedTab_ = AppTab::record;
    bool showLogout_ = false;
    bool showPasskeys_ = false;
    std::array<TabButton*, 3> buttons_{};
    QWidget* header_ = nullptr;
    QWidget* recordingPill_ = nullptr;
    QWidget* videoBadge_ = nullptr;
    PulseModifier* recordingPulse_ = nullptr;
    AvatarButton* avatar_ = nullptr;
    UserMenu* userMenu_ = nullptr;
    QPointer<QDialog> passkeysSheet_;
    QVBoxLayout* layout_ = nullptr;
    QPointer<QWidget> content_;
};

}  // namespace mr
