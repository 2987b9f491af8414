// The recording row's formatters and the row itself: durations, languages,
// dates and ages (the same instant for both, in every time zone), the badge,
// the meta line and the link a click opens.

#include "ScreensTest.h"

#include "screens/BrowserLink.h"
#include "screens/RecordingRow.h"
#include "screens/Theme.h"

#include <QApplication>
#include <QLocale>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;

// Runs the body with TZ set and the locale fixed, restoring both afterwards.
class ZoneAndLocale {
public:
    // Puts the process into a known zone and locale for as long as the object lives. The member
    // initialiser saves the old default locale before the body replaces it.
    explicit ZoneAndLocale(const char* zone) : oldLocale_(QLocale()) {
        const char* old = std::getenv("TZ");
        hadZone_ = old != nullptr;
        // The text is copied at once, because the pointer from getenv may no longer hold the old
        // value after setenv changes the same variable.
        if (old) oldZone_ = old;
        setenv("TZ", zone, 1);
        // The C library re-reads TZ here; without this call local-time conversions could keep
        // using the earlier zone.
        tzset();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    }
    // Undoes both changes, so a later test sees the environment it would have had without this
    // one.
    ~ZoneAndLocale() {
        if (hadZone_) setenv("TZ", oldZone_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
        QLocale::setDefault(oldLocale_);
    }

private:
    // Tells an unset TZ from one set to empty text. Both leave oldZone_ empty, but the first must
    // be restored with unsetenv.
    bool hadZone_ = false;
    std::string oldZone_;
    QLocale oldLocale_;
};

// A minimal completed recording. Tests add the optional fields they are about, so anything not set
// here stays at the struct's default.
Recording recording(const QString& id) {
    Recording r;
    r.id = id;
    r.original_filename = u"meeting.wav"_s;
    r.status = u"completed"_s;
    return r;
}

TEST(RecordingFormatters, DurationsTruncateToWholeSeconds) {
    // Leftover milliseconds are dropped, not rounded: 59'999 is still 0:59. The hour part appears
    // from 3'600'000 on, and only then are minutes padded: 3'723'000 is 1 h, 2 min and 3 s, giving
    // 1:02:03.
    const std::vector<std::pair<qint64, QString>> cases = {
        {0, u"0:00"_s},           {999, u"0:00"_s},           {59'999, u"0:59"_s},     {65'000, u"1:05"_s},
        {3'599'999, u"59:59"_s},  {3'600'000, u"1:00:00"_s},  {3'723'000, u"1:02:03"_s},
        {36'000'000, u"10:00:00"_s}};
    for (const auto& [ms, text] : cases) EXPECT_EQ(formatDuration(ms), text) << ms;
}

TEST(RecordingFormatters, LanguagesAreSplitTrimmedAndUpperCased) {
    // Empty parts go before trimming, so ",,en" leaves just EN, while the blank in "en, ,af"
    // survives the split and is then trimmed to nothing, leaving two spaces between the slashes.
    // Trimming takes tabs and no-break spaces but leaves a newline.
    const std::vector<std::pair<QString, QString>> cases = {
        {u"en"_s, u"EN"_s},           {u"en,af"_s, u"EN / AF"_s},   {u"en, af"_s, u"EN / AF"_s},
        {u""_s, u""_s},               {u",,en,"_s, u"EN"_s},        {u"en, ,af"_s, u"EN /  / AF"_s},
        {u"\ten\u00a0"_s, u"EN"_s},   {u"en\n"_s, u"EN\n"_s}};
    for (const auto& [in, out] : cases) EXPECT_EQ(languagesText(in), out) << in.toStdString();
}

// One reader for every form the server writes; anything else is no time.
TEST(RecordingFormatters, ServerTimesWithAndWithoutFractionsAndZones) {
    const QDateTime tenUtc(QDate(2024, 3, 5), QTime(10, 0), Qt::UTC);
    // A time without a zone is read as UTC, and digits past the milliseconds are cut: .123456
    // gives 123 ms. Offsets are subtracted, so 12:00 at +02:00 and 05:30 at -04:30 are both 10:00
    // UTC.
    const std::vector<std::pair<QString, QDateTime>> read = {
        {u"2024-03-05T10:00:00"_s, tenUtc},
        {u"2024-03-05T10:00:00Z"_s, tenUtc},
        {u"2024-03-05T10:00:00.123456"_s, tenUtc.addMSecs(123)},
        {u"2024-03-05T10:00:00.5Z"_s, tenUtc.addMSecs(500)},
        {u"2024-03-05T12:00:00+02:00"_s, tenUtc},
        {u"2024-03-05T05:30:00.000-04:30"_s, tenUtc},
    };
    for (const auto& [text, instant] : read) {
        const auto parsed = parseServerTime(text);
        // Must stop the test on failure, since the next line dereferences the optional.
        ASSERT_TRUE(parsed) << text.toStdString();
        EXPECT_EQ(*parsed, instant) << text.toStdString();
    }
    // Near misses are refused too: a date alone, a space in place of the T, 30 February, hour 25,
    // an offset without its colon and text after the zone.
    for (const QString& text : {u"yesterday at noon"_s, u"2024-03-05"_s, u"2024-03-05 10:00:00"_s,
                                u"2024-02-30T10:00:00Z"_s, u"2024-03-05T25:00:00Z"_s, u"2024-03-05T10:00:00+0200"_s,
                                u"2024-03-05T10:00:00Z trailing"_s, u""_s})
        EXPECT_FALSE(parseServerTime(text)) << text.toStdString();
}

// The date and the age come from one instant: a just-uploaded recording reads
// "Just now" and today's date whatever the zone.
TEST(RecordingFormatters, DatesAndAgesInEveryZone) {
    // The zones fall on both sides of UTC so that the calendar day differs: 23:00 UTC on 5 March
    // is 04:30 on 6 March in Kolkata but 15:00 on 5 March in Los Angeles.
    for (const char* zone : {"UTC", "Asia/Kolkata", "America/Los_Angeles"}) {
        SCOPED_TRACE(zone);
        ZoneAndLocale env(zone);
        const QDateTime now(QDate(2024, 3, 5), QTime(23, 0), Qt::UTC);
        // Worked out after the zone is set, since the expected day depends on it.
        const QString local = QLocale().toString(now.toLocalTime(), u"d MMM"_s);
        EXPECT_EQ(formatShortDate(u"2024-03-05T23:00:00"_s), local);
        EXPECT_EQ(formatShortDate(u"2024-03-05T23:00:00.250Z"_s), local);
        EXPECT_EQ(relativeAge(u"2024-03-05T23:00:00"_s, now), u"Just now"_s);
        EXPECT_EQ(relativeAge(u"2024-03-06T01:00:00+02:00"_s, now), u"Just now"_s);

        // Writes the time without a zone, so these ages also rely on such text being read as UTC.
        // A negative argument gives a time after now.
        const auto ago = [&](qint64 seconds) {
            return relativeAge(now.addSecs(-seconds).toString(u"yyyy-MM-ddTHH:mm:ss"_s), now);
        };
        EXPECT_EQ(ago(59), u"Just now"_s);
        EXPECT_EQ(ago(60), u"1m ago"_s);
        EXPECT_EQ(ago(59 * 60 + 59), u"59m ago"_s);
        EXPECT_EQ(ago(3600), u"1h ago"_s);
        EXPECT_EQ(ago(23 * 3600 + 59 * 60), u"23h ago"_s);
        EXPECT_EQ(ago(24 * 3600), u"1d ago"_s);
        // This is 604'740 s, one minute short of seven days, and still counts as six whole days.
        // From 604'800 s on, the age is empty.
        EXPECT_EQ(ago(6 * 86400 + 23 * 3600 + 59 * 60), u"6d ago"_s);
        EXPECT_EQ(ago(7 * 86400), u""_s);
        EXPECT_EQ(ago(-3600), u"Just now"_s);  // in the future
    }
    ZoneAndLocale utc("UTC");
    EXPECT_EQ(formatShortDate(u"2024-03-05T10:00:00Z"_s), u"5 Mar"_s);
    EXPECT_EQ(formatShortDate(std::nullopt), u"--"_s);
    // Text that is no server time falls back to its first ten characters, here including the
    // space; shorter text is shown whole.
    EXPECT_EQ(formatShortDate(u"yesterday at noon"_s), u"yesterday "_s);
    EXPECT_EQ(formatShortDate(u"soon"_s), u"soon"_s);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    EXPECT_EQ(relativeAge(std::nullopt, now), u""_s);
    EXPECT_EQ(relativeAge(u"yesterday at noon"_s, now), u""_s);
}

TEST(RecordingFormatters, LinksHoldOneEncodedSegmentAfterOneSlash) {
    Recording single = recording(u"rec-1"_s);
    EXPECT_EQ(recordingLink(single, u"https://app.example"_s), u"https://app.example/recording/rec-1"_s);
    EXPECT_EQ(recordingLink(single, u"https://app.example//"_s), u"https://app.example/recording/rec-1"_s);
    Recording batch = recording(u"rec-2"_s);
    // With a batch id the link names the batch instead of the recording and gains the type query.
    batch.batch_id = u"b-7"_s;
    EXPECT_EQ(recordingLink(batch, u"https://app.example/"_s), u"https://app.example/recording/b-7?type=batch"_s);
    // A raw slash, question mark or hash would split the id into further path, query or fragment
    // parts, so each is percent-encoded; é becomes its two UTF-8 bytes.
    Recording odd = recording(u"../x?y#z /é"_s);
    EXPECT_EQ(recordingLink(odd, u"https://app.example"_s),
              u"https://app.example/recording/..%2Fx%3Fy%23z%20%2F%C3%A9"_s);
}

class RecordingRowTest : public ::testing::Test {
protected:
    void SetUp() override {
        theme::apply(*qApp);
        // Clicked links are recorded instead of reaching a browser. The lambda captures the
        // fixture, so TearDown has to put the old opener back before the fixture goes away.
        oldOpener = setBrowserOpenerForTesting([this](const QUrl& url) {
            // The fully encoded form keeps escapes such as %20 visible to the comparisons.
            opened << url.toString(QUrl::FullyEncoded);
            return true;
        });
    }
    void TearDown() override { setBrowserOpenerForTesting(oldOpener); }

    BrowserOpener oldOpener;
    QStringList opened;
    const QDateTime now{QDate(2024, 3, 5), QTime(12, 0), Qt::UTC};
};

TEST_F(RecordingRowTest, BadgeFollowsTheExactStatus) {
    // Matching is case-sensitive: "Completed" gets the same waveform and orange as a recording
    // still in progress.
    const std::vector<std::tuple<QString, QString, QColor>> cases = {
        {u"completed"_s, u"checkmark"_s, theme::green()},
        {u"Completed"_s, u"waveform"_s, theme::orange()},
        {u"error"_s, u"xmark"_s, theme::red()},
        {u"processing"_s, u"waveform"_s, theme::orange()}};
    for (const auto& [status, symbol, colour] : cases) {
        Recording r = recording(u"r"_s);
        r.status = status;
        RecordingRow row(r, u"https://app.example"_s, now);
        EXPECT_EQ(row.badgeSymbol(), symbol) << status.toStdString();
        EXPECT_EQ(row.badgeColor(), colour) << status.toStdString();
    }
}

TEST_F(RecordingRowTest, TitleMetaLineDateAndAge) {
    ZoneAndLocale utc("UTC");
    Recording full = recording(u"r1"_s);
    full.ai_title = u"Weekly planning"_s;
    full.duration_ms = 65'000;
    full.language = u"en,af"_s;
    full.speaker_list = std::vector<RecordingSpeaker>(3, RecordingSpeaker{u"S"_s, u"#fff"_s});
    full.created_at = u"2024-03-05T11:55:00"_s;
    RecordingRow row(full, u"https://app.example"_s, now);
    EXPECT_EQ(row.titleText(), u"Weekly planning"_s);
    EXPECT_EQ(row.accessibleName(), u"Recording: Weekly planning"_s);
    EXPECT_EQ(row.metaItems(), (QStringList{u"clock 1:05"_s, u"EN / AF"_s, u"person.2 3"_s}));
    EXPECT_EQ(row.dateText(), u"5 Mar"_s);
    EXPECT_EQ(row.ageText(), u"5m ago"_s);

    // A zero duration and an empty speaker list add no meta item, and without an AI title the file
    // name is the title.
    Recording bare = recording(u"r2"_s);
    bare.duration_ms = 0;
    bare.language = u""_s;
    bare.speaker_list = std::vector<RecordingSpeaker>{};
    RecordingRow bareRow(bare, u"https://app.example"_s, now);
    EXPECT_EQ(bareRow.titleText(), u"meeting.wav"_s);
    EXPECT_EQ(bareRow.accessibleName(), u"Recording: meeting.wav"_s);
    EXPECT_EQ(bareRow.metaItems(), QStringList{u""_s});  // the empty languages text still stands
    EXPECT_EQ(bareRow.dateText(), u"--"_s);
    EXPECT_EQ(bareRow.ageText(), u""_s);

    // An AI title that is present but empty is used as it stands; only a missing one falls back to
    // the file name.
    Recording emptyTitle = recording(u"r3"_s);
    emptyTitle.ai_title = u""_s;
    EXPECT_EQ(RecordingRow(emptyTitle, u"x"_s, now).titleText(), u""_s);
}

TEST_F(RecordingRowTest, ClickOpensThePageAndHoverLightsTheArrow) {
    Recording batch = recording(u"r1"_s);
    batch.batch_id = u"b 1"_s;
    auto* row = new RecordingRow(batch, u"https://app.example//"_s, now);
    row->resize(420, 50);
    row->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(row));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);  // wherever the pointer starts
    EXPECT_EQ(row->arrow()->color(), theme::withOpacity(theme::systemGray(), 0.4));
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), row->mapToGlobal(QPointF(10, 10)));
    // sendEvent delivers before it returns, so the hover state can be checked straight away.
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->hovering());
    EXPECT_EQ(row->arrow()->color(), theme::orange());
    saveScreenshot(row, u"recording-row-hovered"_s);
    // A click on the title still lands on the row.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(60, 15));
    // Comparing the whole list also proves that one click opens one page.
    EXPECT_EQ(opened, QStringList{u"https://app.example/recording/b%201?type=batch"_s});
    QApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->hovering());
    EXPECT_EQ(row->arrow()->color(), theme::withOpacity(theme::systemGray(), 0.4));
    delete row;
}

}  // namespace
}  // namespace mr::test
