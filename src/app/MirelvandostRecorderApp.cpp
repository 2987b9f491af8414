/*
 * Starts the desktop recorder, wires its long-lived objects together and takes them down again.
 * main first settles whether this process is the primary instance; the primary builds the
 * application object, calls body to make the window, then runs the Qt event loop. The constructor
 * creates the services, body connects them to the window's content, and the destructor releases
 * them in an order that respects the plain pointers and references between them. After the loop
 * ends, main logs the recording files still waiting on disk.
 */
#include "app/MirelvandostRecorderApp.h"

#include "account/AuthManager.h"
#include "account/PasskeyManager.h"
#include "account/SoftwareAuthenticator.h"
#include "app/PasskeyPrompt.h"
#include "app/PasskeysView.h"
#include "platform/BundleInfo.h"
#include "account/HttpClient.h"
#include "app/AppDelegate.h"
#include "app/AudioRecorderStatus.h"
#include "app/RecorderStatusSource.h"
#include "app/ContentView.h"
#include "app/DesktopParts.h"
#include "app/VorpaneUpdater.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/ProxySettings.h"
#include "platform/ScreenContent.h"
#include "platform/SingleInstance.h"
#include "recording/AudioRecorder.h"
#include "screens/FloatingPanelController.h"
#include "screens/JoinMeetingView.h"
#include "screens/RecordingsListView.h"
#include "screens/Kit.h"
#include "screens/RecorderView.h"
#include "screens/Theme.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QTimer>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kDisplayName = u"Mirelvandost"_s;
// Desktops match this against the base name of the installed .desktop file, so the two must change
// together; it carries no ".desktop" suffix.
const QString kDesktopFileName = u"com.mirelvandost.recorder"_s;
const QString kCheckForUpdatesTitle = u"Check for Updates…"_s;
const QString kQuitTitle = u"Quit Mirelvandost"_s;
const QString kWindowShownLine = u"✅ Window shown"_s;
const QString kAlreadyRunningLine = u"🪟 Mirelvandost is already running: showing its window"_s;
const QString kNoAnswerLine =
    u"❌ Mirelvandost is already running but its window could not be shown; quit it from its tray menu, or end it, and start again"_s;
const QString kKeptFilePrefix = u"📁 Kept for a later upload: "_s;

}  // namespace

AppWindow::AppWindow(ContentView* content, QWidget* parent) : QWidget(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The layout reparents the content to this window, which then deletes it; content_ is
    // therefore a plain pointer.
    layout->addWidget(content_);
    // The window takes the content's fixed size; the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindowIcon(kit::appIcon());
    setWindowTitle(kDisplayName);
}

void AppWindow::closeEvent(QCloseEvent* event) {
    // An unset callback counts as no tray, and testing it first avoids calling an empty
    // std::function, which would throw. The base handler accepts the event, so Qt hides the
    // window, while the process lives on because body turns off quitting on the last closed
    // window.
    if (trayShown_ && trayShown_()) {
        QWidget::closeEvent(event);
        return;
    }
    // Hidden without a tray, the window could never be opened again.
    event->ignore();
    showMinimized();
}

int MirelvandostRecorderApp::main(int argc, char** argv) {
    QApplication application(argc, argv);
    // One app per user: two would record into one private folder and share one keyring entry.
    SingleInstance instance;
    // A second process ends here, before any recorder or session object exists. It exits with 0 if
    // the running instance answered the request to show its window, and with 1 if it did not.
    if (!instance.tryBecomePrimary()) {
        if (instance.activatePrimary()) {
            logLine(kAlreadyRunningLine);
            return 0;
        }
        logLine(kNoAnswerLine);
        return 1;
    }
    // Every request of the app follows the desktop's proxy settings.
    installProxySettings(ProxySettings::fromEnvironment());
    // Declared after the QApplication, so it is destroyed first and its widgets never outlive the
    // QApplication they need.
    MirelvandostRecorderApp app;
    connect(&instance, &SingleInstance::activationRequested, &app, [&app] { app.appDelegate().showMainWindow(); });
    app.body();
    const int status = application.exec();
    // Read after the loop has ended but before app is destroyed, since the paths come from its
    // recorder.
    for (const QString& line : keptFilesLines(app.audioRecorder())) logLine(line);
    return status;
}

QStringList MirelvandostRecorderApp::keptFilesLines(const AudioRecorder& recorder) {
    QStringList paths;
    // Skips empty paths, duplicates and files no longer on disk, and keeps the order of first
    // mention. If a.wav is both the failed upload and the pending output, it is listed once, at
    // its first place.
    auto add = [&paths](const QString& path) {
        if (!path.isEmpty() && !paths.contains(path) && QFileInfo::exists(path)) paths << path;
    };
    if (const std::optional<QString>& failed = recorder.failedUploadURL()) {
        add(*failed);
        for (const QString& companion : recorder.companionURLs(*failed)) add(companion);
    }
    // An output path alone is not enough: it counts only while the recorder's state is a pending
    // save.
    if (recorder.state().is<RecordingState::PendingSave>() && recorder.outputURL()) {
        add(*recorder.outputURL());
        for (const QString& companion : recorder.companionURLs(*recorder.outputURL())) add(companion);
    }
    QStringList lines;
    for (const QString& path : paths) lines << kKeptFilePrefix + path;
    return lines;
}

bool MirelvandostRecorderApp::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && watched->isWidgetType()) {
        auto* key = static_cast<QKeyEvent*>(event);
        // The whole combination must match, so Ctrl+Q quits but Ctrl+Shift+Q passes through.
        // Returning true consumes the press, which keeps it from the focused widget and its
        // parents.
        if (QKeySequence(key->keyCombination()) == quitShortcut()) {
            appDelegate_->quitApp();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

MirelvandostRecorderApp::MirelvandostRecorderApp() : MirelvandostRecorderApp(Options{}) {}

// Members are initialised in the order the header declares them, not the order written here.
// parts_ must come before the session and recorder that use its services, and the authenticator
// and prompt before the manager that takes references to them.
MirelvandostRecorderApp::MirelvandostRecorderApp(Options options)
    : options_(std::move(options)),
      parts_(std::make_unique<DesktopParts>()),
      auth_(std::make_unique<AuthManager>(parts_->secretStore())),
      authenticator_(std::make_unique<SoftwareAuthenticator>()),
      passkeyPrompt_(std::make_unique<PasskeyPrompt>()),
      passkeyManager_(std::make_unique<PasskeyManager>(BundleInfo::relyingParty(), *authenticator_, *passkeyPrompt_)),
      audioRecorder_(std::make_unique<AudioRecorder>(parts_->recorderServices())),
      recorderStatus_(std::make_unique<AudioRecorderStatus>(audioRecorder_.get())),
      recorder_(recorderStatus_.get()),
      updater_(VorpaneUpdater::shared()),
      appDelegate_(std::make_unique<AppDelegate>(AppDelegate::Options{&parts_->clock(), options_.showInSystemTray})),
      floatingPanel_(std::make_unique<FloatingPanelController>(parts_->clock(), http::network())) {
    auth_->setPasskeyManager(passkeyManager_.get());
    // Filled in here rather than in Options because the default factory refers to the recorder and
    // desktop parts, which did not exist when options_ was initialised.
    if (!options_.screens) options_.screens = defaultScreens(*audioRecorder_, parts_->screenContent(), parts_->clock(),
                                                             parts_->speechService());
}

LiveTranscriptOpener MirelvandostRecorderApp::liveTranscriptOpener() {
    return [](const QString& meetingId, const QString& serverURL, const QString& token) {
        // The panel is looked up at each call, so the opener holds no pointer to it; with no
        // shared panel the call does nothing.
        if (FloatingPanelController* panel = FloatingPanelController::shared()) panel->show(meetingId, serverURL, token);
    };
}

MainTabView::PasskeysSheetFactory MirelvandostRecorderApp::passkeysSheet() {
    return [](QWidget* parent, AuthManager& auth) -> QDialog* { return new PasskeysView(auth, parent); };
}

TabScreenFactory MirelvandostRecorderApp::defaultScreens(AudioRecorder& recorder, ScreenContentSource& screenContent,
                                                         Clock& clock, SpeechRecognizerService& speech) {
    // The lambda keeps references, not copies, so it must not be called after the recorder or the
    // services are gone.
    return [&recorder, &screenContent, &clock, &speech](AppTab tab, const TabScreenContext& context) -> QWidget* {
        switch (tab) {
        case AppTab::record: return new RecorderView(recorder, context.auth, screenContent, clock, speech);
        case AppTab::join: return new JoinMeetingView(context.auth, clock, context.onJoined);
        case AppTab::recordings: return new RecordingsListView(context.auth, clock, liveTranscriptOpener());
        }
        return makeDefaultTabScreen(tab, context);
    };
}

// The panel and window go first, while the objects they were given still exist. The session drops
// its pointer to the passkey manager before that is freed, the manager goes before its prompt, and
// the status source before the recorder it was built on. The authenticator, session and parts then
// follow, in that order, by normal member destruction.
MirelvandostRecorderApp::~MirelvandostRecorderApp() {
    floatingPanel_.reset();
    window_.reset();
    auth_->setPasskeyManager(nullptr);
    passkeyManager_.reset();
    passkeyPrompt_.reset();
    appDelegate_.reset();
    recorderStatus_.reset();
    audioRecorder_.reset();
}

QKeySequence MirelvandostRecorderApp::checkForUpdatesShortcut() { return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U); }

QKeySequence MirelvandostRecorderApp::quitShortcut() { return QKeySequence(Qt::CTRL | Qt::Key_Q); }

// Must run before the event loop, as it creates the window and queues the delegate's launch step.
void MirelvandostRecorderApp::body() {
    if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        theme::apply(*application);
        application->setApplicationDisplayName(kDisplayName);
        QGuiApplication::setDesktopFileName(kDesktopFileName);
        // Closing the window never ends the process: quit comes from the menu or its shortcut.
        application->setQuitOnLastWindowClosed(false);
        application->setWindowIcon(kit::appIcon());
    }

    auto* content = new ContentView(*auth_, recorder_, options_.screens);
    window_ = std::make_unique<AppWindow>(content);
    passkeyPrompt_->setMainWindow(window_.get());
    // Not kept: the sign-in reports through the session's state.
    content->setPasskeySignIn([auth = auth_.get()](std::optional<QString> email) { auth->signInWithPasskey(email); });
    content->setPasskeysSheet(passkeysSheet());

    // The scene's own action, each time its content comes on screen.
    connect(content, &ContentView::appeared, this, [this] {
        // Repeated on each appearance, so these calls must stay harmless when made again with the
        // same objects.
        appDelegate_->setAuth(auth_.get());
        appDelegate_->setUpdater(&updater_);
        appDelegate_->attach(recorder_);
    });
    connect(content, &ContentView::firstShown, this, [] { logLine(kWindowShownLine); });
    appDelegate_->setMainWindow(window_.get());

    auto* checkForUpdates = new QAction(kCheckForUpdatesTitle, window_.get());
    checkForUpdates->setShortcut(checkForUpdatesShortcut());
    // Works from whichever window of the app is active; the quit action below keeps Qt's default,
    // which covers its own window.
    checkForUpdates->setShortcutContext(Qt::ApplicationShortcut);
    connect(checkForUpdates, &QAction::triggered, this, [this] { updater_.checkForUpdates(); });
    window_->addAction(checkForUpdates);

    auto* quit = new QAction(kQuitTitle, window_.get());
    quit->setShortcut(quitShortcut());
    connect(quit, &QAction::triggered, this, [this] { appDelegate_->quitApp(); });
    window_->addAction(quit);
    // A shortcut of the window is blocked while a modal sheet is open: the key
    // itself is caught for every window of the app.
    QCoreApplication::instance()->installEventFilter(this);
    // Asked again at each close, so a tray that comes or goes while the app runs changes what
    // closing does.
    window_->setTrayShown([this] { return appDelegate_->isTrayShown(); });

    // Shown after the connections above are made, so the content's first appearance finds its
    // handlers in place.
    window_->show();
    // Launching has finished once the main loop runs.
    QTimer::singleShot(0, appDelegate_.get(), [this] { appDelegate_->applicationDidFinishLaunching(); });
}

}  // namespace mr
