/*
 * Tests the updater from its build-time entries to the outcome of a check. The first tests need no
 * server: they pin which keys turn updating on, what a build without a usable key shows, how an
 * abort is logged and how a feed becomes a list of items. The fixture tests then run whole checks
 * against a feed scripted on the dev server, with a recording driver, browser opener and log tap
 * in place of the real ones. A check ends as an offer, an up-to-date notice or one abort line in
 * the log, and the tests also look that the other outcomes stayed empty.
 */
#include "app/VorpaneUpdater.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "screens/BrowserLink.h"
#include "support/DevServer.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace mr {
namespace {

using namespace Qt::StringLiterals;
using test::DevServerTest;

// A key counts as usable when something is left after trimming whitespace and it contains no
// upper-case "REPLACE" anywhere. The match is case-sensitive, so the last case, with "replace" in
// lower case, is enabled.
TEST(VorpaneUpdaterTest, RuntimeIsEnabledOnlyByAUsableKey) {
    const std::pair<std::optional<QString>, bool> cases[] = {
        {std::nullopt, false},
        {u""_s, false},
        {u"  \n\t \n"_s, false},
        {u"REPLACE_WITH_YOUR_KEY"_s, false},
        {u"abcREPLACEdef"_s, false},
        {u"pfIShU4dEXqPd5ObYNfDBiQWcXozk7estwzTnF9BamQ="_s, true},
        {u"  key-with-replace-in-lower-case \n"_s, true},
    };
    for (const auto& [key, enabled] : cases) {
        EXPECT_EQ(VorpaneUpdater::isRuntimeEnabled(key), enabled) << key.value_or(u"<missing>"_s).toStdString();
    }
}

TEST(VorpaneUpdaterTest, SwitchesFollowTheBuild) {
    struct Case {
        std::optional<QString> key;
        // Left out, this counts as off even with a usable key, as the third case shows.
        std::optional<bool> automaticChecks;
        bool checksOn;
    };
    const Case cases[] = {
        {u"key"_s, true, true},        {u"key"_s, false, false},   {u"key"_s, std::nullopt, false},
        {u""_s, true, false},          {u"REPLACE"_s, true, false}, {std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        // The stored setting starts as true for each case, so the false result below shows that
        // the updater overrides a stored choice instead of merely finding none.
        UserDefaults::set(Updater::automaticDownloadsKey, true);
        VorpaneUpdater updater(VorpaneUpdater::BundleEntries{c.key, c.automaticChecks, {}, u"1.0.0"_s});
        EXPECT_EQ(updater.controller().updater().automaticallyChecksForUpdates(), c.checksOn);
        EXPECT_FALSE(updater.controller().updater().automaticallyDownloadsUpdates());
    }
}

TEST(VorpaneUpdaterTest, BuildWithoutKeyAnswersEveryCheckWithTheAlert) {
    QStringList shown;
    auto old = VorpaneUpdater::setAlertPresenterForTesting(
        [&](const QString& title, const QString& text) { shown << title << text; });
    // Automatic checks are on and a feed is given, so the key alone is what makes this build
    // answer with the alert.
    VorpaneUpdater updater(VorpaneUpdater::BundleEntries{u"REPLACE_ME"_s, true, u"http://127.0.0.1:9/feed"_s, u"1.0.0"_s});
    updater.checkForUpdates();
    updater.checkForUpdates(&updater);
    // Restored before the assertions, because a failing ASSERT leaves the test at once and the
    // presenter holds a reference to the local list.
    VorpaneUpdater::setAlertPresenterForTesting(old);
    // Two calls, each adding a title and a text, make four strings.
    ASSERT_EQ(shown.size(), 4);
    EXPECT_EQ(shown[0], u"Updates not available in this build"_s);
    EXPECT_TRUE(shown[1].startsWith(u"In-app updates only work in the signed release from "_s));
    EXPECT_TRUE(shown[1].endsWith(
        u".\n\nThis copy was built for local testing. To get automatic updates, install the release build once it is published."_s));
    EXPECT_FALSE(updater.controller().isChecking());
}

TEST(VorpaneUpdaterTest, AbortLogsTheDescriptionExactly) {
    QStringList lines;
    auto old = setLogTap([&](const QString& line) { lines << line; });
    // The percent sequences must come through untouched, which fails if the description is ever
    // used as a format string.
    VorpaneUpdaterDelegate().updaterDidAbort(UpdateError{u"100% failed: %s %d %n"_s});
    setLogTap(old);
    EXPECT_EQ(lines, QStringList{u"Vorpane update check aborted: 100% failed: %s %d %n"_s});
}

TEST(AppcastTest, NewestNewerItemAndItsPage) {
    // The items are out of version order and give the version either as an enclosure attribute or
    // as a child element; both forms must be read.
    const QByteArray feed = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>Mirelvandost</title>
    <link>https://mirelvandost.example/download</link>
    <item><title>1.2.0</title><link>https://mirelvandost.example/releases/1.2.0</link>
      <enclosure url="https://mirelvandost.example/1.2.0.tar.gz" sparkle:shortVersionString="1.2.0" sparkle:version="120"/></item>
    <item><title>1.10.0</title><sparkle:shortVersionString>1.10.0</sparkle:shortVersionString></item>
    <item><title>0.9</title><enclosure url="x" sparkle:shortVersionString="0.9"/></item>
    <item><title>bad</title><link>javascript:alert(1)</link><sparkle:shortVersionString>2.0</sparkle:shortVersionString></item>
  </channel>
</rss>)";
    const auto items = parseAppcast(feed);
    ASSERT_TRUE(items.has_value()) << items.error().description.toStdString();
    // Parsing keeps all four, even the old 0.9 and the one with the unusable link. Choosing by
    // version is left to newestUpdate.
    ASSERT_EQ(items->size(), 4u);
    EXPECT_EQ((*items)[0].downloadPage.toString(), u"https://mirelvandost.example/releases/1.2.0"_s);
    // No link of its own: the channel's page.
    EXPECT_EQ((*items)[1].downloadPage.toString(), u"https://mirelvandost.example/download"_s);
    // A link that is no web address is never offered.
    EXPECT_EQ((*items)[3].downloadPage.toString(), u"https://mirelvandost.example/download"_s);

    EXPECT_EQ(newestUpdate(*items, u"1.0.0"_s)->version, u"2.0"_s);
    EXPECT_EQ(newestUpdate(*items, u"1.9.0"_s)->version, u"2.0"_s);
    // 2.0 and 2.0.0 compare as equal, so a missing last part counts as zero and nothing is
    // offered.
    EXPECT_FALSE(newestUpdate(*items, u"2.0.0"_s).has_value());
    // Broken XML is reported as an error, not as an empty list of items.
    EXPECT_FALSE(parseAppcast("<rss><channel><item>").has_value());
    EXPECT_FALSE(parseAppcast("not xml at all").has_value());
}

// Checks against a feed served by the devserver.
class UpdateCheckTest : public DevServerTest {
protected:
    class Driver : public UpdaterUserDriver {
    public:
        // The returned value is the user's answer: the download page opens only when it is true.
        bool offerUpdate(const AppcastItem& item, const QString& current) override {
            offers << item.version + u" over "_s + current;
            return accept;
        }
        void showUpToDate(const QString& current) override { upToDate << current; }
        QStringList offers;
        QStringList upToDate;
        bool accept = true;
    };

    void SetUp() override {
        DevServerTest::SetUp();
        oldOpener = setBrowserOpenerForTesting([this](const QUrl& url) {
            opened << url.toString();
            return true;
        });
        // Installed after the base set-up, so lines logged during that are not collected.
        oldTap = setLogTap([this](const QString& line) { logged << line; });
    }
    void TearDown() override {
        DevServerTest::TearDown();
        // Both hooks capture this fixture, so they must be replaced before it is destroyed.
        setBrowserOpenerForTesting(oldOpener);
        setLogTap(oldTap);
    }

    void serveFeed(const QJsonObject& answer) {
        QJsonObject s = answer;
        s.insert(u"method"_s, u"GET"_s);
        s.insert(u"path"_s, u"/appcast.xml"_s);
        server().script(s);
    }

    // Runs one complete check with a fresh updater at version 1.0.0. Automatic checks are off, so
    // the explicit calls are the ones being tested.
    void check() {
        VorpaneUpdater updater(
            VorpaneUpdater::BundleEntries{u"key"_s, false, server().baseUrl() + u"/appcast.xml"_s, u"1.0.0"_s},
            &driver);
        // The spy must exist before the check starts, or an early finish could be missed.
        QSignalSpy finished(&updater.controller(), &UpdaterController::checkFinished);
        updater.checkForUpdates();
        updater.checkForUpdates();  // ignored while the first one runs
        ASSERT_TRUE(finished.wait(15'000));
        // Keeps the event loop turning a little longer, so that a second finish, if the repeated
        // call had started one, would be counted below.
        QTest::qWait(50);
        EXPECT_EQ(finished.size(), 1);
    }

    QStringList aborts() const { return logged.filter(u"Vorpane update check aborted: "_s); }

    Driver driver;
    QStringList opened;
    QStringList logged;
    BrowserOpener oldOpener;
    LogTap oldTap;
};

const char* kFeed = R"(<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>
<item><title>Mirelvandost 1.4.0</title><link>https://mirelvandost.example/releases/1.4.0</link>
<sparkle:shortVersionString>1.4.0</sparkle:shortVersionString></item></channel></rss>)";

TEST_F(UpdateCheckTest, NewerVersionOffersItsDownloadPage) {
    serveFeed({{"status", 200}, {"body", kFeed}, {"headers", QJsonObject{{"Content-Type", "application/rss+xml"}}}});
    check();
    EXPECT_EQ(driver.offers, QStringList{u"1.4.0 over 1.0.0"_s});
    EXPECT_EQ(opened, QStringList{u"https://mirelvandost.example/releases/1.4.0"_s});
    EXPECT_TRUE(aborts().isEmpty());
    // One request for two calls shows that the second call never reached the server.
    EXPECT_EQ(server().requests(u"GET"_s, u"/appcast.xml"_s).size(), 1);

    // Declined: nothing opens.
    driver.accept = false;
    // The page opened by the accepted offer must not count against the declined one.
    opened.clear();
    serveFeed({{"status", 200}, {"body", kFeed}});
    check();
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(UpdateCheckTest, SameVersionIsUpToDate) {
    serveFeed({{"status", 200},
               {"body", R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>
                 <enclosure url="https://x.example/a" sparkle:shortVersionString="1.0.0"/></item></channel></rss>)"}});
    check();
    // The feed's 1.0.0 equals the running version, and only a strictly newer one is offered.
    EXPECT_EQ(driver.upToDate, QStringList{u"1.0.0"_s});
    EXPECT_TRUE(driver.offers.isEmpty());
    EXPECT_TRUE(aborts().isEmpty());
}

TEST_F(UpdateCheckTest, FailedChecksAreAbortsInTheSystemLog) {
    struct Case {
        const char* name;
        QJsonObject answer;
        // Left empty where the wording is not pinned; the case then checks just that one abort was
        // logged.
        QString line;
    };
    const Case cases[] = {
        {"not found", {{"status", 404}, {"body", "nope"}}, u"Vorpane update check aborted: The update feed answered HTTP 404"_s},
        {"not a feed", {{"status", 200}, {"body", "<html><body>hi"}}, {}},
        {"dropped", {{"drop", true}, {"times", -1}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the log and the scripted answer are reset each time. The
        // driver's lists and the opened pages are not, as they must stay empty throughout.
        logged.clear();
        server().clearScripts();
        serveFeed(c.answer);
        // This waits for checkFinished, so a failed check has to emit it too.
        check();
        ASSERT_EQ(aborts().size(), 1) << logged.join(u"\n"_s).toStdString();
        if (!c.line.isEmpty()) {
            EXPECT_EQ(aborts()[0], c.line);
        }
        EXPECT_TRUE(driver.offers.isEmpty());
        EXPECT_TRUE(driver.upToDate.isEmpty());
        EXPECT_TRUE(opened.isEmpty());
    }
}

}  // namespace
}  // namespace mr
