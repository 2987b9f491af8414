// The Record screen's live transcript on the real recorder: the engine on the
// test sound server (a tone in the mic FIFO) streams to the devserver's live
// route, whose scripted answers become the card's rows.

#include "RecordScreenOnRealParts.h"

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "app/DesktopParts.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "recording/AudioRecorder.h"
#include "screens/InlineTranscriptList.h"
#include "screens/RecordControl.h"
#include "screens/RecorderScreenModel.h"
#include "screens/RecorderView.h"
#include "screens/RecordingConsentModel.h"
#include "screens/Theme.h"
#include "screens/TranscriptBubble.h"
#include "screens/TranscriptCard.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"
#include "transcription/LiveServer.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QVBoxLayout>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using S = RecordingState;

// Drives the Record screen against a scripted live server and checks which rows, badges and
// buttons the transcript card shows. Consent is stored during set-up, so a click on the record
// button starts the recording instead of asking first. A test scripts the server, shows the
// screen, records, and then clicks the card's toggle, which opens the stream and sets the
// recorder's mixed audio consumer. The first test runs on the parts' own clock; the second takes a
// manual one, so that the watchdog's time passes in steps. Both then stop the recording and check
// that the consumer is gone.
class LiveTranscriptSerial : public RecordScreenOnRealParts {
protected:
    void SetUp() override {
        RecordScreenOnRealParts::SetUp();
        // A fatal failure or a skip leaves just the function it happens in, so the base set-up
        // returns here as usual. Without this check the rest would run on a fixture that is half
        // built.
        if (HasFatalFailure() || IsSkipped()) return;
        UserDefaults::set(RecordingConsentModel::acknowledgedKey, true);
    }

    void startRecording() {
        click(view->recordControl()->button());
        ASSERT_TRUE(waitFor([&] { return recorder->state().isRecording(); }))
            << recorder->state().description().toStdString();
        // Waits for half a second of recorded time, so that the tests open the transcript in the
        // middle of a running recording.
        ASSERT_TRUE(waitFor([&] { return recorder->elapsed() >= 0.5; }));
    }

    TranscriptCard* card() const { return view->transcriptCard(); }
    RecorderScreenModel& model() const { return view->model(); }

};

TEST_F(LiveTranscriptSerial, ServerRowsOfTwoSpeakersThenStopClosesTheStream) {
    LiveServer live(server());
    live.script({
        QJsonObject{{"type", "session_started"}, {"transcription_id", "live-e2e"}},
        QJsonObject{{"type", "segment"}, {"speaker", "speaker_1"}, {"text", "Good morning, everyone."}, {"is_final", true}},
        QJsonObject{{"type", "segment"}, {"speaker", "speaker_2"}, {"text", "Shall we start?"}, {"is_final", true}},
    });
    showScreen(parts.clock());
    startRecording();
    ASSERT_EQ(card()->toggleButton()->text(), u"Show Live Transcript"_s);
    // Recording alone sets no consumer for the mixed audio. The click on the toggle does, in the
    // same call, which is why the check after it needs no wait.
    EXPECT_FALSE(recorder->onMixedAudioBuffer());

    click(card()->toggleButton());
    EXPECT_EQ(model().transcriptMode(), TranscriptMode::server);
    EXPECT_TRUE(recorder->onMixedAudioBuffer());
    InlineTranscriptList* list = view->liveTranscriptPanel()->list();
    ASSERT_TRUE(waitFor([&] { return list->segments().size() >= 2; }))
        << "rows " << list->segments().size() << "; badge " << card()->modeBadge()->text().toStdString();
    const QList<TranscriptSegment> rows = list->segments();
    // The wait ends at two rows or more; this exact count then catches a segment that was shown
    // twice.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].speaker, u"speaker_1"_s);
    EXPECT_EQ(rows[0].text, u"Good morning, everyone."_s);
    EXPECT_EQ(rows[1].speaker, u"speaker_2"_s);
    EXPECT_EQ(rows[1].text, u"Shall we start?"_s);
    EXPECT_TRUE(list->isVisible());
    EXPECT_EQ(card()->modeBadge()->text(), u"Server (diarized)"_s);
    EXPECT_FALSE(card()->fallbackRow()->isVisible());
    // Each speaker in a colour of its own.
    ASSERT_TRUE(waitFor([&] { return list->bubbleFor(rows[0].id) && list->bubbleFor(rows[1].id); }))
        << "list " << list->width() << "x" << list->height() << " visible " << list->isVisible();
    TranscriptBubble* first = list->bubbleFor(rows[0].id);
    TranscriptBubble* second = list->bubbleFor(rows[1].id);
    EXPECT_EQ(first->textLabel()->text(), rows[0].text);
    EXPECT_NE(first->color(), second->color());
    saveScreenshot(host, u"record-live-server-rows"_s);

    // The recorder's audio reaches the server while the transcript runs.
    ASSERT_TRUE(waitFor([&] { return live.session(0).value(u"frames"_s).toInt() >= 3; }));

    click(view->recordControl()->button());
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::PendingSave>(); }))
        << recorder->state().description().toStdString();
    // The consumer and the transcript mode are cleared by the time the recorder reaches
    // PendingSave. The server sees the close later, so that part is waited for separately.
    EXPECT_FALSE(recorder->onMixedAudioBuffer());
    EXPECT_EQ(model().transcriptMode(), TranscriptMode::none);
    // The default of true makes a missing "open" entry count as still open, so the wait ends on a
    // session reported as closed and not on an absent value.
    ASSERT_TRUE(waitFor([&] { return !live.session(0).value(u"open"_s).toBool(true); }, 15'000))
        << QJsonDocument(live.session(0)).toJson().toStdString();
    const QJsonObject stream = live.session(0);
    EXPECT_TRUE(stream.value(u"end_of_stream"_s).toBool());
    // Audio sent behind the end-of-stream message would be counted here, so this pins the order:
    // the frames first, then the end.
    EXPECT_EQ(stream.value(u"frames_after_end"_s).toInt(), 0);
    EXPECT_FALSE(stream.value(u"client_close_code"_s).isNull());
    EXPECT_TRUE(stream.value(u"violations"_s).toArray().isEmpty());
    EXPECT_EQ(live.openCount(), 0);
}

TEST_F(LiveTranscriptSerial, RefusedStreamOffersTheOnDevicePreviewAfterTheWatchdog) {
    LiveServer live(server());
    live.script({QJsonObject{{"type", "session_started"}}});
    // Every attempt refused, reconnects included.
    for (int i = 0; i < 20; ++i) live.refuseNextHandshake(403);
    ManualClock clock;
    showScreen(clock);
    startRecording();

    click(card()->toggleButton());
    ASSERT_EQ(model().transcriptMode(), TranscriptMode::server);
    // The first attempt has to reach the server before the clock moves, since the handshake takes
    // real time and the manual clock does not wait for it.
    ASSERT_TRUE(waitFor([&] { return live.handshakes() >= 1; }));
    EXPECT_FALSE(card()->fallbackRow()->isVisible());
    // The watchdog's whole run, tick by tick, letting the stream's answers land.
    // A refused handshake is retried, so the offer waits for the final check.
    int offeredAt = -1;
    // At 100 ms a tick, 125 ticks are 12.5 s of the manual clock. The loop ends at the first
    // offer; tick 120 is 12.0 s, so an offer at 11.9 s would fail the check below. Without an
    // offer the value stays -1 and fails as well.
    for (int tick = 1; tick <= 125 && offeredAt < 0; ++tick) {
        clock.advance(100ms);
        drain();
        if (model().showsServerFallbackRow()) offeredAt = tick;
    }
    EXPECT_GE(offeredAt, 120);
    ASSERT_TRUE(waitFor([&] { return card()->fallbackRow()->isVisible(); }))
        << "badge " << card()->modeBadge()->text().toStdString();
    // A second handshake shows that the refused stream was tried again before the fallback was
    // offered.
    EXPECT_GE(live.handshakes(), 2);
    EXPECT_EQ(card()->onDeviceButton()->text(), u"Use on-device preview"_s);
    EXPECT_TRUE(card()->onDeviceButton()->isVisible());
    EXPECT_EQ(card()->retryServerButton()->text(), u"Retry server"_s);
    EXPECT_TRUE(view->liveTranscriptPanel()->list()->segments().isEmpty());
    EXPECT_EQ(live.openCount(), 0);
    saveScreenshot(host, u"record-live-fallback"_s);

    click(view->recordControl()->button());
    ASSERT_TRUE(waitFor([&] { return recorder->state().is<S::PendingSave>(); }));
    // One more second on the manual clock gives a timer left over from the transcript the chance
    // to fire; the fallback row must stay hidden even then.
    clock.advance(1s);
    EXPECT_FALSE(recorder->onMixedAudioBuffer());
    EXPECT_FALSE(card()->fallbackRow()->isVisible());
}

}  // namespace
}  // namespace mr::test
