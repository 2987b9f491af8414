// The Record screen's top area and microphone card on the recorder's doubles
// and a scripted content source: the capture-source sections, the mode rows,
// the store's loading and errors, the banner, the device picker and the
// system-audio row, driven through the widgets.

#include "ScreensTest.h"
#include "recording/RecorderFakes.h"

#include "account/AuthManager.h"
#include "capture/ScreenCaptureTargetStore.h"
#include "platform/Clock.h"
#include "platform/PrivateFiles.h"
#include "platform/UserDefaults.h"
#include "screens/LanguageRow.h"
#include "screens/LevelMeter.h"
#include "screens/MicrophoneCard.h"
#include "screens/RecordControl.h"
#include "screens/RecorderScreenModel.h"
#include "screens/RecorderSetupCard.h"
#include "screens/RecorderView.h"
#include "screens/RecordingConsentModel.h"
#include "screens/Theme.h"
#include "support/FakeScreenContentSource.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QVBoxLayout>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;
using S = RecordingState;
using Option = ScreenCaptureTargetOption;
using Kind = ScreenCaptureTargetOption::Kind;

Option option(const QString& id, const QString& title, std::optional<QString> subtitle, Kind kind) {
    return Option{id, title, std::move(subtitle), std::move(kind)};
}

QStringList ids(const QList<Option>& options) {
    QStringList out;
    for (const Option& o : options) out << o.id;
    return out;
}

TEST(CaptureSourcePicker, SectionsKeepTheStoreOrderAndAreAlwaysThree) {
    const QList<Option> options = {
        Option::mainDisplay(),
        option(u"display:2"_s, u"HDMI-1"_s, u"1920 × 1080"_s, Kind::display(2)),
        option(u"app:x"_s, u"Xterm"_s, u"Application"_s, Kind::application(u"x"_s)),
        option(u"window:9"_s, u"Notes"_s, u"Editor"_s, Kind::window(9)),
        option(u"app:y"_s, u"Yelp"_s, u"Application"_s, Kind::application(u"y"_s)),
    };
    const QList<CaptureSourcePickerSection> sections = RecorderScreenModel::captureSourceSections(options);
    ASSERT_EQ(sections.size(), 3);
    EXPECT_EQ(sections[0].title, u"Displays"_s);
    EXPECT_EQ(ids(sections[0].options), (QStringList{u"display:main"_s, u"display:2"_s}));
    EXPECT_EQ(sections[1].title, u"Applications"_s);
    EXPECT_EQ(ids(sections[1].options), (QStringList{u"app:x"_s, u"app:y"_s}));
    EXPECT_EQ(sections[2].title, u"Windows"_s);
    EXPECT_EQ(ids(sections[2].options), (QStringList{u"window:9"_s}));

    const QList<CaptureSourcePickerSection> none = RecorderScreenModel::captureSourceSections({});
    ASSERT_EQ(none.size(), 3);
    for (const auto& section : none) EXPECT_TRUE(section.options.isEmpty()) << section.title.toStdString();
}

TEST(CaptureSourcePicker, OptionLabelsAndDeviceLabels) {
    const struct {
        std::optional<QString> subtitle;
        QString label;
    } cases[] = {
        {std::nullopt, u"Notes"_s},
        {u""_s, u"Notes"_s},
        {u"Editor"_s, u"Notes — Editor"_s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RecorderScreenModel::captureSourceOptionLabel(option(u"window:1"_s, u"Notes"_s, c.subtitle, Kind::window(1))),
                  c.label);
    }
    EXPECT_EQ(RecorderScreenModel::inputDeviceLabel({1, u"USB"_s, false}), u"USB"_s);
    EXPECT_EQ(RecorderScreenModel::inputDeviceLabel({2, u"Built-in"_s, true}), u"Built-in (default)"_s);
}

// What the scripted content source offers: one display, two applications, a window.
ShareableContent desktopContent() {
    ShareableContent content;
    content.displays = {ShareableDisplay{7, u"HDMI-1"_s, 1920, 1080, QRect(0, 0, 1920, 1080), true}};
    const ShareableApplication editor{u"Editor"_s, u"Editor"_s};
    const ShareableApplication term{u"Term"_s, u"Term"_s};
    content.applications = {editor, term};
    content.windows = {ShareableWindow{41, QRect(10, 10, 300, 200), u"Notes"_s, true, editor, 4242},
                       ShareableWindow{42, QRect(20, 20, 300, 200), u"Shell"_s, true, term, 4343}};
    return content;
}

// The Record screen over the recorder's doubles, in a host the size of the tab.
class RecorderSetupTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { theme::apply(*qApp); }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        UserDefaults::clearForTesting();
        UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
        usePrivateTempFolderForTesting(dir.path() + u"/private"_s);
        screenContent.setContent(desktopContent());
        fakes.devices->devices = std::vector<InputDevice>{{1, u"USB"_s, false}, {2, u"Built-in"_s, true}};
        recorder = std::make_unique<AudioRecorder>(fakes.services(clock));
        recorder->setSession(fakes.session);
        host = std::make_unique<QWidget>();
        host->setFixedSize(480, 590);
        auto* layout = new QVBoxLayout(host.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = new RecorderView(*recorder, auth, screenContent, clock, host.get());
        layout->addWidget(view);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }

    void TearDown() override {
        fakes.releaseAll();
        screenContent.setHolding(false);
        drain();
        host.reset();
        recorder.reset();
        // A capture-target lookup still on the pool must not outlive the content source.
        QThreadPool::globalInstance()->waitForDone();
        drain();
        usePrivateTempFolderForTesting({});
    }

    SetupCard* card() const { return view->setupCard(); }
    CaptureSourceSection* source() const { return card()->captureSource(); }
    MicrophoneCard* mic() const { return view->microphoneCard(); }
    ScreenCaptureTargetStore& store() const { return view->model().captureTargetStore(); }

    void chooseVideo() { click(card()->modePicker()->segment(1)); }

    void startRecording() {
        click(view->recordControl()->button());
        ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); })) << recorder->state().description().toStdString();
        drain();
    }

    qsizetype engineCalls(const QString& prefix) const {
        qsizetype n = 0;
        for (const QString& call : fakes.engine->calls) n += call.startsWith(prefix) ? 1 : 0;
        return n;
    }

    void report(const AudioEngineUpdate& update) {
        fakes.engine->report(update);
        drain();
    }

    QTemporaryDir dir;
    ManualClock clock;
    FakeScreenContentSource screenContent;
    RecorderFakes fakes;
    AuthManager auth;
    std::unique_ptr<AudioRecorder> recorder;
    std::unique_ptr<QWidget> host;
    RecorderView* view = nullptr;
};

TEST_F(RecorderSetupTest, VideoModeRefreshesOnceAndShowsItsRowsAudioHidesThem) {
    ASSERT_TRUE(card()->isVisible());
    EXPECT_FALSE(view->captureTargetLine()->isVisible());
    EXPECT_EQ(card()->modeCaption()->text(), u"Records microphone and system audio only (no screen video)."_s);
    EXPECT_FALSE(source()->isVisible());
    EXPECT_FALSE(card()->echoHint()->isVisible());
    EXPECT_FALSE(card()->permissionNote()->isVisible());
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
    EXPECT_EQ(store().options().size(), 6);  // kept for the next time video is chosen
}

TEST_F(RecorderSetupTest, OnlyTheUsersChoiceWritesTheSelectionAndALoadErrorStandsAboveThePicker) {
    chooseVideo();
    ASSERT_TRUE(waitFor([&] { return store().options().size() == 6 && !store().isLoading(); }));
    QSignalSpy selections(&store(), &ScreenCaptureTargetStore::selectedIDChanged);
    const int notes = static_cast<int>(source()->shownRows().indexOf(u"Notes — Editor"_s));
    ASSERT_GT(notes, 0);
    // A section title cannot be chosen.
    choose(source()->picker(), 0);
    EXPECT_EQ(store().selectedID(), u"display:main"_s);
    choose(source()->picker(), notes);
    EXPECT_EQ(store().selectedID(), u"window:41"_s);
    EXPECT_EQ(selections.count(), 1);

    // A refresh that lists the same targets refills the picker and keeps the choice without writing it.
    click(source()->refreshButton());
    ASSERT_TRUE(waitFor([&] { return screenContent.requestCount() == 2 && !store().isLoading(); }));
    EXPECT_EQ(selections.count(), 1);
    EXPECT_EQ(source()->picker()->currentText(), u"Notes — Editor"_s);

    // A failed refresh: the error above the picker, the last options still offered.
    screenContent.setAnswers({std::unexpected(FakeScreenContentSource::requestFailed(u"the X server went away"_s))});
    click(source()->refreshButton());
    ASSERT_TRUE(waitFor([&] { return store().loadError().has_value() && !store().isLoading(); }));
    ASSERT_TRUE(source()->errorLabel()->isVisible());
    EXPECT_EQ(source()->errorLabel()->text(), *store().loadError());
    EXPECT_LT(source()->errorLabel()->geometry().bottom(), source()->picker()->geometry().top());
    EXPECT_EQ(source()->shownRows().size(), 9);
    EXPECT_TRUE(source()->refreshButton()->isEnabled());
    saveScreenshot(host.get(), u"record-setup-load-error"_s);

    // The next good refresh takes the error away; the window is gone, so the main display is chosen again.
    ShareableContent without = desktopContent();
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
    choose(source()->picker(), static_cast<int>(source()->shownRows().indexOf(u"Term — Application"_s)));
    startRecording();
    EXPECT_EQ(fakes.screenRecorders.back()->target.id, u"app:Term"_s);
    EXPECT_FALSE(card()->isVisible());
    ASSERT_TRUE(view->captureTargetLine()->isVisible());
    EXPECT_EQ(view->captureTargetLine()->label()->text(), u"Recording: Term"_s);

    // In every later state the line stays; back in idle the card returns in audio mode.
    click(view->recordControl()->button());
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::PendingSave>(); }));
    EXPECT_TRUE(view->captureTargetLine()->isVisible());
    recorder->discardRecording();
    drain();
    EXPECT_TRUE(card()->isVisible());
    EXPECT_FALSE(view->captureTargetLine()->isVisible());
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
    QCoro::waitFor(recorder->refreshScreenCaptureWarning());
    drain();
    ASSERT_TRUE(recorder->screenAccessWarning());
    ASSERT_TRUE(view->screenAccessBanner()->isVisible());
    EXPECT_EQ(view->screenAccessBanner()->messageLabel()->text(), *recorder->screenAccessWarning());
    saveScreenshot(host.get(), u"record-screen-access-banner"_s);

    fakes.engine->startLatch.held = true;
    click(view->recordControl()->button());
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::Preparing>(); }));
    drain();
    EXPECT_FALSE(view->screenAccessBanner()->isVisible());
    fakes.engine->startLatch.release();
    ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); }));
    drain();
    ASSERT_TRUE(recorder->screenAccessWarning());
    EXPECT_TRUE(view->screenAccessBanner()->isVisible());

    fakes.screen->granted = true;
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
    EXPECT_EQ(mic()->devicePicker()->currentIndex(), -1);

    choose(mic()->devicePicker(), 1);
    EXPECT_EQ(recorder->selectedInputDeviceID(), 1u);
    ASSERT_TRUE(waitFor([&] { return engineCalls(u"select:"_s) == 1; }));
    EXPECT_TRUE(fakes.engine->calls.contains(u"select:1"_s));
    EXPECT_EQ(mic()->devicePicker()->currentText(), u"USB"_s);

    // The chosen one again calls nothing; the other one switches once.
    choose(mic()->devicePicker(), 1);
    choose(mic()->devicePicker(), 0);
    drain();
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
    EXPECT_TRUE(mic()->systemAudioWarning()->isVisible());

    // Another device hides the silent box at once.
    report(AudioEngineUpdate::micSilent(true, advice));
    ASSERT_TRUE(mic()->silenceWarning()->isVisible());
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
    RecorderScreenModel other(*recorder, auth, screenContent, clock);
    LanguageRow bare(other, false);
    EXPECT_EQ(bare.picker()->currentIndex(), -1);
    EXPECT_TRUE(bare.infoLine()->isHidden());
    EXPECT_EQ(UserDefaults::string(RecorderScreenModel::speechLocaleKey), u"xx-YY"_s);
}

}  // namespace
}  // namespace mr::test
