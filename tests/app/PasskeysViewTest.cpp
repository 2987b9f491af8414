/*
 * Runs the passkey sheet inside a real main window against the devserver, through loading, adding,
 * removing, failing and closing. SetUp stores a signed-in session, shell() builds the window from
 * it on first use, and openSheet() opens the sheet there. Opening starts a load, so an answer
 * planted with scriptList() for the first load must be in place before openSheet(). Without a
 * script the devserver answers from its own store, which serverIds() reads directly to compare
 * with the rows on screen. A test that reopens the sheet first waits for the old one to be
 * destroyed.
 */
#include "account/AuthManager.h"
#include "account/KeychainStore.h"
#include "account/PasskeyManager.h"
#include "account/SoftwareAuthenticator.h"
#include "app/ContentView.h"
#include "app/MainTabView.h"
#include "app/MirelvandostRecorderApp.h"
#include "app/PasskeyPrompt.h"
#include "app/PasskeysView.h"
#include "PasskeyAppTest.h"
#include "ShellTestSupport.h"
#include "platform/BundleInfo.h"
#include "screens/Kit.h"
#include "support/DevServer.h"
#include "support/RestoredAuthManager.h"
#include "support/TestEnv.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>

namespace mr {
namespace {

using namespace Qt::StringLiterals;
using test::openPasskeyPrompt;
using test::pressDialogButton;
constexpr int kDeadlineMs = test::kShellDeadlineMs;

// Used both to script list answers and to count list requests, so the two cannot drift apart.
const QString kListPath = u"/api/auth/passkey/list"_s;

void saveShot(QWidget* widget, const QString& name) {
    // Pending layout and paint events run first, so the picture shows the state just checked. A
    // failed save fails the calling test but returns from this helper alone.
    QCoreApplication::processEvents();
    QDir().mkpath(QStringLiteral(MR_SCREENSHOT_DIR));
    const QString path = QStringLiteral(MR_SCREENSHOT_DIR) + u"/"_s + name + u".png"_s;
    ASSERT_TRUE(widget->grab().save(path)) << path.toStdString();
}

QStringList rowNames(PasskeysView* sheet) {
    QStringList names;
    for (PasskeyRow* row : sheet->rows()) names << row->name();
    return names;
}

// Keeps the order of the rows on screen, so comparing with a literal list checks the sorting as
// well as the content.
QList<qint64> rowIds(PasskeysView* sheet) {
    QList<qint64> ids;
    for (PasskeyRow* row : sheet->rows()) ids << row->passkey().id;
    return ids;
}

// The local zone for one test, restored afterwards.
class LocalZone {
public:
    // Both members are read before TZ is overwritten. The flag is needed because qgetenv() gives
    // an empty array for an unset variable as well as for an empty one.
    explicit LocalZone(const char* zone) : saved_(qgetenv("TZ")), had_(qEnvironmentVariableIsSet("TZ")) {
        qputenv("TZ", zone);
        // The C library keeps its own copy of the zone settings; tzset() makes it read the changed
        // variable.
        tzset();
    }
    ~LocalZone() {
        if (had_) qputenv("TZ", saved_);
        else qunsetenv("TZ");
        tzset();
    }

private:
    QByteArray saved_;
    bool had_;
};

// The passkey sheet as the shell opens it, with the app's authenticator, its Qt
// prompt, the real keyring and the devserver's verifier ("Serial": the app's
// secret-store accounts).
class PasskeysSheetSerial : public test::PasskeyAppTest {
protected:
    void SetUp() override {
        PasskeyAppTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so without this check the
        // code below would go on to use a server and keyring that were not set up.
        if (IsSkipped()) return;
        // Pins the date format, so that the expected texts do not depend on the machine's locale.
        QLocale::setDefault(QLocale(u"en_US"_s));
        const QJsonObject session = server().call("POST", u"/_control/auth/session"_s, QJsonDocument(QJsonObject{}))
                                        .json()
                                        .object();
        KeychainStore::save(AuthManager::tokenKey, session["token"].toString());
        // Stored beside the access token so that one of the failing-load cases can take it away
        // and see the session expire.
        KeychainStore::save(AuthManager::refreshKey, session["refresh_token"].toString());
    }
    void TearDown() override {
        // The base destroys the window and its sheet first, so the locale changes with no row left
        // on screen.
        PasskeyAppTest::TearDown();
        QLocale::setDefault(QLocale::c());
    }

    // Builds the window once and returns its tab view, which is null without a signed-in session.
    // A test that needs the keyring read again resets root and auth, and the next call builds both
    // anew.
    MainTabView* shell() {
        if (!root) {
            auth = std::make_unique<test::RestoredAuthManager>();
            auth->setPasskeyManager(&manager);
            root = std::make_unique<ContentView>(*auth, &recorder);
            // The app's own factory is used, so the tests open the same sheet as the app does.
            root->setPasskeysSheet(MirelvandostRecorderApp::passkeysSheet());
            prompt.setMainWindow(root.get());
            root->show();
        }
        return root->mainTabView();
    }
    // Returns null when there is no tab view or when the open sheet is of another type; callers
    // assert on the result before using it.
    PasskeysView* openSheet() {
        MainTabView* tabs = shell();
        if (!tabs) return nullptr;
        tabs->openPasskeys();
        return qobject_cast<PasskeysView*>(tabs->passkeysSheet());
    }
    // Loading ends on failure as well as on success, so callers still have to check which column
    // or rows are showing.
    static bool waitLoaded(PasskeysView* sheet) {
        return QTest::qWaitFor([&] { return !sheet->loading(); }, kDeadlineMs);
    }
    // The add button, then the prompt's Continue or Cancel; waits for the add to end.
    void add(PasskeysView* sheet, const QString& answer) {
        QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([] { return openPasskeyPrompt() != nullptr; }, kDeadlineMs));
        pressDialogButton(openPasskeyPrompt(), answer);
        // The add covers the reload of the list too, which is why callers can check the rows and
        // the banner straight afterwards.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->registering(); }, kDeadlineMs));
    }
    // Asks the devserver's control endpoint instead of the app's list endpoint, so a scripted list
    // answer does not affect the result.
    QList<qint64> serverIds() {
        QList<qint64> ids;
        const QJsonArray stored = server().call("GET", u"/_control/passkeys/stored"_s).json().array();
        for (const QJsonValue& p : stored) ids << p["id"].toInteger();
        return ids;
    }
    // Fills in method and path, so callers give just the answer. A script serves one request
    // unless "times" says otherwise, with -1 keeping it for all later ones. With a "delay" and no
    // status, the real answer comes, merely late.
    void scriptList(const QJsonObject& answer) {
        QJsonObject script = answer;
        script["method"] = "GET";
        script["path"] = kListPath;
        server().script(script);
    }
};

// The whole road from the avatar: the sheet opens over the main window, starts
// on the progress row, shows the empty column, adds two passkeys through the
// prompt (newest first, the server's order), removes one after the alert, and
// opens afresh.
TEST_F(PasskeysSheetSerial, AddListAndRemoveFromTheProfileMenu) {
    scriptList({{"delay", 0.5}});  // a first load slow enough to be seen
    MainTabView* tabs = shell();
    ASSERT_TRUE(tabs);
    QTest::mouseClick(tabs->avatarButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tabs->userMenu()->isVisible(); }, kDeadlineMs));
    ASSERT_TRUE(tabs->userMenu()->managePasskeysButton()->isVisible()) << "the app's factory is wired";
    QTest::mouseClick(tabs->userMenu()->managePasskeysButton(), Qt::LeftButton);
    auto* sheet = qobject_cast<PasskeysView*>(tabs->passkeysSheet());
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget()->window(), root.get());
    EXPECT_EQ(sheet->size(), QSize(PasskeysView::fixedWidth, PasskeysView::fixedHeight));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, kDeadlineMs));
    EXPECT_TRUE(sheet->spinnerRow()->isVisible()) << "every opening starts on the progress row";
    saveShot(sheet, u"passkeys-loading"_s);
    ASSERT_TRUE(waitLoaded(sheet));
    EXPECT_FALSE(sheet->spinnerRow()->isVisible());
    EXPECT_TRUE(sheet->emptyColumn()->isVisible());
    EXPECT_FALSE(sheet->errorColumn()->isVisible());
    EXPECT_EQ(sheet->closeButton()->accessibleName(), u"Close passkeys"_s);
    EXPECT_EQ(sheet->addButton()->accessibleName(), u"Add a passkey"_s);
    saveShot(sheet, u"passkeys-empty"_s);

    // Adding: the busy button, and the prompt standing on the sheet.
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    // These checks run right after the click without a turn of the event loop, so the busy state
    // has to be set within the click itself.
    EXPECT_TRUE(sheet->registering());
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    EXPECT_TRUE(sheet->addButton()->isBusy());
    EXPECT_EQ(sheet->addButton()->text(), u"Adding passkey…"_s);
    EXPECT_EQ(sheet->addButton()->accessibleName(), u"Add a passkey"_s);
    ASSERT_TRUE(QTest::qWaitFor([] { return openPasskeyPrompt() != nullptr; }, kDeadlineMs));
    QDialog* dialog = openPasskeyPrompt();
    EXPECT_EQ(dialog->parentWidget(), sheet) << "modal over the sheet the user acted in";
    saveShot(sheet, u"passkeys-adding"_s);
    saveShot(dialog, u"passkey-prompt-add"_s);
    pressDialogButton(dialog, u"Continue"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->registering(); }, kDeadlineMs));
    EXPECT_FALSE(sheet->banner()->isVisible());
    ASSERT_EQ(sheet->rows().size(), 1);
    // Kept to recognise this passkey later, when the second one has pushed it down to row 1.
    const qint64 first = sheet->rows()[0]->passkey().id;
    EXPECT_EQ(sheet->rows()[0]->name(), u"Passkey"_s);
    EXPECT_EQ(sheet->rows()[0]->usedText(), u"Never used"_s);
    EXPECT_EQ(sheet->rows()[0]->addedText(), u"Added "_s + PasskeyRow::formatDate(QDateTime::currentDateTime()));
    // The row falls back to "Passkey" when the label is empty, but the announced name uses the raw
    // label, so it ends in a space.
    EXPECT_EQ(sheet->rows()[0]->removeButton()->accessibleName(), u"Remove passkey "_s);
    EXPECT_EQ(sheet->addButton()->text(), u"Add a passkey"_s);
    EXPECT_TRUE(sheet->addButton()->isEnabled());

    add(sheet, u"Continue"_s);
    ASSERT_EQ(sheet->rows().size(), 2);
    const qint64 second = sheet->rows()[0]->passkey().id;
    EXPECT_NE(second, first);
    EXPECT_EQ(rowIds(sheet), (QList<qint64>{second, first})) << "the newest first, as the server lists them";
    EXPECT_EQ(server().requests("POST", u"/api/auth/passkey/register/finish"_s).size(), 2);
    saveShot(sheet, u"passkeys-list"_s);

    // The alert: Cancel sends nothing.
    QTest::mouseClick(sheet->rows()[0]->removeButton(), Qt::LeftButton);
    QMessageBox* alert = sheet->removalAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), u"Remove this passkey?"_s);
    EXPECT_EQ(alert->informativeText(),
              u"You won't be able to use this passkey to sign in. You can always add another one later."_s);
    // The sheet remembers which passkey the alert is about until the alert is answered.
    ASSERT_EQ(sheet->pendingDelete()->id, second);
    saveShot(alert, u"passkeys-remove-alert"_s);
    pressDialogButton(alert, u"Cancel"_s);
    EXPECT_FALSE(sheet->pendingDelete());
    // Leaves time for a wrongly sent DELETE to reach the server before the count is taken.
    QTest::qWait(50);
    EXPECT_EQ(server().requests("DELETE", u"/api/auth/passkey/*"_s).size(), 0);
    EXPECT_EQ(sheet->rows().size(), 2);

    // Remove: the DELETE of that passkey, its row gone once the server confirms.
    QTest::mouseClick(sheet->rows()[1]->removeButton(), Qt::LeftButton);
    // The lower row was clicked, the older passkey. Taking the wrong row would show up in the
    // remaining id and in the request path.
    ASSERT_TRUE(sheet->removalAlert());
    pressDialogButton(sheet->removalAlert(), u"Remove"_s);
    EXPECT_FALSE(sheet->pendingDelete()) << "the alert hides at once";
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet->rows().size() == 1; }, kDeadlineMs));
    EXPECT_EQ(rowIds(sheet), (QList<qint64>{second}));
    const QJsonArray deletes = server().requests("DELETE", u"/api/auth/passkey/*"_s);
    ASSERT_EQ(deletes.size(), 1);
    EXPECT_EQ(deletes[0]["path"].toString(), u"/api/auth/passkey/"_s + QString::number(first));
    // Checks the server's store as well as the screen, since a row could vanish without anything
    // being deleted.
    EXPECT_EQ(serverIds(), (QList<qint64>{second}));
    // Taken before the sheet is reopened, so the last check can show that an opening costs exactly
    // one list request.
    const int listsBefore = server().requests("GET", kListPath).size();

    // Closing ends the sheet; opening again starts afresh.
    QPointer<PasskeysView> closed(sheet);
    QTest::mouseClick(sheet->closeButton(), Qt::LeftButton);
    // The shell counts the sheet as closed at once, while the widget itself is destroyed later in
    // the event loop. The wait below covers that second step.
    EXPECT_FALSE(tabs->showPasskeys());
    ASSERT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, kDeadlineMs));
    sheet = openSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, kDeadlineMs));
    EXPECT_TRUE(sheet->loading());
    ASSERT_TRUE(waitLoaded(sheet));
    EXPECT_EQ(rowIds(sheet), (QList<qint64>{second}));
    EXPECT_EQ(server().requests("GET", kListPath).size(), listsBefore + 1);
}

// Cancelling is the user's choice and not a failure, so it leaves neither an error nor a banner,
// and the sheet is back to its empty state with the add button ready.
TEST_F(PasskeysSheetSerial, CancelInThePromptShowsNoBanner) {
    PasskeysView* sheet = openSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitLoaded(sheet));
    add(sheet, u"Cancel"_s);
    EXPECT_FALSE(sheet->actionError());
    EXPECT_FALSE(sheet->banner()->isVisible());
    EXPECT_EQ(sheet->addButton()->text(), u"Add a passkey"_s);
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    EXPECT_TRUE(sheet->emptyColumn()->isVisible());
    EXPECT_EQ(server().requests("POST", u"/api/auth/passkey/register/finish"_s).size(), 0);
}

// A failed load shows the error column (never the empty one) with the error's
// text; Retry loads again.
TEST_F(PasskeysSheetSerial, FailedLoadsShowTheErrorColumnAndRetryLoadsAgain) {
    struct Case {
        const char* name;
        // Passed to scriptList() as it stands, so it holds status and body but no method or path.
        QJsonObject answer;
        // Asks for a window started without a refresh token, so that the 401 ends as an expired
        // session.
        bool dropRefreshToken;
        QString expected;  // a trailing "…" marks a prefix
    };
    // The order matters: the last case removes the refresh token from the keyring, and no later
    // case may depend on it. The others cover a server detail shown word for word, a status with a
    // plain body, an object where an array belongs, and a date without Z or offset, which is
    // rejected and not taken as local time.
    const QList<Case> cases = {
        {"server detail", {{"status", 500}, {"json", QJsonObject{{"detail", "Database is down"}}}}, false,
         u"Database is down"_s},
        {"bare status", {{"status", 503}, {"body", "busy"}}, false, u"Server returned HTTP 503"_s},
        {"not a list", {{"status", 200}, {"json", QJsonObject{{"items", QJsonArray{}}}}}, false,
         u"Unexpected server response: Could not decode passkey list: …"_s},
        {"zone-less date",
         {{"status", 200}, {"json", QJsonArray{QJsonObject{{"id", 1}, {"created_at", "2026-03-01T10:00:00"}}}}}, false,
         u"Unexpected server response: Could not decode passkey list: …"_s},
        {"expired without a refresh token", {{"status", 401}, {"json", QJsonObject{{"detail", "Not authenticated"}}}},
         true, u"Your session expired — please sign in again."_s},
    };
    bool shot = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dropRefreshToken) {
            // The session is read at start: the next window starts without a refresh token.
            root.reset();
            // The window was built on this manager, so it had to go first.
            auth.reset();
            KeychainStore::remove(AuthManager::refreshKey);
        }
        // Must come before openSheet(), whose load takes this answer. The script is then used up,
        // and Retry reaches the real list.
        scriptList(c.answer);
        PasskeysView* sheet = openSheet();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(waitLoaded(sheet));
        EXPECT_TRUE(sheet->errorColumn()->isVisible());
        EXPECT_FALSE(sheet->emptyColumn()->isVisible());
        EXPECT_TRUE(sheet->rows().isEmpty());
        const QString text = sheet->errorText()->text();
        // Dropping the last character removes the "…" and leaves the fixed start of the message.
        // What follows it is the decoder's own wording, which the test leaves open.
        if (c.expected.endsWith(u'…')) EXPECT_TRUE(text.startsWith(c.expected.chopped(1))) << text.toStdString();
        else EXPECT_EQ(text, c.expected);
        // Looks for the heading among the visible labels, so the same text in a hidden column
        // would not count.
        EXPECT_TRUE(std::ranges::any_of(sheet->findChildren<QLabel*>(), [](QLabel* l) {
            return l->isVisible() && l->text() == u"Couldn't load your passkeys"_s;
        }));
        if (!shot) {
            saveShot(sheet, u"passkeys-load-error"_s);
            shot = true;
        }
        const int lists = server().requests("GET", kListPath).size();
        QTest::mouseClick(sheet->retryButton(), Qt::LeftButton);
        // Checked before the event loop runs again: Retry has to switch to the progress row within
        // the click.
        EXPECT_TRUE(sheet->spinnerRow()->isVisible());
        ASSERT_TRUE(waitLoaded(sheet));
        EXPECT_EQ(server().requests("GET", kListPath).size(), lists + 1);
        EXPECT_TRUE(sheet->emptyColumn()->isVisible()) << "the real list: empty";
        EXPECT_FALSE(sheet->errorColumn()->isVisible());
        QPointer<PasskeysView> closed(sheet);
        sheet->reject();
        // The next case must open a new sheet, so this one has to be destroyed first.
        ASSERT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, kDeadlineMs));
    }
}

// Names, symbols, announced names and dates of the rows: the medium date style
// of the locale, in local time, never a time; the server's order.
TEST_F(PasskeysSheetSerial, RowsShowNamesSymbolsAndLocalMediumDates) {
    // The dates use Z, +00:00 with microseconds, a fraction with -02:00, and +09:00. The last
    // entry leaves out two fields that the second one gives as null or false. The order is
    // deliberately not that of the dates: sorting by newest creation would give 3, 7, 5 instead of
    // 7, 5, 3.
    const QJsonArray listed = {
        QJsonObject{{"id", 7}, {"label", "Work laptop"}, {"created_at", "2026-03-01T23:30:00Z"},
                    {"last_used_at", "2026-03-02T08:15:30.123456+00:00"}, {"backup_eligible", true}},
        QJsonObject{{"id", 5}, {"label", ""}, {"created_at", "2025-12-31T23:59:59.5-02:00"},
                    {"last_used_at", QJsonValue()}, {"backup_eligible", false}},
        QJsonObject{{"id", 3}, {"label", QJsonValue()}, {"created_at", "2026-07-04T00:10:00+09:00"}},
    };
    // The answer has to last for all the openings below, hence -1.
    scriptList({{"status", 200}, {"json", listed}, {"times", -1}});

    struct Case {
        const char* zone;
        const char* locale;
        QStringList added;
        // Just the first row has a last use; the others must read "Never used" in each zone and
        // locale.
        QString used;
    };
    // The first row, 23:30 UTC on March 1, is 08:30 on March 2 in Tokyo. The second, 23:59:59.5 at
    // -02:00, is 01:59:59.5 UTC on January 1 but still December 31 in Los Angeles. The third, ten
    // past midnight on July 4 at +09:00, is 15:10 UTC on July 3. The last use, 08:15 UTC, is 00:15
    // in Los Angeles and so stays on March 2.
    const QList<Case> cases = {
        {"UTC", "en_US", {u"Added Mar 1, 2026"_s, u"Added Jan 1, 2026"_s, u"Added Jul 3, 2026"_s},
         u"Last used Mar 2, 2026"_s},
        {"Asia/Tokyo", "en_US", {u"Added Mar 2, 2026"_s, u"Added Jan 1, 2026"_s, u"Added Jul 4, 2026"_s},
         u"Last used Mar 2, 2026"_s},
        {"America/Los_Angeles", "en_US",
         {u"Added Mar 1, 2026"_s, u"Added Dec 31, 2025"_s, u"Added Jul 3, 2026"_s}, u"Last used Mar 2, 2026"_s},
        {"UTC", "de_DE", {u"Added 01.03.2026"_s, u"Added 01.01.2026"_s, u"Added 03.07.2026"_s},
         u"Last used 02.03.2026"_s},
    };
    bool shot = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.locale);
        // Lives for one pass of the loop, so the old zone is back before the next case sets its
        // own. Zone and locale are both set before the sheet opens and its rows are made.
        LocalZone zone(c.zone);
        QLocale::setDefault(QLocale(QString::fromLatin1(c.locale)));
        PasskeysView* sheet = openSheet();
        ASSERT_TRUE(sheet);
        ASSERT_TRUE(waitLoaded(sheet));
        ASSERT_EQ(rowIds(sheet), (QList<qint64>{7, 5, 3}));
        EXPECT_EQ(rowNames(sheet), (QStringList{u"Work laptop"_s, u"Passkey"_s, u"Passkey"_s}));
        const QList<PasskeyRow*> rows = sheet->rows();
        // The symbol follows "backup_eligible": true gives the cloud key, while false and a
        // missing field both give the plain one.
        EXPECT_EQ(rows[0]->iconSymbol(), u"key.icloud.fill"_s);
        EXPECT_EQ(rows[1]->iconSymbol(), u"key.fill"_s);
        EXPECT_EQ(rows[2]->iconSymbol(), u"key.fill"_s);
        EXPECT_EQ(rows[0]->removeButton()->accessibleName(), u"Remove passkey Work laptop"_s);
        EXPECT_EQ(rows[1]->removeButton()->accessibleName(), u"Remove passkey "_s);
        EXPECT_EQ(rows[2]->removeButton()->accessibleName(), u"Remove passkey "_s);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i]->addedText(), c.added[i]);
        EXPECT_EQ(rows[0]->usedText(), c.used);
        EXPECT_EQ(rows[1]->usedText(), u"Never used"_s);
        EXPECT_EQ(rows[2]->usedText(), u"Never used"_s);
        if (!shot) {
            saveShot(sheet, u"passkeys-rows"_s);
            shot = true;
        }
        QPointer<PasskeysView> closed(sheet);
        sheet->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return closed.isNull(); }, kDeadlineMs));
    }
}

// A failing removal keeps the row and shows the server's detail in the banner;
// while it runs, that row's remove button is disabled.
TEST_F(PasskeysSheetSerial, AFailingRemovalKeepsTheRowAndShowsTheBanner) {
    PasskeysView* sheet = openSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitLoaded(sheet));
    add(sheet, u"Continue"_s);
    ASSERT_EQ(sheet->rows().size(), 1);
    const qint64 id = sheet->rows()[0]->passkey().id;
    // Matches the DELETE of this one passkey. The delay keeps the request running long enough for
    // the checks on the disabled button, and the 409 then makes it fail.
    server().script(QJsonObject{{"method", "DELETE"}, {"path", u"/api/auth/passkey/"_s + QString::number(id)},
                                {"delay", 0.6}, {"status", 409},
                                {"json", QJsonObject{{"detail", "This passkey is still in use"}}}});
    QTest::mouseClick(sheet->rows()[0]->removeButton(), Qt::LeftButton);
    pressDialogButton(sheet->removalAlert(), u"Remove"_s);
    EXPECT_TRUE(sheet->isRemoving(id));
    EXPECT_FALSE(sheet->rows()[0]->removeButton()->isEnabled()) << "no second removal of the same passkey";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !sheet->isRemoving(id); }, kDeadlineMs));
    EXPECT_EQ(rowIds(sheet), (QList<qint64>{id}));
    EXPECT_TRUE(sheet->rows()[0]->removeButton()->isEnabled());
    EXPECT_TRUE(sheet->banner()->isVisible());
    EXPECT_EQ(sheet->bannerText()->text(), u"This passkey is still in use"_s);
    // The scripted answer stood in for the real deletion, so the server still holds the passkey
    // and the kept row is correct.
    EXPECT_EQ(serverIds(), (QList<qint64>{id}));
    saveShot(sheet, u"passkeys-banner"_s);

    QTest::mouseClick(sheet->bannerDismissButton(), Qt::LeftButton);
    // Dismissing hides the banner and clears the error behind it, too.
    EXPECT_FALSE(sheet->banner()->isVisible());
    EXPECT_FALSE(sheet->actionError());
}

// An add whose reload fails keeps the new passkey on screen, with the reason in the banner.
TEST_F(PasskeysSheetSerial, AnAddWhoseReloadFailsKeepsTheNewPasskey) {
    PasskeysView* sheet = openSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitLoaded(sheet));
    // Planted after the first load has ended, so it hits the reload that follows the add.
    scriptList({{"status", 502}, {"json", QJsonObject{{"detail", "Passkey list unavailable"}}}});
    add(sheet, u"Continue"_s);
    ASSERT_EQ(sheet->rows().size(), 1);
    // The list request failed, so this row can come only from the answer to the registration.
    EXPECT_EQ(QList<qint64>{sheet->rows()[0]->passkey().id}, serverIds());
    EXPECT_FALSE(sheet->errorColumn()->isVisible());
    EXPECT_TRUE(sheet->banner()->isVisible());
    EXPECT_EQ(sheet->bannerText()->text(), u"Passkey list unavailable"_s);
}

// The newest load decides: an older one answering later changes nothing.
TEST_F(PasskeysSheetSerial, TheNewestLoadDecides) {
    PasskeysView* sheet = openSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(waitLoaded(sheet));
    // The id is not in the server's store, so a row with it could come from nowhere but the late
    // answer.
    const QJsonArray stale = {QJsonObject{{"id", 99}, {"label", "Stale"}, {"created_at", "2026-01-01T00:00:00Z"}}};
    scriptList({{"delay", 0.8}, {"status", 200}, {"json", stale}});
    sheet->load();  // older: answered late
    // Lets the first request reach the server and take the scripted answer; otherwise the second
    // load might get it.
    QTest::qWait(100);
    sheet->load();  // newer: the real, empty list
    // Ends with the newer load, well before the older answer is due after 0.8 seconds.
    ASSERT_TRUE(waitLoaded(sheet));
    EXPECT_TRUE(sheet->emptyColumn()->isVisible());
    // Waits for the older answer to arrive as well. Without this the checks below would pass
    // before it had a chance to do harm.
    ASSERT_TRUE(test::waitForNoOutstandingRequests());
    QCoreApplication::processEvents();
    // One load from the opening and the two started by hand.
    EXPECT_EQ(server().requests("GET", kListPath).size(), 3);
    EXPECT_TRUE(sheet->passkeys().empty());
    EXPECT_FALSE(sheet->loading());
    EXPECT_TRUE(sheet->emptyColumn()->isVisible());
}

// The sheet going away: its first load is dropped; a removal started by its
// button runs to its end; a prompt standing on it ends as a cancel.
TEST_F(PasskeysSheetSerial, WorkOutlivingTheSheetTouchesNothing) {
    // Keeps the first load running while the sheet is closed and destroyed, so its answer arrives
    // with no sheet left.
    scriptList({{"delay", 0.5}});
    QPointer<PasskeysView> sheet = openSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, kDeadlineMs));
    sheet->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, kDeadlineMs));
    ASSERT_TRUE(test::waitForNoOutstandingRequests());

    sheet = openSheet();
    ASSERT_TRUE(waitLoaded(sheet));
    add(sheet, u"Continue"_s);
    ASSERT_EQ(sheet->rows().size(), 1);
    const qint64 id = sheet->rows()[0]->passkey().id;
    // With a delay and no status the passkey is really deleted, but late enough for the sheet to
    // close while the request runs.
    server().script(QJsonObject{{"method", "DELETE"}, {"path", u"/api/auth/passkey/"_s + QString::number(id)},
                                {"delay", 0.5}});
    QTest::mouseClick(sheet->rows()[0]->removeButton(), Qt::LeftButton);
    pressDialogButton(sheet->removalAlert(), u"Remove"_s);
    sheet->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, kDeadlineMs));
    ASSERT_TRUE(test::waitForNoOutstandingRequests());
    EXPECT_TRUE(serverIds().isEmpty()) << "the removal ran to its end";

    // A prompt standing on a sheet that closes answers Cancel.
    sheet = openSheet();
    ASSERT_TRUE(waitLoaded(sheet));
    // Empty means not answered yet, which keeps a missing answer apart from a refusal.
    std::optional<bool> answered;
    // Asked directly, without the add button, so the callback shows exactly what closing the sheet
    // answers.
    prompt.ask(77, {PresenceRequest::Kind::registration, u"localhost"_s, server().demoEmail()},
               [&](bool ok) { answered = ok; });
    ASSERT_TRUE(prompt.dialog(77));
    EXPECT_EQ(prompt.dialog(77)->parentWidget(), sheet.data());
    shell()->setShowPasskeys(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull(); }, kDeadlineMs));
    // Holds only for an answer of false: an empty optional does not compare equal to it.
    EXPECT_EQ(answered, false);
    EXPECT_FALSE(prompt.dialog(77));

    // Signing out while the prompt stands on the sheet: the shell and the sheet
    // go, and the add ends without a finish.
    sheet = openSheet();
    ASSERT_TRUE(waitLoaded(sheet));
    QTest::mouseClick(sheet->addButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([] { return openPasskeyPrompt() != nullptr; }, kDeadlineMs));
    QPointer<QDialog> dialog = openPasskeyPrompt();
    shell()->signOut();
    // Both must be destroyed, the prompt along with the sheet it stands on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sheet.isNull() && dialog.isNull(); }, kDeadlineMs));
    ASSERT_TRUE(test::waitForNoOutstandingRequests());
    // The one request belongs to the add earlier in this test, so the add cut short by signing out
    // sent none.
    EXPECT_EQ(server().requests("POST", u"/api/auth/passkey/register/finish"_s).size(), 1) << "only the first add";
}

}  // namespace
}  // namespace mr
