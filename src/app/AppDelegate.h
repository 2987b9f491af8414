#pragma once

#include "app/RecorderStatusSource.h"
#include "app/StatusItem.h"
#include "app/Throttle.h"
#include "platform/Clock.h"

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QWidget;

namespace mr {

class AuthManager;
class VorpaneUpdater;

// Owns the status item: its looks follow the recorder (idle, recording with
// the elapsed time, processing), and its menu opens the window or the web
// dashboard, checks for updates or quits.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    struct Options {
        Clock* clock = nullptr;  // required
        bool showInSystemTray = true;
    };

    static constexpr Millis redrawInterval{250};
    static constexpr Millis pulseInterval{1500};
    // How often the desktop is asked whether a system tray is there.
    static constexpr Millis trayCheckInterval{2000};

    explicit AppDelegate(Options options);
    ~AppDelegate() override;

    // Creates the status item in its idle look and builds its menu.
    void applicationDidFinishLaunching();

    // Follows the recorder from now on; replaces an earlier subscription.
    void attach(RecorderStatusSource* recorder);
    void updateStatusItem();
    void buildMenu();

    void startPulse();
    void stopPulse();
    void pulseTick();

    // The status item is on a system tray now: closing the window may hide it.
    bool isTrayShown() const;
    // Follows the tray coming and going: shows the item on a new tray; without
    // one, a hidden window comes back minimised so the app is never out of reach.
    void checkTray();

    void applyRecordingIcon(StatusButton& button) const;
    void applyProcessingIcon(StatusButton& button) const;
    void applyIdleIcon(StatusButton& button) const;

    static QList<StatusTitleRun> recordingTitle(double elapsed);
    static QString formatElapsed(double seconds);

    // Menu actions.
    void showMainWindow();
    void openDashboard();
    void checkForUpdates();
    void quitApp();

    // Handed over by the scene each time the window content is shown.
    void setAuth(AuthManager* auth) { auth_ = auth; }
    void setUpdater(VorpaneUpdater* updater) { updater_ = updater; }
    // The application's window list: its one window.
    void setMainWindow(QWidget* window);
    // What quitting does (ends the event loop; tests watch it instead).
    void setQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }

    StatusItem* statusBarItem() const { return statusBarItem_.get(); }
    AuthManager* auth() const { return auth_; }
    VorpaneUpdater* updater() const { return updater_; }
    RecorderStatusSource* recorder() const { return recorder_.data(); }
    bool pulseToggle() const { return pulseToggle_; }
    bool isPulsing() const { return pulseTimer_ != nullptr; }
    int subscriptionCount() const { return static_cast<int>(cancellables_.size()); }

private:
    Clock& clock_;
    bool showInSystemTray_;
    std::unique_ptr<StatusItem> statusBarItem_;
    std::unique_ptr<TrayPresenter> tray_;
    AuthManager* auth_ = nullptr;
    VorpaneUpdater* updater_ = nullptr;
    QPointer<RecorderStatusSource> recorder_;
    QList<QMetaObject::Connection> cancellables_;
    std::unique_ptr<Throttle> throttle_;
    std::unique_ptr<ClockTimer> pulseTimer_;
    std::unique_ptr<ClockTimer> trayTimer_;
    bool trayAvailable_ = false;
    bool pulseToggle_ = false;
    QPointer<QWidget> mainWindow_;
    std::function<void()> quit_;
};

}  // namespace mr
