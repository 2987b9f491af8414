/*
 * Drives the target store through refreshes and checks what it publishes: the sorted option list,
 * the selection, the loading flag and the last error. Most tests feed it from a fake source on a
 * manual clock, which allows scripted failures, exact retry times and requests held back to
 * overlap. The last test repeats the listing and selection rules on the real X server with windows
 * it creates itself. A refresh is asynchronous, so the tests wait for its task to finish before
 * they read the final state.
 */
#include <gtest/gtest.h>

#include <QCollator>
#include <QCoreApplication>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QThreadPool>

#include "capture/ScreenCaptureTargetStore.h"
#include "platform/X11ScreenContentSource.h"
#include "support/CoroutineTest.h"
#include "support/FakeScreenContentSource.h"
#include "support/QtPrinters.h"
#include "support/TestEnv.h"
#include "support/X11TestClient.h"

#include <algorithm>

using namespace std::chrono_literals;
using mr::ScreenCaptureTargetOption;
using mr::ScreenCaptureTargetStore;
using mr::ShareableApplication;
using mr::ShareableContent;
using mr::ShareableDisplay;
using mr::ShareableWindow;
using mr::test::FakeScreenContentSource;
using mr::test::TestWindowOptions;
using mr::test::X11TestClient;

namespace {

// Windows carrying this process ID are the ones the store has to treat as its own.
const uint32_t kOwnPid = static_cast<uint32_t>(QCoreApplication::applicationPid());

// An empty app gives a window without an owner. The owner's name gets " App" added to its id, so a
// subtitle check can tell which of the two was used.
ShareableWindow window(uint32_t id, std::optional<QString> title, std::optional<QString> app, bool onScreen = true,
                       std::optional<uint32_t> pid = std::nullopt) {
    ShareableWindow w;
    w.windowID = id;
    w.frame = QRect(0, 0, 640, 480);
    w.title = std::move(title);
    w.isOnScreen = onScreen;
    if (app) w.owningApplication = ShareableApplication{*app, *app + " App"};
    w.processID = pid;
    return w;
}

// Applications and windows are deliberately out of order, so a correct list proves sorting. Window
// 2 has this process's ID and thereby marks "Recorder" as our own application; window 3 shares
// that application under a foreign process ID. Window 4 is off screen, 6 has no title and 7 no
// owner.
ShareableContent desktop() {
    ShareableContent c;
    c.displays = {{30, "DP-1", 2560, 1440, {0, 0, 2560, 1440}, true}, {31, "", 1920, 1080, {2560, 0, 1920, 1080}, false}};
    c.applications = {{"zeta", "zeta"}, {"Recorder", "Recorder"}, {"Beta", "Beta"}, {"alpha", "alpha"}};
    c.windows = {
        window(1, "notes", "zeta"),
        window(2, "Own main window", "Recorder", true, kOwnPid),
        window(3, "Own dialog of another process", "Recorder", true, 999999),
        window(4, "Minimised", "Beta", false),
        window(5, "Inbox", "Beta"),
        window(6, std::nullopt, "alpha"),
        window(7, "Classless", std::nullopt),
        window(8, "Agenda", "zeta"),
    };
    return c;
}

QStringList ids(const QList<ScreenCaptureTargetOption>& options) {
    QStringList out;
    for (const auto& o : options) out << o.id;
    return out;
}

class TargetStoreTest : public ::testing::Test {
protected:
    // The order of these members matters: the source is built from the clock and the store from
    // both, and destruction runs in reverse.
    mr::ManualClock clock;
    FakeScreenContentSource source{&clock};
    ScreenCaptureTargetStore store{source, clock};

    // Advances the manual clock until the refresh ends, so pauses between retries cost no real
    // time. A failed ASSERT in here leaves this helper but not the calling test.
    void refresh() {
        auto done = mr::test::startTask(store.refresh());
        ASSERT_TRUE(mr::test::runWithClock(clock, [&] { return *done; }));
    }
};

}  // namespace

TEST_F(TargetStoreTest, StartsWithTheMainDisplayOnly) {
    EXPECT_EQ(store.options(), QList{ScreenCaptureTargetOption::mainDisplay()});
    EXPECT_EQ(store.selectedID(), "display:main");
    EXPECT_FALSE(store.isLoading());
    EXPECT_EQ(store.loadError(), std::nullopt);
    EXPECT_EQ(store.selectedOption(), ScreenCaptureTargetOption::mainDisplay());

    // The stored id is kept as given, while the lookup falls back to the main display. A selection
    // can thus be set before the list is loaded.
    store.setSelectedID("window:8");  // names nothing yet
    EXPECT_EQ(store.selectedOption(), ScreenCaptureTargetOption::mainDisplay());
    EXPECT_EQ(store.selectedID(), "window:8");
}

TEST_F(TargetStoreTest, ListsDisplaysApplicationsAndShownWindowsWithoutOurOwn) {
    source.setContent(desktop());
    // Both spies are attached before the refresh, so they count its signals from the start.
    QSignalSpy loading(&store, &ScreenCaptureTargetStore::isLoadingChanged);
    QSignalSpy published(&store, &ScreenCaptureTargetStore::optionsChanged);
    refresh();

    // Titles sort without regard to case: empty (6), Agenda (8), Classless (7), Inbox (5), notes
    // (1). Windows 2 and 3 go as our own along with app:Recorder, and window 4 goes for being off
    // screen, though its application Beta stays.
    EXPECT_EQ(ids(store.options()), (QStringList{"display:main", "display:30", "display:31", "app:alpha", "app:Beta",
                                                 "app:zeta", "window:6", "window:8", "window:7", "window:5", "window:1"}));
    EXPECT_EQ(store.options()[1], (ScreenCaptureTargetOption{"display:30", "DP-1", QString("2560\u00d71440"),
                                                             ScreenCaptureTargetOption::Kind::display(30)}));
    // Display 31 has an empty name, so its title is made from the id.
    EXPECT_EQ(store.options()[2].title, "Display 31");
    EXPECT_EQ(store.options()[3], (ScreenCaptureTargetOption{"app:alpha", "alpha", QString("Application"),
                                                             ScreenCaptureTargetOption::Kind::application("alpha")}));
    EXPECT_EQ(store.options()[6].title, "Untitled window");  // sorted as an empty title
    EXPECT_EQ(store.options()[6].subtitle, QString("alpha App"));
    EXPECT_EQ(store.options()[8].subtitle, QString("Window"));
    EXPECT_EQ(published.count(), 1);
    // One change to true at the start and one back to false at the end.
    EXPECT_EQ(loading.count(), 2);
    EXPECT_FALSE(store.isLoading());
}

TEST_F(TargetStoreTest, WithoutAWindowOfOurOwnOnlyClasslessWindowsAreLeftOut) {
    ShareableContent c = desktop();
    // Removes window 2, the one link between this process and "Recorder".
    std::erase_if(c.windows, [](const ShareableWindow& w) { return w.processID == kOwnPid; });
    source.setContent(c);
    refresh();
    // With that link gone, app:Recorder and window 3 appear as ordinary targets, and window 7,
    // which has no owner, drops out.
    EXPECT_EQ(ids(store.options()), (QStringList{"display:main", "display:30", "display:31", "app:alpha", "app:Beta",
                                                 "app:Recorder", "app:zeta", "window:6", "window:8", "window:5",
                                                 "window:1", "window:3"}));
}

TEST_F(TargetStoreTest, SelectionSurvivesOnlyWhileItsTargetExists) {
    source.setContent(desktop());
    refresh();
    store.setSelectedID("window:5");
    EXPECT_EQ(store.selectedOption().title, "Inbox");

    ShareableContent closed = desktop();
    std::erase_if(closed.windows, [](const ShareableWindow& w) { return w.windowID == 5; });
    source.setContent(closed);
    // Created after the selection was set, so its single signal is the store's own fallback to the
    // main display.
    QSignalSpy selection(&store, &ScreenCaptureTargetStore::selectedIDChanged);
    refresh();
    EXPECT_EQ(store.selectedID(), "display:main");
    EXPECT_EQ(selection.count(), 1);

    // The source still answers with the content lacking window 5. Beta has no window on screen
    // now, yet stays selectable because applications come from their own list.
    for (const QString id : {"app:Beta", "display:31"}) {
        store.setSelectedID(id);
        refresh();
        EXPECT_EQ(store.selectedID(), id);
        EXPECT_EQ(store.selectedOption().id, id);
    }
}

TEST_F(TargetStoreTest, FailedRefreshKeepsTheListAndReportsTheError) {
    source.setContent(desktop());
    refresh();
    store.setSelectedID("window:1");
    const auto before = store.options();

    // The second answer would succeed, so a retry would show up as a cleared error as well as a
    // higher request count.
    source.setAnswers({std::unexpected(FakeScreenContentSource::requestFailed("connection reset")), desktop()});
    refresh();
    EXPECT_EQ(store.options(), before);
    EXPECT_EQ(store.selectedID(), "window:1");
    EXPECT_EQ(store.loadError(), "The X server did not answer the screen content request: connection reset");
    EXPECT_FALSE(store.isLoading());
    // The count runs from the creation of the source: one request for the first refresh and one
    // for the failed refresh.
    EXPECT_EQ(source.requestCount(), 2);  // no retry for it

    // Holding keeps the request unanswered, so the state in the middle of a refresh can be read.
    source.setHolding(true);
    auto done = mr::test::startTask(store.refresh());  // the next refresh clears it when it starts
    EXPECT_EQ(store.loadError(), std::nullopt);
    EXPECT_TRUE(store.isLoading());
    // Requests are indexed from 0, so this is the third one.
    source.releaseRequest(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return *done; }, 20000));
    EXPECT_FALSE(store.isLoading());
}

TEST_F(TargetStoreTest, PermissionErrorIsRetriedBeforeItIsReported) {
    source.setAnswers({std::unexpected(FakeScreenContentSource::permissionDenied())});
    auto done = mr::test::startTask(store.refresh());
    bool loadingThroughout = true;
    ASSERT_TRUE(mr::test::runWithClock(clock, [&] {
        // The predicate also samples the flag at each poll, so a drop during a pause between
        // retries is noticed. Polls after completion are skipped because the flag is false by
        // then.
        if (!*done) loadingThroughout = loadingThroughout && store.isLoading();
        return *done;
    }));
    EXPECT_TRUE(loadingThroughout);
    // The pauses are 1500 and then 3000 ms, and the third denial is final.
    EXPECT_EQ(source.requestTimes(), (std::vector<mr::Millis>{0ms, 1500ms, 4500ms}));
    EXPECT_EQ(store.loadError(), "Screen capture is not allowed for this application");
    EXPECT_EQ(store.options(), QList{ScreenCaptureTargetOption::mainDisplay()});
    EXPECT_FALSE(store.isLoading());
}

TEST_F(TargetStoreTest, OnlyTheNewestOfOverlappingRefreshesPublishes) {
    // Windows 40 and 41 stand for the outdated and the current answer; the last id in the list
    // tells which one was published.
    ShareableContent older = desktop();
    older.windows = {window(40, "Older", "zeta")};
    ShareableContent newer = desktop();
    newer.windows = {window(41, "Newer", "zeta")};
    // Three requests are held at once, each on a thread of the shared pool: more
    // than the pool of a two-core machine has.
    QThreadPool& pool = *QThreadPool::globalInstance();
    const int poolSize = pool.maxThreadCount();
    // Raises the limit to at least 4 and never lowers a larger one. The guard puts the old value
    // back even when an ASSERT leaves the test early.
    pool.setMaxThreadCount(std::max(poolSize, 4));
    const auto restorePool = qScopeGuard([&] { pool.setMaxThreadCount(poolSize); });

    for (const bool newestFirst : {true, false}) {
        SCOPED_TRACE(newestFirst ? "newest answers first" : "oldest answers first");
        // A new source and store for each pass, so request indices start again at 0 and nothing
        // published earlier remains.
        FakeScreenContentSource held(&clock);
        ScreenCaptureTargetStore s(held, clock);
        held.setHolding(true);
        // Handed out in request order: the first refresh gets the old list, the second an error
        // and the third the new list. The error must not reach loadError, as its refresh has been
        // overtaken.
        held.setAnswers({older, std::unexpected(FakeScreenContentSource::requestFailed("late")), newer});

        // Each request reaches the source before the next refresh starts, so request n is refresh n's.
        std::vector<std::shared_ptr<bool>> started;
        for (int n = 1; n <= 3; ++n) {
            started.push_back(mr::test::startTask(s.refresh()));
            ASSERT_TRUE(QTest::qWaitFor([&] { return held.requestCount() == n; }, 20000));
        }
        const auto first = started[0], second = started[1], third = started[2];

        // Releases one held request and waits for its refresh to end before the next is released,
        // which fixes the order of completion.
        const auto finish = [&](int index, const std::shared_ptr<bool>& done) {
            held.releaseRequest(index);
            ASSERT_TRUE(QTest::qWaitFor([&] { return *done; }, 20000));
        };
        if (newestFirst) {
            finish(2, third);
            // Loading ends with the newest refresh, although two older requests are still held.
            EXPECT_FALSE(s.isLoading());
            EXPECT_EQ(ids(s.options()).last(), "window:41");
            finish(0, first);
            finish(1, second);
        } else {
            finish(0, first);
            finish(1, second);
            // Two refreshes have ended but neither was the newest, so the store still loads and
            // shows just its initial option.
            EXPECT_TRUE(s.isLoading());
            EXPECT_EQ(s.options(), QList{ScreenCaptureTargetOption::mainDisplay()});
            finish(2, third);
        }
        EXPECT_FALSE(s.isLoading());
        EXPECT_EQ(s.loadError(), std::nullopt);
        EXPECT_EQ(ids(s.options()).last(), "window:41");
    }
}

// The store over the real X server, with windows of two applications made here.
TEST(TargetStoreX11Test, ListsTheDesktopsTargetsAndDropsAClosedSelection) {
    MR_REQUIRE_ENV(X11);
    X11TestClient x;
    ASSERT_TRUE(x.connected()) << "xcb error " << x.connectionError();
    // The process ID in each name separates these windows from others already on the desktop.
    const QString tag = QString::number(kOwnPid);
    // Case matters in neither list: "alpha" sorts before "Zeta", "b" between "A" and "C".
    const QString alpha = "alpha-" + tag, zeta = "Zeta-" + tag, own = "mr-own-" + tag;
    const auto bWindow = x.createWindow(TestWindowOptions().title("b window " + tag).cls(alpha));
    const auto cWindow = x.createWindow(TestWindowOptions().title("C window " + tag).cls(alpha).unmapped());
    const auto aWindow = x.createWindow(TestWindowOptions().title("A window " + tag).cls(zeta));
    // A foreign process ID must not hide a window.
    const auto dWindow = x.createWindow(TestWindowOptions().title("d window " + tag).cls(zeta).processID(4242));
    const auto ownWindow = x.createWindow(TestWindowOptions().title("Own window " + tag).cls(own).processID(kOwnPid));
    // Given this process's ID but no class here, unlike ownWindow.
    const auto ownDialog = x.createWindow(TestWindowOptions().title("Own dialog " + tag).processID(kOwnPid));

    mr::X11ScreenContentSource server;
    ScreenCaptureTargetStore store{server, mr::Clock::system()};
    const auto refresh = [&] {
        auto done = mr::test::startTask(store.refresh());
        ASSERT_TRUE(QTest::qWaitFor([&] { return *done; }, 20000));
        // The message after << is evaluated just on failure, when there is an error to
        // dereference.
        ASSERT_EQ(store.loadError(), std::nullopt) << store.loadError()->toStdString();
    };
    refresh();

    // The whole list: main option, displays, applications by name, windows by title.
    const auto& options = store.options();
    // Must stop the test if it fails, since options[1] is read below.
    ASSERT_GE(options.size(), 2);
    EXPECT_EQ(options[0], ScreenCaptureTargetOption::mainDisplay());
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    int section = 1;  // display, application, window
    QString previous;
    for (qsizetype i = 1; i < options.size(); ++i) {
        const QString kind = options[i].id.section(':', 0, 0);
        const int s = kind == "display" ? 1 : kind == "app" ? 2 : 3;
        // Sections may stay or advance but never go back, so a display after an application would
        // fail here.
        ASSERT_GE(s, section) << options[i].id.toStdString();
        // Each section sorts on its own, so its first title is compared with an empty string.
        if (s != section) previous.clear();
        section = s;
        // Windows sort by their own title; an untitled one counts as empty.
        const QString key = s == 3 && options[i].title == "Untitled window" ? QString() : options[i].title;
        // Displays are left out of the order check.
        if (s > 1) {
            EXPECT_LE(collator.compare(previous, key), 0) << options[i].title.toStdString();
        }
        previous = key;
    }
    EXPECT_EQ(options[1].id.section(':', 0, 0), "display");
    // Holds on a server whose first display spans the whole root window.
    EXPECT_EQ(options[1].subtitle, QStringLiteral("%1\u00d7%2").arg(x.rootGeometry().width()).arg(x.rootGeometry().height()));

    QStringList ours;
    for (const auto& o : options)
        if (o.id.endsWith(tag) || o.title.endsWith(tag)) ours << o.id;
    const auto w = [](xcb_window_t id) { return "window:" + QString::number(id); };
    // The A window was created after the b window but lists first. The unmapped C window would
    // stand between b and d, and our own application has no entry either.
    EXPECT_EQ(ours, (QStringList{"app:" + alpha, "app:" + zeta, w(aWindow), w(bWindow), w(dWindow)}));
    EXPECT_FALSE(ids(options).contains(w(cWindow)));
    EXPECT_FALSE(ids(options).contains(w(ownWindow)));
    EXPECT_FALSE(ids(options).contains(w(ownDialog)));

    // A selected window that closes gives way to the main display; a running application stays.
    store.setSelectedID(w(bWindow));
    EXPECT_EQ(store.selectedOption().title, "b window " + tag);
    x.destroyWindow(bWindow);
    refresh();
    EXPECT_EQ(store.selectedID(), "display:main");
    EXPECT_FALSE(ids(store.options()).contains(w(bWindow)));

    // Zeta still has its A and d windows open, so its entry survives the refresh.
    store.setSelectedID("app:" + zeta);
    refresh();
    EXPECT_EQ(store.selectedID(), "app:" + zeta);
    EXPECT_EQ(store.selectedOption().subtitle, QString("Application"));
}
