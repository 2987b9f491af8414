/*
 * Checks the steps from a listing of the screen to something that can be recorded: fetching the
 * content with retries, finding the display a window lies on, and turning a chosen target into a
 * filter with a video size. A shared two-display layout supplies the geometry for the filter and
 * lookup tests. The fetch tests use a scripted source on a manual clock instead, so the retry
 * times are exact.
 */
#include <gtest/gtest.h>

#include "support/QtPrinters.h"
#include "capture/ScreenCaptureTargetOption.h"
#include "capture/ShareableContent.h"
#include "support/CoroutineTest.h"
#include "support/FakeScreenContentSource.h"

using namespace std::chrono_literals;
using mr::ContentFilter;
using mr::ScreenCaptureTargetOption;
using mr::ShareableApplication;
using mr::ShareableContent;
using mr::ShareableDisplay;
using mr::ShareableWindow;
using mr::VideoSize;
using mr::test::FakeScreenContentSource;
using Kind = ScreenCaptureTargetOption::Kind;

namespace mr {
// Lives in namespace mr because GoogleTest finds PrintTo through the namespace of the argument's
// type.
void PrintTo(const VideoSize& s, std::ostream* os) { *os << s.width << "x" << s.height; }
}  // namespace mr

namespace {

// The size is taken from the frame, so both agree. The closing flag is false for each display made
// here, which leaves position in the list as the sign of the main display.
ShareableDisplay makeDisplay(uint32_t id, QRect frame, QString name = {}) {
    return {id, std::move(name), frame.width(), frame.height(), frame, false};
}

ShareableWindow makeWindow(uint32_t id, QRect frame, std::optional<QString> app, bool onScreen = true) {
    ShareableWindow w;
    w.windowID = id;
    w.frame = frame;
    w.title = QStringLiteral("w%1").arg(id);
    w.isOnScreen = onScreen;
    if (app) w.owningApplication = ShareableApplication{*app, *app};
    return w;
}

// Two side-by-side displays (the second is the main one and listed first) and a few windows.
ShareableContent twoDisplays() {
    ShareableContent c;
    c.displays = {makeDisplay(20, {1920, 0, 2560, 1440}, "DP-2"), makeDisplay(10, {0, 0, 1920, 1080}, "HDMI-1")};
    c.applications = {{"Editor", "Editor"}, {"Hidden", "Hidden"}, {"Lost", "Lost"}};
    c.windows = {
        makeWindow(1, {2000, 100, 800, 600}, "Other"),
        makeWindow(2, {100, 100, 800, 600}, "Editor", false),  // off screen: not used to choose
        makeWindow(3, {300, 200, 640, 480}, "Editor"),         // on HDMI-1
        makeWindow(4, {2100, 50, 400, 300}, "Editor"),
        makeWindow(5, {100, 100, 400, 300}, "Hidden", false),
        makeWindow(6, {-5000, -5000, 100, 100}, "Lost"),       // centre on no display
        makeWindow(7, {0, 0, 1, 1}, std::nullopt),
        makeWindow(8, {0, 0, 3841, 2161}, std::nullopt),
    };
    return c;
}

// Works for display and application filters; a window filter holds neither alternative, and
// std::get would throw.
const ShareableDisplay& displayOf(const ContentFilter& f) {
    if (const auto* d = std::get_if<ContentFilter::DisplayCapture>(&f.value)) return d->display;
    return std::get<ContentFilter::ApplicationCapture>(f.value).display;
}

}  // namespace

TEST(FitVideoSizeTest, FitsIntoTheBoxWithEvenSides) {
    struct Case {
        int64_t w, h;
        VideoSize expected;
    };
    // The results fit scaling by the tighter side, rounding to the nearest integer and then going
    // down to an even number. For 3024x1964 the factor is 1080/1964, the width 1662.9 becomes 1663
    // and then 1662; for 1080x1920 the width 607.5 becomes 608. Smaller sizes are not enlarged, no
    // side falls below 2, and a zero or negative side gives the full box.
    const Case cases[] = {
        {2560, 1440, {1920, 1080}}, {3024, 1964, {1662, 1080}}, {1080, 1920, {608, 1080}},
        {1001, 501, {1000, 500}},   {1, 1, {2, 2}},             {0, 100, {1920, 1080}},
        {100, -5, {1920, 1080}},    {1920, 1080, {1920, 1080}}, {3840, 2160, {1920, 1080}},
        {1280, 720, {1280, 720}},   {3, 3, {2, 2}},             {1921, 1081, {1918, 1080}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mr::fitVideoSize(c.w, c.h), c.expected) << c.w << "x" << c.h;
    }
}

TEST(MakeFilterTest, DisplaysAndWindows) {
    const ShareableContent c = twoDisplays();

    auto main = ScreenCaptureTargetOption::mainDisplay().makeFilter(c);
    ASSERT_TRUE(main);
    EXPECT_EQ(displayOf(main->filter).displayID, 20u);  // the first listed display
    EXPECT_EQ((VideoSize{main->width, main->height}), (VideoSize{1920, 1080}));

    auto hdmi = ScreenCaptureTargetOption{"display:10", "", {}, Kind::display(10)}.makeFilter(c);
    ASSERT_TRUE(hdmi);
    EXPECT_EQ(displayOf(hdmi->filter).frame, QRect(0, 0, 1920, 1080));

    auto tiny = ScreenCaptureTargetOption{"window:7", "", {}, Kind::window(7)}.makeFilter(c);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(std::get<ContentFilter::WindowCapture>(tiny->filter.value).window.windowID, 7u);
    EXPECT_EQ((VideoSize{tiny->width, tiny->height}), (VideoSize{2, 2}));

    auto large = ScreenCaptureTargetOption{"window:8", "", {}, Kind::window(8)}.makeFilter(c);
    ASSERT_TRUE(large);
    // The scaled width is 3841 * 1080 / 2161 = 1919.6, which reaches 1920 by rounding; cutting it
    // off would end at 1918.
    EXPECT_EQ((VideoSize{large->width, large->height}), (VideoSize{1920, 1080}));
}

TEST(MakeFilterTest, ApplicationIsCapturedOnTheDisplayOfItsFirstShownWindow) {
    const ShareableContent c = twoDisplays();

    auto editor = ScreenCaptureTargetOption{"app:Editor", "", {}, Kind::application("Editor")}.makeFilter(c);
    ASSERT_TRUE(editor);
    const auto& capture = std::get<ContentFilter::ApplicationCapture>(editor->filter.value);
    // The centre of window 3 is (620, 440), inside the display that spans x from 0 to 1919.
    EXPECT_EQ(capture.display.displayID, 10u);  // window 3, not the off-screen window 2
    EXPECT_EQ(capture.bundleID, "Editor");
    // The filter covers the application's windows in listing order, including window 2, which is
    // off screen, and window 4 on the other display.
    EXPECT_EQ(capture.windowIDs, (std::vector<uint32_t>{2, 3, 4}));
    EXPECT_EQ((VideoSize{editor->width, editor->height}), (VideoSize{1920, 1080}));

    // No window on screen, or the first one on no listed display: the first display.
    for (const QString app : {"Hidden", "Lost"}) {
        auto r = ScreenCaptureTargetOption{"app:" + app, "", {}, Kind::application(app)}.makeFilter(c);
        ASSERT_TRUE(r) << app.toStdString();
        EXPECT_EQ(displayOf(r->filter).displayID, 20u) << app.toStdString();
    }
}

TEST(MakeFilterTest, TargetsMissingFromTheContentAreNoDisplay) {
    const ShareableContent c = twoDisplays();
    // Keeps applications and windows, so failures with it come from the lack of displays alone.
    ShareableContent empty = c;
    empty.displays.clear();
    const struct {
        ScreenCaptureTargetOption target;
        const ShareableContent* content;
    } cases[] = {
        {ScreenCaptureTargetOption::mainDisplay(), &empty},
        {{"display:11", "", {}, Kind::display(11)}, &c},
        {{"app:editor", "", {}, Kind::application("editor")}, &c},  // exact, case-sensitive
        {{"app:Other", "", {}, Kind::application("Other")}, &c},    // a window's class, but no running application
        {{"app:Editor", "", {}, Kind::application("Editor")}, &empty},
        {{"window:99", "", {}, Kind::window(99)}, &c},
    };
    // All these cases end in the same error, whether the target or the display is missing.
    for (const auto& k : cases) {
        auto r = k.target.makeFilter(*k.content);
        ASSERT_FALSE(r) << k.target.id.toStdString();
        EXPECT_EQ(r.error(), mr::RecorderError::noDisplay());
        EXPECT_EQ(r.error().message(), "No display found for system audio capture");
        EXPECT_EQ(r.error().caseName(), "noDisplay");
    }
}

TEST(DisplayLookupTest, CentreOfTheFirstWindowOnTheScreenList) {
    const ShareableContent c = twoDisplays();
    EXPECT_EQ(mr::displayID(c.windows[0], c.displays), 20u);
    EXPECT_EQ(mr::displayID(c.windows[2], c.displays), 10u);
    EXPECT_EQ(mr::displayID(c.windows[5], c.displays), std::nullopt);
    // The right and bottom edges belong to the next display.
    EXPECT_EQ(mr::displayID(makeWindow(9, {1910, 0, 20, 20}, std::nullopt), c.displays), 20u);

    // Without a window there is no display to choose, and the first display does not step in.
    EXPECT_EQ(mr::display({}, c.displays), std::nullopt);
    // The first window decides: window 3 lies on display 10, whatever follows it.
    EXPECT_EQ(mr::display({c.windows[2], c.windows[0]}, c.displays)->displayID, 10u);
    // A window whose centre is on no display falls back to the first one listed, unlike
    // displayID() above, which gives nothing.
    EXPECT_EQ(mr::display({c.windows[5]}, c.displays)->displayID, 20u);
    EXPECT_EQ(mr::display({c.windows[2]}, {}), std::nullopt);
}

class FetchShareableContentTest : public ::testing::Test {
protected:
    mr::ManualClock clock;
    FakeScreenContentSource source{&clock};

    // Uses EXPECT because ASSERT cannot return from a function with a result. If the task never
    // ends, value_or supplies an error with its own text, so the optional is not read while empty.
    mr::ShareableContentResult fetch() {
        auto result = mr::test::startTask(mr::fetchShareableContent(source, clock));
        EXPECT_TRUE(mr::test::runWithClock(clock, [&] { return result->has_value(); }));
        return result->value_or(std::unexpected(FakeScreenContentSource::requestFailed("never finished")));
    }
};

TEST_F(FetchShareableContentTest, PermissionErrorIsAskedThreeTimes) {
    source.setAnswers({std::unexpected(FakeScreenContentSource::permissionDenied())});
    const auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FakeScreenContentSource::permissionDenied());
    // The pauses are 1500 and 3000 ms. The one scripted denial answers all three requests, and the
    // last is returned unchanged.
    EXPECT_EQ(source.requestTimes(), (std::vector<mr::Millis>{0ms, 1500ms, 4500ms}));
}

TEST_F(FetchShareableContentTest, PermissionErrorThenContent) {
    ShareableContent content;
    content.displays = {makeDisplay(1, {0, 0, 800, 600})};
    source.setAnswers({std::unexpected(FakeScreenContentSource::permissionDenied()), content});
    const auto result = fetch();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->displays, content.displays);
    // Content ends the loop at once, so the 4500 ms request is never made.
    EXPECT_EQ(source.requestTimes(), (std::vector<mr::Millis>{0ms, 1500ms}));
}

TEST_F(FetchShareableContentTest, OtherErrorsAreNotRetried) {
    const auto failure = FakeScreenContentSource::requestFailed("connection reset");
    // A retry would receive the empty content and succeed, so the returned error itself shows
    // there was none.
    source.setAnswers({std::unexpected(failure), ShareableContent{}});
    const auto result = fetch();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), failure);
    EXPECT_EQ(result.error().message(), "The X server did not answer the screen content request: connection reset");
    EXPECT_EQ(source.requestTimes(), (std::vector<mr::Millis>{0ms}));
}
