// The app on a desktop as users have it: a window manager (openbox), with and
// without a tray host (tint2), and launched twice.
#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "app/AppDelegate.h"
#include "app/MirelvandostRecorderApp.h"
#include "platform/UserDefaults.h"
#include "screens/RecordingConsentView.h"
#include "support/TestEnv.h"

#include <QDialog>
#include <QLineEdit>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace mr {
namespace {

using namespace Qt::StringLiterals;

constexpr int kDeadlineMs = 15000;

QByteArray run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    p.waitForFinished(kDeadlineMs);
    return p.readAllStandardOutput();
}

bool windowManagerRuns() {
    return run(u"xprop"_s, {u"-root"_s, u"_NET_SUPPORTING_WM_CHECK"_s}).contains("window id");
}

// Whether the X tree shows a window named `name` inside the tray host's window.
bool dockedInTray(const QString& name) {
    const QList<QByteArray> lines = run(u"xwininfo"_s, {u"-root"_s, u"-tree"_s}).split('\n');
    qsizetype trayIndent = -1;
    for (const QByteArray& line : lines) {
        const qsizetype indent = line.size() - line.trimmed().size();
        if (trayIndent >= 0 && indent <= trayIndent) trayIndent = -1;
        if (line.contains("(\"tint2\" \"Tint2\")")) {
            trayIndent = indent;
            continue;
        }
        if (trayIndent >= 0 && line.contains(('"' + name + '"').toUtf8())) return true;
    }
    return false;
}

// A helper process of the desktop, ended with the test.
class DesktopProcess {
public:
    explicit DesktopProcess(const QString& program) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, {});
    }
    ~DesktopProcess() { stop(); }
    bool started() { return process_.waitForStarted(kDeadlineMs); }
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

private:
    QProcess process_;
};

// One window manager and tray host at a time on the display: "Serial". The
// window manager runs for the whole suite: windows of this process outlive a
// test's app only as X resources, and a manager that restarts under them may
// leave the next window unmanaged.
class DesktopOnX11Serial : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) return;
        // A window manager that ended leaves its mark on the root window: clear it,
        // so the wait below sees this one arrive.
        run(u"xprop"_s, {u"-root"_s, u"-remove"_s, u"_NET_SUPPORTING_WM_CHECK"_s});
        windowManager_ = new DesktopProcess(u"openbox"_s);
        if (windowManager_->started()) (void)QTest::qWaitFor(windowManagerRuns, kDeadlineMs);  // SetUp asserts it
    }
    static void TearDownTestSuite() {
        delete windowManager_;
        windowManager_ = nullptr;
    }
    void SetUp() override {
        MR_REQUIRE_ENV(X11);
        MR_REQUIRE_ENV(Keyring);
        ASSERT_TRUE(windowManager_ && windowManagerRuns()) << "openbox did not take the display";
    }
    void TearDown() override { tray_.reset(); }

    void startTray() {
        tray_ = std::make_unique<DesktopProcess>(u"tint2"_s);
        ASSERT_TRUE(tray_->started()) << "tint2 did not start";
        ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kDeadlineMs));
    }

    static inline DesktopProcess* windowManager_ = nullptr;
    std::unique_ptr<DesktopProcess> tray_;
};

TEST_F(DesktopOnX11Serial, WithoutATrayClosingMinimisesAndATrayThatComesLaterShowsTheItem) {
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    MirelvandostRecorderApp app;
    app.body();
    AppWindow* window = app.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kDeadlineMs));
    QTest::qWait(100);  // launching finishes on the main loop
    EXPECT_FALSE(app.appDelegate().isTrayShown());

    // Closed without a tray: minimised, never hidden out of reach.
    window->close();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isMinimized(); }, kDeadlineMs));

    // A tray host started later gets the status item.
    startTray();
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.appDelegate().isTrayShown(); }, kDeadlineMs));
    EXPECT_TRUE(QTest::qWaitFor([] { return dockedInTray(u"Mirelvandost"_s); }, kDeadlineMs))
        << run(u"xwininfo"_s, {u"-root"_s, u"-tree"_s}).toStdString();

    // With the tray there, closing hides the window; the item brings it back.
    app.appDelegate().showMainWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible() && !window->isMinimized(); }, kDeadlineMs));
    window->close();
    EXPECT_FALSE(window->isVisible());

    // The tray goes away while the window is hidden: the window comes back, minimised.
    tray_->stop();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !app.appDelegate().isTrayShown(); }, kDeadlineMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, kDeadlineMs));
}

TEST_F(DesktopOnX11Serial, TheQuitShortcutWorksFromASheetAndFromTheWindow) {
    MirelvandostRecorderApp app;
    int quits = 0;
    app.appDelegate().setQuitHandler([&] { ++quits; });
    app.body();
    AppWindow* window = app.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kDeadlineMs));

    // A window-modal sheet with a text field in focus, as the consent sheet is.
    QDialog sheet(window);
    sheet.setWindowModality(Qt::WindowModal);
    auto* field = new QLineEdit(&sheet);
    (new QVBoxLayout(&sheet))->addWidget(field);
    sheet.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, kDeadlineMs));
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1);
    sheet.close();

    QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2);
    // Plain Q types as usual.
    QTest::keyClick(window, Qt::Key_Q);
    EXPECT_EQ(quits, 2);
}

// The built program launched twice: one process remains, and its window is
// shown and raised again.
TEST_F(DesktopOnX11Serial, ASecondLaunchShowsTheFirstOnesWindowAndEnds) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home.path());
    env.insert(u"XDG_CONFIG_HOME"_s, home.path() + u"/.config"_s);
    env.insert(u"XDG_RUNTIME_DIR"_s, home.path() + u"/runtime"_s);
    QDir().mkpath(home.path() + u"/runtime"_s);
    QFile::setPermissions(home.path() + u"/runtime"_s, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.remove(u"QT_QPA_PLATFORM"_s);

    QProcess first;
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::MergedChannels);
    first.start(QStringLiteral(MR_APP_PROGRAM), {});
    ASSERT_TRUE(first.waitForStarted(kDeadlineMs));
    QByteArray firstOutput;
    auto stopFirst = qScopeGuard([&] {
        first.terminate();
        if (!first.waitForFinished(5000)) {
            first.kill();
            first.waitForFinished(5000);
        }
    });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            firstOutput += first.readAll();
            return firstOutput.contains("✅ Window shown");
        },
        kDeadlineMs))
        << firstOutput.toStdString();
    const QByteArray id =
        run(u"xdotool"_s, {u"search"_s, u"--onlyvisible"_s, u"--classname"_s, u"^MirelvandostRecorder$"_s}).trimmed();
    ASSERT_FALSE(id.isEmpty());
    ASSERT_FALSE(id.contains('\n')) << "more than one window: " << id.toStdString();

    // Put away: minimised by the window manager, not on screen.
    run(u"xdotool"_s, {u"windowminimize"_s, QString::fromLatin1(id)});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return run(u"xdotool"_s, {u"search"_s, u"--onlyvisible"_s, u"--classname"_s, u"^MirelvandostRecorder$"_s})
                .trimmed()
                .isEmpty();
        },
        kDeadlineMs));

    QProcess second;
    second.setProcessEnvironment(env);
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(QStringLiteral(MR_APP_PROGRAM), {});
    ASSERT_TRUE(second.waitForFinished(kDeadlineMs)) << "the second launch did not end";
    const QByteArray secondOutput = second.readAll();
    EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
    EXPECT_TRUE(secondOutput.contains("already running")) << secondOutput.toStdString();
    EXPECT_FALSE(secondOutput.contains("✅ Window shown")) << secondOutput.toStdString();

    // The first one lives on, its window on screen and in front.
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return run(u"xdotool"_s, {u"search"_s, u"--onlyvisible"_s, u"--classname"_s, u"^MirelvandostRecorder$"_s})
                       .trimmed() == id;
        },
        kDeadlineMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return run(u"xdotool"_s, {u"getactivewindow"_s}).trimmed() == id; }, kDeadlineMs));
}

// Started signed in on a fresh installation, the Record tab opens the consent
// sheet while the window manager is still placing the window: the sheet must
// still come up over the window, not in a corner of the screen.
TEST_F(DesktopOnX11Serial, TheConsentSheetOfAStartSignedInOpensOverTheWindow) {
    UserDefaults::clearForTesting();
    UserDefaults::set(AuthManager::serverKey, u"http://127.0.0.1:9"_s);  // nothing answers: no verdict, still signed in
    KeychainStore::save(AuthManager::tokenKey, u"stored-token"_s);
    struct Cleanup {
        ~Cleanup() {
            KeychainStore::remove(AuthManager::tokenKey);
            UserDefaults::clearForTesting();
        }
    } cleanup;

    MirelvandostRecorderApp app;
    app.body();
    AppWindow* window = app.window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window, kDeadlineMs));
    RecordingConsentView* sheet = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            sheet = window->findChild<RecordingConsentView*>();
            return sheet && sheet->isVisible();
        },
        kDeadlineMs));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, kDeadlineMs));
    const auto overTheWindow = [&] { return window->frameGeometry().contains(sheet->frameGeometry().center()); };
    EXPECT_TRUE(QTest::qWaitFor(overTheWindow, 3000))
        << "sheet at " << sheet->frameGeometry().x() << "," << sheet->frameGeometry().y() << ", window at "
        << window->frameGeometry().x() << "," << window->frameGeometry().y();
}

}  // namespace
}  // namespace mr
