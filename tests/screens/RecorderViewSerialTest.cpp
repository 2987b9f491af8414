// The Record screen on the real recorder: the engine on the test sound server
// (a tone in the mic FIFO), the devserver as the backend with a signed-in
// session. Pictures of every step are saved under <build>/screenshots.

#include "RecordScreenOnRealParts.h"

#include "account/AuthManager.h"
#include "app/DesktopParts.h"
#include "account/KeychainStore.h"
#include "platform/Clock.h"
#include "platform/ScreenContent.h"
#include "platform/UserDefaults.h"
#include "recording/AudioRecorder.h"
#include "screens/BrowserLink.h"
#include "screens/LevelMeter.h"
#include "screens/MicrophoneCard.h"
#include "screens/RecordControl.h"
#include "screens/RecorderScreenModel.h"
#include "screens/RecorderStateCards.h"
#include "screens/RecorderView.h"
#include "screens/RecordingConsentModel.h"
#include "screens/RecordingConsentView.h"
#include "screens/Theme.h"
#include "capture/ScreenCaptureTargetStore.h"
#include "screens/RecorderSetupCard.h"
#include "support/DevServer.h"
#include "support/Mp4Probe.h"
#include "support/PrivatePulseDaemon.h"
#include "support/TestEnv.h"
#include "support/WavReader.h"
#include "support/X11TestClient.h"

#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPaintEvent>
#include <QScopeGuard>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cmath>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;
using S = RecordingState;

// Drives the Record screen by clicks and key presses, then checks the outcome in three places: the
// widgets, the recorder's state and what the devserver or the disk holds. A typical test stores
// the consent answer, shows the screen, clicks Record, waits for the recorder to reach a state and
// goes on from the card that belongs to it: recording, PendingSave, Uploading, then Uploaded or
// Error. The recorder belongs to the fixture and outlives the view, so a screen can be replaced in
// mid-recording. The consent key has to be set before showScreen(), or the sheet opens by itself.
// A derived fixture adds sound devices that come and go while a recording runs.
class RecorderViewSerial : public RecordScreenOnRealParts {
protected:
    void SetUp() override {
        RecordScreenOnRealParts::SetUp();
        // A failed assertion or a skip in the base leaves just the base's function, so it has to
        // be looked for here. Without this line the setup would go on with parts that may not
        // exist.
        if (HasFatalFailure() || IsSkipped()) return;
        oldOpener = setBrowserOpenerForTesting([this](const QUrl& url) {
            opened << url.toString(QUrl::FullyEncoded);
            return true;
        });
    }

    // Runs even when SetUp() left early, and then oldOpener is still empty and there is nothing to
    // put back. Otherwise the opener has to be restored, because the installed one captures this
    // fixture and would outlive it.
    void TearDown() override {
        if (oldOpener) setBrowserOpenerForTesting(oldOpener);
        RecordScreenOnRealParts::TearDown();
    }

    // A fresh Record screen on the app's clock, its status line recorded at each state change.
    void showScreen() {
        // Can be called again within a test to replace the screen. The connection made below has
        // the view as its context, so it ends with that view and a destroyed screen adds no more
        // lines.
        RecordScreenOnRealParts::showScreen(parts.clock());
        // After the screen's own handler, so the line is the one it shows.
        QObject::connect(recorder.get(), &AudioRecorder::stateChanged, view,
                         [this] { statusLines << view->recordControl()->statusLabel()->text(); });
    }

    // Reads the label itself and not the model, so the tests compare what the user would see.
    QString status() const { return view->recordControl()->statusLabel()->text(); }
    RecorderScreenModel& model() const { return view->model(); }

    // Asks the predicate about the recorder's current state until it holds or the wait runs out. A
    // failed assertion here leaves this helper but not the calling test, which is why tests that
    // depend on the state assert it again afterwards.
    void waitForState(const std::function<bool(const RecordingState&)>& reached, const char* what) {
        ASSERT_TRUE(waitFor([&] { return reached(recorder->state()); }))
            << what << "; state is " << recorder->state().description().toStdString();
    }

    // With consent already given: Record, a recording of at least `seconds`, Stop.
    void recordAndStop(double seconds) {
        // Any open consent sheet would keep the recording from starting, hence the precondition.
        // Afterwards the recorder is in PendingSave, with the file at outputURL() and the save
        // card waiting for a decision.
        click(view->recordControl()->button());
        waitForState([](const S& s) { return s.isRecording(); }, "recording");
        ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= seconds; }));
        click(view->recordControl()->button());
        waitForState([](const S& s) { return s.is<S::PendingSave>(); }, "pendingSave");
    }

    // A missing or malformed answer turns into an empty array, so callers check the size before
    // they read an entry.
    QJsonArray storedUploads() {
        return server().call("GET", u"/_control/upload/list"_s).json().object().value(u"uploads"_s).toArray();
    }

    QStringList statusLines;  // the status line at each state change, in order
    // Addresses the screen asked to open, in order; a test that expects one also proves there was
    // no other.
    QStringList opened;
    // Stays empty until SetUp() has replaced the opener; TearDown() relies on that.
    BrowserOpener oldOpener;
};

// The one test here that leaves the consent key unset. It walks the whole path: sheet cancelled,
// sheet accepted, recording, stop, upload, link to the result and back to idle.
TEST_F(RecorderViewSerial, FirstRecordingFromConsentToUploaded) {
    showScreen();
    // Never acknowledged: the sheet opens by itself.
    ASSERT_TRUE(waitFor([&] { return view->consentSheet() && view->consentSheet()->isVisible(); }));
    EXPECT_EQ(status(), u"Tap to start recording"_s);
    saveScreenshot(host, u"record-idle"_s);
    RecordingConsentView* sheet = view->consentSheet();
    EXPECT_EQ(sheet->size(), QSize(540, 540));
    EXPECT_EQ(sheet->shownObligations().size(), 4);
    EXPECT_FALSE(sheet->agreeButton()->isEnabled());
    saveScreenshot(sheet, u"record-consent-sheet"_s);

    // Escape cancels: nothing stored, nothing started; Record asks again.
    QTest::keyClick(sheet, Qt::Key_Escape);
    // Closing is waited for, since the sheet need not be gone when the key press returns.
    ASSERT_TRUE(waitFor([&] { return view->consentSheet() == nullptr; }));
    EXPECT_FALSE(UserDefaults::contains(RecordingConsentModel::acknowledgedKey));
    EXPECT_TRUE(recorder->state().is<S::Idle>());
    click(view->recordControl()->button());
    ASSERT_TRUE(waitFor([&] { return view->consentSheet() && view->consentSheet()->isVisible(); }));
    // The first sheet is gone after Escape, so its pointer must not be used again; this is the one
    // opened by the click on Record.
    sheet = view->consentSheet();

    // Return does nothing until the obligations are accepted.
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_FALSE(UserDefaults::contains(RecordingConsentModel::acknowledgedKey));
    // Ticking the box is what enables the agree button, so the order of these two clicks matters.
    sheet->acknowledgeBox()->click();
    EXPECT_TRUE(sheet->agreeButton()->isEnabled());
    click(sheet->agreeButton());
    // The answer is stored as soon as the click returns, and the reminder for each recording stays
    // off because its box was not touched.
    EXPECT_TRUE(UserDefaults::boolValue(RecordingConsentModel::acknowledgedKey));
    EXPECT_FALSE(UserDefaults::boolValue(RecordingConsentModel::remindEachRecordingKey));
    ASSERT_TRUE(waitFor([&] { return view->consentSheet() == nullptr; }));

    // Agreeing starts the recording that the click on Record had asked for; there is no second
    // click.
    waitForState([](const S& s) { return s.isRecording(); }, "recording");
    // The first state change since the screen was shown must be the start of this recording. An
    // earlier change, such as one caused by the cancelled sheet, would put another text at index
    // 0. With an empty list value(0) gives an empty string, and the check fails instead of
    // crashing.
    EXPECT_EQ(statusLines.value(0), u"Preparing..."_s);
    EXPECT_TRUE(view->microphoneCard()->isVisible());
    EXPECT_EQ(view->recordControl()->rings().size(), 3);
    EXPECT_EQ(view->recordControl()->button()->accessibleName(), u"Stop recording"_s);

    // The tone moves the meter; the elapsed time counts.
    ASSERT_TRUE(waitFor([&] { return recorder->micLevel() > 0.01f && view->microphoneMeter()->shownFraction() > 0.02; }))
        << "mic level " << recorder->micLevel();
    // Two seconds make sure that the label has moved on from 00:00 and that the saved length
    // checked below has a known lower bound.
    ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= 2.0; }));
    EXPECT_EQ(status(), RecorderScreenModel::formatElapsed(recorder->elapsed()));
    // Matches 00:00 to 00:09, so a slow machine that reads the label a few seconds late still
    // passes.
    EXPECT_TRUE(status().startsWith(u"00:0"_s)) << status().toStdString();
    saveScreenshot(host, u"record-recording"_s);

    click(view->recordControl()->button());
    waitForState([](const S& s) { return s.is<S::PendingSave>(); }, "pendingSave");
    // This text is already replaced by the time the wait ends, so it is looked up in the recorded
    // lines and not on the label.
    EXPECT_TRUE(statusLines.contains(u"Stopping..."_s)) << statusLines.join(u" | "_s).toStdString();
    EXPECT_EQ(status(), u"Recording stopped"_s);
    EXPECT_FALSE(view->microphoneCard()->isVisible());
    EXPECT_TRUE(view->recordControl()->rings().isEmpty());
    // No new recording can start while this one waits to be saved or discarded.
    EXPECT_FALSE(view->recordControl()->button()->isEnabled());
    SaveCard* save = view->pendingSaveCard();
    ASSERT_TRUE(save->isVisible());
    // The elapsed time keeps its final value after the stop, which is where the card's duration
    // comes from.
    EXPECT_EQ(save->durationLabel()->text(), RecorderScreenModel::formatElapsed(recorder->elapsed()));
    EXPECT_GE(recorder->elapsed(), 2.0);
    saveScreenshot(host, u"record-save-card"_s);

    // A slow answer keeps the progress card up; a double click sends one upload.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/upload"}, {"delay", 2.0}});
    // The first click disables both buttons before it returns, so the second one lands on a
    // disabled button. The request count checked after the upload shows that a single POST went
    // out.
    QTest::mouseClick(save->saveButton(), Qt::LeftButton);
    QTest::mouseClick(save->saveButton(), Qt::LeftButton);
    EXPECT_FALSE(save->saveButton()->isEnabled());
    EXPECT_FALSE(save->discardButton()->isEnabled());
    waitForState([](const S& s) { return s.is<S::Uploading>(); }, "uploading");
    ASSERT_TRUE(view->uploadProgressCard()->isVisible());
    EXPECT_FALSE(save->isVisible());
    EXPECT_TRUE(status().startsWith(u"Uploading... "_s)) << status().toStdString();
    UploadProgressCard* progress = view->uploadProgressCard();
    // Waits until the bar has a value and the value it shows has caught up with it, so that the
    // picture does not catch the bar on its way.
    ASSERT_TRUE(waitFor([&] { return progress->barValue() > 0 && progress->barShownValue() == progress->barValue(); }));
    // The progress is read from the Uploading state, so the recorder must still be in it here; the
    // two-second delay of the answer leaves time for that.
    EXPECT_EQ(view->uploadProgressCard()->percentLabel()->text(),
              RecorderScreenModel::percentText(recorder->state().as<S::Uploading>()->progress));
    saveScreenshot(host, u"record-upload-progress"_s);

    // Error ends the wait as well, so a failed upload is reported at once with its description and
    // not as a timeout.
    waitForState([](const S& s) { return s.is<S::Uploaded>() || s.is<S::Error>(); }, "uploaded");
    ASSERT_TRUE(recorder->state().is<S::Uploaded>()) << recorder->state().description().toStdString();
    // Counts the requests that arrived, while the stored list below counts what was kept. Both
    // must be one.
    EXPECT_EQ(server().requests(u"POST"_s, u"/api/upload"_s).size(), 1);
    const QJsonArray uploads = storedUploads();
    ASSERT_EQ(uploads.size(), 1);
    // The server's own record is the reference: the card's name, the recorder's id and the opened
    // address are all compared with it.
    const QString id = uploads[0].toObject().value(u"id"_s).toString();
    const QString filename = uploads[0].toObject().value(u"filename"_s).toString();
    UploadedCard* uploaded = view->uploadedCard();
    ASSERT_TRUE(uploaded->isVisible());
    EXPECT_EQ(uploaded->nameLabel()->text(), filename);
    EXPECT_EQ(*recorder->state().as<S::Uploaded>()->id, id);
    EXPECT_EQ(status(), u"Recording uploaded!"_s);
    ASSERT_TRUE(uploaded->viewButton()->isVisible());
    saveScreenshot(host, u"record-uploaded"_s);
    click(uploaded->viewButton());
    EXPECT_EQ(opened, QStringList{server().baseUrl() + u"/recording/"_s + id});

    // The return to idle happens within the click, so the checks that follow need no wait.
    click(uploaded->recordAnotherButton());
    EXPECT_TRUE(recorder->state().is<S::Idle>());
    EXPECT_EQ(status(), u"Tap to start recording"_s);
    EXPECT_FALSE(uploaded->isVisible());
    EXPECT_TRUE(view->recordControl()->button()->isEnabled());
}

// For failure messages: a rectangle at 200,150 that is 640 wide and 480 high becomes "200,150
// 640x480".
std::string rectText(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// Paint and layout requests per widget while a recording runs.
class RepaintLog : public QObject {
public:
    // Installed on the application, so it sees the events of all widgets and not just those of
    // one. It returns false to let each event go on to its receiver; returning true would stop the
    // painting it is meant to observe.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            // Paint events also go to objects that are not widgets, such as native windows, and
            // the cast drops those. The regions are in the widget's own coordinates.
            if (auto* widget = qobject_cast<QWidget*>(watched)) paints[widget] << static_cast<QPaintEvent*>(event)->region();
        } else if (event->type() == QEvent::LayoutRequest) {
            layouts << watched;
        }
        return false;
    }
    // Keyed by plain pointers, so look up widgets that are still alive.
    QHash<QWidget*, QList<QRegion>> paints;
    QList<QObject*> layouts;
};

// Guards the cost of a running recording: the rings may redraw their own squares, the meter card
// and meters stay untouched, and a refresh without news causes no layout.
TEST_F(RecorderViewSerial, WhileRecordingOnlyWhatMovesRepaints) {
    UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
    showScreen();
    click(view->recordControl()->button());
    waitForState([](const S& s) { return s.isRecording(); }, "recording");
    // Lets the first second pass, so that the layout and painting caused by the start are over
    // before the log begins.
    ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= 1.0; }));
    RecordControl* control = view->recordControl();
    const QList<QWidget*> rings = control->rings();
    ASSERT_EQ(rings.size(), 3);

    RepaintLog log;
    qApp->installEventFilter(&log);
    // Takes the filter out when an assertion leaves the test early. It is declared after the log
    // and so runs before the log is destroyed; removing a filter twice does no harm.
    auto stopLogging = qScopeGuard([&] { qApp->removeEventFilter(&log); });
    // Real frames: a few of them, however slowly the machine draws.
    ASSERT_TRUE(waitFor([&] { return log.paints.value(rings.last()).size() >= 4; }));
    // Logging ends before the checks, so the numbers cannot change while they are compared.
    qApp->removeEventFilter(&log);

    // A ring frame repaints the square about its circle, never the whole column.
    for (QWidget* ring : rings) {
        for (const QRegion& region : log.paints.value(ring)) {
            // QRect::center() rounds down, hence the tolerance of one pixel. A ring widget 300
            // wide has its centre at 149, and a square from 100 to 200 has it at 150: a difference
            // of 1, which passes.
            const QRect r = region.boundingRect();
            EXPECT_TRUE(ring->rect().contains(r)) << rectText(r);
            EXPECT_LE(std::abs(r.center().x() - ring->rect().center().x()), 1) << rectText(r);
        }
    }
    // The meters' card is not drawn again for the bars: they paint their own background.
    for (QWidget* still : std::initializer_list<QWidget*>{view->microphoneCard(), view->microphoneMeter(),
                                                         view->systemAudioMeter()}) {
        // Qt draws the widget below first when a child is not opaque. A bar that stopped filling
        // its own background would therefore show up here as paints of its meter or card.
        EXPECT_TRUE(log.paints.value(still).isEmpty())
            << still->metaObject()->className() << " " << still->objectName().toStdString() << " painted "
            << log.paints.value(still).size() << " times";
    }

    // A refresh that changes nothing (ten a second while recording) lays out nothing.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // This first refresh brings the label up to the current second, so the second one, which
        // is logged, should find nothing to change.
        control->refresh();
        drain();
        const QString shown = status();
        // Drops the layout requests from the first refresh and from the frames logged earlier.
        log.layouts.clear();
        qApp->installEventFilter(&log);
        control->refresh();
        drain();
        qApp->removeEventFilter(&log);
        if (status() != shown) continue;  // a new second came in between: a real change
        // The filter sees the whole application, so requests from widgets outside the record
        // control are left out of the count.
        const auto inControl = [&](QObject* o) { return o == control || control->isAncestorOf(qobject_cast<QWidget*>(o)); };
        EXPECT_EQ(std::count_if(log.layouts.begin(), log.layouts.end(), inControl), 0);
        break;
    }

    // Stops and discards, so that the recording leaves no file behind.
    click(control->button());
    waitForState([](const S& s) { return s.is<S::PendingSave>(); }, "pendingSave");
    click(view->pendingSaveCard()->discardButton());
}

// Covers both ways out of the error card. Retry sends the same file again and deletes it once it
// has arrived; Start over gives up the upload but leaves the file on disk.
TEST_F(RecorderViewSerial, FailedUploadRetriesAndStartsOver) {
    UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
    showScreen();
    // With the consent stored beforehand, showing the screen opens no sheet.
    EXPECT_EQ(view->consentSheet(), nullptr);
    recordAndStop(1.0);
    // The path is kept now because the file is checked again after the failure and after the
    // retry. If there were no path, the empty string would fail the existence check.
    const QString file = recorder->outputURL().value_or(QString());
    ASSERT_TRUE(QFileInfo::exists(file));

    // The scripted answer is meant for one request: the retry further down is not scripted again
    // and has to succeed.
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/upload"}, {"status", 500},
                                {"json", QJsonObject{{"detail", "Storage is full"}}}});
    click(view->pendingSaveCard()->saveButton());
    waitForState([](const S& s) { return s.is<S::Error>(); }, "error");
    ErrorCard* error = view->errorCard();
    ASSERT_TRUE(error->isVisible());
    // Compared with the recorder's message and not with a fixed text, so the wording may change as
    // long as card and status line agree.
    EXPECT_EQ(error->messageLabel()->text(), recorder->state().as<S::Error>()->message);
    EXPECT_EQ(status(), error->messageLabel()->text());
    EXPECT_TRUE(error->retryButton()->isVisible());
    EXPECT_EQ(error->startOverButton()->text(), u"Start over"_s);
    EXPECT_TRUE(QFileInfo::exists(file));  // kept for the retry
    saveScreenshot(host, u"record-error"_s);

    // Cleared so that any line found later stems from the retry.
    statusLines.clear();
    click(error->retryButton());
    // The recorder may still be in the first Error when this wait begins. An Error therefore
    // counts only after a state change has been logged, which means the retry has failed too.
    waitForState([&](const S& s) { return s.is<S::Uploaded>() || (s.is<S::Error>() && !statusLines.isEmpty()); },
                 "uploaded after retry");
    ASSERT_TRUE(recorder->state().is<S::Uploaded>()) << recorder->state().description().toStdString();
    // The retry goes straight to uploading, without passing through the save card again.
    EXPECT_TRUE(statusLines.first().startsWith(u"Uploading... "_s)) << statusLines.join(u" | "_s).toStdString();
    const QJsonArray uploads = storedUploads();
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(view->uploadedCard()->nameLabel()->text(), uploads[0].toObject().value(u"filename"_s).toString());
    EXPECT_FALSE(QFileInfo::exists(file));  // sent: the local copy goes

    // A second recording fails too; Start over returns to idle and keeps its file.
    click(view->uploadedCard()->recordAnotherButton());
    recordAndStop(0.5);
    // Remembered before Start over, to check afterwards that this very file survived.
    const QString second = recorder->outputURL().value_or(QString());
    server().script(QJsonObject{{"method", "POST"}, {"path", "/api/upload"}, {"status", 503}});
    click(view->pendingSaveCard()->saveButton());
    waitForState([](const S& s) { return s.is<S::Error>(); }, "second error");
    click(view->errorCard()->startOverButton());
    EXPECT_TRUE(recorder->state().is<S::Idle>());
    EXPECT_FALSE(view->errorCard()->isVisible());
    EXPECT_EQ(status(), u"Tap to start recording"_s);
    EXPECT_TRUE(QFileInfo::exists(second));
    // Start over does not delete the recording, so the test has to.
    QFile::remove(second);
}

// Two things in one recording: a replaced screen picks up where the old one was, and Discard
// removes the file without contacting the upload address.
TEST_F(RecorderViewSerial, DiscardDeletesTheFilesAndTheScreenOutlivesNoRecording) {
    UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
    showScreen();
    click(view->recordControl()->button());
    waitForState([](const S& s) { return s.isRecording(); }, "recording");

    // Leaving the tab drops the screen, not the recording; a new screen shows it.
    showScreen();
    EXPECT_TRUE(recorder->state().isRecording());
    // The new screen has a new model, which starts in audio mode.
    EXPECT_FALSE(view->model().recordVideo());
    EXPECT_TRUE(view->microphoneCard()->isVisible());
    ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= 1.0; }));
    // The new screen must follow the running time and not stay at its starting text.
    ASSERT_TRUE(waitFor([&] { return status() != u"00:00"_s; }));

    click(view->recordControl()->button());
    waitForState([](const S& s) { return s.is<S::PendingSave>(); }, "pendingSave");
    // Taken before Discard, so the test still knows which file has to be gone.
    const QString file = recorder->outputURL().value_or(QString());
    ASSERT_TRUE(QFileInfo::exists(file));
    click(view->pendingSaveCard()->discardButton());
    EXPECT_TRUE(recorder->state().is<S::Idle>());
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_FALSE(view->pendingSaveCard()->isVisible());
    EXPECT_EQ(status(), u"Tap to start recording"_s);
    EXPECT_TRUE(server().requests(u"POST"_s, u"/api/upload"_s).isEmpty());
}

// ---- The setup card and the microphone card on the real parts ----

// pactl on the test sound server; its output, or nothing when it failed.
std::optional<QString> pactl(const QStringList& arguments) {
    // A program that cannot be started, takes over ten seconds, crashes or returns a nonzero code
    // gives nothing. Success without output gives an empty string, which still counts as a value,
    // so callers that care about success test the optional itself.
    QProcess process;
    process.start(u"pactl"_s, arguments);
    if (!process.waitForFinished(10'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return QString::fromUtf8(process.readAllStandardOutput());
}

// The index of the module whose arguments contain `needle`; empty when none is loaded.
QString moduleWith(const QString& needle) {
    // Each line holds index, name and arguments, separated by tabs: "23", "module-null-sink",
    // "sink_name=speakers ..." gives "23" for the needle "sink_name=speakers". The first match
    // wins. If pactl fails, the single empty line matches nothing.
    const std::optional<QString> modules = pactl({u"list"_s, u"short"_s, u"modules"_s});
    for (const QString& line : modules.value_or(QString()).split(u'\n')) {
        if (line.contains(needle)) return line.section(u'\t', 0, 0);
    }
    return {};
}

// As the test environment loads it.
bool loadSpeakers() {
    // Loading the sink does not by itself make it the default, so that is a second command, run
    // only when the first succeeded.
    return pactl({u"load-module"_s, u"module-null-sink"_s, u"sink_name=speakers"_s, u"rate=48000"_s,
                  u"format=float32le"_s, u"channels=2"_s, u"sink_properties=device.description=speakers"_s}) &&
           pactl({u"set-default-sink"_s, u"speakers"_s});
}

// The amplitude of one frequency in seconds [from, to) of a 48 kHz mono recording.
double toneIn(const WavContents& wav, double from, double to, double frequency) {
    // Turns seconds into sample indexes: 0.5 becomes 24000. The end is cut to the length of the
    // recording, and a range that is empty or starts past the end gives 0.
    const auto a = static_cast<size_t>(std::max(0.0, from) * 48000.0);
    const auto b = std::min(wav.samples.size(), static_cast<size_t>(to * 48000.0));
    if (a >= b) return 0;
    // Takes the power of a sine with amplitude A to be A squared over 4. An amplitude of 0.25 has
    // a power of 0.015625, its root is 0.125, and doubled that is 0.25 again.
    return 2.0 * std::sqrt(goertzelPower(std::span<const float>(wav.samples).subspan(a, b - a), 48000.0, frequency));
}

// Headings such as "Displays" are rows as well and count towards the index; a text that is not
// listed gives -1.
int rowOf(const QStringList& rows, const QString& text) { return static_cast<int>(rows.indexOf(text)); }

// Follows one window from the picker to the stored file. Its solid colour and its size are chosen
// so that the frames can be recognised at the end.
TEST_F(RecorderViewSerial, VideoCallOfAWindowChosenInThePickerUploadsAnMp4ShowingIt) {
    MR_REQUIRE_ENV(X11);
    UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
    // A test program's window, as a window manager lists it.
    X11TestClient client;
    ASSERT_TRUE(client.connected());
    // Red 0x20, green 0x40 and blue 0xe0, the same values the pixel checks use below. Change them
    // together.
    constexpr uint32_t kBlue = 0x2040e0;
    const xcb_window_t window = client.createWindow(TestWindowOptions()
                                                        .title(u"Quarterly notes"_s)
                                                        .instance(u"notes"_s)
                                                        .cls(u"MrRecordTestNotes"_s)
                                                        .processID(4242)
                                                        .filled(kBlue)
                                                        .at(QRect(200, 150, 640, 480)));
    client.setClientList({window});
    // X requests are buffered, so this makes sure the server knows the window and the list before
    // the screen asks for them.
    client.sync();

    showScreen();
    SetupCard* card = view->setupCard();
    saveScreenshot(host, u"record-audio-mode"_s);
    click(card->modePicker()->segment(1));
    EXPECT_EQ(status(), u"Tap to record video call"_s);
    ScreenCaptureTargetStore& store = model().captureTargetStore();
    CaptureSourceSection* source = card->captureSource();
    const QString label = u"Quarterly notes — MrRecordTestNotes"_s;
    // The list is loaded in the background. Waiting for the label as well as for the end of
    // loading keeps an earlier, still empty list from passing.
    ASSERT_TRUE(waitFor([&] { return !store.isLoading() && source->shownRows().contains(label); }))
        << source->shownRows().join(u" | "_s).toStdString() << " " << store.loadError().value_or(QString()).toStdString();
    const QStringList rows = source->shownRows();
    EXPECT_EQ(rows.first(), u"Displays"_s);
    EXPECT_LT(rowOf(rows, u"Applications"_s), rowOf(rows, u"Windows"_s));
    EXPECT_GT(rowOf(rows, label), rowOf(rows, u"Windows"_s));
    saveScreenshot(host, u"record-video-mode"_s);

    // Opened just for the picture; the choice itself is made by row once the popup is hidden.
    source->picker()->showPopup();
    ASSERT_TRUE(waitFor([&] { return source->picker()->view()->isVisible(); }));
    saveScreenshot(host, u"record-video-picker-open"_s, source->picker()->view()->window());
    source->picker()->hidePopup();
    choose(source->picker(), rowOf(rows, label));
    // The id is built from the X window number in decimal: window 4194305 gives "window:4194305".
    EXPECT_EQ(store.selectedID(), u"window:"_s + QString::number(window));

    click(view->recordControl()->button());
    waitForState([](const S& s) { return s.isRecording(); }, "recording");
    EXPECT_TRUE(recorder->isVideoMode());
    EXPECT_FALSE(card->isVisible());
    ASSERT_TRUE(view->captureTargetLine()->isVisible());
    EXPECT_EQ(view->captureTargetLine()->label()->text(), u"Recording: Quarterly notes"_s);
    // Five seconds, because frames are looked at up to second 4.0 and the file must last at least
    // 4.5. The longer limit allows for a slow start of the capture.
    ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= 5.0; }, 30'000));
    saveScreenshot(host, u"record-video-capture-target"_s);
    click(view->recordControl()->button());
    waitForState([](const S& s) { return s.is<S::PendingSave>() || s.is<S::Error>(); }, "pendingSave");
    ASSERT_TRUE(recorder->state().is<S::PendingSave>()) << recorder->state().description().toStdString();
    // The target line stays while the recording waits to be saved; it goes when the recorder
    // returns to idle.
    EXPECT_TRUE(view->captureTargetLine()->isVisible());

    click(view->pendingSaveCard()->saveButton());
    waitForState([](const S& s) { return s.is<S::Uploaded>() || s.is<S::Error>(); }, "uploaded");
    ASSERT_TRUE(recorder->state().is<S::Uploaded>()) << recorder->state().description().toStdString();
    const QJsonArray uploads = storedUploads();
    ASSERT_EQ(uploads.size(), 1);
    const QJsonObject upload = uploads[0].toObject();
    EXPECT_EQ(upload.value(u"content_type"_s).toString(), u"video/mp4"_s);
    EXPECT_TRUE(upload.value(u"filename"_s).toString().endsWith(u".mp4"_s)) << upload.value(u"filename"_s).toString().toStdString();

    // The stored file's frames are the window: its blue fills the picture.
    const Mp4Probe probe = probeMp4(upload.value(u"path"_s).toString());
    ASSERT_TRUE(probe.error.isEmpty()) << probe.error.toStdString();
    const ProbedStream* video = probe.stream(u"video"_s);
    ASSERT_NE(video, nullptr);
    // Width and height are those of the window, so the picture is neither the whole display nor
    // scaled.
    EXPECT_EQ(video->width, 640);
    EXPECT_EQ(video->height, 480);
    EXPECT_GE(probe.formatDuration, 4.5);
    // Three moments across the recording, so a capture that begins well but later turns black or
    // freezes on other content is noticed.
    for (double t : {1.0, 2.5, 4.0}) {
        // The centre and two points 40 pixels in from opposite corners; a picture that is shifted
        // or has broad borders would miss the blue at one of them.
        for (const QPoint& at : {QPoint(320, 240), QPoint(40, 40), QPoint(600, 440)}) {
            const std::optional<QColor> pixel = probe.pixelAt(t, at.x(), at.y());
            ASSERT_TRUE(pixel) << t;
            // Video compression and colour conversion shift the values a little. With a tolerance
            // of 24, red may lie between 8 and 56, since 0x20 is 32.
            EXPECT_NEAR(pixel->red(), 0x20, 24) << t << " " << at.x() << "," << at.y();
            EXPECT_NEAR(pixel->green(), 0x40, 24) << t << " " << at.x() << "," << at.y();
            EXPECT_NEAR(pixel->blue(), 0xe0, 24) << t << " " << at.x() << "," << at.y();
        }
    }
    EXPECT_NE(probe.stream(u"audio"_s), nullptr);

    // Back to idle: audio only again.
    click(view->uploadedCard()->recordAnotherButton());
    EXPECT_TRUE(card->isVisible());
    EXPECT_FALSE(view->captureTargetLine()->isVisible());
    EXPECT_EQ(card->modePicker()->currentIndex(), 0);
}

// A second microphone and the system audio's sink change under a running
// recording; the test puts the sound server back as it found it.
class RecorderDevicesSerial : public RecorderViewSerial {
protected:
    void SetUp() override {
        RecorderViewSerial::SetUp();
        // The base setup may have failed or been skipped, and the check of the folder makes no
        // sense then.
        if (HasFatalFailure() || IsSkipped()) return;
        ASSERT_TRUE(fifoDir.isValid());
    }

    void TearDown() override {
        // The feeds stop first, then the base takes down the screen and recorder, and the sound
        // modules are changed last, when nothing of this test uses them any more.
        speakers.stop();
        secondMic.reset();
        RecorderViewSerial::TearDown();
        if (const QString module = moduleWith(u"source_name=mic2"_s); !module.isEmpty()) pactl({u"unload-module"_s, module});
        // A test that failed between removing and reloading the sink would leave later tests
        // without one. When the test has already brought it back, nothing is loaded twice.
        if (moduleWith(u"sink_name=speakers"_s).isEmpty()) EXPECT_TRUE(loadSpeakers());
    }

    // A second pipe source "mic2" with its own FIFO, playing a tone.
    bool plugSecondMic(double frequency) {
        // The pipe source is loaded first because it creates the FIFO that the feed then writes
        // to.
        const QString fifo = fifoDir.filePath(u"mic2.fifo"_s);
        if (!pactl({u"load-module"_s, u"module-pipe-source"_s, u"source_name=mic2"_s, u"file="_s + fifo,
                    u"format=float32le"_s, u"rate=48000"_s, u"channels=1"_s,
                    u"source_properties=device.description=mic2"_s}))
            return false;
        secondMic = std::make_unique<ReopeningFifoFeed>(fifo);
        return secondMic->start(sineTone(frequency, 0.25f, 0.5), AudioFeed::After::Repeat);
    }

    // Declared before the feed and so destroyed after it: the folder with the FIFO outlasts its
    // writer.
    QTemporaryDir fifoDir;
    std::unique_ptr<ReopeningFifoFeed> secondMic;
    SpeakerFeed speakers;
};

// One recording with two disturbances. The microphone changes at a noted time, which the tones in
// the file must confirm; then the system audio's sink disappears and returns, which the card must
// show.
TEST_F(RecorderDevicesSerial, SecondMicChosenMidRecordingAndSystemAudioLostAndRetried) {
    UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
    showScreen();
    click(view->recordControl()->button());
    waitForState([](const S& s) { return s.isRecording(); }, "recording");
    MicrophoneCard* mic = view->microphoneCard();
    ASSERT_TRUE(mic->isVisible());
    // System audio must be working first, or the warning later would not prove that the loss was
    // noticed.
    ASSERT_TRUE(waitFor([&] { return recorder->systemAudioActive(); })) << recorder->systemAudioErrorText().toStdString();
    // Gives the first microphone enough time: with the switch at 2.0 or later, the stretch
    // measured before it lasts at least 1.2 seconds.
    ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= 2.0; }));

    // Plugged in during the recording: Refresh lists it, the user picks it.
    ASSERT_TRUE(plugSecondMic(1000));
    // A new device is not listed by itself; the click on Refresh is what brings it in.
    EXPECT_FALSE(mic->shownDevices().contains(u"mic2"_s));
    click(mic->refreshDevicesButton());
    ASSERT_TRUE(mic->shownDevices().contains(u"mic2"_s)) << mic->shownDevices().join(u" | "_s).toStdString();
    EXPECT_TRUE(mic->shownDevices().contains(u"mic (default)"_s));
    // Noted just before the choice, so the switch cannot have happened earlier than this.
    const double switchedAt = recorder->elapsed();
    choose(mic->devicePicker(), rowOf(mic->shownDevices(), u"mic2"_s));
    EXPECT_EQ(mic->devicePicker()->currentText(), u"mic2"_s);
    // Leaves room for the stretch measured after the switch, which ends 2.3 seconds past it.
    ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= switchedAt + 2.5; }));

    // The output goes away: the Mic only row with the reason.
    ASSERT_TRUE(pactl({u"unload-module"_s, moduleWith(u"sink_name=speakers"_s)}));
    ASSERT_TRUE(waitFor([&] { return mic->systemAudioWarning()->isVisible() && mic->systemAudioErrorLabel()->isVisible(); }))
        << recorder->systemAudioErrorText().toStdString();
    EXPECT_FALSE(mic->systemAudioMeter()->isVisible());
    EXPECT_EQ(mic->systemAudioErrorLabel()->text(), recorder->systemAudioErrorText());
    saveScreenshot(host, u"record-system-audio-warning"_s);

    // Back again and playing: Retry brings the system-audio meter back.
    ASSERT_TRUE(loadSpeakers());
    // The tone has to play before Retry is judged: a silent sink would keep the system level at
    // zero and the wait below would never end well.
    ASSERT_TRUE(speakers.start(sineTone(660, 0.3f, 0.5), AudioFeed::After::Repeat)) << speakers.error().toStdString();
    click(mic->retryButton());
    ASSERT_TRUE(waitFor([&] { return mic->systemAudioMeter()->isVisible() && recorder->systemLevel() > 0.01f; }))
        << recorder->systemAudioErrorText().toStdString();
    EXPECT_FALSE(mic->systemAudioWarning()->isVisible());
    ASSERT_TRUE(waitFor([&] { return mic->systemAudioMeter()->shownFraction() > 0.02; }));
    saveScreenshot(host, u"record-system-audio-back"_s);

    click(view->recordControl()->button());
    waitForState([](const S& s) { return s.is<S::PendingSave>(); }, "pendingSave");
    // Read before the discard at the end, which deletes the file.
    const std::optional<WavContents> wav = readWav(recorder->outputURL().value_or(QString()));
    ASSERT_TRUE(wav);
    ASSERT_GT(wav->seconds(), switchedAt + 2.5);
    // The first microphone's tone, then the second's.
    const double before440 = toneIn(*wav, 0.5, switchedAt - 0.3, 440), before1000 = toneIn(*wav, 0.5, switchedAt - 0.3, 1000);
    // Skips the first second after the switch, when the new device may still be opening, just as
    // the earlier stretch stops 0.3 seconds before it. For a switch at 3.0 the stretches are 0.5
    // to 2.7 and 4.0 to 5.3.
    const double after440 = toneIn(*wav, switchedAt + 1.0, switchedAt + 2.3, 440),
                 after1000 = toneIn(*wav, switchedAt + 1.0, switchedAt + 2.3, 1000);
    EXPECT_GT(before440, 0.05);
    // The other tone must be at least ten times weaker: if 440 Hz measures 0.2, 1000 Hz has to
    // stay below 0.02. That rules out both microphones being mixed.
    EXPECT_LT(before1000, before440 / 10);
    EXPECT_GT(after1000, 0.05);
    EXPECT_LT(after440, after1000 / 10);
    click(view->pendingSaveCard()->discardButton());
}

}  // namespace
}  // namespace mr::test
