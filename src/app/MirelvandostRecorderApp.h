#pragma once

#include "app/MainTabView.h"
#include "screens/RecordingsListView.h"

#include <QObject>
#include <QWidget>

#include <functional>
#include <memory>

class QApplication;

namespace mr {

class AppDelegate;
class AuthManager;
class PasskeyManager;
class PasskeyPrompt;
class SoftwareAuthenticator;
class ContentView;
class Clock;
class DesktopParts;
class ScreenContentSource;
class SpeechRecognizerService;
class RecorderStatusSource;
class AudioRecorder;
class FloatingPanelController;
class VorpaneUpdater;

// The one window: it shows the window root at its fixed size. Closing it hides
// it while a system tray holds the status item (whose open command brings it
// back); without a tray it is minimised instead, so it stays within reach.
class AppWindow : public QWidget {
    Q_OBJECT
public:
    explicit AppWindow(ContentView* content, QWidget* parent = nullptr);
    ContentView* content() const { return content_; }
    // Whether a tray can bring the window back now (no tray when unset).
    void setTrayShown(std::function<bool()> trayShown) { trayShown_ = std::move(trayShown); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    ContentView* content_;
    std::function<bool()> trayShown_;
};

// The application: owns the desktop's parts, the session manager, the recorder, the updater and
// the application delegate for the whole process, and its one window.
class MirelvandostRecorderApp : public QObject {
    Q_OBJECT
public:
    struct Options {
        bool showInSystemTray = true;
        TabScreenFactory screens;  // the default screens when empty
    };

    // The process entry: the application's main loop; returns when it quits.
    static int main(int argc, char** argv);

    MirelvandostRecorderApp();
    explicit MirelvandostRecorderApp(Options options);
    ~MirelvandostRecorderApp() override;

    // Builds the window scene and shows it; the delegate's launch step follows
    // once the main loop runs.
    void body();

    AuthManager& auth() const { return *auth_; }
    RecorderStatusSource* recorder() const { return recorder_; }
    AudioRecorder& audioRecorder() const { return *audioRecorder_; }
    VorpaneUpdater& updater() const { return updater_; }
    AppDelegate& appDelegate() const { return *appDelegate_; }
    AppWindow* window() const { return window_.get(); }
    // The process's floating transcript panel (also FloatingPanelController::shared()).
    FloatingPanelController& floatingPanel() const { return *floatingPanel_; }

    // What the Recordings tab's "Live" opens a meeting's transcript with.
    static LiveTranscriptOpener liveTranscriptOpener();
    // The tab screens on the app's recorder: the Record and Join Meeting screens, the others as the shell has them.
    // The recorder, content source and clock outlive the factory.
    static TabScreenFactory defaultScreens(AudioRecorder& recorder, ScreenContentSource& screenContent, Clock& clock,
                                           SpeechRecognizerService& speech);
    // The shell's passkey sheet: the passkey management view, made anew for each opening.
    static MainTabView::PasskeysSheetFactory passkeysSheet();

    // The window's commands.
    static QKeySequence checkForUpdatesShortcut();
    static QKeySequence quitShortcut();

    // The recording files a quit leaves behind (waiting to be saved or for a
    // retry of their upload), as the log lists them.
    static QStringList keptFilesLines(const AudioRecorder& recorder);

protected:
    // The quit shortcut from every window of the app, the sheets' included.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Options options_;
    // First made and last gone: everything below is built on it.
    std::unique_ptr<DesktopParts> parts_;
    std::unique_ptr<AuthManager> auth_;
    // The app's own passkey authenticator, its prompt and the one ceremony manager.
    std::unique_ptr<SoftwareAuthenticator> authenticator_;
    std::unique_ptr<PasskeyPrompt> passkeyPrompt_;
    std::unique_ptr<PasskeyManager> passkeyManager_;
    std::unique_ptr<AudioRecorder> audioRecorder_;
    std::unique_ptr<RecorderStatusSource> recorderStatus_;
    RecorderStatusSource* recorder_ = nullptr;
    VorpaneUpdater& updater_;
    std::unique_ptr<AppDelegate> appDelegate_;
    std::unique_ptr<FloatingPanelController> floatingPanel_;
    std::unique_ptr<AppWindow> window_;
};

}  // namespace mr
