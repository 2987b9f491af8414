// The Record screen's logic on the recorder's doubles: texts and looks per
// state, the consent rules, the save actions, links and the ways out of an error.

#include "ScreensTest.h"
#include "recording/RecorderFakes.h"
#include "support/RestoredAuthManager.h"

#include "account/AuthManager.h"
#include "account/HttpClient.h"
#include "platform/BundleInfo.h"
#include "platform/Clock.h"
#include "platform/PrivateFiles.h"
#include "platform/UserDefaults.h"
#include "screens/BrowserLink.h"
#include "screens/RecorderScreenModel.h"
#include "screens/RecorderStateCards.h"
#include "screens/RecordingConsentModel.h"
#include "support/FakeScreenContentSource.h"
#include "support/FakeSpeechRecognizer.h"

#include <QFile>
#include <QTemporaryDir>
#include <QThreadPool>

#include <cmath>
#include <limits>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;
using S = RecordingState;

// Checks the Record screen's logic at two levels. The static functions for texts, looks and cards
// are run over tables of states, without a recorder. The fixture then puts a RecorderScreenModel
// on an AudioRecorder built from fakes, and the tests move it through its states by calling the
// model, waiting for the recorder and answering the upload attempts by hand. Settings go through
// the shared UserDefaults, which set-up clears, and links end up in a list instead of a browser.
TEST(RecorderScreenTexts, StatusTextForEveryState) {
    struct Case {
        RecordingState state;
        bool video;
        QString text;
    };
    // Upload progress is cut, not rounded: 0.999 gives 99%, and 100% appears at 1.0. The recording
    // state has no text here, and an error's message is passed through at full length.
    const Case cases[] = {
        {S::idle(), false, u"Tap to start recording"_s},
        {S::idle(), true, u"Tap to record video call"_s},
        {S::preparing(), false, u"Preparing..."_s},
        {S::recording(), false, QString()},
        {S::stopping(), true, u"Stopping..."_s},
        {S::pendingSave(), false, u"Recording stopped"_s},
        {S::uploading(0), false, u"Uploading... 0%"_s},
        {S::uploading(0.5), false, u"Uploading... 50%"_s},
        {S::uploading(0.999), false, u"Uploading... 99%"_s},
        {S::uploading(1.0), false, u"Uploading... 100%"_s},
        {S::uploaded(u"a.wav"_s, u"rec_1"_s), false, u"Recording uploaded!"_s},
        {S::error(u"Microphone access denied — a very long message that is shown as it is"_s), false,
         u"Microphone access denied — a very long message that is shown as it is"_s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecorderScreenModel::statusText(c.state, c.video), c.text) << c.state.description().toStdString();
    }
}

TEST(RecorderScreenTexts, ElapsedAndPercentFormats) {
    // Fractions of a second are dropped, so 3599.99 is still 59:59. From 3600 on an hour field is
    // added without a leading zero: 3725 is 1 hour, 2 minutes and 5 seconds, shown as 1:02:05.
    const std::pair<double, QString> elapsed[] = {
        {0, u"00:00"_s},       {59.9, u"00:59"_s},      {61, u"01:01"_s},         {3599, u"59:59"_s},
        {3599.99, u"59:59"_s}, {3600, u"1:00:00"_s},    {3725, u"1:02:05"_s},     {36000, u"10:00:00"_s},
    };
    for (const auto& [seconds, text] : elapsed) EXPECT_EQ(RecorderScreenModel::formatElapsed(seconds), text) << seconds;

    // Cut like the seconds: 0.456 is 45%, not 46%, and 0.005 is still 0%.
    const std::pair<double, QString> percent[] = {
        {0, u"0%"_s}, {0.005, u"0%"_s}, {0.456, u"45%"_s}, {0.999, u"99%"_s}, {1.0, u"100%"_s},
    };
    for (const auto& [progress, text] : percent) EXPECT_EQ(RecorderScreenModel::percentText(progress), text) << progress;
}

TEST(RecorderScreenTexts, RecordControlLookPerState) {
    struct Case {
        RecordingState state;
        bool video;
        int height;
        bool enabled;
        RecordGlyph glyph;
        QString accessibility;
        StateCard card;
    };
    const QString start = u"Start recording"_s, stop = u"Stop recording"_s;
    // Idle is the one state with the lower height of 150, and the one where video changes the
    // glyph. The button is disabled while preparing, stopping and waiting for a save; during an
    // upload and after it, or after an error, it can be pressed.
    const Case cases[] = {
        {S::idle(), false, 150, true, RecordGlyph::dot, start, StateCard::none},
        {S::idle(), true, 150, true, RecordGlyph::video, start, StateCard::none},
        {S::preparing(), true, 180, false, RecordGlyph::spinner, start, StateCard::none},
        {S::recording(), true, 180, true, RecordGlyph::stopSquare, stop, StateCard::none},
        {S::stopping(), true, 180, false, RecordGlyph::dot, start, StateCard::none},
        {S::pendingSave(), true, 180, false, RecordGlyph::dot, start, StateCard::pendingSave},
        {S::uploading(0.3), false, 180, true, RecordGlyph::dot, start, StateCard::uploading},
        {S::uploaded(u"a.wav"_s, std::nullopt), true, 180, true, RecordGlyph::dot, start, StateCard::uploaded},
        {S::error(u"x"_s), false, 180, true, RecordGlyph::dot, start, StateCard::error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.description().toStdString() + (c.video ? " video" : " audio"));
        EXPECT_EQ(RecorderScreenModel::recordControlHeight(c.state), c.height);
        EXPECT_EQ(RecorderScreenModel::recordButtonEnabled(c.state), c.enabled);
        EXPECT_EQ(RecorderScreenModel::recordGlyph(c.state, c.video), c.glyph);
        EXPECT_EQ(RecorderScreenModel::recordButtonAccessibilityLabel(c.state), c.accessibility);
        EXPECT_EQ(RecorderScreenModel::stateCardFor(c.state), c.card);
    }
}

// A screen model over a recorder on doubles.
class RecorderScreenModelTest : public ::testing::Test {
protected:
    // The order matters: the settings are cleared and the private folder is redirected before the
    // recorder exists, and the recorder is idle before the model is built on it. The former
    // browser opener is kept so that TearDown can put it back.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        UserDefaults::clearForTesting();
        usePrivateTempFolderForTesting(dir.path() + u"/private"_s);
        recorder = std::make_unique<AudioRecorder>(fakes.services(clock));
        recorder->setSession(fakes.session);
        recorder->resetToIdle();
        model = std::make_unique<RecorderScreenModel>(*recorder, auth, screenContent, clock, speech);
        oldOpener = setBrowserOpenerForTesting([this](const QUrl& url) {
            opened << url.toString(QUrl::FullyEncoded);
            return true;
        });
    }

    // Work still in flight is finished first: held latches are released and open upload attempts
    // are failed, and drain lets the results arrive while their receivers exist. The model goes
    // before the recorder because it was built on a reference to it.
    void TearDown() override {
        setBrowserOpenerForTesting(oldOpener);
        fakes.releaseAll();
        for (auto& attempt : fakes.transport->attempts) {
            if (!attempt.delegate->hasCompleted()) attempt.fail(u"test over"_s);
        }
        drain();
        model.reset();
        recorder.reset();
        // A capture-target lookup still on the pool must not outlive the content source.
        QThreadPool::globalInstance()->waitForDone();
        drain();
        usePrivateTempFolderForTesting({});
    }

    // Writes both keys, so a reminder setting left by an earlier step is overwritten too. With the
    // default, needsConsent() is false and the next toggle starts at once.
    void acknowledge(bool remind = false) {
        UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
        UserDefaults::set(RecordingConsentModel::remindEachRecordingKey, remind);
    }

    // Leaves the recorder in PendingSave with a finished recording, the starting point of the
    // upload tests. The consent is stored first, as the first toggle would otherwise open the
    // sheet.
    void recordAndStop() {
        acknowledge();
        model->toggleRecording();
        ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); })) << recorder->state().description().toStdString();
        model->toggleRecording();
        ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::PendingSave>(); }))
            << recorder->state().description().toStdString();
    }

    // Members are destroyed in reverse order, so the recorder and the model, declared after the
    // clock, the fakes and the auth manager, go before the objects they were given.
    QTemporaryDir dir;
    ManualClock clock;
    FakeScreenContentSource screenContent;
    RecorderFakes fakes;
    FakeSpeechService speech;
    mr::test::RestoredAuthManager auth;
    std::unique_ptr<AudioRecorder> recorder;
    std::unique_ptr<RecorderScreenModel> model;
    QStringList opened;
    BrowserOpener oldOpener;
};

// Two different questions are asked. Consent is needed when it was not acknowledged or when the
// reminder is on; the sheet opens by itself just when it was not acknowledged. With both set to
// true the screen therefore appears without the sheet, and the tap on record brings it up.
TEST_F(RecorderScreenModelTest, ConsentRules) {
    struct Case {
        const char* name;
        // An empty optional leaves the key unset, which is a different start from a stored false;
        // both have to count as not acknowledged.
        std::optional<bool> acknowledged, remind;
        bool needsConsent;     // RecordingConsentModel::needsConsent()
        bool opensOnAppear;    // the sheet opens by itself when the screen is shown
    };
    const Case cases[] = {
        {"never acknowledged", std::nullopt, std::nullopt, true, true},
        {"never acknowledged, reminder on", std::nullopt, true, true, true},
        {"acknowledged", true, false, false, false},
        {"acknowledged, reminder on", true, true, true, false},
        {"acknowledged false, reminder off", false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserDefaults::clearForTesting();
        if (c.acknowledged) UserDefaults::set(RecordingConsentModel::acknowledgedKey, *c.acknowledged);
        if (c.remind) UserDefaults::set(RecordingConsentModel::remindEachRecordingKey, *c.remind);
        EXPECT_EQ(RecordingConsentModel::needsConsent(), c.needsConsent);

        // Each case gets a screen of its own on the shared recorder, so no sheet state is carried
        // over from the case before.
        RecorderScreenModel screen(*recorder, auth, screenContent, clock, speech);
        screen.prepareOnAppear();
        EXPECT_EQ(screen.showingConsentSheet(), c.opensOnAppear);
        // Closes a sheet that opened on appearing, so that the later check sees what the tap alone
        // did.
        screen.dismissConsentSheet();

        // The record button: the sheet when consent is needed, otherwise a start.
        const qsizetype startsBefore = fakes.engine->calls.count(u"start"_s);
        screen.toggleRecording();
        drain();
        EXPECT_EQ(screen.showingConsentSheet(), c.needsConsent);
        EXPECT_EQ(recorder->state().is<S::Idle>(), c.needsConsent) << recorder->state().description().toStdString();
        // The fake engine's call list grows over the cases, hence the difference to the count
        // taken before the tap.
        EXPECT_EQ(fakes.engine->calls.count(u"start"_s) - startsBefore, c.needsConsent ? 0 : 1);
        // A case that started a recording would leave the recorder busy; the next one expects to
        // begin at idle.
        recorder->resetToIdle();
        drain();
    }
}

TEST_F(RecorderScreenModelTest, AgreeingStoresTheAcknowledgementAndStarts) {
    model->prepareOnAppear();
    ASSERT_TRUE(model->showingConsentSheet());
    // The sheet as the screen builds it.
    RecordingConsentModel sheet(model->recordVideo(), [&] { model->agreeAndStart(); },
                                [&] { model->dismissConsentSheet(); });
    EXPECT_FALSE(sheet.canAgree());
    sheet.agree();  // not yet accepted: nothing happens
    EXPECT_FALSE(UserDefaults::contains(RecordingConsentModel::acknowledgedKey));
    EXPECT_TRUE(model->showingConsentSheet());

    // Ticking the box stores nothing yet. It makes agree() effective, which writes the key and
    // calls back into agreeAndStart(), and that closes the sheet and starts the recorder.
    sheet.setAcknowledged(true);
    sheet.agree();
    EXPECT_TRUE(UserDefaults::boolValue(RecordingConsentModel::acknowledgedKey));
    EXPECT_FALSE(model->showingConsentSheet());
    ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); })) << recorder->state().description().toStdString();
    EXPECT_FALSE(RecordingConsentModel::needsConsent());
}

// The two choices on the sheet are treated differently on cancel: the reminder is kept as a
// preference, while the ticked acknowledgement is dropped, since the user did not agree.
TEST_F(RecorderScreenModelTest, CancelStoresNothingButTheReminder) {
    model->requestStart();
    ASSERT_TRUE(model->showingConsentSheet());
    RecordingConsentModel sheet(false, [&] { model->agreeAndStart(); }, [&] { model->dismissConsentSheet(); });
    sheet.setAcknowledged(true);
    sheet.setRemindEachRecording(true);
    sheet.cancel();
    EXPECT_FALSE(model->showingConsentSheet());
    EXPECT_TRUE(UserDefaults::boolValue(RecordingConsentModel::remindEachRecordingKey));
    EXPECT_FALSE(UserDefaults::contains(RecordingConsentModel::acknowledgedKey));
    // A start that was wrongly queued would run in this drain, so the checks for an idle recorder
    // and an untouched engine mean something.
    drain();
    EXPECT_TRUE(recorder->state().is<S::Idle>());
    EXPECT_TRUE(fakes.engine->calls.isEmpty());
    // The next tap asks again.
    model->toggleRecording();
    EXPECT_TRUE(model->showingConsentSheet());
}

TEST_F(RecorderScreenModelTest, ConsentObligationsAndTerms) {
    // Video adds one obligation to the four for audio, and it comes last, which is why the checks
    // below look at the end of the list.
    EXPECT_EQ(RecordingConsentModel::obligations(false).size(), 4);
    const QStringList video = RecordingConsentModel::obligations(true);
    ASSERT_EQ(video.size(), 5);
    EXPECT_TRUE(video.last().startsWith(u"I understand that the screen video will record everything visible"_s));
    EXPECT_TRUE(video.last().contains(u"don't want captured"_s));
    EXPECT_EQ(RecordingConsentModel::termsAddress(), BundleInfo::webAddress() + u"/terms#recording-consent"_s);
    // The opener installed in SetUp takes the address and reports success, so the test can read
    // the link without starting a browser.
    EXPECT_TRUE(RecordingConsentModel::openTerms());
    ASSERT_EQ(opened.size(), 1);
    EXPECT_TRUE(opened[0].endsWith(u"/terms#recording-consent"_s)) << opened[0].toStdString();
}

TEST_F(RecorderScreenModelTest, ADoubleClickOnSaveSendsOneUpload) {
    recordAndStop();
    fakes.session->checkLatch.held = true;  // the upload waits at its session check
    model->saveAndUpload();
    // The actions are disabled by the call itself, before the recorder has left PendingSave. The
    // state cannot guard against the second click, because it stays the same while the session
    // check is held.
    EXPECT_FALSE(model->saveActionsEnabled());
    model->saveAndUpload();
    model->discardRecording();
    drain();
    // One check for two save calls: the second was dropped before it reached the session, not
    // merely before the upload.
    EXPECT_EQ(fakes.session->checks, 1);
    EXPECT_TRUE(recorder->state().is<S::PendingSave>());  // discard was refused
    EXPECT_FALSE(model->saveActionsEnabled());

    fakes.session->checkLatch.release();
    ASSERT_TRUE(waitFor([&] { return fakes.transport->attempts.size() == 1; }));
    EXPECT_TRUE(recorder->state().is<S::Uploading>()) << recorder->state().description().toStdString();
    EXPECT_TRUE(model->saveActionsEnabled());  // the state changed
    fakes.transport->attempts[0].answer(200, R"({"id":"rec_42"})");
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::Uploaded>(); }));
    EXPECT_EQ(*recorder->state().as<S::Uploaded>()->id, u"rec_42"_s);
    // Counted again at the end, as a second upload could also have begun after the first was
    // answered.
    EXPECT_EQ(fakes.transport->attempts.size(), 1u);
}

TEST_F(RecorderScreenModelTest, LeavingRecordingClearsTheConsumerAndIdleBringsAudioMode) {
    acknowledge();
    model->setRecordVideo(true);
    // Switching to video stores a speech locale when none is stored yet. Here that happens without
    // prepareOnAppear() having run before.
    EXPECT_EQ(UserDefaults::string(RecorderScreenModel::speechLocaleKey), u"it-IT"_s);
    recorder->setOnMixedAudioBuffer([](std::span<const float>) {});
    model->toggleRecording();
    ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); }));
    EXPECT_TRUE(model->recordVideo());
    // Emptied after the start, so that the "mixed:none" looked for below can come from the stop
    // alone.
    fakes.engine->calls.clear();
    recorder->setOnMixedAudioBuffer([](std::span<const float>) {});
    model->toggleRecording();  // stop
    // Checked without a wait: the consumer is cleared within the toggle itself, before the
    // recorder reaches PendingSave.
    EXPECT_FALSE(recorder->onMixedAudioBuffer());
    EXPECT_TRUE(fakes.engine->calls.contains(u"mixed:none"_s)) << fakes.engine->calls.join(u", "_s).toStdString();
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::PendingSave>(); }));
    EXPECT_TRUE(model->recordVideo());  // only idle switches back
    model->discardRecording();
    EXPECT_TRUE(recorder->state().is<S::Idle>());
    EXPECT_FALSE(model->recordVideo());
    EXPECT_EQ(model->statusText(), u"Tap to start recording"_s);
}

// The stored locale and the one the model holds can differ. The model reads the stored value when
// video is switched on, not when it is switched off, so de-DE, written behind its back, shows up
// after the second switch to video.
TEST_F(RecorderScreenModelTest, SpeechLocaleSeeding) {
    model->prepareOnAppear();
    EXPECT_EQ(UserDefaults::string(RecorderScreenModel::speechLocaleKey), u"af-ZA"_s);
    model->setRecordVideo(true);
    EXPECT_EQ(model->speechLocale(), u"af-ZA"_s);  // a stored value is never replaced
    UserDefaults::set(RecorderScreenModel::speechLocaleKey, u"de-DE"_s);
    model->setRecordVideo(false);
    EXPECT_EQ(model->speechLocale(), u"af-ZA"_s);  // back to audio only: unchanged
    model->setRecordVideo(true);
    EXPECT_EQ(model->speechLocale(), u"de-DE"_s);
}

TEST_F(RecorderScreenModelTest, UploadedRecordingAddress) {
    struct Case {
        std::optional<QString> base;  // none: the built-in one
        QString id;
        std::optional<QString> address;
    };
    // Read while no server is stored, since SetUp cleared the settings, so this is the built-in
    // base that the last case expects.
    const QString builtIn = http::serverBase();
    // Slashes at both ends of the base are trimmed, and the id is percent-encoded to stay one path
    // segment: a/b?c=1#d becomes a%2Fb%3Fc%3D1%23d. The id ".." has nothing to encode and would
    // climb out of the path, so it gives no address, and neither do the javascript and file
    // schemes.
    const Case cases[] = {
        {u"https://rec.example.com"_s, u"rec_1"_s, u"https://rec.example.com/recording/rec_1"_s},
        {u"//https://rec.example.com/app//"_s, u"7"_s, u"https://rec.example.com/app/recording/7"_s},
        {u"https://rec.example.com/app///"_s, u"7"_s, u"https://rec.example.com/app/recording/7"_s},
        {u"https://rec.example.com"_s, u"a/b?c=1#d"_s, u"https://rec.example.com/recording/a%2Fb%3Fc%3D1%23d"_s},
        {u"https://rec.example.com"_s, QString(), u"https://rec.example.com/recording/"_s},
        {u"https://rec.example.com"_s, u".."_s, std::nullopt},
        {u"javascript:alert(1)"_s, u"x"_s, std::nullopt},
        {u"file:///etc"_s, u"passwd"_s, std::nullopt},
        {std::nullopt, u"rec_9"_s, builtIn + u"/recording/rec_9"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.base.value_or(u"(built-in)"_s) + u" + "_s + c.id).toStdString());
        // The key outlives a case, so one without a base has to remove what the case before it
        // stored.
        if (c.base) UserDefaults::set(AuthManager::serverKey, *c.base);
        else UserDefaults::remove(AuthManager::serverKey);
        EXPECT_EQ(RecorderScreenModel::uploadedRecordingAddress(c.id), c.address);
        opened.clear();
        model->openUploadedRecording(c.id);
        // An id without an address opens nothing at all, rather than falling back to the server's
        // front page.
        EXPECT_EQ(opened, c.address ? QStringList{*c.address} : QStringList{});
    }
}

TEST_F(RecorderScreenModelTest, FailedUploadOffersRetryWhileItsFileExists) {
    recordAndStop();
    model->saveAndUpload();
    ASSERT_TRUE(waitFor([&] { return fakes.transport->attempts.size() == 1; }));
    fakes.transport->attempts[0].answer(500, R"({"detail":"Storage is full"})");
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::Error>(); }));
    // The failed recording's file is kept and its path exposed; the retry depends on this path and
    // on the file still being there.
    ASSERT_TRUE(recorder->failedUploadURL());
    EXPECT_TRUE(model->isFailedUploadRetryable());

    ErrorCard card(*model);
    card.resize(400, card.sizeHint().height());
    card.show();
    EXPECT_EQ(card.messageLabel()->text(), recorder->state().as<S::Error>()->message);
    // isVisibleTo asks whether the button would show within the card, so the answer does not
    // depend on the card's window being on screen.
    EXPECT_TRUE(card.retryButton()->isVisibleTo(&card));
    EXPECT_EQ(card.startOverButton()->text(), u"Start over"_s);

    // The file goes while the card is shown: the next drawing changes the buttons.
    ASSERT_TRUE(QFile::remove(*recorder->failedUploadURL()));
    // The model's answer changes as soon as the file is gone, with no change of the recorder's
    // state. The card has no signal to follow here and catches up when it is drawn.
    EXPECT_FALSE(model->isFailedUploadRetryable());
    card.repaint();
    ASSERT_TRUE(waitFor([&] { return card.startOverButton()->text() == u"Try Again"_s; }));
    EXPECT_FALSE(card.retryButton()->isVisibleTo(&card));

    // Try Again: idle at once and a fresh screen-capture check.
    const int probes = fakes.screen->probes;
    click(card.startOverButton());
    EXPECT_TRUE(recorder->state().is<S::Idle>());
    // Exactly one probe more than before the click; it is waited for because the recorder is
    // already idle while the check still runs.
    ASSERT_TRUE(waitFor([&] { return fakes.screen->probes == probes + 1; }));
}

TEST_F(RecorderScreenModelTest, RecordAnotherResetsWithoutACheck) {
    recordAndStop();
    model->saveAndUpload();
    ASSERT_TRUE(waitFor([&] { return fakes.transport->attempts.size() == 1; }));
    // A success whose answer has no id still counts as uploaded; the state then carries an empty
    // id, and the card has nothing to link to.
    fakes.transport->attempts[0].answer(200, "{}");
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::Uploaded>(); }));
    EXPECT_FALSE(recorder->state().as<S::Uploaded>()->id);

    UploadedCard card(*model);
    card.show();
    EXPECT_FALSE(card.viewButton()->isVisibleTo(&card));  // no id, no link
    const int probes = fakes.screen->probes;
    click(card.recordAnotherButton());
    EXPECT_TRUE(recorder->state().is<S::Idle>());
    // Gives a capture check the chance to run before the count is compared, since the one after
    // Try Again also arrives later than the click.
    drain();
    EXPECT_EQ(fakes.screen->probes, probes);
}

}  // namespace
}  // namespace mr::test
