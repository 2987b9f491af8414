#include "app/MirelvandostRecorderApp.h"

#include "account/AuthManager.h"
#include "app/AppDelegate.h"
#include "app/AudioRecorderStatus.h"
#include "app/RecorderStatusSource.h"
#include "app/ContentView.h"
#include "app/VorpaneUpdater.h"
#include "platform/Log.h"
#include "platform/Clock.h"
#include "screens/JoinMeetingView.h"
#include "screens/Kit.h"
#include "screens/RecorderView.h"
#include "screens/Theme.h"

#include <QAction>
#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kDisplayName = u"Mirelvandost"_s;
const QString kDesktopFileName = u"com.mirelvandost.recorder"_s;
const QString kCheckForUpdatesTitle = u"Check for Updates…"_s;
const QString kQuitTitle = u"Quit Mirelvandost"_s;
const QString kWindowShownLine = u"✅ Window shown"_s;

}  // namespace

AppWindow::AppWindow(ContentView* content, QWidget* parent) : QWidget(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content_);
    // The window takes the content's fixed size; the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindowIcon(kit::appIcon());
    setWindowTitle(kDisplayName);
}

int MirelvandostRecorderApp::main(int argc, char** argv) {
    QApplication application(argc, argv);
    MirelvandostRecorderApp app;
    app.body();
    return application.exec();
}

MirelvandostRecorderApp::MirelvandostRecorderApp() : MirelvandostRecorderApp(Options{}) {}

MirelvandostRecorderApp::MirelvandostRecorderApp(Options options)
    : options_(std::move(options)),
      auth_(std::make_unique<AuthManager>()),
      audioRecorder_(std::make_unique<AudioRecorder>()),
      recorderStatus_(std::make_unique<AudioRecorderStatus>(audioRecorder_.get())),
      recorder_(recorderStatus_.get()),
      updater_(VorpaneUpdater::shared()),
      appDelegate_(std::make_unique<AppDelegate>(AppDelegate::Options{nullptr, options_.showInSystemTray})) {
    if (!options_.screens) options_.screens = defaultScreens(*audioRecorder_);
}

TabScreenFactory MirelvandostRecorderApp::defaultScreens(AudioRecorder& recorder) {
    return [&recorder](AppTab tab, const TabScreenContext& context) -> QWidget* {
        switch (tab) {
        case AppTab::record: return new RecorderView(recorder, context.auth);
        case AppTab::join: return new JoinMeetingView(context.auth, Clock::system(), context.onJoined);
        case AppTab::recordings: break;
        }
        return makeDefaultTabScreen(tab, context);
    };
}

MirelvandostRecorderApp::~MirelvandostRecorderApp() {
    window_.reset();
    appDelegate_.reset();
    recorderStatus_.reset();
    audioRecorder_.reset();
}

QKeySequence MirelvandostRecorderApp::checkForUpdatesShortcut() { return QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_U); }

QKeySequence MirelvandostRecorderApp::quitShortcut() { return QKeySequence(Qt::CTRL | Qt::Key_Q); }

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

    // The scene's own action, each time its content comes on screen.
    connect(content, &ContentView::appeared, this, [this] {
        appDelegate_->setAuth(auth_.get());
        appDelegate_->setUpdater(&updater_);
        appDelegate_->attach(recorder_);
    });
    connect(content, &ContentView::firstShown, this, [] { logLine(kWindowShownLine); });
    appDelegate_->setMainWindow(window_.get());

    auto* checkForUpdates = new QAction(kCheckForUpdatesTitle, window_.get());
    checkForUpdates->setShortcut(checkForUpdatesShortcut());
    checkForUpdates->setShortcutContext(Qt::ApplicationShortcut);
    connect(checkForUpdates, &QAction::triggered, this, [this] { updater_.checkForUpdates(); });
    window_->addAction(checkForUpdates);

    auto* quit = new QAction(kQuitTitle, window_.get());
    quit->setShortcut(quitShortcut());
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, [this] { appDelegate_->quitApp(); });
    window_->addAction(quit);

    window_->show();
    // Launching has finished once the main loop runs.
    QTimer::singleShot(0, appDelegate_.get(), [this] { appDelegate_->applicationDidFinishLaunching(); });
}

}  // namespace mr
