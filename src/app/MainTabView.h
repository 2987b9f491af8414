#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

class QVBoxLayout;

namespace mr {

class AuthManager;
class RecorderStatusSource;
class MainTabView;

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

// The signed-in shell: header, tab bar and the selected tab's screen.
class MainTabView : public QWidget {
    Q_OBJECT
public:
    MainTabView(AuthManager& auth, RecorderStatusSource* recorder, TabScreenFactory screens = {},
                QWidget* parent = nullptr);
    ~MainTabView() override;

    AppTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(AppTab tab);
    TabButton* tabButton(AppTab tab) const;
    QWidget* tabContent() const { return content_.data(); }
    QWidget* header() const { return header_; }

    // The header's popover and sheet (its own screen opens them).
    bool showLogout = false;
    bool showPasskeys = false;

signals:
    void selectedTabChanged(AppTab tab);

private:
    QWidget* buildHeader();
    void showContent();

    AuthManager& auth_;
    RecorderStatusSource* recorder_;
    TabScreenFactory screens_;
    AppTab selectedTab_ = AppTab::record;
    std::array<TabButton*, 3> buttons_{};
    QWidget* header_ = nullptr;
    QVBoxLayout* layout_ = nullptr;
    QPointer<QWidget> content_;
};

}  // namespace mr
