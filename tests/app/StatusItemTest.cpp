/*
 * Drives the tray's status item through the app delegate with a fake recorder and a clock moved by
 * hand, so redraw limits and pulse steps are checked to the millisecond. Once a recorder is
 * attached, a test changes its flags, advances the clock and reads symbol, colour, title and
 * tooltip from the button. Menu entries are triggered directly, with the browser and the failure
 * notice replaced by functions that note what they were given. The last test renders the looks to
 * pixels and measures how clearly they differ from a panel's colour.
 */
#include "account/AuthManager.h"
#include "app/AppDelegate.h"
#include "app/VorpaneUpdater.h"
#include "FakeRecorder.h"
#include "platform/BundleInfo.h"
#include "platform/UserDefaults.h"
#include "screens/BrowserLink.h"
#include "screens/Theme.h"
#include "support/TestEnv.h"
#include "support/RestoredAuthManager.h"

#include <QAction>
#include <QDir>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>

namespace mr {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using test::FakeRecorder;

class StatusItemTest : public ::testing::Test {
protected:
    // The defaults are cleared before launch so that no server base from another test is found.
    // Launching comes before anything reads the button or the menu, as both are reached through
    // the status item.
    void SetUp() override {
        UserDefaults::clearForTesting();
        delegate.applicationDidFinishLaunching();
        oldOpener = setBrowserOpenerForTesting([this](const QUrl& url) {
            opened << url;
            // Read at the time of the call, so a test can change the browser's answer halfway
            // through.
            return browserAnswers;
        });
        oldPresenter = setLinkFailurePresenterForTesting([this](const QString& title, const QString& text) {
            told << title + u"|"_s + text;
        });
    }
    // Both replacements are process-wide and capture this fixture, so they must be undone before
    // it is destroyed.
    void TearDown() override {
        setBrowserOpenerForTesting(oldOpener);
        setLinkFailurePresenterForTesting(oldPresenter);
    }

    const StatusButton& button() const { return delegate.statusBarItem()->button(); }
    int redraws() const { return delegate.statusBarItem()->redrawCount(); }

    // Matches the full title, including the single ellipsis character, and gives null when no
    // entry has it.
    QAction* menuAction(const QString& title) const {
        for (QAction* a : delegate.statusBarItem()->menu()->actions()) {
            if (a->text() == title) return a;
        }
        return nullptr;
    }

    // Declared before the delegate, which is given a pointer to it, so the clock also outlives the
    // delegate.
    ManualClock clock;
    AppDelegate delegate{AppDelegate::Options{&clock, false}};
    FakeRecorder recorder;
    QList<QUrl> opened;
    bool browserAnswers = true;
    QStringList told;
    BrowserOpener oldOpener;
    LinkFailurePresenter oldPresenter;
};

TEST_F(StatusItemTest, LaunchShowsTheIdleTemplateLook) {
    EXPECT_EQ(button().symbol, u"waveform.circle.fill"_s);
    EXPECT_TRUE(button().isTemplate);
    EXPECT_FALSE(button().paletteColor.has_value());
    EXPECT_TRUE(button().title.isEmpty());
    EXPECT_EQ(button().toolTip, u"Mirelvandost"_s);
    EXPECT_EQ(delegate.recorder(), nullptr);
}

// Recorder states to looks: the controller's states map onto its two flags
// (recording; preparing, stopping, pendingSave and uploading are processing;
// idle, uploaded and error are neither).
TEST_F(StatusItemTest, RecorderStatesGiveTheirLooksAndToolTips) {
    struct Case {
        const char* state;
        bool recording;
        bool processing;
        double elapsed;
        QString symbol;
        QString description;
        std::optional<QColor> palette;
        bool isTemplate;
        QString title;
        QString toolTip;
    };
    const QColor red = theme::red();
    const QColor orange = theme::orange();
    // The rows run in order on one recorder, so leaving a look is tested as well as entering it.
    // Seconds are cut, not rounded: 61.7 shows as 01:01. "pendingSave" and "error" carry 42
    // seconds that must not appear, since only a recording shows its time.
    const Case cases[] = {
        {"idle", false, false, 0, u"waveform.circle.fill"_s, u"Mirelvandost — idle"_s, std::nullopt, true, {}, u"Mirelvandost"_s},
        {"recording", true, false, 61.7, u"record.circle.fill"_s, u"Mirelvandost — RECORDING"_s, red, false,
         u" REC 01:01"_s, u"Mirelvandost — RECORDING (01:01)"_s},
        {"recording past an hour", true, false, 3600, u"record.circle.fill"_s, u"Mirelvandost — RECORDING"_s, red,
         false, u" REC 1:00:00"_s, u"Mirelvandost — RECORDING (1:00:00)"_s},
        {"preparing", false, true, 0, u"waveform.circle.fill"_s, u"Mirelvandost — processing"_s, orange, false, {},
         u"Mirelvandost — processing…"_s},
        {"pendingSave", false, true, 42, u"waveform.circle.fill"_s, u"Mirelvandost — processing"_s, orange, false, {},
         u"Mirelvandost — processing…"_s},
        {"error", false, false, 42, u"waveform.circle.fill"_s, u"Mirelvandost — idle"_s, std::nullopt, true, {},
         u"Mirelvandost"_s},
    };
    delegate.attach(&recorder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        recorder.setRecording(c.recording);
        recorder.setProcessing(c.processing);
        recorder.setElapsed(c.elapsed);
        // The first change may be drawn at once and the others held back. One interval brings the
        // button up to date with all three.
        clock.advance(AppDelegate::redrawInterval);
        EXPECT_EQ(button().symbol, c.symbol);
        EXPECT_EQ(button().imageDescription, c.description);
        EXPECT_EQ(button().paletteColor, c.palette);
        EXPECT_EQ(button().isTemplate, c.isTemplate);
        EXPECT_EQ(button().imageSize, QSize(18, 18));
        // The title is kept as separate runs; here their texts are compared joined together.
        EXPECT_EQ(button().titleText(), c.title);
        EXPECT_EQ(button().toolTip, c.toolTip);
        EXPECT_EQ(delegate.isPulsing(), c.recording);
    }
    // The title's two runs: " REC " bold red, then the time in monospaced digits.
    recorder.setRecording(true);
    clock.advance(AppDelegate::redrawInterval);
    // A fatal check, because both runs are indexed next.
    ASSERT_EQ(button().title.size(), 2);
    EXPECT_EQ(button().title[0], (StatusTitleRun{u" REC "_s, red, 11, true, false}));
    EXPECT_TRUE(button().title[1].monospacedDigits);
    EXPECT_FALSE(button().title[1].bold);
}

TEST_F(StatusItemTest, ElapsedTextFormat) {
    // Fractions are dropped, so 59.9 stays at 00:59 and 3599.99 at 59:59. Hours appear from 3600
    // on, without a leading zero and without an upper limit of two digits: 360000 / 3600 gives
    // 100:00:00. Negative and NaN input both fall back to 00:00.
    const std::pair<double, const char*> cases[] = {
        {0, "00:00"},      {59.9, "00:59"},       {61, "01:01"},     {3599, "59:59"}, {3599.99, "59:59"},
        {3600, "1:00:00"}, {36'000, "10:00:00"}, {-5, "00:00"},     {NAN, "00:00"},  {360'000, "100:00:00"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(AppDelegate::formatElapsed(seconds), QString::fromUtf8(text)) << seconds;
    }
}

TEST_F(StatusItemTest, RedrawsAtMostOncePerIntervalWithTheLatestValues) {
    delegate.attach(&recorder);
    const int base = redraws();  // attaching draws once straight away
    recorder.setRecording(true);
    EXPECT_EQ(redraws(), base + 1);  // the first change after a quiet interval shows at once
    // Ten changes within one interval are folded into a single pending redraw, so the count stays
    // put until the interval ends.
    for (int i = 1; i <= 10; ++i) recorder.setElapsed(i * 0.1);
    EXPECT_EQ(redraws(), base + 1);
    // 249 ms and then 1 ms pin the edge at exactly 250: nothing a millisecond early, one redraw on
    // time.
    clock.advance(249ms);
    EXPECT_EQ(redraws(), base + 1);
    clock.advance(1ms);
    EXPECT_EQ(redraws(), base + 2);
    // The redraw uses the last value, 10 * 0.1 = 1 second. Had it kept the first, 0.1, the text
    // would read 00:00.
    EXPECT_EQ(button().toolTip, u"Mirelvandost — RECORDING (00:01)"_s);
    // Nothing new: the interval closes without a redraw.
    clock.advance(1000ms);
    EXPECT_EQ(redraws(), base + 2);

    // A steady 100 ms stream for two seconds (no pulse: processing): a redraw
    // at most every 250 ms, and never a change left undrawn for longer.
    recorder.setRecording(false);
    recorder.setProcessing(true);
    // Uses up the pending redraw and its interval, so the stream begins from a quiet state and its
    // first change is drawn at once.
    clock.advance(1000ms);
    QList<Millis> times;
    // Takes the manual clock's time at each redraw, so the gaps measured below are exact. The
    // elapsed time is not part of the processing look, yet its changes still cause redraws, which
    // is what this stream relies on.
    QObject::connect(delegate.statusBarItem(), &StatusItem::redrawn, [&] {
        times << std::chrono::duration_cast<Millis>(clock.monotonic());
    });
    for (int i = 0; i < 20; ++i) {
        recorder.setElapsed(2 + i * 0.1);
        clock.advance(100ms);
    }
    // One more interval lets the last change of the stream be drawn.
    clock.advance(AppDelegate::redrawInterval);
    ASSERT_GE(times.size(), 8);
    // The stream lasts 20 * 100 = 2000 ms. One redraw at 0 and one at each 250 ms step up to 2000
    // make nine.
    EXPECT_LE(times.size(), 9);
    for (qsizetype i = 1; i < times.size(); ++i) EXPECT_GE((times[i] - times[i - 1]).count(), 250);
}

TEST_F(StatusItemTest, AttachingAgainKeepsOneSubscription) {
    delegate.attach(&recorder);
    delegate.attach(&recorder);
    EXPECT_EQ(delegate.subscriptionCount(), 3);  // the three properties, once
    // Lets everything started by attaching settle before the count is taken.
    clock.advance(1000ms);
    const int base = redraws();
    recorder.setRecording(true);
    EXPECT_EQ(redraws(), base + 1);
    clock.advance(AppDelegate::redrawInterval);
    // A doubled subscription might report the one change twice, and the second report would
    // surface as a redraw at the end of this interval.
    EXPECT_EQ(redraws(), base + 1);

    // Another recorder replaces the first one.
    FakeRecorder other;
    delegate.attach(&other);
    const int afterAttach = redraws();
    clock.advance(1000ms);
    // The first recorder is still set to recording, so a leftover connection would show up as a
    // redraw here or as the recording symbol below.
    recorder.setElapsed(9);
    clock.advance(1000ms);
    EXPECT_EQ(redraws(), afterAttach);
    EXPECT_EQ(button().symbol, u"waveform.circle.fill"_s);
}

TEST_F(StatusItemTest, RecordingIconPulsesFilledFirstAndStopsWithTheRecording) {
    delegate.attach(&recorder);
    recorder.setRecording(true);
    EXPECT_EQ(button().symbol, u"record.circle.fill"_s);
    // Each pulse interval switches between the filled and the outlined symbol, starting with the
    // filled one.
    clock.advance(AppDelegate::pulseInterval);
    EXPECT_EQ(button().symbol, u"record.circle"_s);
    clock.advance(AppDelegate::pulseInterval);
    EXPECT_EQ(button().symbol, u"record.circle.fill"_s);
    // An elapsed-time redraw keeps the pulse's phase.
    clock.advance(AppDelegate::pulseInterval);
    // The outlined phase is showing now. A redraw that reset the pulse would bring back the filled
    // symbol, so the outlined one must still be there after the interval.
    recorder.setElapsed(5);
    clock.advance(AppDelegate::redrawInterval);
    EXPECT_EQ(button().symbol, u"record.circle"_s);

    recorder.setRecording(false);
    recorder.setProcessing(true);
    clock.advance(AppDelegate::redrawInterval);
    EXPECT_EQ(button().symbol, u"waveform.circle.fill"_s);
    EXPECT_EQ(button().paletteColor, theme::orange());
    EXPECT_FALSE(delegate.isPulsing());
    // The phase is reset too, so that the next recording starts with the filled symbol again.
    EXPECT_FALSE(delegate.pulseToggle());
    const int settled = redraws();
    // Three pulse intervals without a redraw show that the pulse itself has stopped, not only that
    // the symbol stays the same.
    clock.advance(AppDelegate::pulseInterval * 3);
    EXPECT_EQ(redraws(), settled);
}

TEST_F(StatusItemTest, MenuEntriesInOrder) {
    const QList<QAction*> actions = delegate.statusBarItem()->menu()->actions();
    QStringList shape;
    // Separators have no text of their own, so they are written as dashes to make their places
    // part of the comparison.
    for (QAction* a : actions) shape << (a->isSeparator() ? u"---"_s : a->text());
    EXPECT_EQ(shape, (QStringList{u"Open Mirelvandost"_s, u"---"_s, u"Open Dashboard in Browser"_s, u"---"_s,
                                  u"Check for Updates…"_s, u"---"_s, u"Quit Mirelvandost"_s}));
    EXPECT_EQ(menuAction(u"Quit Mirelvandost"_s)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Quit is the only entry with a shortcut; the other three must have none.
    for (const QString& title : {u"Open Mirelvandost"_s, u"Open Dashboard in Browser"_s, u"Check for Updates…"_s}) {
        EXPECT_TRUE(menuAction(title)->shortcut().isEmpty()) << title.toStdString();
    }
}

TEST_F(StatusItemTest, DashboardLinkFromTheConfiguredBase) {
    MR_REQUIRE_ENV(Keyring);
    mr::test::RestoredAuthManager auth;  // only read: no token of its own is stored
    struct Case {
        const char* name;
        bool handedOver;
        std::optional<QString> stored;
        std::optional<QString> expected;
    };
    const QString builtIn = BundleInfo::serverBase();
    // Without a session manager the stored base is ignored and the built-in one is used. With one,
    // the stored base counts, and the built-in one serves only when nothing is stored. A stored
    // value that is no web address is refused and does not fall back to the built-in base.
    const Case cases[] = {
        {"no session manager yet: the built-in base", false, u"https://stored.example"_s, builtIn + u"/dashboard"_s},
        {"nothing stored", true, std::nullopt, builtIn + u"/dashboard"_s},
        {"stored base", true, u"https://app.example.com"_s, u"https://app.example.com/dashboard"_s},
        {"trailing slashes trimmed", true, u"https://app.example.com/base//"_s, u"https://app.example.com/base/dashboard"_s},
        {"not a web address", true, u"ftp://files.example.com"_s, std::nullopt},
        {"no host", true, u"http://"_s, std::nullopt},
        {"not a URL", true, u"not a url at all"_s, std::nullopt},
        {"empty text", true, u""_s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The lists are emptied for each row, so the counts below belong to that row alone.
        opened.clear();
        told.clear();
        // Nothing stored means that the key is absent, so it is removed rather than overwritten.
        if (c.stored) UserDefaults::set(AuthManager::serverKey, *c.stored);
        else UserDefaults::remove(AuthManager::serverKey);
        delegate.setAuth(c.handedOver ? &auth : nullptr);
        menuAction(u"Open Dashboard in Browser"_s)->trigger();
        if (c.expected) {
            ASSERT_EQ(opened.size(), 1);
            EXPECT_EQ(opened[0].toString(), *c.expected);
            // For the base ending in "/base//" the slashes are trimmed before /dashboard is added,
            // giving /base/dashboard.
            EXPECT_FALSE(opened[0].path().contains(u"//"_s));
            EXPECT_TRUE(told.isEmpty());
        } else {
            EXPECT_TRUE(opened.isEmpty());
            // The user hears that the link did not open.
            ASSERT_EQ(told.size(), 1);
            EXPECT_TRUE(told[0].startsWith(u"Could not open the link|"_s)) << told[0].toStdString();
        }
    }

    // No browser takes the link: the user is told, with the address to copy.
    UserDefaults::remove(AuthManager::serverKey);
    // The opener still notes the address but now answers false, so one attempt and one notice are
    // expected, unlike the refused bases above, which never reach the browser.
    browserAnswers = false;
    opened.clear();
    told.clear();
    menuAction(u"Open Dashboard in Browser"_s)->trigger();
    ASSERT_EQ(opened.size(), 1);
    ASSERT_EQ(told.size(), 1);
    // The full text is compared, so the notice must contain the address itself and not just the
    // failure.
    EXPECT_EQ(told[0], u"Could not open the link|No web browser opened this address. Copy it into your browser:\n\n"_s +
                           builtIn + u"/dashboard"_s);
}

TEST_F(StatusItemTest, UpdatesQuitAndOpenActions) {
    QStringList alerts;
    // The presenter is static and captures a local list by reference, so the old one is put back
    // below before that list goes out of scope.
    auto oldAlert = VorpaneUpdater::setAlertPresenterForTesting(
        [&](const QString& title, const QString&) { alerts << title; });

    // No updater handed over yet: nothing happens.
    menuAction(u"Check for Updates…"_s)->trigger();
    EXPECT_TRUE(alerts.isEmpty());
    // A build without a signing key answers with the alert.
    VorpaneUpdater updater(VorpaneUpdater::BundleEntries{u""_s, true, {}, u"1.0.0"_s});
    delegate.setUpdater(&updater);
    menuAction(u"Check for Updates…"_s)->trigger();
    EXPECT_EQ(alerts, QStringList{u"Updates not available in this build"_s});
    VorpaneUpdater::setAlertPresenterForTesting(oldAlert);

    int quits = 0;
    // The handler counts the request, so the test process keeps running.
    delegate.setQuitHandler([&] { ++quits; });
    recorder.setRecording(true);
    // The recorder is already recording when it is attached. Quit must still call the handler
    // once, without holding back for the recording.
    delegate.attach(&recorder);
    menuAction(u"Quit Mirelvandost"_s)->trigger();
    EXPECT_EQ(quits, 1);  // also while recording

    // The window hidden by closing it comes back.
    QWidget window;
    delegate.setMainWindow(&window);
    window.show();
    // Closing a widget hides it unless it is set to delete itself on close. This one lives on the
    // stack, so it can be shown again through the menu entry.
    window.close();
    EXPECT_FALSE(window.isVisible());
    menuAction(u"Open Mirelvandost"_s)->trigger();
    EXPECT_TRUE(window.isVisible());
}


// Relative luminance (sRGB), 0 for black to 1 for white.
double luminance(QRgb c) {
    // Turns a channel from 0 to 255 into linear light: a straight line near black, a power curve
    // above it. For 0x20 that is 32 / 255 = 0.125, which becomes about 0.014.
    auto lin = [](int v) {
        const double x = v / 255.0;
        return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    // The three weights add up to 1, so a grey has the same luminance as its single channel: about
    // 0.014 for the dark panel and 0.888 for the light one.
    return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}

// The share of the icon's square that stands out from the panel's colour.
double visibleShare(const QImage& icon, const QColor& panel) {
    // This format has no transparency, so the icon is blended into the panel's colour and its
    // faint pixels are judged as they would look there.
    QImage onPanel(icon.size(), QImage::Format_RGB32);
    onPanel.fill(panel);
    // The painter is a temporary and ends with this statement, before the pixels are read.
    QPainter(&onPanel).drawImage(0, 0, icon);
    const double background = luminance(panel.rgb());
    int standing = 0;
    for (int y = 0; y < onPanel.height(); ++y) {
        for (int x = 0; x < onPanel.width(); ++x) {
            // On the light panel at 0.888 a pixel has to be at 0.588 or darker to count; on the
            // dark one at 0.014 it needs at least 0.314.
            if (std::abs(luminance(onPanel.pixel(x, y)) - background) >= 0.3) ++standing;
        }
    }
    // The whole square is the base, empty margins included. At 16 px that is 256 pixels, so a
    // share of 0.2 takes at least 52 of them.
    return double(standing) / (onPanel.width() * onPanel.height());
}

// Every look reads on a dark and on a light panel at the sizes panels use:
// a good part of the icon differs clearly in luminance from the panel.
TEST_F(StatusItemTest, TrayIconsStandOutOnDarkAndLightPanels) {
    // The looks are put into local buttons, so the status item's own button is not what gets
    // drawn.
    StatusButton idle, recordingOn, recordingOff, processing;
    delegate.applyIdleIcon(idle);
    delegate.applyProcessingIcon(processing);
    // The pulse is started first so that the recording look has a phase: the first call gives one
    // symbol, the tick switches it, and the second call gives the other.
    delegate.startPulse();
    delegate.applyRecordingIcon(recordingOn);
    delegate.pulseTick();
    delegate.applyRecordingIcon(recordingOff);
    delegate.stopPulse();
    // If both phases were alike, the dim one would go untested below.
    ASSERT_NE(recordingOn.symbol, recordingOff.symbol);
    const std::pair<const char*, StatusButton> looks[] = {
        {"idle", idle}, {"recording", recordingOn}, {"recording, dim phase", recordingOff}, {"processing", processing}};
    const std::pair<const char*, QColor> panels[] = {
        {"dark", QColor(0x20, 0x20, 0x20)}, {"black", Qt::black}, {"light", QColor(0xf2, 0xf2, 0xf2)}, {"white", Qt::white}};
    for (const auto& [look, button] : looks) {
        for (const auto& [panel, colour] : panels) {
            for (int side : {16, 22, 24}) {
                const QImage icon = TrayPresenter::icon(button).pixmap(side, side).toImage();
                // The pixmap must have exactly the requested size, or the share would be measured
                // over another number of pixels.
                ASSERT_EQ(icon.size(), QSize(side, side));
                EXPECT_GE(visibleShare(icon, colour), 0.2) << look << " on " << panel << " at " << side << " px";
            }
        }
    }
    // No text is drawn: a look does not change with the elapsed time.
    StatusButton later = recordingOn;
    // 3725 seconds would read 1:02:05. Only the title differs from the copied look, so any
    // difference in the pixels would come from drawn text.
    later.title = AppDelegate::recordingTitle(3725);
    EXPECT_EQ(TrayPresenter::render(later, 22), TrayPresenter::render(recordingOn, 22));
}

}  // namespace
}  // namespace mr
