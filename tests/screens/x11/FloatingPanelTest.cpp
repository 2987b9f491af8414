// The floating transcript panel on an X server with a window manager: one panel
// for the first meeting, every way of closing it, its states, its size bounds,
// its place, its desktop and stacking states, and that it leaves the focus alone.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "WindowManagerSession.h"
#include "account/HttpClient.h"
#include "platform/Clock.h"
#include "screens/FloatingPanelController.h"
#include "screens/FloatingTranscriptView.h"
#include "screens/InlineTranscriptList.h"
#include "screens/Kit.h"
#include "screens/Theme.h"
#include "support/MeetingLiveServer.h"
#include "support/QtPrinters.h"
#include "transcription/LiveTranscriptManager.h"

namespace mr {
namespace {

using namespace std::chrono_literals;
using test::MeetingLiveServer;

// Upper limit in milliseconds for one wait. The waits below return as soon as their condition
// holds, so a passing test does not spend this time.
constexpr int kWaitMs = 10'000;

// MR_SCREENSHOT_DIR has to be a string literal, because it is joined to "/" by the preprocessor.
// The directory is created on each call, so a save does not depend on an earlier one.
QString screenshotPath(const QString& name) {
    QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
    return QStringLiteral(MR_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
}

// A second connection to the test's X server, to see what the window manager made of our windows.
class XInspector {
public:
    // With null arguments xcb takes the display from DISPLAY. xcb_connect() gives back a
    // connection object even when it fails, so failure shows only through ok(), and the destructor
    // can disconnect in both cases.
    XInspector() : c_(xcb_connect(nullptr, nullptr)) {}
    ~XInspector() { xcb_disconnect(c_); }
    bool ok() const { return xcb_connection_has_error(c_) == 0; }

    // The 0 after the connection means that an unknown name is created and not refused, so
    // XCB_ATOM_NONE comes back only when the request itself fails. Nothing is cached: each call is
    // a round trip to the server.
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(r);
        return a;
    }
    // Reads at most 64 values, as the length is counted in 32-bit units. A missing property, one
    // of another type and a failed request all give an empty vector, so callers can't tell them
    // apart.
    std::vector<uint32_t> property32(xcb_window_t w, const char* name, xcb_atom_t type) {
        auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, atom(name), type, 0, 64), nullptr);
        std::vector<uint32_t> out;
        if (r && r->format == 32) {
            const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(r));
            // The value length is in bytes: two atoms are 8 bytes, and 8 / 4 gives 2 elements. The
            // values are copied because they lie inside the reply, which is freed next.
            out.assign(data, data + xcb_get_property_value_length(r) / 4);
        }
        std::free(r);
        return out;
    }
    // Also false while the window has no _NET_WM_STATE at all, which lets a test poll it before
    // the window manager has taken the window.
    bool hasState(xcb_window_t w, const char* state) {
        const std::vector<uint32_t> states = property32(w, "_NET_WM_STATE", XCB_ATOM_ATOM);
        return std::find(states.begin(), states.end(), atom(state)) != states.end();
    }
    // Viewable means that the window and all its ancestors are mapped. A window whose parent frame
    // was unmapped therefore counts as gone, even if it is still mapped itself.
    bool viewable(xcb_window_t w) {
        auto* r = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool v = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(r);
        return v;
    }
    // The focus as the X server holds it, independent of what Qt believes about its own windows.
    xcb_window_t inputFocus() {
        auto* r = xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr);
        const xcb_window_t w = r ? r->focus : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
        std::free(r);
        return w;
    }
    std::optional<xcb_size_hints_t> normalHints(xcb_window_t w) {
        xcb_size_hints_t hints{};
        if (!xcb_icccm_get_wm_normal_hints_reply(c_, xcb_icccm_get_wm_normal_hints(c_, w), &hints, nullptr))
            return std::nullopt;
        return hints;
    }
    // An EWMH request to the window manager, as a pager or a task bar sends it.
    void askWindowManager(xcb_window_t w, const char* type, std::array<uint32_t, 5> data) {
        // The event goes to the root window, where a window manager listens with substructure
        // redirect, while e.window names the window it is about. For a desktop switch the two are
        // the same.
        xcb_client_message_event_t e{};
        e.response_type = XCB_CLIENT_MESSAGE;
        e.format = 32;
        e.window = w;
        e.type = atom(type);
        // Five 32-bit values fill the 20 data bytes exactly, so the array size in the signature
        // has to stay 5.
        std::memcpy(e.data.data32, data.data(), sizeof e.data.data32);
        xcb_send_event(c_, 0, root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&e));
        // No reply is awaited here, so without the flush the request could stay in the client's
        // output buffer while the test waits for its effect.
        xcb_flush(c_);
    }
    void requestSize(xcb_window_t w, uint32_t width, uint32_t height) {
        // The server reads the values in the order of the mask bits, lowest first: width comes
        // before height.
        const uint32_t values[] = {width, height};
        xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        xcb_flush(c_);
    }
    xcb_window_t root() { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }
    // 0xFFFFFFFF stands for "not known". It equals neither of the desktop numbers 0 and 1 that the
    // tests wait for, so a failed read just keeps the wait going.
    uint32_t currentDesktop() {
        const std::vector<uint32_t> v = property32(root(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
        return v.empty() ? 0xFFFFFFFF : v.front();
    }

private:
    xcb_connection_t* c_;
};

// Fixture for the panel tests. Members are destroyed in reverse order, so controller_, declared
// last, goes before clock_ and the server wrapper. The X connection opens when the fixture is
// constructed, and SetUp() checks it at its end.
class FloatingPanelTest : public test::DevServerTest {
protected:
    void SetUp() override {
        MR_REQUIRE_WINDOW_MANAGER();
        DevServerTest::SetUp();
        live_.addMeeting("A");
        live_.addMeeting("B");
        token_ = live_.sessionToken();
        controller_ = std::make_unique<FloatingPanelController>(clock_, http::network());
        ASSERT_TRUE(x_.ok());
    }
    void TearDown() override {
        // The controller goes first, so a panel that a test left open closes its stream while the
        // server of the base fixture is still up. After a test that already dropped the controller
        // this does nothing.
        controller_.reset();
        DevServerTest::TearDown();
    }

    // Runs the event loop between checks of the condition, so network answers, timers and window
    // events arrive while a test waits. Returns false when the time is up.
    bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, kWaitMs); }
    // Looked up anew on each call and null without a panel. A pointer from here is good only as
    // long as that panel, so fetch it again after reopening.
    FloatingTranscriptView* view() const {
        return controller_->panel() ? controller_->panel()->findChild<FloatingTranscriptView*>() : nullptr;
    }
    // Needs an open panel. winId() creates the native window if there is none yet.
    xcb_window_t panelWindow() const { return static_cast<xcb_window_t>(controller_->panel()->winId()); }
    // Open, on screen, taken by the window manager and connected.
    void openConnected(const QString& meeting) {
        // The ASSERT macros return from the function they stand in, so this helper has to return
        // void, and a failure here ends the helper but not the test that called it.
        controller_->show(meeting, live_.base(), token_);
        ASSERT_NE(controller_->panel(), nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(controller_->panel(), kWaitMs));
        // The state is read back through the second connection. The later checks of place, size
        // and desktop rely on the window manager having handled the window by now.
        ASSERT_TRUE(waitFor([&] { return x_.hasState(panelWindow(), "_NET_WM_STATE_ABOVE"); }));
        ASSERT_TRUE(waitFor([&] { return controller_->transcriptManager()->connectionStatus().isConnected(); }));
        // Exactly one stream, counted by the server. A test that reopens the panel must first wait
        // for zero, or the old stream could satisfy this.
        ASSERT_TRUE(waitFor([&] { return live_.openStreams() == 1; }));
    }
    void saveScreenshot(const QString& name) {
        // Handles pending layout and paint events first. grab() then renders the widget itself and
        // not the screen, so windows lying over the panel do not show in the picture.
        QCoreApplication::processEvents();
        const QPixmap shot = controller_->panel()->grab();
        ASSERT_FALSE(shot.isNull());
        ASSERT_TRUE(shot.save(screenshotPath(name))) << screenshotPath(name).toStdString();
    }

    MeetingLiveServer live_{server()};
    QString token_;
    ManualClock clock_;
    XInspector x_;
    std::unique_ptr<FloatingPanelController> controller_;
};

TEST_F(FloatingPanelTest, ShowKeepsTheFirstMeetingOfAnOpenPanel) {
    // shared() has to give the controller built in SetUp(), with no further call to register it.
    EXPECT_EQ(FloatingPanelController::shared(), controller_.get());
    openConnected("A");
    FloatingPanelWindow* panel = controller_->panel();
    LiveTranscriptManager* manager = controller_->transcriptManager();

    controller_->show("B", live_.base(), token_);
    // A fixed wait, because the test expects nothing to happen: it gives an unwanted request for
    // B, or a second one for A, time to reach the server.
    QTest::qWait(200);
    EXPECT_EQ(controller_->panel(), panel);
    EXPECT_EQ(controller_->transcriptManager(), manager);
    EXPECT_EQ(live_.requests("A").size(), 1);
    EXPECT_EQ(live_.requests("B").size(), 0);
    EXPECT_EQ(live_.openStreams(), 1);
}

TEST_F(FloatingPanelTest, OpensAtItsPlaceAndSizeAboveOthersOnEveryDesktop) {
    openConnected("A");
    FloatingPanelWindow* panel = controller_->panel();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(panel->size(), QSize(340, 420));
    // Equal corners mean that no title bar or border was added. Qt learns of the frame from the
    // window manager later, hence the wait.
    ASSERT_TRUE(waitFor([&] { return panel->frameGeometry().topLeft() == panel->geometry().topLeft(); }));
    // QRect::right() and bottom() are the last pixel inside, so 1 is added to get the edge. The
    // 360 is the width 340 plus a margin of 20. On an available area of 1280x800 at the origin, x
    // is 1279 + 1 - 360 = 920 and y is 799 + 1 - 20 - 420 = 360.
    EXPECT_EQ(panel->frameGeometry(),
              QRect(available.right() + 1 - 360, available.bottom() + 1 - 20 - 420, 340, 420));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::FramelessWindowHint));

    // A panel of the main window: in no taskbar or pager (openbox keeps the states it honours).
    EXPECT_TRUE(x_.hasState(panelWindow(), "_NET_WM_STATE_SKIP_TASKBAR"));
    EXPECT_TRUE(x_.hasState(panelWindow(), "_NET_WM_STATE_SKIP_PAGER"));
    // Openbox keeps a window on every desktop by its desktop number (it has no sticky state).
    EXPECT_EQ(x_.property32(panelWindow(), "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), std::vector<uint32_t>{0xFFFFFFFF});

    // On another desktop an ordinary window goes away; the panel stays.
    QWidget ordinary;
    ordinary.resize(200, 100);
    ordinary.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ordinary, kWaitMs));
    const xcb_window_t ordinaryWindow = static_cast<xcb_window_t>(ordinary.winId());
    // A desktop number on the window shows that the window manager has taken it. Before that, a
    // switch need not hide it.
    ASSERT_TRUE(waitFor([&] { return !x_.property32(ordinaryWindow, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL).empty(); }));
    x_.askWindowManager(x_.root(), "_NET_CURRENT_DESKTOP", {1, XCB_CURRENT_TIME, 0, 0, 0});
    ASSERT_TRUE(waitFor([&] { return x_.currentDesktop() == 1; }));
    // Waiting for the ordinary window to go proves that the switch was carried out, so the panel
    // check after it is not made too early.
    ASSERT_TRUE(waitFor([&] { return !x_.viewable(ordinaryWindow); }));
    EXPECT_TRUE(x_.viewable(panelWindow()));
    EXPECT_TRUE(panel->isVisible());
    // The tests of this program share one X session, so the first desktop is restored for those
    // that follow.
    x_.askWindowManager(x_.root(), "_NET_CURRENT_DESKTOP", {0, XCB_CURRENT_TIME, 0, 0, 0});
    ASSERT_TRUE(waitFor([&] { return x_.currentDesktop() == 0; }));
}

TEST_F(FloatingPanelTest, SizeStaysWithinItsBounds) {
    openConnected("A");
    FloatingPanelWindow* panel = controller_->panel();
    // These are the bounds as published to the window manager, which uses them to limit a resize
    // by the user.
    const std::optional<xcb_size_hints_t> hints = x_.normalHints(panelWindow());
    ASSERT_TRUE(hints);
    EXPECT_EQ(QSize(hints->min_width, hints->min_height), QSize(280, 200));
    EXPECT_EQ(QSize(hints->max_width, hints->max_height), QSize(600, 800));

    // Asked from outside, through the window manager as a resize by the user would be.
    struct Case {
        QSize asked;
        QSize expected;
    };
    // One size below the bounds, one above and one between. The panel goes from 340x420 to
    // 280x200, 600x800 and 400x500, so every expected size differs from the one before and a wait
    // can't pass on an old size.
    for (const Case& c : {Case{{100, 100}, {280, 200}}, Case{{1000, 1000}, {600, 800}}, Case{{400, 500}, {400, 500}}}) {
        SCOPED_TRACE(c.asked.width());
        x_.requestSize(panelWindow(), c.asked.width(), c.asked.height());
        EXPECT_TRUE(waitFor([&] { return panel->size() == c.expected; }))
            << panel->width() << "x" << panel->height();
    }
    // Set from inside the program, the size is limited by Qt at once, so no wait is needed.
    panel->resize(10, 10);
    EXPECT_EQ(panel->size(), QSize(280, 200));
}

TEST_F(FloatingPanelTest, DraggingTheHeaderMovesItAndTheCornerGripResizesIt) {
    openConnected("A");
    FloatingPanelWindow* panel = controller_->panel();
    const QRect before = panel->frameGeometry();
    // A real pointer (XTEST), so the window manager runs the move and the resize.
    const auto drag = [](QPoint from, QPoint by) {
        const QPoint to = from + by;
        // The move is split in two so that the window manager sees motion on the way: for (-200,
        // -150) the first stop is (-100, -75) from the start. With --sync, xdotool returns only
        // after the pointer has moved.
        for (const QStringList& args : {QStringList{"mousemove", "--sync", QString::number(from.x()), QString::number(from.y())},
                                        QStringList{"mousedown", "1"},
                                        QStringList{"mousemove", "--sync", QString::number(from.x() + by.x() / 2),
                                                    QString::number(from.y() + by.y() / 2)},
                                        QStringList{"mousemove", "--sync", QString::number(to.x()), QString::number(to.y())},
                                        QStringList{"mouseup", "1"}}) {
            // execute() blocks without running the event loop. The short wait after it lets the
            // application handle the press and hand the drag over before the next step. A missing
            // xdotool gives a negative result and fails here.
            ASSERT_EQ(QProcess::execute("xdotool", args), 0) << args.join(' ').toStdString();
            QTest::qWait(50);
        }
    };
    // On the header's empty middle, between the status word and the close button.
    QWidget* header = view()->header();
    // Up and to the left, because the panel opens in the bottom right corner. This also makes room
    // for the resize below.
    drag(header->mapToGlobal(QPoint(header->width() - 60, header->height() / 2)), QPoint(-200, -150));
    EXPECT_TRUE(waitFor([&] { return panel->frameGeometry().topLeft() == before.topLeft() + QPoint(-200, -150); }))
        << panel->frameGeometry().x() << "," << panel->frameGeometry().y();
    EXPECT_EQ(panel->size(), before.size());

    const QRect moved = panel->frameGeometry();
    // Starts 4 pixels inside the corner, on the grip. The size goes from 340x420 to 400x460, which
    // is within the bounds, so the full drag distance must show.
    drag(panel->mapToGlobal(QPoint(panel->width() - 4, panel->height() - 4)), QPoint(60, 40));
    EXPECT_TRUE(waitFor([&] { return panel->size() == before.size() + QSize(60, 40); }))
        << panel->width() << "x" << panel->height();
    EXPECT_EQ(panel->frameGeometry().topLeft(), moved.topLeft());
}

TEST_F(FloatingPanelTest, EveryWayOfClosingEndsTheStreamAndSignalsOnce) {
    struct Case {
        const char* name;
        std::function<void()> close;
    };
    // The lambdas look up the view and the window when they run, so each case acts on the panel
    // opened for it. In the _NET_CLOSE_WINDOW request, the 2 marks the sender as a pager or
    // similar tool.
    const std::vector<Case> cases = {
        {"close button", [&] { QTest::mouseClick(view()->closeButton(), Qt::LeftButton); }},
        {"window manager", [&] { x_.askWindowManager(panelWindow(), "_NET_CLOSE_WINDOW", {XCB_CURRENT_TIME, 2, 0, 0, 0}); }},
        {"controller", [&] { controller_->close(); }},
        {"quitting (the controller goes)", [&] { controller_.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a reset server, so the meeting and token are set up again and
        // stream 0 below belongs to this case.
        server().reset();
        live_.addMeeting("A");
        token_ = live_.sessionToken();
        // Builds a new controller after a case that destroyed it, so that case can stand anywhere
        // in the list.
        if (!controller_) controller_ = std::make_unique<FloatingPanelController>(clock_, http::network());
        openConnected("A");
        // A QPointer turns null when the window object is destroyed, so the wait below is for
        // deletion and not just for hiding.
        QPointer<FloatingPanelWindow> panel = controller_->panel();
        // Connected before the close, and keeps its count after the controller is gone, which the
        // quitting case needs.
        QSignalSpy closed(controller_.get(), &FloatingPanelController::floatingTranscriptDidClose);

        c.close();
        ASSERT_TRUE(waitFor([&] { return panel.isNull(); }));
        ASSERT_TRUE(waitFor([&] { return live_.openStreams() == 0; }));
        EXPECT_EQ(live_.streams().at(0).toObject().value("ended_by").toString(), "client");
        // Leaves time for a second signal, which would make the count 2.
        QTest::qWait(100);
        EXPECT_EQ(closed.count(), 1);
        if (controller_) {
            EXPECT_EQ(controller_->panel(), nullptr);
            EXPECT_EQ(controller_->transcriptManager(), nullptr);
        }
    }
}

TEST_F(FloatingPanelTest, ReopeningStartsANewStreamWithAnEmptyTranscript) {
    openConnected("A");
    live_.send({MeetingLiveServer::transcript({{"speaker", "1"}, {"text", "before"}})});
    ASSERT_TRUE(waitFor([&] { return view()->transcriptList()->isVisible(); }));
    EXPECT_FALSE(view()->placeholder()->isVisible());

    QTest::mouseClick(view()->closeButton(), Qt::LeftButton);
    // No wait here: the controller has let go of the panel by the time the click returns.
    ASSERT_EQ(controller_->panel(), nullptr);
    ASSERT_TRUE(waitFor([&] { return live_.openStreams() == 0; }));

    // Replay is off for the second stream, so the line "before" could only show up if the client
    // had kept it.
    live_.setReplay(false);
    openConnected("A");
    // The server was not reset in between, so the count covers both openings.
    EXPECT_EQ(live_.requests("A").size(), 2);
    EXPECT_TRUE(controller_->transcriptManager()->segments().isEmpty());
    EXPECT_TRUE(view()->placeholder()->isVisible());
    EXPECT_FALSE(view()->transcriptList()->isVisible());
    EXPECT_EQ(view()->placeholderLabel()->text(), "Waiting for speech...");
}

TEST_F(FloatingPanelTest, HeaderAndPlaceholderFollowTheConnection) {
    // Connecting: a slow answer holds the stream at its start.
    server().script(QJsonObject{{"method", "GET"}, {"path", live_.path("A")}, {"delay", 1.5}});
    // Calls show() directly, since openConnected() would wait until the connecting state is over.
    // The checks and the screenshot that follow have to finish within the 1.5 seconds of delay.
    controller_->show("A", live_.base(), token_);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller_->panel(), kWaitMs));
    FloatingTranscriptView* v = view();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->statusLabelView()->text(), "Connecting...");
    EXPECT_EQ(v->statusDot()->color(), theme::orange());
    EXPECT_FALSE(v->statusDot()->isPinging());
    EXPECT_EQ(v->placeholderLabel()->text(), "Connecting to meeting...");
    EXPECT_TRUE(v->placeholderSpinner()->isVisible());
    EXPECT_FALSE(v->placeholderIcon()->isVisible());
    EXPECT_EQ(v->closeButton()->accessibleName(), "Close transcript");
    EXPECT_EQ(v->closeButton()->toolTip(), "Close transcript");
    saveScreenshot("floating-panel-connecting");

    // Only the status text is waited for. The dot and the placeholder are checked right after it,
    // so they have to change in the same update.
    ASSERT_TRUE(waitFor([&] { return v->statusLabelView()->text() == "Connected"; }));
    EXPECT_EQ(v->statusDot()->color(), theme::green());
    EXPECT_TRUE(v->statusDot()->isPinging());
    EXPECT_EQ(v->placeholderLabel()->text(), "Waiting for speech...");
    EXPECT_EQ(v->placeholderIcon()->symbol(), "text.bubble");
    EXPECT_FALSE(v->placeholderSpinner()->isVisible());
    saveScreenshot("floating-panel-waiting-for-speech");

    // The body ends: disconnected, no ping.
    live_.end();
    ASSERT_TRUE(waitFor([&] { return v->statusLabelView()->text() == "Disconnected"; }));
    EXPECT_EQ(v->statusDot()->color(), theme::systemGray());
    EXPECT_FALSE(v->statusDot()->isPinging());
    EXPECT_EQ(v->placeholderLabel()->text(), "Disconnected");
    EXPECT_EQ(v->placeholderIcon()->symbol(), "wifi.slash");
}

TEST_F(FloatingPanelTest, ARejectedTokenShowsTheErrorUnderAWarning) {
    controller_->show("A", live_.base(), "expired");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller_->panel(), kWaitMs));
    FloatingTranscriptView* v = view();
    ASSERT_TRUE(waitFor([&] { return v->statusLabelView()->text() == "Error"; }));
    EXPECT_EQ(v->statusDot()->color(), theme::red());
    EXPECT_FALSE(v->statusDot()->isPinging());
    EXPECT_TRUE(v->placeholder()->isVisible());
    EXPECT_EQ(v->placeholderLabel()->text(), "HTTP 401");
    EXPECT_TRUE(v->placeholderLabel()->alignment().testFlag(Qt::AlignHCenter));
    EXPECT_EQ(v->placeholderIcon()->symbol(), "exclamationmark.triangle");
    EXPECT_EQ(v->placeholderIcon()->color(), theme::orange());
    // One request only: by the time the error shows, the rejected token has not been tried again.
    EXPECT_EQ(live_.requests("A").size(), 1);
    saveScreenshot("floating-panel-error");
}

TEST_F(FloatingPanelTest, ShowingLeavesTheFocusWithTheFocusedWindow) {
    QWidget focused;
    focused.setWindowTitle("Another window");
    focused.resize(300, 200);
    focused.show();
    focused.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&focused, kWaitMs));
    const xcb_window_t focusedWindow = static_cast<xcb_window_t>(focused.winId());
    // Qt's active window and the server's focus are separate facts. Both must be settled on this
    // window first, or the checks below would prove nothing.
    ASSERT_TRUE(waitFor([&] { return x_.inputFocus() == focusedWindow; }));

    openConnected("A");
    // A focus change could come after the panel is connected, so the test gives it time to happen.
    QTest::qWait(300);
    EXPECT_EQ(x_.inputFocus(), focusedWindow);
    EXPECT_EQ(QApplication::activeWindow(), &focused);
    EXPECT_FALSE(controller_->panel()->isActiveWindow());
}

TEST_F(FloatingPanelTest, ShowsAThreeSpeakerTranscript) {
    openConnected("A");
    live_.send({QJsonObject{{"type", "speaker_names"},
                            {"names", QJsonObject{{"1", "Alice Moreau"}, {"2", "Bram de Vries"}, {"3", "Chidi Okafor"}}}},
                MeetingLiveServer::transcript({{"speaker", "1"}, {"text", "Good morning, everyone."}}),
                MeetingLiveServer::transcript({{"speaker", "1"}, {"text", "Shall we go through the release plan?"}}),
                MeetingLiveServer::transcript({{"speaker", "2"}, {"text", "Yes. The build is ready for testing."}}),
                MeetingLiveServer::transcript({{"speaker", "3"}, {"text", "I still need a day for the documentation."}}),
                MeetingLiveServer::transcript({{"speaker", "1"}, {"text", "Then we ship on Thursday."}})});
    // Five lines give four segments: the two opening lines of speaker 1 are joined, while the last
    // line of speaker 1 follows speaker 3 and starts its own. The speakers run 1, 1, 2, 3, 1 and
    // become 1, 2, 3, 1.
    ASSERT_TRUE(waitFor([&] { return view()->transcriptList()->segments().size() == 4; }));
    EXPECT_TRUE(view()->transcriptList()->isVisible());
    EXPECT_FALSE(view()->placeholder()->isVisible());
    EXPECT_EQ(view()->transcriptList()->segments(), controller_->transcriptManager()->segments());
    QTest::qWait(100);
    saveScreenshot("floating-panel-three-speakers");
}

}  // namespace
}  // namespace mr
