/*
 * Keeps a status item in step with a recorder and carries out its menu commands. Recorder signals
 * pass through a throttle into updateStatusItem, which chooses the look and starts or stops the
 * pulse; between those updates the pulse timer only swaps the icon. A second timer polls for a
 * system tray, because one may come or go while the app runs. Until applicationDidFinishLaunching
 * has created the item, drawing and menu building do nothing, so a recorder attached earlier first
 * shows up at launch.
 */
#include "app/AppDelegate.h"

#include "account/AuthManager.h"
#include "app/RecorderStatusSource.h"
#include "app/VorpaneUpdater.h"
#include "platform/BundleInfo.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "screens/BrowserLink.h"
#include "screens/Theme.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeySequence>
#include <QSystemTrayIcon>
#include <QWidget>

#include <cmath>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kProductName = u"Mirelvandost"_s;
const QString kRecordingToolTipPrefix = u"Mirelvandost — RECORDING ("_s;
const QString kProcessingToolTip = u"Mirelvandost — processing…"_s;
const QString kIdleToolTip = u"Mirelvandost"_s;
const QString kRecordingDescription = u"Mirelvandost — RECORDING"_s;
const QString kProcessingDescription = u"Mirelvandost — processing"_s;
const QString kIdleDescription = u"Mirelvandost — idle"_s;
const QString kRecordingSymbolFilled = u"record.circle.fill"_s;
const QString kRecordingSymbolOutlined = u"record.circle"_s;
const QString kProcessingSymbol = u"waveform.circle.fill"_s;
const QString kIdleSymbol = u"waveform.circle.fill"_s;
const QString kRecPrefix = u" REC "_s;

const QString kOpenTitle = u"Open Mirelvandost"_s;
const QString kDashboardTitle = u"Open Dashboard in Browser"_s;
const QString kCheckForUpdatesTitle = u"Check for Updates…"_s;
const QString kQuitTitle = u"Quit Mirelvandost"_s;
const QString kDashboardPath = u"/dashboard"_s;
const QString kNoTrayLine = u"🪟 No system tray on this desktop: closing the window minimises it instead of hiding it"_s;
const QString kTrayFoundLine = u"🪟 System tray found: the status item is shown there"_s;

}  // namespace

// The clock is kept by reference, so it must outlive the delegate, whose timers and throttle run
// on it.
AppDelegate::AppDelegate(Options options)
    : clock_(*options.clock),
      showInSystemTray_(options.showInSystemTray),
      quit_([] { QCoreApplication::quit(); }) {}

AppDelegate::~AppDelegate() {
    // The tray goes before the item it shows.
    tray_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    statusBarItem_ = std::make_unique<StatusItem>();
    updateStatusItem();
    buildMenu();
    // Without the tray option the item still exists with its look and menu, but there is no
    // presenter and no polling, and isTrayShown stays false.
    if (!showInSystemTray_) return;
    tray_ = std::make_unique<TrayPresenter>(*statusBarItem_);
    trayAvailable_ = QSystemTrayIcon::isSystemTrayAvailable();
    if (!trayAvailable_) logLine(kNoTrayLine);
    trayTimer_ = clock_.startTimer(this, trayCheckInterval, true, [this] { checkTray(); });
}

bool AppDelegate::isTrayShown() const { return tray_ && trayAvailable_; }

void AppDelegate::checkTray() {
    if (!tray_) return;
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    // Acts only on a change, so the log line and the window handling happen once per transition
    // and not on every two-second poll.
    if (available == trayAvailable_) return;
    trayAvailable_ = available;
    if (available) {
        logLine(kTrayFoundLine);
        tray_->reshow();
        return;
    }
    logLine(kNoTrayLine);
    // Qt counts a minimised window as visible, so only a truly hidden one is brought back, and it
    // comes back minimised so as not to jump in front of the user.
    if (QWidget* window = mainWindow_.data(); window && !window->isVisible()) window->showMinimized();
}

void AppDelegate::attach(RecorderStatusSource* recorder) {
    // The old connections go before the throttle: their lambdas hold a raw pointer to it, and a
    // signal arriving after the reset would use a deleted object.
    for (const QMetaObject::Connection& c : cancellables_) disconnect(c);
    cancellables_.clear();
    throttle_.reset();

    recorder_ = recorder;
    if (recorder) {
        // The subscription holds the delegate through `this` as the context:
        // it ends with the delegate.
        throttle_ = std::make_unique<Throttle>(clock_, this, redrawInterval, [this] { updateStatusItem(); });
        Throttle* throttle = throttle_.get();
        auto signal = [throttle] { throttle->signal(); };
        cancellables_ << connect(recorder, &RecorderStatusSource::isRecordingChanged, this, signal);
        cancellables_ << connect(recorder, &RecorderStatusSource::isProcessingChanged, this, signal);
        cancellables_ << connect(recorder, &RecorderStatusSource::elapsedChanged, this, signal);
    }
    // Drawn at once rather than through the throttle, so a new recorder shows without delay, and
    // attaching null returns the item to idle and ends the pulse.
    updateStatusItem();
}

// Builds a fresh button each time, so nothing of the previous look carries over. Recording takes
// precedence when the recorder reports both states, and no recorder means idle.
void AppDelegate::updateStatusItem() {
    if (!statusBarItem_) return;
    const RecorderStatusSource* recorder = recorder_.data();
    const bool recording = recorder && recorder->isRecording();
    const bool processing = recorder && recorder->isProcessing();

    StatusButton button;
    if (recording) {
        // Comes before the icon is chosen: a newly started pulse sets the toggle, so the first
        // recording icon is the filled one.
        startPulse();
        applyRecordingIcon(button);
        const double e = recorder ? recorder->elapsed() : 0;
        button.title = recordingTitle(e);
        button.toolTip = kRecordingToolTipPrefix + formatElapsed(e) + u")"_s;
    } else if (processing) {
        stopPulse();
        applyProcessingIcon(button);
        button.title.clear();
        button.toolTip = kProcessingToolTip;
    } else {
        stopPulse();
        applyIdleIcon(button);
        button.title.clear();
        button.toolTip = kIdleToolTip;
    }
    statusBarItem_->setButton(std::move(button));
}

void AppDelegate::applyRecordingIcon(StatusButton& button) const {
    button.symbol = pulseToggle_ ? kRecordingSymbolFilled : kRecordingSymbolOutlined;
    button.imageDescription = kRecordingDescription;
    button.paletteColor = theme::red();
    button.isTemplate = false;
    button.imageSize = {18, 18};
}

void AppDelegate::applyProcessingIcon(StatusButton& button) const {
    button.symbol = kProcessingSymbol;
    button.imageDescription = kProcessingDescription;
    button.paletteColor = theme::orange();
    button.isTemplate = false;
    button.imageSize = {18, 18};
}

void AppDelegate::applyIdleIcon(StatusButton& button) const {
    button.symbol = kIdleSymbol;
    button.imageDescription = kIdleDescription;
    // Idle uses the same symbol as processing; the missing colour and the template flag are what
    // set them apart.
    button.paletteColor.reset();
    button.isTemplate = true;
    button.imageSize = {18, 18};
}

QList<StatusTitleRun> AppDelegate::recordingTitle(double elapsed) {
    return {
        StatusTitleRun{kRecPrefix, theme::red(), 11, true, false},
        StatusTitleRun{formatElapsed(elapsed), theme::primary(), 11, false, true},
    };
}

QString AppDelegate::formatElapsed(double seconds) {
    // Truncated toward zero; negative and non-finite values count as 0.
    long long s = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(seconds) : 0;
    // Hours appear from 3600 seconds on and are not padded: 3599 gives "59:59", 3600 gives
    // "1:00:00" and 3725 gives "1:02:05".
    if (s >= 3600) {
        return QString::asprintf("%lld:%02lld:%02lld", s / 3600, (s % 3600) / 60, s % 60);
    }
    return QString::asprintf("%02lld:%02lld", (s % 3600) / 60, s % 60);
}

void AppDelegate::startPulse() {
    // Every update while recording calls this. Restarting the timer each time, as often as every
    // 250 ms, would keep putting off the 1500 ms tick and the icon would never blink.
    if (pulseTimer_) return;
    pulseToggle_ = true;
    pulseTimer_ = clock_.startTimer(this, pulseInterval, true, [this] { pulseTick(); });
}

void AppDelegate::stopPulse() {
    pulseTimer_.reset();
    pulseToggle_ = false;
}

// Changes the icon on a copy of the current button, so the title and tooltip stay as the last
// update left them. Outside recording it draws nothing; stopping the timer is left to
// updateStatusItem.
void AppDelegate::pulseTick() {
    pulseToggle_ = !pulseToggle_;
    if (!statusBarItem_ || !recorder_ || !recorder_->isRecording()) return;
    StatusButton button = statusBarItem_->button();
    applyRecordingIcon(button);
    statusBarItem_->setButton(std::move(button));
}

// Builds a whole new menu and hands its ownership to the status item. The delegate is the receiver
// of each connection, so Qt drops them when either side is destroyed.
void AppDelegate::buildMenu() {
    if (!statusBarItem_) return;
    auto menu = std::make_unique<QMenu>();
    connect(menu->addAction(kOpenTitle), &QAction::triggered, this, &AppDelegate::showMainWindow);
    menu->addSeparator();
    connect(menu->addAction(kDashboardTitle), &QAction::triggered, this, &AppDelegate::openDashboard);
    menu->addSeparator();
    connect(menu->addAction(kCheckForUpdatesTitle), &QAction::triggered, this, &AppDelegate::checkForUpdates);
    menu->addSeparator();
    QAction* quit = menu->addAction(kQuitTitle);
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, &AppDelegate::quitApp);
    statusBarItem_->setMenu(std::move(menu));
}

void AppDelegate::setMainWindow(QWidget* window) { mainWindow_ = window; }

void AppDelegate::showMainWindow() {
    QWidget* window = mainWindow_.data();
    if (!window) return;
    window->show();
    // show() makes a hidden window visible but leaves a minimised one minimised, so that case
    // needs showNormal. Raising and activating come last, once there is a window on screen to
    // bring forward.
    if (window->isMinimized()) window->showNormal();
    window->raise();
    window->activateWindow();
}

void AppDelegate::openDashboard() {
    QString base = BundleInfo::serverBase();
    // A stored server address replaces the built-in one only once an AuthManager has been set;
    // before that the built-in address is used even if another is stored.
    if (auth_) {
        if (const std::optional<QString> stored = UserDefaults::string(AuthManager::serverKey)) base = *stored;
    }
    // Trimmed of its trailing "/", so the link never holds "//".
    openBrowserLinkOrTell(joinLink(base, kDashboardPath));
}

void AppDelegate::checkForUpdates() {
    if (updater_) updater_->checkForUpdates();
}

void AppDelegate::quitApp() {
    // Calling an empty std::function throws, so a handler set to nothing turns quitting into a
    // no-op.
    if (quit_) quit_();
}

}  // namespace mr
