// The Record screen's top area and microphone card on the recorder's doubles
// and a scripted content source: the capture-source sections, the mode rows,
// the store's loading and errors, the banner, the device picker, the
// system-audio row and the live-transcript card and panel, driven through the widgets.

#include "ScreensTest.h"
#include "recording/RecorderFakes.h"
#include "support/RestoredAuthManager.h"

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "capture/ScreenCaptureTargetStore.h"
#include "platform/Clock.h"
#include "platform/PrivateFiles.h"
#include "platform/UserDefaults.h"
#include "screens/InlineTranscriptList.h"
#include "screens/Kit.h"
#include "screens/LanguageRow.h"
#include "screens/LevelMeter.h"
#include "screens/MicrophoneCard.h"
#include "screens/RecordControl.h"
#include "screens/RecorderScreenModel.h"
#include "screens/RecorderSetupCard.h"
#include "screens/RecorderView.h"
#include "screens/RecordingConsentModel.h"
#include "screens/ServerTranscriptWatchdog.h"
#include "screens/TranscriptCard.h"
#include "screens/Theme.h"
#include "support/FakeScreenContentSource.h"
#include "transcription/LocalTranscriptManager.h"
#include "transcription/ServerTranscriptManager.h"
#include "support/FakeSpeechRecognizer.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QVBoxLayout>

#include <thread>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;
using S = RecordingState;
using Option = ScreenCaptureTargetOption;
using Kind = ScreenCaptureTargetOption::Kind;

// Builds an option with a free choice of id, title and subtitle, so the static model functions can
// be tested without a store or a content source. The optional subtitle and the kind are taken by
// value and moved in.
Option option(const QString& id, const QString& title, std::optional<QString> subtitle, Kind kind) {
    return Option{id, title, std::move(subtitle), std::move(kind)};
}

// Reduces the options to their ids, so that one list comparison checks membership and order
// together and a failure prints both lists.
QStringList ids(const QList<Option>& options) {
    QStringList out;
    for (const Option& o : options) out << o.id;
    return out;
}

TEST(CaptureSourcePicker, SectionsKeepTheStoreOrderAndAreAlwaysThree) {
    // The kinds are mixed on purpose: a window lies between the two applications. Grouping has to
    // pull app:y up to app:x and still keep x before y, so a plain split into runs of equal kind
    // would fail here.
    const QList<Option> options = {
        Option::mainDisplay(),
        option(u"display:2"_s, u"HDMI-1"_s, u"1920 × 1080"_s, Kind::display(2)),
        option(u"app:x"_s, u"Xterm"_s, u"Application"_s, Kind::application(u"x"_s)),
        option(u"window:9"_s, u"Notes"_s, u"Editor"_s, Kind::window(9)),
        option(u"app:y"_s, u"Yelp"_s, u"Application"_s, Kind::application(u"y"_s)),
    };
    const QList<CaptureSourcePickerSection> sections = RecorderScreenModel::captureSourceSections(options);
    // A fatal check, because the lines below index the sections directly.
    ASSERT_EQ(sections.size(), 3);
    EXPECT_EQ(sections[0].title, u"Displays"_s);
    EXPECT_EQ(ids(sections[0].options), (QStringList{u"display:main"_s, u"display:2"_s}));
    EXPECT_EQ(sections[1].title, u"Applications"_s);
    EXPECT_EQ(ids(sections[1].options), (QStringList{u"app:x"_s, u"app:y"_s}));
    EXPECT_EQ(sections[2].title, u"Windows"_s);
    EXPECT_EQ(ids(sections[2].options), (QStringList{u"window:9"_s}));

    // With no options the three sections still come back, empty, so the picker's titles do not
    // depend on what the store has found.
    const QList<CaptureSourcePickerSection> none = RecorderScreenModel::captureSourceSections({});
    ASSERT_EQ(none.size(), 3);
    for (const auto& section : none) EXPECT_TRUE(section.options.isEmpty()) << section.title.toStdString();
}

TEST(CaptureSourcePicker, OptionLabelsAndDeviceLabels) {
    // A missing subtitle and an empty one must give the same label, the bare title. Without that
    // rule the empty one would leave a dangling dash.
    const struct {
        std::optional<QString> subtitle;
        QString label;
    } cases[] = {
        {std::nullopt, u"Notes"_s},
        {u""_s, u"Notes"_s},
        {u"Editor"_s, u"Notes — Editor"_s},
    };
    // The options differ in the subtitle alone; id, title and kind are fixed, so a wrong label
    // points at the subtitle handling.
    for (const auto& c : cases) {
        EXPECT_EQ(RecorderScreenModel::captureSourceOptionLabel(option(u"window:1"_s, u"Notes"_s, c.subtitle, Kind::window(1))),
                  c.label);
    }
    EXPECT_EQ(RecorderScreenModel::inputDeviceLabel({1, u"USB"_s, false}), u"USB"_s);
    // The third field marks the system default, which adds the suffix to the device name.
    EXPECT_EQ(RecorderScreenModel::inputDeviceLabel({2, u"Built-in"_s, true}), u"Built-in (default)"_s);
}

// What the scripted content source offers: one display, two applications, a window.
ShareableContent desktopContent() {
    // The store puts its own main display entry in front of these, so a load of this content gives
    // six options: main display, HDMI-1, two applications and two windows. The tests below wait
    // for that number.
    ShareableContent content;
    content.displays = {ShareableDisplay{7, u"HDMI-1"_s, 1920, 1080, QRect(0, 0, 1920, 1080), true}};
    const ShareableApplication editor{u"Editor"_s, u"Editor"_s};
    const ShareableApplication term{u"Term"_s, u"Term"_s};
    content.applications = {editor, term};
    // The window's application becomes the subtitle of its row, as in "Notes — Editor". Window 41
    // has to stay first, since a later test erases the first window to make the chosen target
    // vanish.
    content.windows = {ShareableWindow{41, QRect(10, 10, 300, 200), u"Notes"_s, true, editor, 4242},
                       ShareableWindow{42, QRect(20, 20, 300, 200), u"Shell"_s, true, term, 4343}};
    return content;
}

// The Record screen over the recorder's doubles, in a host the size of the tab.
class RecorderSetupTest : public ::testing::Test {
protected:
    // Applied once for the suite, before any widget exists; the colour checks below compare the
    // widgets with the theme's own colours.
    static void SetUpTestSuite() { theme::apply(*qApp); }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // Settings are shared by the whole process, so a locale or a consent stored by an earlier
        // test would otherwise leak into this one.
        UserDefaults::clearForTesting();
        // Consent counts as given, because startRecording() just clicks the record button and
        // waits; it has no step that answers a question.
        UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
        usePrivateTempFolderForTesting(dir.path() + u"/private"_s);
        screenContent.setContent(desktopContent());
        // The default device is listed second here, so the device picker test can tell the
        // recorder's order, default first, from the order in which the devices were supplied.
        fakes.devices->devices = std::vector<InputDevice>{{1, u"USB"_s, false}, {2, u"Built-in"_s, true}};
        // The recorder and the view share one manual clock, so time moves for both of them when a
        // test advances it and not otherwise.
        recorder = std::make_unique<AudioRecorder>(fakes.services(clock));
        recorder->setSession(fakes.session);
        host = std::make_unique<QWidget>();
        host->setFixedSize(480, 590);
        auto* layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The host is the parent and therefore owns the view; the raw pointer is just for access.
        // The view refers to the recorder, the content source, the clock and the speech service,
        // which must all outlive it.
        view = new RecorderView(*recorder, auth, screenContent, clock, speech, host.get());
        layout->addWidget(view);
        // In Qt a child counts as visible only while its ancestors are shown, so without this each
        // isVisible() check that expects true would fail.
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }

    // The order matters. Holds on the doubles are lifted first so that waiting work can finish,
    // then the view goes, then the recorder it refers to, and the pool is waited for while the
    // content source is still alive.
    void TearDown() override {
        fakes.releaseAll();
        screenContent.setHolding(false);
        drain();
        // Deletes the view along with the host. If a test has already deleted the view, Qt has
        // taken it off the host's child list, so it is not deleted twice.
        host.reset();
        recorder.reset();
        // A capture-target lookup still on the pool must not outlive the content source.
        QThreadPool::globalInstance()->waitForDone();
        // Pool work that finished during the wait may have posted to the main thread. Those events
        // are handled here, while the doubles still exist.
        drain();
        // Takes back the override before the temporary directory behind it is removed with the
        // fixture.
        usePrivateTempFolderForTesting({});
    }

    SetupCard* card() const { return view->setupCard(); }
    CaptureSourceSection* source() const { return card()->captureSource(); }
    MicrophoneCard* mic() const { return view->microphoneCard(); }
    ScreenCaptureTargetStore& store() const { return view->model().captureTargetStore(); }

    // Segment 0 is audio only and segment 1 is video. Choosing video also starts a refresh of the
    // capture targets, so tests that need the list wait for the store afterwards.
    void chooseVideo() { click(card()->modePicker()->segment(1)); }

    // Goes through the real button, so the start runs as it does for a user. The wait ends once
    // the state is recording, and the drain then lets the widgets catch up, so callers can check
    // visibility straight away.
    void startRecording() {
        click(view->recordControl()->button());
        ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); })) << recorder->state().description().toStdString();
        drain();
    }

    // The engine double logs its calls as text such as "select:1". A prefix like "select:" counts
    // the switches to any device, while a full entry pins down one device.
    qsizetype engineCalls(const QString& prefix) const {
        qsizetype n = 0;
        for (const QString& call : fakes.engine->calls) n += call.startsWith(prefix) ? 1 : 0;
        return n;
    }

    // Plays an update as if it came from the engine and empties the event queue, so the widgets
    // already show the result when this returns.
    void report(const AudioEngineUpdate& update) {
        fakes.engine->report(update);
        drain();
    }

    // Members are destroyed in reverse order. The recorder and the host stand below the doubles,
    // so both are gone before the doubles they use, even if a failed SetUp left something behind.
    QTemporaryDir dir;
    ManualClock clock;
    FakeScreenContentSource screenContent;
    RecorderFakes fakes;
    mr::test::RestoredAuthManager auth;
    FakeSpeechService speech;
    std::unique_ptr<AudioRecorder> recorder;
    std::unique_ptr<QWidget> host;
    // Owned by the host through Qt's parent link. A test that deletes the view itself must also
    // clear this pointer.
    RecorderView* view = nullptr;
};

TEST_F(RecorderSetupTest, VideoModeRefreshesOnceAndShowsItsRowsAudioHidesThem) {
    ASSERT_TRUE(card()->isVisible());
    EXPECT_FALSE(view->captureTargetLine()->isVisible());
    EXPECT_EQ(card()->modeCaption()->text(), u"Records microphone and system audio only (no screen video)."_s);
    EXPECT_FALSE(source()->isVisible());
    EXPECT_FALSE(card()->echoHint()->isVisible());
    EXPECT_FALSE(card()->permissionNote()->isVisible());
    // No content is asked for while the mode is audio only; the first request belongs to the
    // choice of video.
    EXPECT_EQ(screenContent.requestCount(), 0);

    // Held, the refresh shows the spinner and Refresh cannot be pressed.
    screenContent.setHolding(true);
    chooseVideo();
    EXPECT_TRUE(view->model().recordVideo());
    EXPECT_EQ(card()->modeCaption()->text(),
              u"Records your screen plus mic and call audio — best for WhatsApp, Zoom, and Teams."_s);
    EXPECT_TRUE(source()->isVisible());
    EXPECT_TRUE(card()->echoHint()->isVisible());
    EXPECT_TRUE(card()->permissionNote()->isVisible());
    // The request is made asynchronously, so its arrival is awaited before the loading state is
    // checked. The hold then keeps the store in that state for as long as the checks and the
    // screenshot need.
    ASSERT_TRUE(waitFor([&] { return screenContent.requestCount() == 1; }));
    EXPECT_TRUE(store().isLoading());
    EXPECT_FALSE(source()->refreshButton()->isEnabled());
    saveScreenshot(host.get(), u"record-setup-loading"_s);
    screenContent.releaseRequest(0);
    ASSERT_TRUE(waitFor([&] { return !store().isLoading(); }));
    EXPECT_TRUE(source()->refreshButton()->isEnabled());
    EXPECT_EQ(screenContent.requestCount(), 1);

    // Every section title, then its rows in the store's order; the main display is chosen.
    EXPECT_EQ(source()->shownRows(),
              (QStringList{u"Displays"_s, u"Main display — Full screen (default)"_s, u"HDMI-1 — 1920×1080"_s,
                           u"Applications"_s, u"Editor — Application"_s, u"Term — Application"_s, u"Windows"_s,
                           u"Notes — Editor"_s, u"Shell — Term"_s}));
    EXPECT_EQ(source()->picker()->currentText(), u"Main display — Full screen (default)"_s);
    EXPECT_FALSE(source()->errorLabel()->isVisible());

    // Clicking the chosen segment again starts nothing; Audio only hides the rows and refreshes nothing.
    click(card()->modePicker()->segment(1));
    click(card()->modePicker()->segment(0));
    EXPECT_FALSE(view->model().recordVideo());
    EXPECT_FALSE(source()->isVisible());
    EXPECT_FALSE(card()->echoHint()->isVisible());
    EXPECT_FALSE(card()->permissionNote()->isVisible());
    drain();
    EXPECT_EQ(screenContent.requestCount(), 1);
    // Six are the main display, HDMI-1, Editor, Term, Notes and Shell.
    EXPECT_EQ(store().options().size(), 6);  // kept for the next time video is chosen
}

TEST_F(RecorderSetupTest, OnlyTheUsersChoiceWritesTheSelectionAndALoadErrorStandsAboveThePicker) {
    chooseVideo();
    // Not loading alone could also be true before the refresh has begun, so the wait asks for the
    // six options as well.
    ASSERT_TRUE(waitFor([&] { return store().options().size() == 6 && !store().isLoading(); }));
    // The spy is attached after the first load, so the count covers what follows: the user's
    // choices and the later refreshes.
    QSignalSpy selections(&store(), &ScreenCaptureTargetStore::selectedIDChanged);
    // Titles take up rows too. The rows run Displays, main display, HDMI-1, Applications, Editor,
    // Term, Windows, Notes, so Notes is row 7. A missing row would give -1, which the next check
    // catches before it is used.
    const int notes = static_cast<int>(source()->shownRows().indexOf(u"Notes — Editor"_s));
    ASSERT_GT(notes, 0);
    // A section title cannot be chosen.
    choose(source()->picker(), 0);
    EXPECT_EQ(store().selectedID(), u"display:main"_s);
    choose(source()->picker(), notes);
    EXPECT_EQ(store().selectedID(), u"window:41"_s);
    // One change for two attempts: the click on the title row emitted nothing.
    EXPECT_EQ(selections.count(), 1);

    // A refresh that lists the same targets refills the picker and keeps the choice without writing it.
    click(source()->refreshButton());
    // Request 1 came from choosing video, so this click makes the second.
    ASSERT_TRUE(waitFor([&] { return screenContent.requestCount() == 2 && !store().isLoading(); }));
    EXPECT_EQ(selections.count(), 1);
    EXPECT_EQ(source()->picker()->currentText(), u"Notes — Editor"_s);

    // A failed refresh: the error above the picker, the last options still offered.
    screenContent.setAnswers({std::unexpected(FakeScreenContentSource::requestFailed(u"the X server went away"_s))});
    click(source()->refreshButton());
    ASSERT_TRUE(waitFor([&] { return store().loadError().has_value() && !store().isLoading(); }));
    ASSERT_TRUE(source()->errorLabel()->isVisible());
    // The label shows the store's message word for word, so the comparison takes the store's text
    // and does not repeat its wording here.
    EXPECT_EQ(source()->errorLabel()->text(), *store().loadError());
    EXPECT_LT(source()->errorLabel()->geometry().bottom(), source()->picker()->geometry().top());
    // Nine rows are three titles plus the six options of the last good load; a failure must not
    // empty the list.
    EXPECT_EQ(source()->shownRows().size(), 9);
    EXPECT_TRUE(source()->refreshButton()->isEnabled());
    saveScreenshot(host.get(), u"record-setup-load-error"_s);

    // The next good refresh takes the error away; the window is gone, so the main display is chosen again.
    ShareableContent without = desktopContent();
    // The first window is 41, the one chosen above. Its id is missing from the next load, which
    // forces the store to fall back.
    without.windows.erase(without.windows.begin());
    screenContent.setContent(without);
    click(source()->refreshButton());
    ASSERT_TRUE(waitFor([&] { return !store().loadError() && !store().isLoading(); }));
    EXPECT_FALSE(source()->errorLabel()->isVisible());
    EXPECT_EQ(store().selectedID(), u"display:main"_s);
    EXPECT_EQ(source()->picker()->currentText(), u"Main display — Full screen (default)"_s);
}

TEST_F(RecorderSetupTest, VideoRecordingShowsTheCaptureTargetLineInsteadOfTheCard) {
    chooseVideo();
    ASSERT_TRUE(waitFor([&] { return store().options().size() == 6 && !store().isLoading(); }));
    // The row index is looked up by its label because the titles shift the positions; here it is
    // row 5.
    choose(source()->picker(), static_cast<int>(source()->shownRows().indexOf(u"Term — Application"_s)));
    startRecording();
    // The recorder receives the store's target and not the row text: the id is app:Term, and the
    // line below the controls names just the title, without the "Application" subtitle.
    EXPECT_EQ(fakes.screenRecorders.back()->target.id, u"app:Term"_s);
    EXPECT_FALSE(card()->isVisible());
    ASSERT_TRUE(view->captureTargetLine()->isVisible());
    EXPECT_EQ(view->captureTargetLine()->label()->text(), u"Recording: Term"_s);

    // In every later state the line stays; back in idle the card returns in audio mode.
    click(view->recordControl()->button());
    // Stopping leads to a finished recording that still waits for a decision, so the card may not
    // return yet. Discarding it is what brings the state back to idle.
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::PendingSave>(); }));
    EXPECT_TRUE(view->captureTargetLine()->isVisible());
    recorder->discardRecording();
    drain();
    EXPECT_TRUE(card()->isVisible());
    EXPECT_FALSE(view->captureTargetLine()->isVisible());
    // The video choice does not carry over to the next recording; the second start below relies on
    // this to get an audio recording without touching the mode.
    EXPECT_EQ(card()->modePicker()->currentIndex(), 0);
    EXPECT_FALSE(source()->isVisible());

    // An audio recording shows neither.
    startRecording();
    EXPECT_FALSE(card()->isVisible());
    EXPECT_FALSE(view->captureTargetLine()->isVisible());
}

TEST_F(RecorderSetupTest, BannerShowsInIdleAndRecordingOnlyAndGoesWhenTheCheckPasses) {
    EXPECT_FALSE(view->screenAccessBanner()->isVisible());
    fakes.screen->granted = false;
    // The check is a coroutine. Waiting for it here runs the event loop until the probe has
    // answered, so the warning is settled before the checks.
    QCoro::waitFor(recorder->refreshScreenCaptureWarning());
    drain();
    ASSERT_TRUE(recorder->screenAccessWarning());
    ASSERT_TRUE(view->screenAccessBanner()->isVisible());
    EXPECT_EQ(view->screenAccessBanner()->messageLabel()->text(), *recorder->screenAccessWarning());
    saveScreenshot(host.get(), u"record-screen-access-banner"_s);

    // Holding the engine's start freezes the recorder in Preparing. Without the latch that state
    // would pass too quickly for the hidden banner to be observed.
    fakes.engine->startLatch.held = true;
    click(view->recordControl()->button());
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::Preparing>(); }));
    drain();
    EXPECT_FALSE(view->screenAccessBanner()->isVisible());
    fakes.engine->startLatch.release();
    ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); }));
    drain();
    // The warning itself survived the start, so the banner was hidden above because of the state
    // and not because the warning had gone.
    ASSERT_TRUE(recorder->screenAccessWarning());
    EXPECT_TRUE(view->screenAccessBanner()->isVisible());

    fakes.screen->granted = true;
    // Taken before the click, so the later comparison counts the probes of this one check and
    // ignores those of the start.
    const int probes = fakes.screen->probes;
    click(view->screenAccessBanner()->checkAgainButton());
    ASSERT_TRUE(waitFor([&] { return !recorder->screenAccessWarning(); }));
    drain();
    EXPECT_EQ(fakes.screen->probes, probes + 1);
    EXPECT_FALSE(view->screenAccessBanner()->isVisible());
}

TEST_F(RecorderSetupTest, DevicePickerSwitchesOnlyOnTheUsersChoiceOfAnotherDevice) {
    startRecording();
    ASSERT_TRUE(mic()->isVisible());
    // The recorder's order: the default first, then by name.
    EXPECT_EQ(mic()->shownDevices(), (QStringList{u"Built-in (default)"_s, u"USB"_s}));
    // 0, the system default: no row is selected.
    EXPECT_EQ(recorder->selectedInputDeviceID(), 0u);
    // An id of 0 matches none of the listed devices, so the picker shows no selection, although
    // the default device is among its rows.
    EXPECT_EQ(mic()->devicePicker()->currentIndex(), -1);

    choose(mic()->devicePicker(), 1);
    EXPECT_EQ(recorder->selectedInputDeviceID(), 1u);
    // The selected id changes at once, but the engine is told asynchronously, so the call is
    // awaited.
    ASSERT_TRUE(waitFor([&] { return engineCalls(u"select:"_s) == 1; }));
    EXPECT_TRUE(fakes.engine->calls.contains(u"select:1"_s));
    EXPECT_EQ(mic()->devicePicker()->currentText(), u"USB"_s);

    // The chosen one again calls nothing; the other one switches once.
    choose(mic()->devicePicker(), 1);
    choose(mic()->devicePicker(), 0);
    drain();
    // Three choices since the start gave two calls: select:1, nothing for the repeated row 1, then
    // select:2 for row 0, which is the built-in device.
    EXPECT_EQ(engineCalls(u"select:"_s), 2);
    EXPECT_EQ(fakes.engine->calls.count(u"select:2"_s), 1);
    EXPECT_EQ(recorder->selectedInputDeviceID(), 2u);

    // A refreshed list without the chosen device: no row selected, nothing switched.
    fakes.devices->devices = std::vector<InputDevice>{{1, u"USB"_s, true}};
    click(mic()->refreshDevicesButton());
    drain();
    EXPECT_EQ(mic()->shownDevices(), (QStringList{u"USB (default)"_s}));
    EXPECT_EQ(mic()->devicePicker()->currentIndex(), -1);
    EXPECT_EQ(recorder->selectedInputDeviceID(), 2u);
    EXPECT_EQ(engineCalls(u"select:"_s), 2);

    // Listed again, the chosen device is selected again, still without a call.
    fakes.devices->devices = std::vector<InputDevice>{{1, u"USB"_s, true}, {2, u"Built-in"_s, false}};
    click(mic()->refreshDevicesButton());
    drain();
    EXPECT_EQ(mic()->devicePicker()->currentText(), u"Built-in"_s);
    EXPECT_EQ(engineCalls(u"select:"_s), 2);
}

TEST_F(RecorderSetupTest, SilentBoxAndSystemAudioRowFollowTheRecorder) {
    startRecording();
    const QString advice = u"No sound from “USB” for 10 seconds. Check that the right microphone is chosen."_s;
    // A step lists the engine updates to play and what the card must show afterwards. The steps
    // build on each other: the recorder is not reset between them.
    struct Step {
        const char* name;
        std::vector<AudioEngineUpdate> updates;
        bool silentBox;
        bool meterRed;
        bool systemMeter;
        bool warning;
        std::optional<QString> error;
    };
    const QString gone = u"System audio capture stopped: the output \"speakers\" went away"_s;
    // Silence turns the meter red with or without advice, but the box needs the advice text. The
    // system-audio error arrives in the fourth step, stays hidden while the capture is active, and
    // appears in the fifth, which reports nothing but the loss. Swapping those two steps would
    // break the table.
    const Step steps[] = {
        {"silent with advice", {AudioEngineUpdate::micSilent(true, advice)}, true, true, false, true, std::nullopt},
        {"silent without advice", {AudioEngineUpdate::micSilent(true, std::nullopt)}, false, true, false, true,
         std::nullopt},
        {"sound again", {AudioEngineUpdate::micSilent(false, std::nullopt)}, false, false, false, true, std::nullopt},
        {"system audio on, an old error kept", {AudioEngineUpdate::systemAudioError(gone),
                                                AudioEngineUpdate::systemAudioActive(true)},
         false, false, true, false, std::nullopt},
        {"system audio lost", {AudioEngineUpdate::systemAudioActive(false)}, false, false, false, true, gone},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        for (const AudioEngineUpdate& update : step.updates) report(update);
        EXPECT_EQ(mic()->silenceWarning()->isVisible(), step.silentBox);
        if (step.silentBox) {
            EXPECT_EQ(mic()->silenceMessage()->text(), advice);
        }
        EXPECT_EQ(mic()->microphoneMeter()->color(), step.meterRed ? theme::red() : theme::green());
        EXPECT_EQ(mic()->systemAudioMeter()->isVisible(), step.systemMeter);
        EXPECT_EQ(mic()->callAppsCaption()->isVisible(), step.systemMeter);
        EXPECT_EQ(mic()->systemAudioWarning()->isVisible(), step.warning);
        EXPECT_EQ(mic()->systemAudioErrorLabel()->isVisible(), step.error.has_value());
        if (step.error) {
            EXPECT_EQ(mic()->systemAudioErrorLabel()->text(), *step.error);
            // The reason can be selected with the mouse, so a user can copy it.
            EXPECT_TRUE(mic()->systemAudioErrorLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        }
        if (std::string_view(step.name) == "silent with advice") saveScreenshot(host.get(), u"record-mic-silent"_s);
    }

    // Retry: a fresh probe, the reason cleared, one restart of the system-audio capture.
    const int probes = fakes.screen->probes;
    click(mic()->retryButton());
    ASSERT_TRUE(waitFor([&] { return engineCalls(u"restartSystemAudio"_s) == 1; }));
    drain();
    EXPECT_EQ(fakes.screen->probes, probes + 1);
    EXPECT_FALSE(recorder->systemAudioError());
    EXPECT_FALSE(mic()->systemAudioErrorLabel()->isVisible());
    // The warning stays although the reason is cleared, because the engine has not yet reported
    // that system audio is active again.
    EXPECT_TRUE(mic()->systemAudioWarning()->isVisible());

    // Another device hides the silent box at once.
    report(AudioEngineUpdate::micSilent(true, advice));
    ASSERT_TRUE(mic()->silenceWarning()->isVisible());
    // Row 1 is USB, while the recorder is still on the default id 0, so this is a real switch. The
    // next checks come without a drain: the old silence must not be shown against the new device
    // even for a moment.
    choose(mic()->devicePicker(), 1);
    EXPECT_FALSE(mic()->silenceWarning()->isVisible());
    EXPECT_EQ(mic()->microphoneMeter()->color(), theme::green());
}

TEST_F(RecorderSetupTest, LanguageRowOffersTheTenLanguagesAndStoresTheChoice) {
    view->model().prepareOnAppear();
    drain();
    LanguageRow* row = card()->languageRow();
    ASSERT_TRUE(row->isVisible());
    EXPECT_TRUE(row->infoLine()->isVisible());
    // Text and data of a picker row belong together: the name is what the user sees, the locale id
    // is what gets stored. Checking both lists in order catches a name paired with the wrong id.
    QStringList names, localeIDs;
    for (int i = 0; i < row->picker()->count(); ++i) {
        names << row->picker()->itemText(i);
        localeIDs << row->picker()->itemData(i).toString();
    }
    EXPECT_EQ(names, (QStringList{u"Italian"_s, u"English (US)"_s, u"English (UK)"_s, u"Afrikaans"_s, u"Dutch"_s,
                                  u"German"_s, u"French"_s, u"Portuguese"_s, u"Spanish"_s, u"isiZulu"_s}));
    EXPECT_EQ(localeIDs, (QStringList{u"it-IT"_s, u"en-US"_s, u"en-GB"_s, u"af-ZA"_s, u"nl-NL"_s, u"de-DE"_s,
                                      u"fr-FR"_s, u"pt-BR"_s, u"es-ES"_s, u"zu-ZA"_s}));
    // Seeded on a fresh installation.
    EXPECT_EQ(row->picker()->currentText(), u"Afrikaans"_s);

    choose(row->picker(), static_cast<int>(names.indexOf(u"German"_s)));
    EXPECT_EQ(view->model().speechLocale(), u"de-DE"_s);
    // The choice is written at once, with no save step, so it is there for the next model that
    // reads it.
    EXPECT_EQ(UserDefaults::string(RecorderScreenModel::speechLocaleKey), u"de-DE"_s);
    EXPECT_EQ(row->picker()->currentText(), u"German"_s);

    // The row stays in video mode, and the choice with it.
    chooseVideo();
    drain();
    EXPECT_TRUE(row->isVisible());
    EXPECT_TRUE(row->infoLine()->isVisible());
    EXPECT_EQ(row->picker()->currentText(), u"German"_s);
    ASSERT_TRUE(waitFor([&] { return !store().isLoading(); }));
    saveScreenshot(host.get(), u"record-setup-video-language"_s);

    // A stored value that is none of the ten: no row is chosen, and showing it stores nothing.
    UserDefaults::set(RecorderScreenModel::speechLocaleKey, u"xx-YY"_s);
    // A second model reads the stored value afresh; the running one still holds German. It is
    // declared before the row that uses it, so the row is destroyed first.
    RecorderScreenModel other(*recorder, auth, screenContent, clock, speech);
    LanguageRow bare(other, false);
    EXPECT_EQ(bare.picker()->currentIndex(), -1);
    // This row is never shown, so isVisible() would be false in any case. isHidden() tells whether
    // the line itself was switched off.
    EXPECT_TRUE(bare.infoLine()->isHidden());
    EXPECT_EQ(UserDefaults::string(RecorderScreenModel::speechLocaleKey), u"xx-YY"_s);
}

// ---- Live-transcript card ----

using E = LiveTranscriptEvent;

// Drives the transcript card without a network. Server events are fed straight into the manager,
// the watchdog moves with the manual clock, and the preview runs on the speech double.
class LiveTranscriptCardTest : public RecorderSetupTest {
protected:
    void SetUp() override {
        // Done before the base class builds the view, so the model never sees a token or other
        // locales. A failing start gives the tests a known server state, which they then replace
        // with events of their own.
        KeychainStore::remove(AuthManager::tokenKey);  // the server start fails with "Not logged in"
        speech.locales = {{u"af-ZA"_s, true}, {u"en-US"_s, true}};
        RecorderSetupTest::SetUp();
    }

    RecorderScreenModel& model() const { return view->model(); }
    TranscriptCard* tcard() const { return view->transcriptCard(); }
    TranscriptPanel* panel() const { return view->liveTranscriptPanel(); }
    ServerTranscriptManager& server() const { return model().serverTranscriptManager(); }
    // Hands the event to the manager as if it had come over the stream, then lets the panel
    // follow.
    void serverSays(const LiveTranscriptEvent& event) {
        server().handle(event);
        drain();
    }
    // Moves the clock in single intervals, so that n ticks give n checks of the watchdog. The
    // tests count on this: 50 ticks must read as 50 checks.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) clock.advance(ServerTranscriptWatchdog::kInterval);
        drain();
    }
    // What the panel shows: "error", "rows", "spinner" or "waveform".
    QString panelShows() const {
        if (panel()->errorBox()->isVisible()) return u"error"_s;
        if (panel()->list()->isVisible()) return u"rows"_s;
        EXPECT_TRUE(panel()->placeholder()->isVisible());
        return panel()->spinner()->isVisible() ? u"spinner"_s : u"waveform"_s;
    }
};

TEST_F(LiveTranscriptCardTest, ShowStartsTheServerAndThePanelFollowsItsStatusAndRows) {
    startRecording();
    ASSERT_TRUE(tcard()->isVisible());
    EXPECT_FALSE(tcard()->headerRow()->isVisible());
    EXPECT_FALSE(panel()->isVisible());
    EXPECT_EQ(tcard()->toggleButton()->text(), u"Show Live Transcript"_s);
    EXPECT_TRUE(tcard()->languageRow()->infoLine()->isVisible());
    saveScreenshot(host.get(), u"livecard-hidden"_s);

    click(tcard()->toggleButton());
    drain();
    EXPECT_EQ(model().transcriptMode(), TranscriptMode::server);
    EXPECT_EQ(tcard()->toggleButton()->text(), u"Hide Live Transcript"_s);
    EXPECT_EQ(tcard()->modeBadge()->text(), u"Server (diarized)"_s);
    EXPECT_EQ(tcard()->modeDot()->color(), theme::orange());
    ASSERT_TRUE(panel()->isVisible());

    // The panel's truth table in server mode.
    const struct {
        LiveTranscriptEvent event;
        QString shows;
    } steps[] = {
        {E::status(u"connecting"_s), u"spinner"_s},
        {E::connected(u"t-1"_s), u"waveform"_s},
        {E::segment(u"speaker_1"_s, u"Good morning."_s, 0, 900, true), u"rows"_s},
        {E::segment(u"speaker_2"_s, u"Hi there."_s, 900, 1500, true), u"rows"_s},
        {E::error(u"Live transcription stopped by the server"_s), u"error"_s},
    };
    for (const auto& step : steps) {
        serverSays(step.event);
        // Lets the watchdog run a check in each state. The one after "connected" finds the stream
        // active and ends the watch, which is why the error at the end no longer leads to an
        // offer.
        ticks(1);
        EXPECT_EQ(panelShows(), step.shows) << step.shows.toStdString();
        if (step.shows == u"spinner"_s) saveScreenshot(host.get(), u"livecard-connecting"_s);
    }
    EXPECT_EQ(panel()->errorText()->text(), u"Live transcription stopped by the server"_s);
    EXPECT_EQ(model().transcriptModeBadge(), u"Server (diarized)"_s);
    // A failure after the stream was active is shown, but no fallback is offered.
    ticks(130);
    EXPECT_FALSE(tcard()->fallbackRow()->isVisible());

    // Expand switches the list between its two heights; leaving recording collapses it.
    model().retryServerTranscript();
    serverSays(E::segment(u"speaker_1"_s, u"Again."_s, 0, 500, true));
    ASSERT_EQ(panelShows(), u"rows"_s);
    // One row, not three: the retry dropped the two segments of the earlier session.
    EXPECT_EQ(panel()->list()->segments().size(), 1);
    click(tcard()->expandButton());
    drain();
    EXPECT_TRUE(panel()->list()->isExpanded());
    EXPECT_EQ(tcard()->expandButton()->text(), u"Collapse"_s);
    EXPECT_EQ(tcard()->expandButton()->toolTip(), u"Use a shorter transcript panel"_s);
    saveScreenshot(host.get(), u"livecard-expanded"_s);

    // Stopped through the recorder and not through the card, so the cleanup below has to come from
    // the model following the recorder's state.
    recorder->stopRecording();
    drain();
    EXPECT_FALSE(recorder->state().isRecording());
    EXPECT_FALSE(model().transcriptExpanded());
    EXPECT_EQ(model().transcriptMode(), TranscriptMode::none);
    EXPECT_TRUE(model().transcriptVisible());  // only Hide hides it
    EXPECT_FALSE(recorder->onMixedAudioBuffer());
    EXPECT_FALSE(tcard()->isVisible());
    EXPECT_FALSE(panel()->isVisible());
}

TEST_F(LiveTranscriptCardTest, WithoutATokenTheFallbackRowOffersTheOnDevicePreview) {
    startRecording();
    click(tcard()->toggleButton());
    drain();
    EXPECT_EQ(panelShows(), u"error"_s);
    EXPECT_EQ(panel()->errorText()->text(), u"Not logged in"_s);
    // The panel shows the error at once, but the offer waits for the watchdog, whose first check
    // comes one interval later.
    EXPECT_FALSE(tcard()->fallbackRow()->isVisible());
    ticks(1);
    ASSERT_TRUE(tcard()->fallbackRow()->isVisible());
    EXPECT_EQ(tcard()->fallbackMessage()->text(), u"Not logged in"_s);
    EXPECT_EQ(tcard()->onDeviceButton()->text(), u"Use on-device preview"_s);
    saveScreenshot(host.get(), u"livecard-fallback"_s);

    // Retry server: the row goes, and a new window of checks begins.
    click(tcard()->retryServerButton());
    drain();
    EXPECT_FALSE(tcard()->fallbackRow()->isVisible());
    // A single tick is enough, because the server already stands at an error. A server that is
    // still connecting is given the full 120 checks.
    ticks(1);
    EXPECT_TRUE(tcard()->fallbackRow()->isVisible());

    click(tcard()->onDeviceButton());
    drain();
    EXPECT_EQ(model().transcriptMode(), TranscriptMode::onDevice);
    EXPECT_FALSE(tcard()->fallbackRow()->isVisible());
    EXPECT_EQ(tcard()->modeBadge()->text(), u"On-device preview"_s);
    EXPECT_EQ(tcard()->modeDot()->color(), theme::green());
    // The two sources do not run side by side: choosing the preview stops the server.
    EXPECT_TRUE(server().status().isIdle());
    ASSERT_TRUE(waitFor([&] { return model().transcriptManager().status().isConnected(); }));
    drain();
    // While the preview is listening its language is fixed, so the picker is disabled and the hint
    // about it is hidden.
    EXPECT_FALSE(tcard()->languageRow()->infoLine()->isVisible());
    EXPECT_FALSE(tcard()->languageRow()->picker()->isEnabled());
    EXPECT_EQ(panelShows(), u"waveform"_s);

    // The engine's queue only posts the block; the recogniser gets it on the main thread.
    ASSERT_TRUE(fakes.engine->mixed);
    ASSERT_FALSE(speech.log->requests.empty());
    const std::shared_ptr<FakeSpeechRequest> request = speech.log->requests.back();
    // The callback is copied into the thread and the vector lives until the call returns. Joining
    // before the next check makes the result certain: the block has been posted, but the main
    // thread has not yet run its event loop.
    std::thread engineQueue([callback = fakes.engine->mixed] { callback(std::vector<float>(480, 0.1f)); });
    engineQueue.join();
    // A value above 0 here would mean that the recogniser was called on the engine's thread.
    EXPECT_EQ(request->samplesAppended, 0);
    ASSERT_TRUE(waitFor([&] { return request->samplesAppended > 0; }));
    ASSERT_FALSE(speech.log->tasks.empty());
    // A partial result is enough for a row; the panel does not wait for a final one.
    speech.log->tasks.back()->partial(u"hello from the preview"_s);
    drain();
    EXPECT_EQ(panelShows(), u"rows"_s);
    saveScreenshot(host.get(), u"livecard-ondevice"_s);

    // Hide, then Show: the server source again, never the preview.
    click(tcard()->toggleButton());
    drain();
    // Hiding takes the preview's consumer off the engine, so no more audio is passed to a
    // recogniser nobody is watching.
    EXPECT_FALSE(fakes.engine->mixed);
    EXPECT_FALSE(model().transcriptManager().status().isConnected());
    click(tcard()->toggleButton());
    drain();
    EXPECT_EQ(model().transcriptMode(), TranscriptMode::server);
    EXPECT_EQ(panel()->errorText()->text(), u"Not logged in"_s);
}

TEST_F(LiveTranscriptCardTest, ANewStartEndsThePreviousWatchdog) {
    startRecording();
    model().startServerTranscript(false);
    // Replaces the login error of the start. With the error in place the first check would already
    // make the offer, and there would be no long watch to interrupt.
    serverSays(E::status(u"connecting"_s));
    ticks(50);
    // Used just up to the retry, which puts a new watchdog in its place; from there on the model
    // is asked again.
    ServerTranscriptWatchdog* first = model().serverWatchdog();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->checks(), 50);
    model().retryServerTranscript();
    serverSays(E::status(u"connecting"_s));
    ticks(69);  // the first watchdog's final check would have come here
    EXPECT_FALSE(model().serverFallbackOffered());
    ASSERT_NE(model().serverWatchdog(), nullptr);
    // The count began at zero with the retry: 69, not 50 + 69 = 119.
    EXPECT_EQ(model().serverWatchdog()->checks(), 69);
    // Brings the second watchdog to 69 + 50 = 119 checks, one short of the offer. The first would
    // have passed 120 on the way, so the missing offer also shows that it has ended.
    ticks(50);
    EXPECT_FALSE(model().serverFallbackOffered());
    // Check 120 finds the server still connecting and makes the offer.
    ticks(1);
    EXPECT_TRUE(model().serverFallbackOffered());

    // Active within the window: the watchdog ends with no offer.
    model().retryServerTranscript();
    serverSays(E::status(u"connecting"_s));
    // The stream becomes active after four checks; the fifth notices it and ends the watch.
    ticks(4);
    serverSays(E::connected(u"t-2"_s));
    ticks(1);
    EXPECT_EQ(model().serverWatchdog(), nullptr);
    // Enough ticks for a whole window, so a watchdog that had kept running would have made its
    // offer by now.
    ticks(130);
    EXPECT_FALSE(model().serverFallbackOffered());
}

TEST_F(LiveTranscriptCardTest, BadgeAndLanguagePickerFollowModeAndStatus) {
    // Mode none: the badge tells the server's status.
    EXPECT_EQ(model().transcriptModeBadge(), u"Starting…"_s);
    EXPECT_TRUE(model().languagePickerEnabled());
    startRecording();
    // Start and stop together leave the mode at none while the manager still takes events, which
    // is how the badge can be seen to follow the server's status with no source chosen.
    model().startServerTranscript(false);
    model().stopLiveTranscript();
    serverSays(E::status(u"connecting"_s));
    EXPECT_EQ(model().transcriptModeBadge(), u"Connecting to server…"_s);
    EXPECT_EQ(model().transcriptModeColor(), theme::systemGray());
    EXPECT_EQ(model().transcriptPanelInput().isStarting, true);
    EXPECT_FALSE(model().transcriptPanelInput().errorText.has_value());

    // Server mode: a language change restarts the server in it and stores it.
    click(tcard()->toggleButton());
    drain();
    ticks(1);
    ASSERT_TRUE(model().serverFallbackOffered());
    // A row of the old session, there to show that the restart in the new language clears it.
    serverSays(E::segment(u"speaker_1"_s, u"old row"_s, 0, 500, true));
    EXPECT_TRUE(tcard()->languageRow()->picker()->isEnabled());
    choose(tcard()->languageRow()->picker(), tcard()->languageRow()->picker()->findData(u"en-US"_s));
    drain();
    EXPECT_EQ(model().speechLocale(), u"en-US"_s);
    EXPECT_EQ(UserDefaults::string(RecorderScreenModel::speechLocaleKey), u"en-US"_s);
    // The on-device manager takes over the new locale as well, although the server is the source
    // in use, so a later switch to the preview speaks the same language.
    EXPECT_EQ(model().transcriptManager().currentLocale(), u"en-US"_s);
    EXPECT_FALSE(model().serverFallbackOffered());
    EXPECT_TRUE(server().segments().isEmpty());
    // Zero checks on a watchdog that is there: the language change began a new watch and did not
    // continue the one that had already made its offer.
    EXPECT_EQ(model().serverWatchdog()->checks(), 0);

    // On-device mode with an error: the picker is enabled and a change only stores it.
    speech.locales = {{u"af-ZA"_s, false}};
    model().changeSpeechLocale(u"af-ZA"_s);
    model().switchToOnDevicePreview();
    ASSERT_TRUE(waitFor([&] { return model().transcriptManager().status().isError(); }));
    drain();
    EXPECT_TRUE(tcard()->languageRow()->picker()->isEnabled());
    // Copied before the next change, so the last check can show that the message is still the same
    // one.
    const QString error = model().transcriptManager().status().errorMessage();
    EXPECT_EQ(panel()->errorText()->text(), error);
    // Changing the language now stores it and leaves both sources alone: the mode stays on-device,
    // the server stays idle and the preview keeps its old error, so nothing was restarted.
    model().changeSpeechLocale(u"it-IT"_s);
    drain();
    EXPECT_EQ(model().transcriptMode(), TranscriptMode::onDevice);
    EXPECT_EQ(UserDefaults::string(RecorderScreenModel::speechLocaleKey), u"it-IT"_s);
    EXPECT_TRUE(server().status().isIdle());
    EXPECT_EQ(model().transcriptManager().status().errorMessage(), error);
}

TEST_F(LiveTranscriptCardTest, LeavingTheTabTakesThePreviewsConsumerOffTheRecorder) {
    startRecording();
    model().startServerTranscript(false);
    model().switchToOnDevicePreview();
    ASSERT_TRUE(waitFor([&] { return model().transcriptManager().status().isConnected(); }));
    ASSERT_TRUE(recorder->onMixedAudioBuffer());
    // A copy of the callback, as an engine in the middle of a call would still hold it. Clearing
    // the engine's own member does not reach this copy.
    const std::function<void(std::span<const float>)> engineHeld = fakes.engine->mixed;
    // Stands for the tab being left while the recording goes on. Deleting a child takes it off its
    // parent, so TearDown can still destroy the host, and the pointer is cleared because the view
    // no longer exists.
    delete view;
    view = nullptr;
    // The recorder outlives the view, so the model has to remove its consumer as it goes. If it
    // stayed, the recorder would keep feeding a transcript that no longer exists.
    EXPECT_FALSE(recorder->onMixedAudioBuffer());
    EXPECT_FALSE(fakes.engine->mixed);
    // A block the engine still held posts into nothing.
    std::thread([engineHeld] { engineHeld(std::vector<float>(480, 0.1f)); }).join();
    // Handles whatever the block posted, now that its receiver is gone; a callback that relied on
    // the deleted model would show itself here.
    drain();
    // Leaving the tab ends the preview but not the recording, which belongs to the recorder.
    EXPECT_TRUE(recorder->state().isRecording());
}

}  // namespace
}  // namespace mr::test
