/*
 * Reads windows, applications and displays from a live X server and checks them against what the
 * tests put there. A separate client connection creates windows, client lists and monitors, then
 * the source is asked for its content and the result is searched by window ID. Tests that set a
 * client list or add a monitor start a private server, so they don't disturb a shared display. The
 * desktop name lookups run on files in temporary folders, reached through XDG variables that are
 * set for one scope and then restored.
 */
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/QtPrinters.h"
#include "platform/X11ScreenContentSource.h"
#include "support/PrivateXServer.h"
#include "support/TestEnv.h"
#include "support/X11TestClient.h"

using mr::ShareableContent;
using mr::ShareableWindow;
using mr::X11ScreenContentSource;
using mr::test::PrivateXServer;
using mr::test::TestWindowOptions;
using mr::test::X11TestClient;

namespace {

// The pointer leads into content.windows, so it holds only while that content lives. A null result
// means that the window was not listed.
const ShareableWindow* findWindow(const ShareableContent& content, xcb_window_t id) {
    for (const ShareableWindow& w : content.windows)
        if (w.windowID == id) return &w;
    return nullptr;
}

// Counting, rather than finding, lets a test notice an application that is listed twice.
int countApplication(const ShareableContent& content, const QString& cls) {
    int n = 0;
    for (const auto& a : content.applications) n += a.bundleIdentifier == cls ? 1 : 0;
    return n;
}

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is read in the initialisers, before the body overwrites it. had_ is kept apart
    // because qgetenv gives an empty array both for an unset variable and for an empty one.
    ScopedEnv(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
    // A variable that did not exist is removed again instead of being left empty.
    ~ScopedEnv() { had_ ? qputenv(name_, old_) : qunsetenv(name_); }

private:
    // Just the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* name_;
    QByteArray old_;
    bool had_;
};

void writeFile(const QString& path, const QByteArray& body) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // A failed ASSERT leaves this helper but not the test that called it. On success the file is
    // flushed and closed when f goes out of scope.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body);
}

// This is a macro because FAIL and GTEST_SKIP return from the function they stand in, and here
// that has to be the test itself. A server that does not run is a failure where the test
// environment is required and a skip elsewhere. The do-while makes the whole a single statement.
#define MR_REQUIRE_PRIVATE_X(server)                                                      \
    do {                                                                                  \
        if (!(server).running()) {                                                        \
            if (::mr::test::mrTestEnvRequired()) FAIL() << (server).error().toStdString(); \
            GTEST_SKIP() << (server).error().toStdString();                               \
        }                                                                                 \
    } while (0)

}  // namespace

// Without a window manager the top-level windows carrying WM_STATE are the clients.
TEST(X11ScreenContentSourceTest, ReadsTopLevelWindowsThatCarryWmState) {
    MR_REQUIRE_ENV(X11);
    X11TestClient x;
    ASSERT_TRUE(x.connected()) << "xcb error " << x.connectionError();
    // The process number makes titles and classes unique, so windows of other programs on the same
    // display can't upset the counts below.
    const QString tag = QString::number(QCoreApplication::applicationPid());
    const QString alpha = "MrAlpha" + tag, bravo = "MrBravo" + tag, charlie = "mrcharlie" + tag;

    QTemporaryDir data;
    // The file name is the class in lower case, while the window carries it in mixed case. The
    // Name under the action group and the German Name are decoys, and the escape \s stands for a
    // space, so the expected result is "Alpha Studio".
    writeFile(data.path() + "/applications/" + alpha.toLower() + ".desktop",
              "[Desktop Action New]\nName=Not this\n[Desktop Entry]\nType=Application\nName[de]=Alpha Deutsch\nName=Alpha\\sStudio\n");
    ScopedEnv home("XDG_DATA_HOME", data.path().toLocal8Bit());

    // This window has both kinds of title, and the plain one must lose.
    const auto a1 = x.createWindow(TestWindowOptions().title(QString("Ünïcode one %1").arg(tag)).plainTitle("ignored").instance("alpha").cls(alpha).processID(4242).at(QRect(40, 50, 320, 240)));
    const auto a2 = x.createWindow(TestWindowOptions().title("Alpha hidden").cls(alpha).unmapped());
    const auto b1 = x.createWindow(TestWindowOptions().plainTitle(QString("Bravo caf\u00e9 %1").arg(tag)).cls(bravo));
    const auto c1 = x.createWindow(TestWindowOptions().title("").plainTitle("Charlie").instance(charlie));
    const auto bare = x.createWindow(TestWindowOptions());
    // It shares its class with b1 but has no WM_STATE, which matters again once b1 is closed.
    const auto unmanaged = x.createWindow(TestWindowOptions().title("No WM_STATE").cls(bravo).noWmState());

    X11ScreenContentSource source;
    const auto content = source.shareableContent();
    ASSERT_TRUE(content.has_value()) << content.error().message().toStdString();

    const ShareableWindow* w = findWindow(*content, a1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, QString("Ünïcode one %1").arg(tag));
    EXPECT_EQ(w->frame, QRect(40, 50, 320, 240));
    EXPECT_TRUE(w->isOnScreen);
    ASSERT_TRUE(w->owningApplication);
    EXPECT_EQ(w->owningApplication->bundleIdentifier, alpha);
    EXPECT_EQ(w->owningApplication->applicationName, "Alpha Studio");
    EXPECT_EQ(w->processID, 4242u);

    w = findWindow(*content, a2);
    ASSERT_NE(w, nullptr);
    // An unmapped window is still listed, just marked as not on screen.
    EXPECT_FALSE(w->isOnScreen);
    EXPECT_FALSE(w->processID);

    w = findWindow(*content, b1);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, QString("Bravo caf\u00e9 %1").arg(tag));  // WM_NAME is Latin-1
    ASSERT_TRUE(w->owningApplication);
    EXPECT_EQ(w->owningApplication->applicationName, bravo);  // no desktop entry: the class

    w = findWindow(*content, c1);  // empty _NET_WM_NAME falls back to WM_NAME; no class: the instance
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, "Charlie");
    ASSERT_TRUE(w->owningApplication);
    EXPECT_EQ(w->owningApplication->bundleIdentifier, charlie);

    w = findWindow(*content, bare);
    ASSERT_NE(w, nullptr);
    // A window with neither title is reported as having no title, which is different from an empty
    // one.
    EXPECT_FALSE(w->title);
    EXPECT_FALSE(w->owningApplication);

    EXPECT_EQ(findWindow(*content, unmanaged), nullptr);

    // Two windows, a1 and a2, carry this class, yet they make one application.
    EXPECT_EQ(countApplication(*content, alpha), 1);
    EXPECT_EQ(countApplication(*content, bravo), 1);
    EXPECT_EQ(countApplication(*content, charlie), 1);

    // Closed windows are gone from the next request.
    x.destroyWindow(b1);
    const auto after = source.shareableContent();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(findWindow(*after, b1), nullptr);
    // The window without WM_STATE still has this class, so a count of 0 shows that applications
    // come from the listed windows alone.
    EXPECT_EQ(countApplication(*after, bravo), 0);
}

// With a window manager its client list is the whole truth, WM_STATE or not.
TEST(X11ScreenContentSourceTest, FollowsTheWindowManagersClientList) {
    PrivateXServer server;
    MR_REQUIRE_PRIVATE_X(server);
    X11TestClient x(server.display());
    ASSERT_TRUE(x.connected()) << "xcb error " << x.connectionError();
    // The one window without WM_STATE goes on the list and one with it stays off, so the two ways
    // of finding windows give different answers.
    const auto listed = x.createWindow(TestWindowOptions().title("Listed").cls("Listed").noWmState());
    const auto listedToo = x.createWindow(TestWindowOptions().title("Listed too").cls("Listed"));
    const auto notListed = x.createWindow(TestWindowOptions().title("Not listed").cls("Other"));
    // The order is the reverse of creation, so the index checks below prove that the list's own
    // order is kept. The dead ID must be dropped without failing the request, which leaves 2
    // windows of the 3 entries.
    x.setClientList({listedToo, listed, 0x7fffffff /* a window that no longer exists */});

    X11ScreenContentSource source(server.display());
    const auto content = source.shareableContent();
    ASSERT_TRUE(content.has_value()) << content.error().message().toStdString();
    ASSERT_EQ(content->windows.size(), 2u);
    EXPECT_EQ(content->windows[0].windowID, listedToo);
    EXPECT_EQ(content->windows[1].windowID, listed);
    EXPECT_EQ(findWindow(*content, notListed), nullptr);
    ASSERT_EQ(content->applications.size(), 1u);
    EXPECT_EQ(content->applications[0].bundleIdentifier, "Listed");

    // Without the list again, the WM_STATE windows are read.
    x.removeClientList();
    // The same source object is asked again, so it has to look for the list on each request and
    // not remember that there was one.
    const auto plain = source.shareableContent();
    ASSERT_TRUE(plain.has_value());
    EXPECT_NE(findWindow(*plain, notListed), nullptr);
    EXPECT_NE(findWindow(*plain, listedToo), nullptr);
    EXPECT_EQ(findWindow(*plain, listed), nullptr);
}

TEST(X11ScreenContentSourceTest, ListsRandrMonitorsPrimaryFirst) {
    PrivateXServer server(1600, 900);
    MR_REQUIRE_PRIVATE_X(server);
    X11TestClient x(server.display());
    ASSERT_TRUE(x.connected()) << "xcb error " << x.connectionError();
    X11ScreenContentSource source(server.display());

    const auto single = source.shareableContent();
    ASSERT_TRUE(single.has_value()) << single.error().message().toStdString();
    ASSERT_EQ(single->displays.size(), 1u);
    // This copy is compared with the display that has to keep its ID after a monitor is added.
    const mr::ShareableDisplay screen = single->displays[0];
    EXPECT_EQ(screen.width, 1600);
    EXPECT_EQ(screen.height, 900);
    EXPECT_EQ(screen.frame, QRect(0, 0, 1600, 900));
    EXPECT_NE(screen.displayID, 0u);
    EXPECT_FALSE(screen.name.isEmpty());

    // The new monitor covers the right half of the 1600 pixel wide screen and is made primary, so
    // it must come first although it was added last.
    ASSERT_TRUE(x.addMonitor("MR-SIDE", QRect(800, 0, 800, 900), true));
    const auto two = source.shareableContent();
    ASSERT_TRUE(two.has_value());
    ASSERT_EQ(two->displays.size(), 2u);
    EXPECT_EQ(two->displays[0].name, "MR-SIDE");
    EXPECT_TRUE(two->displays[0].isPrimary);
    EXPECT_EQ(two->displays[0].frame, QRect(800, 0, 800, 900));
    EXPECT_NE(two->displays[0].displayID, 0u);
    EXPECT_NE(two->displays[0].displayID, screen.displayID);
    // The first display moves from index 0 to index 1 but keeps its ID, so an ID chosen earlier
    // still names the same display.
    EXPECT_EQ(two->displays[1].displayID, screen.displayID);
}

TEST(X11ScreenContentSourceTest, AnUnreachableServerIsAConnectionError) {
    // The part after the colon is not a number, so this names no display, and the test needs no
    // running server.
    X11ScreenContentSource source("no-such-host-name:not-a-display");
    const auto content = source.shareableContent();
    ASSERT_FALSE(content.has_value());
    EXPECT_EQ(content.error().code, mr::ScreenContentError::Code::noConnection);
    // A failed connection must not look like a refused permission, as the two are told apart by
    // this call.
    EXPECT_FALSE(content.error().isPermissionDenied());
    EXPECT_TRUE(content.error().message().startsWith("Could not connect to the X server: ")) << content.error().message().toStdString();
}

TEST(DesktopEntryNameTest, FindsTheEntryByClassInTheXdgFolders) {
    QTemporaryDir home, system1, system2;
    // The spaces around the equals sign are not part of the name.
    writeFile(system2.path() + "/applications/Editor.desktop", "[Desktop Entry]\nName = Text Editor\n");
    writeFile(system1.path() + "/applications/mixedcase.desktop", "[Desktop Entry]\nName=Mixed\n");
    writeFile(home.path() + "/applications/Editor.desktop", "[Desktop Entry]\nName=My Editor\n");
    writeFile(home.path() + "/applications/Nameless.desktop", "[Desktop Entry]\nType=Application\n");
    // This file lies beside the applications folder, where "../x" would lead if the class were
    // joined to the path unchecked.
    writeFile(system1.path() + "/x.desktop", "[Desktop Entry]\nName=Outside\n");
    {
        // The home folder is on neither path in this block, so "Nameless" has no file here.
        // Further down its file is found but has no Name, and the answer is the same.
        ScopedEnv dataHome("XDG_DATA_HOME", system2.path().toLocal8Bit());
        ScopedEnv dataDirs("XDG_DATA_DIRS", (system1.path() + ":" + system2.path()).toLocal8Bit());
        EXPECT_EQ(mr::desktopEntryName("Editor"), "Text Editor");
        EXPECT_EQ(mr::desktopEntryName("MixedCase"), "Mixed");
        EXPECT_EQ(mr::desktopEntryName("Nameless"), std::nullopt);
        EXPECT_EQ(mr::desktopEntryName("../x"), std::nullopt);
        EXPECT_EQ(mr::desktopEntryName(""), std::nullopt);
    }
    // The first pair of variables has been restored by now. Both folders on the new paths hold an
    // Editor.desktop, which puts their precedence to the test.
    ScopedEnv dataHome("XDG_DATA_HOME", home.path().toLocal8Bit());
    ScopedEnv dataDirs("XDG_DATA_DIRS", system2.path().toLocal8Bit());
    EXPECT_EQ(mr::desktopEntryName("Editor"), "My Editor");  // the user's own entry wins
    EXPECT_EQ(mr::desktopEntryName("Nameless"), std::nullopt);
}
