// The Recordings tab: grouping and sorting, what each load shows, the active
// bots with their stop (polls timed on the manual clock) and "Live", against
// the local backend.

#include "ScreensTest.h"
#include "support/RestoredAuthManager.h"

#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "screens/BrowserLink.h"
#include "screens/Kit.h"
#include "screens/RecordingRow.h"
#include "screens/RecordingsListView.h"
#include "screens/Theme.h"
#include "support/DevServer.h"
#include "support/TestEnv.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>

#include <gtest/gtest.h>

#include <memory>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

Recording rec(const QString& id, std::optional<QString> createdAt, std::optional<QString> batch = std::nullopt,
              std::optional<qint64> index = std::nullopt) {
    Recording r;
    r.id = id;
    r.original_filename = id + u".wav"_s;
    r.status = u"completed"_s;
    r.created_at = std::move(createdAt);
    r.batch_id = std::move(batch);
    r.batch_index = index;
    return r;
}

QStringList ids(const std::vector<Recording>& recordings) {
    QStringList out;
    for (const Recording& r : recordings) out << r.id;
    return out;
}

TEST(RecordingsGrouping, BatchesShowOneMemberAndTheListIsNewestFirst) {
    struct Case {
        const char* name;
        std::vector<Recording> in;
        QStringList shown;
    };
    const std::vector<Case> cases = {
        {"the example: two singles and a batch of three",
         {rec(u"s10"_s, u"2024-05-02T10:00:00Z"_s), rec(u"s09"_s, u"2024-05-02T09:00:00Z"_s),
          rec(u"b2"_s, u"2024-05-02T11:00:00Z"_s, u"B"_s, 2), rec(u"b0"_s, u"2024-05-02T11:00:00Z"_s, u"B"_s, 0),
          rec(u"b1"_s, u"2024-05-02T11:01:00Z"_s, u"B"_s, 1)},
         {u"b0"_s, u"s10"_s, u"s09"_s}},
        {"a batch without indexes: its first member",
         {rec(u"x"_s, u"2024-05-02T11:00:00Z"_s, u"B"_s), rec(u"y"_s, u"2024-05-02T12:00:00Z"_s, u"B"_s)},
         {u"x"_s}},
        {"a negative index wins over a missing one",
         {rec(u"none"_s, u"2024-05-02T11:00:00Z"_s, u"B"_s), rec(u"neg"_s, u"2024-05-02T11:00:00Z"_s, u"B"_s, -1)},
         {u"neg"_s}},
        {"an empty batch id is a batch like any other",
         {rec(u"e1"_s, u"2024-05-01T10:00:00Z"_s, u""_s, 1), rec(u"e0"_s, u"2024-05-01T09:00:00Z"_s, u""_s, 0)},
         {u"e0"_s}},
        {"missing and empty dates last; singles before batches among them",
         {rec(u"nb"_s, std::nullopt, u"B"_s), rec(u"n1"_s, std::nullopt), rec(u"d"_s, u"2024-01-01T00:00:00Z"_s),
          rec(u"n2"_s, u""_s)},
         {u"d"_s, u"n1"_s, u"n2"_s, u"nb"_s}},
        {"instants, not texts, when both are server times",
         {rec(u"frac"_s, u"2024-05-02T10:00:00Z"_s), rec(u"later"_s, u"2024-05-02T10:00:00.500Z"_s),
          rec(u"offset"_s, u"2024-05-02T12:30:00+03:00"_s), rec(u"naive"_s, u"2024-05-02T09:45:00"_s)},
         {u"later"_s, u"frac"_s, u"naive"_s, u"offset"_s}},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(groupAndSortRecordings(c.in)), c.shown) << c.name;
}

TEST(RecordingsGrouping, ActiveStatusesAreExact) {
    for (const QString& s : {u"joining"_s, u"waiting_room"_s, u"in_meeting"_s, u"recording"_s})
        EXPECT_TRUE(isActiveMeetingStatus(s)) << s.toStdString();
    for (const QString& s : {u"Recording"_s, u"completed"_s, u"in meeting"_s, u""_s, u"error"_s})
        EXPECT_FALSE(isActiveMeetingStatus(s)) << s.toStdString();
}

// The session lives in the app's own secret-store account: "Serial".
class RecordingsListSerial : public DevServerTest {
protected:
    void SetUp() override {
        MR_REQUIRE_ENV(Keyring);
        DevServerTest::SetUp();
        theme::apply(*qApp);
        UserDefaults::clearForTesting();
        // Stored with a "/" at the end: links and the panel get it as stored.
        UserDefaults::set(AuthManager::serverKey, server().baseUrl() + u"/"_s);
        const HttpResult session = server().call("POST", u"/_control/auth/session"_s, QJsonDocument(QJsonObject{}));
        ASSERT_EQ(session.status, 200);
        token = session.json().object().value(u"token"_s).toString();
        KeychainStore::save(AuthManager::tokenKey, token);
        auth = std::make_unique<mr::test::RestoredAuthManager>();
        oldOpener = setBrowserOpenerForTesting([this](const QUrl& url) {
            opened << url.toString(QUrl::FullyEncoded);
            return true;
        });
    }

    void TearDown() override {
        delete view.data();
        // Stops left polling on the manual clock run to their end.
        for (int i = 0; i < 40; ++i) {
            waitForNoOutstandingRequests();
            drain();
            if (clock.pendingTimers() == 0) break;
            clock.advance(2s);
        }
        setBrowserOpenerForTesting(oldOpener);
        DevServerTest::TearDown();
        KeychainStore::remove(AuthManager::tokenKey);
    }

    void putItems(const QJsonArray& items) {
        const HttpResult put =
            server().call("PUT", u"/_control/recordings/items"_s, QJsonDocument(QJsonObject{{u"items"_s, items}}));
        ASSERT_EQ(put.status, 200);
    }
    QString addBot(const QString& code, const QString& platform, const QString& status) {
        const HttpResult added = server().call(
            "POST", u"/_control/meetings/add"_s,
            QJsonDocument(QJsonObject{{u"meeting_code"_s, code}, {u"platform"_s, platform}, {u"status"_s, status}}));
        EXPECT_EQ(added.status, 200);
        return added.json().object().value(u"id"_s).toString();
    }
    void stopSchedule(const QJsonValue& activeLists) {
        const HttpResult set = server().call("POST", u"/_control/meetings/stop_schedule"_s,
                                             QJsonDocument(QJsonObject{{u"active_lists"_s, activeLists}}));
        ASSERT_EQ(set.status, 200);
    }
    void makeView() {
        view = new RecordingsListView(*auth, clock, [this](const QString& id, const QString& url, const QString& t) {
            liveCalls << QStringList{id, url, t};
        });
        view->resize(480, 560);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
        // Showing the window may activate the application, which loads once more.
        drain();
        ASSERT_TRUE(waitForNoOutstandingRequests());
        ASSERT_TRUE(waitLoaded());
    }
    bool waitLoaded() { return waitFor([&] { return view && !view->loading(); }); }
    int meetingReads() { return static_cast<int>(server().requests(u"GET"_s, u"/api/meetings"_s).size()); }
    int recordingReads() { return static_cast<int>(server().requests(u"GET"_s, u"/api/transcriptions"_s).size()); }
    // A load reads both lists once; a stop's polls read the meetings alone.
    int pollReads() { return meetingReads() - recordingReads(); }
    ActiveMeetingRow* botRow(const QString& id) {
        for (ActiveMeetingRow* row : view->meetingRows())
            if (row->meeting().id == id) return row;
        return nullptr;
    }
    // The next 2 s of a stop's polling: its wait is on the clock, then one read.
    void nextPoll() {
        const int before = pollReads();
        ASSERT_TRUE(waitFor([&] { return clock.pendingTimers() == 1; }));
        clock.advance(2s);
        ASSERT_TRUE(waitFor([&] { return pollReads() == before + 1; }));
    }

    ManualClock clock{QDateTime(QDate(2024, 5, 2), QTime(12, 0), Qt::UTC)};
    std::unique_ptr<AuthManager> auth;
    QPointer<RecordingsListView> view;
    QString token;
    BrowserOpener oldOpener;
    QStringList opened;
    QList<QStringList> liveCalls;
};

TEST_F(RecordingsListSerial, LoadsShowTheGroupedListAndARowOpensItsPage) {
    putItems(QJsonArray{
        QJsonObject{{u"id"_s, u"s10"_s}, {u"original_filename"_s, u"ten.wav"_s}, {u"status"_s, u"completed"_s},
                    {u"created_at"_s, u"2024-05-02T10:00:00Z"_s}, {u"duration_ms"_s, 3'723'000},
                    {u"language"_s, u"en,af"_s}, {u"ai_title"_s, u"Planning"_s}},
        QJsonObject{{u"id"_s, u"s09"_s}, {u"original_filename"_s, u"nine.wav"_s}, {u"status"_s, u"error"_s},
                    {u"created_at"_s, u"2024-05-02T09:00:00Z"_s}},
        QJsonObject{{u"id"_s, u"b2"_s}, {u"original_filename"_s, u"p3.mp4"_s}, {u"status"_s, u"processing"_s},
                    {u"created_at"_s, u"2024-05-02T11:00:00Z"_s}, {u"batch_id"_s, u"B 1"_s}, {u"batch_index"_s, 2}},
        QJsonObject{{u"id"_s, u"b0"_s}, {u"original_filename"_s, u"p1.mp4"_s}, {u"status"_s, u"processing"_s},
                    {u"created_at"_s, u"2024-05-02T11:00:00Z"_s}, {u"batch_id"_s, u"B 1"_s}, {u"batch_index"_s, 0}},
        QJsonObject{{u"id"_s, u"b1"_s}, {u"original_filename"_s, u"p2.mp4"_s}, {u"status"_s, u"completed"_s},
                    {u"created_at"_s, u"2024-05-02T11:01:00Z"_s}, {u"batch_id"_s, u"B 1"_s}, {u"batch_index"_s, 1}},
    });
    // A slow first answer shows the spinner alone.
    server().script(QJsonObject{{u"method"_s, u"GET"_s}, {u"path"_s, u"/api/transcriptions"_s}, {u"delay"_s, 0.6}});
    view = new RecordingsListView(*auth, clock, {});
    view->resize(480, 560);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_TRUE(view->loading());
    EXPECT_TRUE(view->spinnerRow()->isVisible());
    EXPECT_EQ(view->recordingRows().size(), 0);
    saveScreenshot(view, u"recordings-loading"_s);
    ASSERT_TRUE(waitLoaded());
    EXPECT_FALSE(view->spinnerRow()->isVisible());

    const QList<RecordingRow*> rows = view->recordingRows();
    QStringList shown;
    for (RecordingRow* row : rows) shown << row->recording().id;
    EXPECT_EQ(shown, (QStringList{u"b0"_s, u"s10"_s, u"s09"_s}));
    EXPECT_EQ(view->activeSection(), nullptr);
    EXPECT_EQ(view->errorBox(), nullptr);
    EXPECT_EQ(view->emptyState(), nullptr);
    EXPECT_EQ(server().requests(u"GET"_s, u"/api/transcriptions"_s)[0].toObject()[u"query"_s].toString(),
              u"limit=200"_s);
    saveScreenshot(view, u"recordings-list"_s);

    ASSERT_GE(rows.size(), 2);
    click(rows[0]);
    click(rows[1]);
    EXPECT_EQ(opened, (QStringList{server().baseUrl() + u"/recording/B%201?type=batch"_s,
                                   server().baseUrl() + u"/recording/s10"_s}));
}

TEST_F(RecordingsListSerial, ErrorBoxEmptyStateAndBots) {
    // Failed recordings, no bot: the error box with the text and Retry.
    // Every load fails (showing the window may load twice).
    server().script(QJsonObject{{u"method"_s, u"GET"_s}, {u"path"_s, u"/api/transcriptions"_s}, {u"status"_s, 503},
                                {u"json"_s, QJsonObject{{u"detail"_s, u"down"_s}}}, {u"times"_s, -1}});
    makeView();
    ASSERT_NE(view->errorBox(), nullptr);
    EXPECT_EQ(view->errorText()->text(), u"Server returned HTTP 503"_s);
    EXPECT_EQ(view->emptyState(), nullptr);
    saveScreenshot(view, u"recordings-error"_s);

    // Retry: the demo account's list has been emptied, and a bot ends with "Recording".
    server().clearScripts();
    putItems({});
    addBot(u"abc-defg-hij"_s, u"google_meet"_s, u"Recording"_s);
    const int before = recordingReads();
    click(view->retryButton());
    ASSERT_TRUE(waitLoaded());
    EXPECT_GE(recordingReads(), before + 1);
    EXPECT_EQ(view->errorBox(), nullptr);
    ASSERT_NE(view->emptyState(), nullptr);
    EXPECT_EQ(view->activeSection(), nullptr);
    saveScreenshot(view, u"recordings-empty"_s);

    // Failed again, but with a bot in the meeting: header and bots only.
    const QString live = addBot(u"team-sync"_s, u"microsoft_teams"_s, u"in_meeting"_s);
    server().script(QJsonObject{{u"method"_s, u"GET"_s}, {u"path"_s, u"/api/transcriptions"_s}, {u"status"_s, 503}});
    click(view->refreshButton());
    EXPECT_TRUE(view->loading());
    ASSERT_TRUE(waitLoaded());
    EXPECT_EQ(view->loadError(), std::optional<QString>(u"Server returned HTTP 503"_s));
    ASSERT_NE(view->activeSection(), nullptr);
    EXPECT_EQ(view->errorBox(), nullptr);
    EXPECT_EQ(view->emptyState(), nullptr);
    EXPECT_TRUE(view->recordingRows().isEmpty());
    ASSERT_EQ(view->meetingRows().size(), 1);
    ActiveMeetingRow* row = view->meetingRows()[0];
    EXPECT_EQ(row->meeting().id, live);
    EXPECT_EQ(row->platformText(), u"microsoft teams"_s);
    EXPECT_EQ(row->liveButton()->accessibleName(), u"View live transcript"_s);
    EXPECT_EQ(row->stopButton()->accessibleName(), u"Stop meeting bot"_s);
    EXPECT_TRUE(row->stopButton()->isEnabled());
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), row->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->hovering());
    saveScreenshot(view, u"recordings-active-bot-hovered"_s);
}

// An older load that ends after a newer one never replaces what the newer showed.
TEST_F(RecordingsListSerial, TheNewestLoadWins) {
    putItems(QJsonArray{QJsonObject{{u"id"_s, u"new"_s}, {u"original_filename"_s, u"n.wav"_s},
                                    {u"status"_s, u"completed"_s}}});
    server().script(QJsonObject{
        {u"method"_s, u"GET"_s}, {u"path"_s, u"/api/transcriptions"_s}, {u"delay"_s, 1.0},
        {u"json"_s, QJsonArray{QJsonObject{{u"id"_s, u"old"_s}, {u"original_filename"_s, u"o.wav"_s},
                                           {u"status"_s, u"completed"_s}}}}});
    view = new RecordingsListView(*auth, clock, {});
    view->show();
    view->load();  // the newer load, answered at once
    ASSERT_TRUE(waitFor([&] {
        const QJsonArray reads = server().requests(u"GET"_s, u"/api/transcriptions"_s);
        if (reads.size() < 2) return false;
        for (const QJsonValue& read : reads)
            if (read.toObject()[u"status"_s].isNull()) return false;
        return true;
    }));
    ASSERT_TRUE(waitLoaded());
    drain();
    EXPECT_EQ(ids(view->recordings()), QStringList{u"new"_s});
}

TEST_F(RecordingsListSerial, ActivationLoadsOnlyWhileTheViewExists) {
    makeView();
    waitForNoOutstandingRequests();
    const int before = recordingReads();
    EXPECT_GE(before, 1);
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(view->loading());
    ASSERT_TRUE(waitLoaded());
    EXPECT_GE(recordingReads(), before + 1);
    EXPECT_EQ(pollReads(), 0);
    waitForNoOutstandingRequests();
    delete view.data();
    const int after = recordingReads();
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    drain();
    waitForNoOutstandingRequests();
    EXPECT_EQ(recordingReads(), after);
    EXPECT_EQ(meetingReads(), after);
}

// The server ends the bot 3 s after the stop: the read at 2 s still finds it,
// the one at 4 s does not; then one reload and Stop is over.
TEST_F(RecordingsListSerial, StopPollsUntilTheBotHasLeftThenReloads) {
    const QString id = addBot(u"abc-defg-hij"_s, u"google_meet"_s, u"in_meeting"_s);
    stopSchedule(1);
    makeView();
    ASSERT_NE(botRow(id), nullptr);
    // A slow stop answer, so the stopping row can be seen.
    server().script(QJsonObject{{u"method"_s, u"POST"_s}, {u"path"_s, u"/api/meetings/*"_s}, {u"delay"_s, 0.5}});
    click(botRow(id)->stopButton());
    EXPECT_TRUE(view->isStopping(id));
    ASSERT_NE(botRow(id), nullptr);
    EXPECT_TRUE(botRow(id)->stopping());
    EXPECT_FALSE(botRow(id)->stopButton()->isEnabled());
    EXPECT_TRUE(botRow(id)->liveButton()->isEnabled());
    saveScreenshot(view, u"recordings-stopping"_s);
    // The stop request has ended: the row leaves at once.
    ASSERT_TRUE(waitFor([&] { return botRow(id) == nullptr && view->activeSection() == nullptr; }));
    EXPECT_EQ(server().requests(u"POST"_s, u"/api/meetings/"_s + id + u"/stop"_s).size(), 1);

    const int before = pollReads();
    const int loads = recordingReads();
    nextPoll();
    nextPoll();
    ASSERT_TRUE(waitFor([&] { return !view->isStopping(id); }));
    EXPECT_EQ(pollReads(), before + 2);
    EXPECT_GT(recordingReads(), loads);  // the reload
    EXPECT_FALSE(view->loading());
    EXPECT_EQ(clock.pendingTimers(), 0);
    EXPECT_EQ(botRow(id), nullptr);
}

// A bot that never ends: eight polls over 16 s, then the reload shows it again
// with Stop usable.
TEST_F(RecordingsListSerial, ABotThatNeverEndsIsPolledEightTimesAndShownAgain) {
    const QString id = addBot(u"zoom-1"_s, u"zoom"_s, u"recording"_s);
    stopSchedule(-1);
    makeView();
    click(botRow(id)->stopButton());
    ASSERT_TRUE(waitFor([&] { return botRow(id) == nullptr; }));
    const int before = pollReads();
    const int loads = recordingReads();
    const Nanos start = clock.monotonic();
    for (int i = 0; i < RecordingsListView::kMaxStopPolls; ++i) nextPoll();
    EXPECT_EQ(clock.monotonic() - start, Nanos(16s));
    ASSERT_TRUE(waitFor([&] { return !view->isStopping(id); }));
    EXPECT_EQ(pollReads(), before + 8);
    EXPECT_GT(recordingReads(), loads);
    ASSERT_NE(botRow(id), nullptr);
    EXPECT_FALSE(botRow(id)->stopping());
    EXPECT_TRUE(botRow(id)->stopButton()->isEnabled());
    EXPECT_EQ(clock.pendingTimers(), 0);
}

// A failed stop is no success: the row stays with the reason and Stop usable.
TEST_F(RecordingsListSerial, AFailedStopKeepsTheRowAndSaysSo) {
    const QString id = addBot(u"abc"_s, u"webex"_s, u"joining"_s);
    makeView();
    server().script(QJsonObject{{u"method"_s, u"POST"_s}, {u"path"_s, u"/api/meetings/*"_s}, {u"status"_s, 500}});
    click(botRow(id)->stopButton());
    ASSERT_TRUE(waitFor([&] { return !view->isStopping(id); }));
    ASSERT_NE(botRow(id), nullptr);
    EXPECT_TRUE(botRow(id)->stopButton()->isEnabled());
    EXPECT_EQ(view->stopError(),
              std::optional<QString>(u"Couldn't stop the meeting bot: No response from server. Try Stop again."_s));
    auto* error = view->activeSection()->findChild<kit::ErrorRow*>(u"stopError"_s);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message(), *view->stopError());
    EXPECT_EQ(clock.pendingTimers(), 0);  // no polls after a failed stop
    saveScreenshot(view, u"recordings-stop-failed"_s);

    // Stop again, now accepted: the error goes with it.
    stopSchedule(0);
    click(botRow(id)->stopButton());
    EXPECT_EQ(view->stopError(), std::nullopt);
}

// A read that fails tells nothing about the bot: polling goes on.
TEST_F(RecordingsListSerial, AFailedPollCountsAsStillActive) {
    const QString id = addBot(u"abc"_s, u"google_meet"_s, u"in_meeting"_s);
    stopSchedule(1);
    makeView();
    click(botRow(id)->stopButton());
    ASSERT_TRUE(waitFor([&] { return botRow(id) == nullptr; }));
    server().script(QJsonObject{{u"method"_s, u"GET"_s}, {u"path"_s, u"/api/meetings"_s}, {u"status"_s, 500},
                                {u"json"_s, QJsonObject{{u"detail"_s, u"boom"_s}}}});
    const int before = pollReads();
    nextPoll();  // fails
    nextPoll();  // still listed active
    nextPoll();  // ended
    ASSERT_TRUE(waitFor([&] { return !view->isStopping(id); }));
    EXPECT_EQ(pollReads(), before + 3);
}

// Each bot has its own stopping flag: the end of one stop leaves the other's alone.
TEST_F(RecordingsListSerial, TwoStopsKeepTheirOwnFlags) {
    const QString a = addBot(u"aaa"_s, u"zoom"_s, u"in_meeting"_s);
    const QString b = addBot(u"bbb"_s, u"zoom"_s, u"in_meeting"_s);
    makeView();
    stopSchedule(-1);
    click(botRow(a)->stopButton());
    ASSERT_TRUE(waitFor([&] { return botRow(a) == nullptr; }));
    stopSchedule(0);
    click(botRow(b)->stopButton());
    ASSERT_TRUE(waitFor([&] { return botRow(b) == nullptr; }));
    EXPECT_TRUE(view->isStopping(a));
    EXPECT_TRUE(view->isStopping(b));
    // Both wait on the clock; at 2 s b has ended, a has not.
    ASSERT_TRUE(waitFor([&] { return clock.pendingTimers() == 2; }));
    clock.advance(2s);
    ASSERT_TRUE(waitFor([&] { return !view->isStopping(b); }));
    EXPECT_TRUE(view->isStopping(a));
    // b's reload brought a back: its row shows it still stopping.
    ASSERT_NE(botRow(a), nullptr);
    EXPECT_TRUE(botRow(a)->stopping());
    EXPECT_FALSE(botRow(a)->stopButton()->isEnabled());
    EXPECT_EQ(botRow(b), nullptr);
}

// "Live" hands the meeting, the stored base and the token on; without a token nothing.
TEST_F(RecordingsListSerial, LiveOpensTheTranscriptOnlyWithAToken) {
    const QString id = addBot(u"abc"_s, u"google_meet"_s, u"waiting_room"_s);
    makeView();
    click(botRow(id)->liveButton());
    ASSERT_EQ(liveCalls.size(), 1);
    EXPECT_EQ(liveCalls[0], (QStringList{id, server().baseUrl() + u"/"_s, token}));

    // The token the session holds now: none after a sign-out, then an empty one.
    auth->logout();
    click(botRow(id)->liveButton());
    EXPECT_EQ(liveCalls.size(), 1);

    auth->applySession(QJsonDocument(QJsonObject{{"token", QString()}}).toJson(), QString());
    click(botRow(id)->liveButton());
    ASSERT_EQ(liveCalls.size(), 2);
    EXPECT_EQ(liveCalls[1][2], QString());
}

}  // namespace
}  // namespace mr::test
