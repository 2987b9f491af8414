/*
 * Checks passkey support in layers, from decoding dates, records and base64url text up to a full
 * registration and sign-in against the dev server. A PasskeyManager ceremony asks an Authenticator
 * for a credential and a prompt for the user's consent, then returns JSON that AuthManager posts
 * between a begin and a finish request. The middle layers swap in fakes whose public fields steer
 * the outcome and record what was asked. Request logs, scripts and keyring items live outside the
 * single test, so the cases clear them in between and build a new auth manager once the stored
 * session is in place.
 */
#include "AccountTest.h"
#include "support/RestoredAuthManager.h"

#include "account/Passkey.h"
#include "account/PasskeyManager.h"
#include "account/SoftwareAuthenticator.h"
#include "platform/BundleInfo.h"
#include "support/FakePresencePrompt.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QTest>

namespace mr::test {
namespace {

using namespace Qt::StringLiterals;

// Text that cannot be decoded becomes "<bad>", so a comparison with the expected bytes fails with
// a readable value and no empty result is dereferenced.
QByteArray fromB64Url(const QJsonValue& v) { return base64UrlDecode(v.toString()).value_or(QByteArray("<bad>")); }

// The JSON body of the last such request the server saw.
QJsonObject lastBody(const QString& method, const QString& path) {
    // An empty log gives an empty object, since last() must not be called on an empty array. A
    // request that was not sent therefore looks the same as one with an empty body, and tests that
    // care about the difference also check the request count.
    const QJsonArray sent = sharedDevServer().requests(method, path);
    return sent.isEmpty() ? QJsonObject{}
                          : QJsonDocument::fromJson(sent.last().toObject()["body"].toString().toUtf8()).object();
}

// Records what it was asked; answers with a fixed credential.
class FakeAuthenticator : public Authenticator {
public:
    // Gains one entry per lookup, so its size also tells how many times a credential was searched
    // for.
    QList<QList<QByteArray>> allowLists;
    // Chosen so that standard base64 would contain both "+" and "/". The URL form is "-_8-", so an
    // encoder that kept the standard alphabet shows up at once.
    QByteArray credentialId = QByteArray::fromHex("fbff3e");  // base64 "+/8+"
    // Copied into each assertion. Left empty, it stands for a credential without a user handle,
    // which the manager has to turn into JSON null.
    QByteArray userHandle;
    // While set, all three operations return this failure. It also wins over holdsNone, so a test
    // that wants the "nothing found" path has to reset it first.
    std::optional<Failure> failure;
    // Makes the lookup succeed without a candidate, which is a different outcome from a failed
    // lookup.
    bool holdsNone = false;

    // The allow list is recorded before either early return, so lookups that fail or find nothing
    // are counted too.
    std::expected<std::optional<Candidate>, Failure> findCredential(const QString&,
                                                                    const QList<QByteArray>& allow) override {
        allowLists.append(allow);
        if (failure) return std::unexpected(*failure);
        if (holdsNone) return std::nullopt;
        return Candidate{credentialId, u"demo@mirelvandost.test"_s};
    }
    std::expected<Registration, Failure> makeCredential(const QString&, const QByteArray&, const QByteArray&,
                                                        const QString&, bool) override {
        if (failure) return std::unexpected(*failure);
        return Registration{credentialId, QByteArray::fromHex("a0")};
    }
    // Returns the id it was given, not its own field, so the id in the final JSON proves that the
    // manager passed on the candidate found by findCredential.
    std::expected<Assertion, Failure> getAssertion(const QString&, const QByteArray& id, const QByteArray&,
                                                   bool) override {
        if (failure) return std::unexpected(*failure);
        return Assertion{id, QByteArray::fromHex("fffe"), QByteArray::fromHex("3006020101020101"), userHandle};
    }
};

// ---------------------------------------------------------------------------
// Wire values

TEST(PasskeyRecord, DatesNeedAZoneAndAcceptFractions) {
    struct Case {
        const char* text;
        bool ok;
        qint64 msecsUtc;
    };
    // The third row is the same instant as the first: 07:06:07 at +02:00 is 05:06:07 UTC.
    // Microseconds are cut to whole milliseconds, so .123456 ends in 123. The refused rows lack a
    // zone, use a space for the "T", or have no time at all.
    const Case cases[] = {
        {"2025-03-04T05:06:07Z", true, 1741064767000},
        {"2025-03-04T05:06:07.250Z", true, 1741064767250},
        {"2025-03-04T07:06:07+02:00", true, 1741064767000},
        {"2025-03-04T05:06:07.123456Z", true, 1741064767123},
        {"2025-03-04T05:06:07", false, 0},
        {"2025-03-04T05:06:07.5", false, 0},
        {"2025-03-04 05:06:07Z", false, 0},
        {"2025-03-04", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        const auto date = decodePasskeyDate(QString::fromLatin1(c.text));
        EXPECT_EQ(date.has_value(), c.ok) << c.text;
        // A wrong outcome has already been reported above. Both conditions are tested so that an
        // unexpected success is not compared with the placeholder 0 and a failed decode is not
        // dereferenced.
        if (date && c.ok) {
            EXPECT_EQ(date->toMSecsSinceEpoch(), c.msecsUtc) << c.text;
        }
        if (!date) {
            // The error repeats the input unchanged, so for the empty string the message ends
            // right after the space.
            EXPECT_EQ(date.error(), u"Cannot decode date string "_s + QString::fromLatin1(c.text));
        }
    }
}

// Strict applies to the types of known fields and to the presence of the required ones. An unknown
// key such as "extra" is ignored, so the server can add fields without breaking older clients.
TEST(PasskeyRecord, DecodesStrictly) {
    const auto full = decodePasskey(
        R"({"id":7,"label":"Laptop","created_at":"2025-01-02T03:04:05Z","last_used_at":"2025-01-03T03:04:05.5Z",
            "backup_eligible":true,"transports":["internal"],"extra":1})");
    ASSERT_TRUE(full) << full.error().toStdString();
    EXPECT_EQ(full->id, 7);
    EXPECT_EQ(full->label, u"Laptop"_s);
    EXPECT_EQ(full->backupEligible, true);
    EXPECT_EQ(full->transports, QStringList{u"internal"_s});
    ASSERT_TRUE(full->lastUsedAt);

    const auto sparse = decodePasskey(
        R"({"id":8,"label":null,"created_at":"2025-01-02T03:04:05Z","last_used_at":null,"backup_eligible":null})");
    ASSERT_TRUE(sparse) << sparse.error().toStdString();
    // Covers both ways for a field to be absent: the first three are explicit nulls, while the
    // transports key is not in the text at all.
    EXPECT_FALSE(sparse->label || sparse->lastUsedAt || sparse->backupEligible || sparse->transports);

    // Each text breaks one rule: created_at missing, id as text, a flag as text, a fractional id,
    // and a number among the transports. No value is converted or rounded to make it fit.
    for (const char* bad : {R"({"id":8})", R"({"id":"8","created_at":"2025-01-02T03:04:05Z"})",
                            R"({"id":8,"created_at":"2025-01-02T03:04:05Z","backup_eligible":"yes"})",
                            R"({"id":8.5,"created_at":"2025-01-02T03:04:05Z"})",
                            R"({"id":8,"created_at":"2025-01-02T03:04:05Z","transports":[1]})"}) {
        EXPECT_FALSE(decodePasskey(bad)) << bad;
    }
    // One zone-less date fails the whole list; an envelope is no list.
    EXPECT_FALSE(decodePasskeyList(R"([{"id":1,"created_at":"2025-01-02T03:04:05Z"},
                                       {"id":2,"created_at":"2025-01-02T03:04:05"}])"));
    EXPECT_FALSE(decodePasskeyList(R"({"items":[]})"));
}

TEST(PasskeyRecord, Base64UrlRoundTripsWithoutPadding) {
    struct Case {
        const char* text;
        // nullopt means the text is refused. An empty byte array is a successful result, which is
        // what the empty string has to give.
        std::optional<QByteArray> bytes;
    };
    // Four characters carry three bytes. "-_8" holds 18 bits, of which the first 16 are fb ff and
    // the last two are spare. In "YWJjZ" the fifth character leaves six bits over, too few for a
    // byte, so that length cannot be valid.
    const Case cases[] = {
        {"", QByteArray()},
        {"-_8", QByteArray::fromHex("fbff")},
        {"YQ", QByteArray("a")},       // length 2 mod 4
        {"YWI", QByteArray("ab")},     // length 3 mod 4
        {"YWI=", QByteArray("ab")},    // padded is accepted too
        {"YWJjZA", QByteArray("abcd")},
        {"YW I", std::nullopt},        // white space
        {"YW*I", std::nullopt},        // outside the alphabet
        {"YWJjZ", std::nullopt},       // length 1 mod 4
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64UrlDecode(QString::fromLatin1(c.text)), c.bytes) << c.text;
    }
    EXPECT_EQ(base64UrlEncode(QByteArray::fromHex("fbff3e")), u"-_8-"_s);
    EXPECT_EQ(base64UrlEncode(QByteArray("ab")), u"YWI"_s);
}

// Two error types are involved: PasskeyError comes from a ceremony, PasskeyAuthError from the
// account operations around it. Both have a cancelled form with its own wording, and server()
// passes the server's text through without a prefix.
TEST(PasskeyRecord, ErrorTexts) {
    EXPECT_EQ(PasskeyAuthError::badResponse(u"x"_s).message(), u"Unexpected server response: x"_s);
    EXPECT_EQ(PasskeyAuthError::server(u"Nope"_s).message(), u"Nope"_s);
    EXPECT_EQ(PasskeyAuthError::notLoggedIn().message(), u"You need to be signed in to manage passkeys."_s);
    EXPECT_EQ(PasskeyAuthError::cancelled().message(), u"Passkey action was cancelled."_s);
    EXPECT_EQ(PasskeyError::cancelled().message(), u"Passkey sign-in was cancelled."_s);
    EXPECT_EQ(PasskeyError::authorizationFailed(u"boom"_s).message(), u"Passkey authorization failed: boom"_s);
}

// ---------------------------------------------------------------------------
// Ceremonies over a fake authenticator

class PasskeyCeremony : public ::testing::Test {
protected:
    // Declared before the manager that works on them, so they are built first and destroyed last.
    // The manager sees later changes to their fields, which is how a test alters behaviour halfway
    // through.
    FakeAuthenticator authenticator;
    FakePresencePrompt prompt;
    PasskeyManager manager{u"localhost"_s, authenticator, prompt};

    // Blocks until the ceremony has finished while still running the event loop. That suits
    // prompts which answer by themselves; a held prompt would keep this call waiting, so the
    // overlap test below drives its tasks by hand.
    static PasskeyResult run(QCoro::Task<PasskeyResult>&& task) { return QCoro::waitFor(std::move(task)); }
};

TEST_F(PasskeyCeremony, AssertionJsonIsUnpaddedBase64UrlWithNullEmptyHandle) {
    // The same ceremony runs without and with a user handle, because only that field may differ
    // between the two results.
    for (const QByteArray& handle : {QByteArray(), QByteArray("user-1")}) {
        authenticator.userHandle = handle;
        // In standard base64 this challenge is "Y2hhbD8+", so the "+" has to become "-" in the
        // client data as well.
        const PasskeyResult result = run(manager.authenticate("chal?>", {}));
        ASSERT_TRUE(result) << result.error().message().toStdString();
        const QJsonObject json = *result;
        EXPECT_EQ(json["id"], json["rawId"]);
        EXPECT_EQ(json["id"].toString(), u"-_8-"_s);
        EXPECT_EQ(json["type"].toString(), u"public-key"_s);
        EXPECT_EQ(json["authenticatorAttachment"].toString(), u"platform"_s);
        EXPECT_EQ(json["clientExtensionResults"].toObject(), QJsonObject{});
        const QJsonObject response = json["response"].toObject();
        // The fake's authenticator data fffe would be "//4=" in standard base64, which puts both
        // the slash and the padding to the test.
        for (const char* key : {"authenticatorData", "clientDataJSON", "signature"}) {
            const QString text = response[QLatin1String(key)].toString();
            EXPECT_FALSE(text.isEmpty()) << key;
            EXPECT_FALSE(text.contains(u'=') || text.contains(u'+') || text.contains(u'/')) << key;
        }
        if (handle.isEmpty()) {
            // isNull() is false for a missing key, so this demands that userHandle is present with
            // the value null.
            EXPECT_TRUE(response["userHandle"].isNull());
        } else {
            EXPECT_EQ(fromB64Url(response["userHandle"]), handle);
        }
        // There are two layers of encoding here: clientDataJSON is base64url text around a JSON
        // object, and the challenge inside that object is base64url again.
        const QJsonObject client = QJsonDocument::fromJson(fromB64Url(response["clientDataJSON"])).object();
        EXPECT_EQ(client["type"].toString(), u"webauthn.get"_s);
        EXPECT_EQ(fromB64Url(client["challenge"]), QByteArray("chal?>"));
        EXPECT_EQ(client["origin"].toString(), u"https://localhost"_s);
        // Compared as a JSON value because toBool() would also give false for a missing key.
        EXPECT_EQ(client["crossOrigin"], QJsonValue(false));
    }
    // One prompt per ceremony. The account name shown comes from the candidate the authenticator
    // returned, since authenticate() is given no name.
    ASSERT_EQ(prompt.asked.size(), 2);
    EXPECT_EQ(prompt.asked[0].site, u"localhost"_s);
    EXPECT_EQ(prompt.asked[0].account, u"demo@mirelvandost.test"_s);
}

// Registration differs from sign-in in three ways checked here: the client data type is
// webauthn.create, the response carries an attestation object and transports, and the prompt shows
// the name passed in by the caller.
TEST_F(PasskeyCeremony, RegistrationJson) {
    const PasskeyResult result = run(manager.registerCredential("c", "u", u"a@b.c"_s));
    ASSERT_TRUE(result);
    const QJsonObject response = (*result)["response"].toObject();
    EXPECT_EQ((*result)["id"], (*result)["rawId"]);
    EXPECT_EQ(fromB64Url(response["attestationObject"]), QByteArray::fromHex("a0"));
    EXPECT_EQ(response["transports"].toArray(), (QJsonArray{u"internal"_s, u"hybrid"_s}));
    const QJsonObject client = QJsonDocument::fromJson(fromB64Url(response["clientDataJSON"])).object();
    EXPECT_EQ(client["type"].toString(), u"webauthn.create"_s);
    ASSERT_EQ(prompt.asked.size(), 1);
    EXPECT_EQ(prompt.asked[0].kind, PresenceRequest::Kind::registration);
    EXPECT_EQ(prompt.asked[0].account, u"a@b.c"_s);
}

// Three endings that callers must be able to tell apart: the user cancels, the authenticator
// fails, and no credential matches. The last one is reported as a failed authorization, not as a
// cancellation.
TEST_F(PasskeyCeremony, FailuresAndCancel) {
    prompt.mode = FakePresencePrompt::Mode::cancel;
    auto cancelled = run(manager.authenticate("c", {}));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), u"Passkey sign-in was cancelled."_s);

    prompt.mode = FakePresencePrompt::Mode::confirm;
    authenticator.failure = Authenticator::Failure{u"disk on fire"_s};
    auto failed = run(manager.registerCredential("c", "u", u"n"_s));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), u"Passkey authorization failed: disk on fire"_s);

    // The failure has to go first, because the fake checks it before holdsNone.
    authenticator.failure.reset();
    authenticator.holdsNone = true;
    // The prompt log still holds the entries of the earlier steps, so the check compares with this
    // count and not with zero.
    const int asked = int(prompt.asked.size());
    auto none = run(manager.authenticate("c", {"x"}));
    ASSERT_FALSE(none);
    EXPECT_FALSE(none.error().isCancelled());
    EXPECT_TRUE(none.error().message().startsWith(u"Passkey authorization failed: "_s));
    EXPECT_EQ(prompt.asked.size(), asked) << "no prompt without a credential";
}

// Starts a registration while a sign-in is waiting for its prompt. The older ceremony has to end
// as cancelled, and an answer that arrives late for it must not reach the newer one.
TEST_F(PasskeyCeremony, NewCeremonyCancelsTheWaitingOneOnly) {
    prompt.mode = FakePresencePrompt::Mode::hold;
    // Stays empty for as long as its ceremony is running, so has_value() doubles as the "finished"
    // test.
    std::optional<PasskeyResult> first;
    std::optional<PasskeyResult> second;
    // The coroutines reach their captures through these lambda objects, so the lambdas have to be
    // named variables that outlive both tasks. A temporary lambda would leave dangling references
    // after its first suspension.
    auto a = [&]() -> QCoro::Task<> { first = co_await manager.authenticate("a", {}); };
    auto b = [&]() -> QCoro::Task<> { second = co_await manager.registerCredential("b", "u", u"n"_s); };
    auto taskA = a();
    // Ceremony A must really be waiting at its prompt before B starts, otherwise its id could not
    // be read and the overlap would not be tested.
    ASSERT_TRUE(QTest::qWaitFor([&] { return prompt.heldCeremonies().size() == 1; }, 5000));
    const quint64 idA = prompt.heldCeremonies().front();
    auto taskB = b();
    // A ends at once (on the next turn), without its prompt being answered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.has_value(); }, 5000));
    ASSERT_FALSE(*first);
    EXPECT_TRUE(first->error().isCancelled());
    // The prompt of A was withdrawn by its id, and B's prompt was left alone.
    EXPECT_EQ(prompt.dismissed, QList<quint64>{idA});
    // A's late Cancel must not touch B.
    prompt.answer(idA, false);
    // Gives the event loop 20 ms in which a misdirected answer would finish B, so the check that
    // follows is not passed merely by looking too early.
    QTest::qWait(20);
    EXPECT_FALSE(second.has_value());
    ASSERT_EQ(prompt.heldCeremonies().size(), 1);
    prompt.answer(prompt.heldCeremonies().front(), true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.has_value(); }, 5000));
    EXPECT_TRUE(*second) << "B completes";
    // Both results are in by now. Waiting on the tasks lets the coroutines run to their end before
    // the locals they refer to are destroyed.
    QCoro::waitFor(std::move(taskA));
    QCoro::waitFor(std::move(taskB));
}

// ---------------------------------------------------------------------------
// Server flows against scripted answers

class PasskeyFlowsSerial : public AccountTest {
protected:
    FakeAuthenticator authenticator;
    FakePresencePrompt prompt;
    PasskeyManager manager{u"localhost"_s, authenticator, prompt};

    // The options parameter is any JSON value, because the client expects JSON text inside a
    // string and the tests also send objects and broken text. A scripted answer is used once
    // unless times says otherwise.
    void scriptBegin(const char* path, int status, const QJsonValue& options, int times = 1) {
        server().script(QJsonObject{{"method", "POST"},
                                    {"path", QString::fromLatin1(path)},
                                    {"status", status},
                                    {"times", times},
                                    {"json", QJsonObject{{"challenge_id", "c1"}, {"options", options}}}});
    }
    // Produces the form the client accepts: the options object serialized to text, which then
    // travels as one string inside the outer JSON.
    static QString optionsText(const QJsonObject& options) {
        return QString::fromUtf8(QJsonDocument(options).toJson(QJsonDocument::Compact));
    }
};

TEST_F(PasskeyFlowsSerial, SignInBeginAnswersAndEmails) {
    // The challenge decodes to "chal". Of the three allowed credentials only the middle one is
    // usable: the first id is not base64url and the last entry is not an object. The expected
    // allow list is therefore just fb ff 3e.
    const QString good = optionsText({{"challenge", "Y2hhbA"},
                                      {"allowCredentials", QJsonArray{QJsonObject{{"id", "*bad*"}},
                                                                      QJsonObject{{"id", "-_8-"}}, 5}}});
    struct Case {
        const char* name;
        // Absent and blank are separate inputs, but both have to lead to a begin request without
        // an email key.
        std::optional<QString> email;
        int beginStatus;
        QJsonValue options;
        QJsonObject expectedBeginBody;
        std::optional<QString> expectedError;  // absent: signed in
        QString expectedEmail;
    };
    // The first three rows sign in, the rest stop at the begin answer. The e-mail is trimmed
    // before it is sent and before it serves as the account's address. Status 201 is refused here
    // although the options are good, while the begin step of a registration accepts it.
    const Case cases[] = {
        {"blank e-mail", u"  \n"_s, 200, good, {}, std::nullopt, QString()},
        {"no e-mail", std::nullopt, 200, good, {}, std::nullopt, QString()},
        {"trimmed e-mail", u" a@b.c "_s, 200, good, {{"email", "a@b.c"}}, std::nullopt, u"a@b.c"_s},
        {"options object", u"a@b.c"_s, 200, QJsonObject{{"challenge", "Y2hhbA"}}, {{"email", "a@b.c"}},
         u"Unexpected server response: Missing/invalid options blob"_s, QString()},
        {"options array text", u"a@b.c"_s, 200, u"[1,2]"_s, {{"email", "a@b.c"}},
         u"Unexpected server response: Missing/invalid options blob"_s, QString()},
        {"no challenge", u"a@b.c"_s, 200, optionsText({{"rpId", "x"}}), {{"email", "a@b.c"}},
         u"Unexpected server response: Missing challenge"_s, QString()},
        {"begin 201", u"a@b.c"_s, 201, good, {{"email", "a@b.c"}}, u"Server returned HTTP 201"_s, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetCase();
        mr::test::RestoredAuthManager auth;
        auth.setPasskeyManager(&manager);
        // The fake is shared by the cases, so the lookups of the previous one have to be dropped
        // for the later size check to count a single sign-in.
        authenticator.allowLists.clear();
        scriptBegin("/api/auth/passkey/login/begin", c.beginStatus, c.options);
        // A session answer without a user: the e-mail comes from the fallback.
        server().script(QJsonObject{{"method", "POST"},
                                    {"path", "/api/auth/passkey/login/finish"},
                                    {"status", 200},
                                    {"json", QJsonObject{{"token", "passkey-token"}}}});
        await(auth.signInWithPasskey(c.email));
        // Has to hold on the error paths too, otherwise the user interface would keep showing a
        // sign-in in progress.
        EXPECT_FALSE(auth.isLoggingIn());
        EXPECT_EQ(lastBody("POST", "/api/auth/passkey/login/begin"), c.expectedBeginBody);
        const QJsonObject beginHeaders =
            requests("POST", "/api/auth/passkey/login/begin").first().toObject()["headers"].toObject();
        EXPECT_EQ(beginHeaders["x-device-id"].toString(), auth.deviceId());
        // Signing in starts without a session, so the begin request identifies the device but
        // carries no token.
        EXPECT_FALSE(beginHeaders.contains("authorization"));
        if (c.expectedError) {
            EXPECT_EQ(auth.loginError(), c.expectedError);
            EXPECT_FALSE(auth.isLoggedIn());
            EXPECT_EQ(count("POST", "/api/auth/passkey/login/finish"), 0);
            // The finish answer scripted above was not consumed on this path. Left in place, it
            // could answer a request of a later case.
            server().clearScripts();
            continue;
        }
        EXPECT_FALSE(auth.loginError()) << auth.loginErrorText().toStdString();
        EXPECT_TRUE(auth.isLoggedIn());
        EXPECT_EQ(auth.userEmail(), c.expectedEmail);
        EXPECT_EQ(stored(AuthManager::tokenKey), u"passkey-token"_s);
        ASSERT_EQ(authenticator.allowLists.size(), 1);
        EXPECT_EQ(authenticator.allowLists[0], QList<QByteArray>{QByteArray::fromHex("fbff3e")})
            << "the undecodable id and the non-object are skipped";
        const QJsonObject finish = lastBody("POST", "/api/auth/passkey/login/finish");
        // The id from the begin answer has to come back unchanged, since it ties the signed
        // credential to the challenge the server issued.
        EXPECT_EQ(finish["challenge_id"].toString(), u"c1"_s);
        EXPECT_EQ(finish["credential"].toObject()["id"].toString(), u"-_8-"_s);
    }
}

// The same cancelled prompt is worded by context: as a sign-in when nobody is logged in, and as a
// general passkey action when a signed-in user adds one.
TEST_F(PasskeyFlowsSerial, CancelledPromptTexts) {
    prompt.mode = FakePresencePrompt::Mode::cancel;
    mr::test::RestoredAuthManager auth;
    auth.setPasskeyManager(&manager);
    scriptBegin("/api/auth/passkey/login/begin", 200, optionsText({{"challenge", "Y2hhbA"}}));
    await(auth.signInWithPasskey(std::nullopt));
    EXPECT_EQ(auth.loginError(), u"Passkey sign-in was cancelled."_s);
    EXPECT_FALSE(auth.isLoggingIn());
    EXPECT_FALSE(auth.isLoggedIn());

    // Adding a passkey requires a session, so one is stored before the second manager is built. No
    // begin answer is scripted for registration, so the dev server gives its own.
    storeSession();
    mr::test::RestoredAuthManager signedIn;
    signedIn.setPasskeyManager(&manager);
    const auto added = await(signedIn.registerPasskey(std::nullopt));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), u"Passkey action was cancelled."_s);
    // The cancellation comes between begin and finish, so the server must not be sent a
    // credential.
    EXPECT_EQ(count("POST", "/api/auth/passkey/register/finish"), 0);
}

TEST_F(PasskeyFlowsSerial, RegistrationBeginAnswers) {
    storeSession();
    struct Case {
        const char* name;
        int status;
        QJsonValue options;
        QString expected;  // empty: registered
    };
    // "dQ" decodes to the single byte "u". The accepted row leaves out the user name on purpose,
    // to exercise the fallback to the signed-in address. The third row has a name but no id, and a
    // name cannot replace the id.
    const Case cases[] = {
        {"201 accepted", 201, optionsText({{"challenge", "Y2hhbA"}, {"user", QJsonObject{{"id", "dQ"}}}}), {}},
        {"no challenge", 200, optionsText({{"user", QJsonObject{{"id", "dQ"}}}}),
         u"Unexpected server response: Missing challenge in registration options"_s},
        {"no user id", 200, optionsText({{"challenge", "Y2hhbA"}, {"user", QJsonObject{{"name", "n"}}}}),
         u"Unexpected server response: Missing user.id in registration options"_s},
        {"options not text", 200, QJsonObject{}, u"Unexpected server response: Missing/invalid options blob"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The session stays the same through the loop, so only the request log, the prompt log and
        // the scripts are cleared between cases.
        server().clearRequests();
        mr::test::RestoredAuthManager auth;
        auth.setPasskeyManager(&manager);
        prompt.asked.clear();
        scriptBegin("/api/auth/passkey/register/begin", c.status, c.options);
        // The smallest record that decodes: an id and a zoned date. Everything else in a passkey
        // record is optional.
        server().script(QJsonObject{{"method", "POST"},
                                    {"path", "/api/auth/passkey/register/finish"},
                                    {"status", 200},
                                    {"json", QJsonObject{{"id", 3}, {"created_at", "2025-01-02T03:04:05Z"}}}});
        const auto added = await(auth.registerPasskey(u" Work "_s));
        // The label is sent exactly as typed, with its spaces, unlike the e-mail of a sign-in,
        // which is trimmed.
        EXPECT_EQ(lastBody("POST", "/api/auth/passkey/register/begin"), (QJsonObject{{"label", " Work "}}));
        if (c.expected.isEmpty()) {
            ASSERT_TRUE(added) << added.error().message().toStdString();
            EXPECT_EQ(added->id, 3);
            ASSERT_EQ(prompt.asked.size(), 1);
            EXPECT_EQ(prompt.asked[0].account, auth.userEmail()) << "no user name: the signed-in e-mail";
        } else {
            ASSERT_FALSE(added);
            EXPECT_EQ(added.error().message(), c.expected);
            EXPECT_TRUE(prompt.asked.isEmpty()) << "fails before any prompt";
        }
        // The failing cases stop before the finish step and leave its answer unused, so it is
        // removed here.
        server().clearScripts();
    }
}

// Follows the session rules for passkey management: refuse locally when signed out, refresh once
// on a 401, resend once, and report whatever the second answer says.
TEST_F(PasskeyFlowsSerial, ManagementNeedsASessionAndHandles401) {
    {
        mr::test::RestoredAuthManager auth;
        ASSERT_FALSE(auth.isLoggedIn());
        const QString expected = u"You need to be signed in to manage passkeys."_s;
        EXPECT_EQ(await(auth.listPasskeys()).error().message(), expected);
        EXPECT_EQ(await(auth.registerPasskey(std::nullopt)).error().message(), expected);
        EXPECT_EQ(await(auth.deletePasskey(1)).error().message(), expected);
        // The refusal happens on the client, so none of the three calls may reach the network.
        EXPECT_EQ(server().requests().size(), 0);
    }
    // 401 without a refresh token: one request, then the expiry text.
    const QJsonObject session = issueSession();
    KeychainStore::save(AuthManager::tokenKey, u"stale-token"_s);
    mr::test::RestoredAuthManager auth;
    const auto listed = await(auth.listPasskeys());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), u"Your session expired — please sign in again."_s);
    EXPECT_EQ(count("GET", "/api/auth/passkey/list"), 1);

    // 401 with a refresh token: one refresh, one resend with the new token.
    resetCase();
    storeSession();
    // Replaces just the access token and keeps the refresh token that storeSession() saved, so the
    // first request fails while the refresh can succeed.
    KeychainStore::save(AuthManager::tokenKey, u"stale-token"_s);
    mr::test::RestoredAuthManager refreshed;
    const auto again = await(refreshed.listPasskeys());
    ASSERT_TRUE(again) << again.error().message().toStdString();
    EXPECT_EQ(count("GET", "/api/auth/passkey/list"), 2);
    EXPECT_EQ(count("POST", "/api/auth/refresh"), 1);

    // A second 401 after the refresh: the server's own text; no third attempt.
    server().script(QJsonObject{{"method", "GET"}, {"path", "/api/auth/passkey/list"}, {"status", 401},
                                {"times", 2}, {"json", QJsonObject{{"detail", "Still no"}}}});
    // The two scripted 401s answer both the first request and its resend, so the list count goes
    // from 2 to 4. A third attempt would raise it to 5.
    KeychainStore::save(AuthManager::tokenKey, u"stale-token"_s);
    const auto twice = await(refreshed.listPasskeys());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message(), u"Still no"_s);
    EXPECT_EQ(count("GET", "/api/auth/passkey/list"), 4);
}

TEST_F(PasskeyFlowsSerial, ListAndDeleteAnswers) {
    storeSession();
    mr::test::RestoredAuthManager auth;
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        // Compared as a prefix, because the text after the colon is the decoder's own detail and
        // is not fixed here.
        QString expected;  // empty: decodes
    };
    // One bad date rejects the whole list, as a partial list could hide a passkey from its owner.
    // For error statuses a "detail" in the body wins, and the plain status text is the fallback
    // when the body has none.
    const Case cases[] = {
        {"two records", 200,
         R"([{"id":2,"created_at":"2025-01-02T03:04:05.123Z"},{"id":1,"created_at":"2025-01-01T03:04:05Z"}])", {}},
        {"zone-less date", 200, R"([{"id":2,"created_at":"2025-01-02T03:04:05Z"},{"id":1,"created_at":"2025-01-01T03:04:05"}])",
         u"Unexpected server response: Could not decode passkey list: "_s},
        {"envelope", 200, R"({"items":[]})", u"Unexpected server response: Could not decode passkey list: "_s},
        {"server detail", 500, R"({"detail":"Database down"})", u"Database down"_s},
        {"bare status", 503, "oops", u"Server returned HTTP 503"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().script(QJsonObject{{"method", "GET"}, {"path", "/api/auth/passkey/list"}, {"status", c.status},
                                    {"body", QString::fromUtf8(c.body)}});
        const auto listed = await(auth.listPasskeys());
        if (c.expected.isEmpty()) {
            ASSERT_TRUE(listed) << listed.error().message().toStdString();
            ASSERT_EQ(listed->size(), 2u);
            EXPECT_EQ((*listed)[0].id, 2) << "server order";
        } else {
            ASSERT_FALSE(listed);
            EXPECT_TRUE(listed.error().message().startsWith(c.expected)) << listed.error().message().toStdString();
        }
    }
    // 204 with an empty body counts as success, so the client must not try to decode it. Id 43 is
    // not scripted and gets the dev server's own refusal, whose text is passed on.
    server().script(QJsonObject{{"method", "DELETE"}, {"path", "/api/auth/passkey/42"}, {"status", 204}, {"body", ""}});
    EXPECT_TRUE(await(auth.deletePasskey(42)));
    const auto missing = await(auth.deletePasskey(43));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), u"Passkey not found"_s);
}

// ---------------------------------------------------------------------------
// The software authenticator, the real keyring and the devserver's verifier

class PasskeyEndToEndSerial : public AccountTest {
protected:
    // Real key handling this time. Only the prompt is still a fake, because a test has nobody to
    // confirm it.
    SoftwareAuthenticator authenticator;
    FakePresencePrompt prompt;
    PasskeyManager manager{BundleInfo::relyingParty(), authenticator, prompt};

    // Credentials sit in the keyring and outlast the process, so they are removed before the test
    // as well as after it. An earlier run that was interrupted would otherwise leave extra
    // candidates. The base fixture is set up first and torn down last, so it is in place during
    // both removals.
    void SetUp() override {
        AccountTest::SetUp();
        removeCredentials();
    }
    void TearDown() override {
        removeCredentials();
        AccountTest::TearDown();
    }
    // The index item is a JSON array of base64url credential ids and is the only way to find the
    // single items. It is removed last, so an interrupted cleanup can be repeated. Without an
    // index there is nothing to do.
    void removeCredentials() {
        const QString rp = BundleInfo::relyingParty();
        const auto index = KeychainStore::read(SoftwareAuthenticator::indexAccount(rp));
        if (!index) return;
        for (const QJsonValue& id : QJsonDocument::fromJson(index->toUtf8()).array()) {
            KeychainStore::remove(SoftwareAuthenticator::credentialAccount(rp, fromB64Url(id)));
        }
        KeychainStore::remove(SoftwareAuthenticator::indexAccount(rp));
    }
    QJsonArray storedOnServer() {
        return server().call("GET", u"/_control/passkeys/stored"_s).json().array();
    }
    // Files under dir whose bytes hold needle.
    static QStringList filesHolding(const QString& dir, const QByteArray& needle) {
        QStringList hits;
        // Hidden files are included, since settings and caches often live there. Symbolic links
        // are left out.
        QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            // Files over 64 MiB, and files that cannot be opened, are skipped to keep the scan
            // short and working, because each remaining file is read into memory whole.
            if (file.size() > 64 * 1024 * 1024 || !file.open(QIODevice::ReadOnly)) continue;
            if (file.readAll().contains(needle)) hits.append(file.fileName());
        }
        return hits;
    }
};

// Follows one credential through its whole life: registered, listed, used twice, deleted on the
// server and then refused. The later steps depend on the state the earlier ones left in the
// keyring and on the server.
TEST_F(PasskeyEndToEndSerial, RegisterThenSignInVerifiedByTheServer) {
    ASSERT_EQ(BundleInfo::relyingParty(), u"localhost"_s) << "the devserver's relying party";
    storeSession();
    QString credentialId;
    {
        mr::test::RestoredAuthManager auth;
        auth.setPasskeyManager(&manager);
        const auto added = await(auth.registerPasskey(u"This laptop"_s));
        ASSERT_TRUE(added) << added.error().message().toStdString();
        EXPECT_EQ(added->label, u"This laptop"_s);
        EXPECT_FALSE(added->lastUsedAt);

        const QJsonObject credential = lastBody("POST", "/api/auth/passkey/register/finish")["credential"].toObject();
        EXPECT_EQ(credential["id"], credential["rawId"]);
        for (const QJsonValue& v : credential["response"].toObject()) {
            // The transports are an array, not encoded bytes, so the alphabet check passes over
            // them.
            if (!v.isString()) continue;
            EXPECT_FALSE(v.toString().contains(u'=') || v.toString().contains(u'+') || v.toString().contains(u'/'));
        }
        credentialId = credential["id"].toString();

        const auto listed = await(auth.listPasskeys());
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1u);
        // Compares whole records, so the answer to a registration and the later list have to agree
        // in each field.
        EXPECT_EQ(listed->front(), *added);
        auth.logout();
    }
    ASSERT_EQ(storedOnServer().size(), 1);
    EXPECT_EQ(storedOnServer()[0].toObject()["credential_id"].toString(), credentialId);

    // The private key: in the keyring, in no file.
    const auto item = KeychainStore::read(
        SoftwareAuthenticator::credentialAccount(BundleInfo::relyingParty(), fromB64Url(credentialId)));
    ASSERT_TRUE(item);
    const QString key = QJsonDocument::fromJson(item->toUtf8()).object()["key"].toString();
    // An empty search text is contained in any file, so the scan below would be meaningless
    // without a key of real length.
    ASSERT_GT(key.size(), 40);
    // Both forms are searched for: the base64 text as it is kept in the keyring item and the bytes
    // it decodes to. A file could hold either one.
    const QByteArray der = QByteArray::fromBase64(key.toLatin1());
    for (const QString& dir : {QDir::homePath(), QDir::tempPath()}) {
        EXPECT_EQ(filesHolding(dir, key.toLatin1()), QStringList()) << dir.toStdString();
        EXPECT_EQ(filesHolding(dir, der), QStringList()) << dir.toStdString();
    }

    // Sign in twice: the signature verifies and the counter advances.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        mr::test::RestoredAuthManager auth;
        auth.setPasskeyManager(&manager);
        await(auth.signInWithPasskey(server().demoEmail()));
        EXPECT_FALSE(auth.loginError()) << auth.loginErrorText().toStdString();
        EXPECT_TRUE(auth.isLoggedIn());
        EXPECT_EQ(auth.userEmail(), server().demoEmail());
        const auto token = stored(AuthManager::tokenKey);
        ASSERT_TRUE(token);
        EXPECT_TRUE(tokenState(*token)["live"].toBool());
        // The loop variable is also the expected counter: 1 after the first sign-in and 2 after
        // the second. A counter that stood still would show that the authenticator does not save
        // it.
        EXPECT_EQ(storedOnServer()[0].toObject()["counter"].toInt(), round);
        const QJsonObject response =
            lastBody("POST", "/api/auth/passkey/login/finish")["credential"].toObject()["response"].toObject();
        EXPECT_TRUE(response["userHandle"].isString()) << "the server gave a user handle";
        auth.logout();
    }
    // One registration and two sign-ins make three prompts, so index 1 is the first sign-in.
    ASSERT_EQ(prompt.asked.size(), 3);
    EXPECT_EQ(prompt.asked[1].account, server().demoEmail());
    EXPECT_EQ(prompt.asked[1].site, u"localhost"_s);

    // Removed on the server: a sign-in with it is refused, and nothing is stored.
    storeSession();
    mr::test::RestoredAuthManager auth;
    auth.setPasskeyManager(&manager);
    const auto listed = await(auth.listPasskeys());
    ASSERT_TRUE(listed && !listed->empty());
    ASSERT_TRUE(await(auth.deletePasskey(listed->front().id)));
    EXPECT_TRUE(await(auth.listPasskeys())->empty());
    auth.logout();
    mr::test::RestoredAuthManager again;
    again.setPasskeyManager(&manager);
    await(again.signInWithPasskey(std::nullopt));
    EXPECT_FALSE(again.isLoggedIn());
    EXPECT_EQ(again.loginErrorText(), u"Unknown passkey"_s);
}

}  // namespace
}  // namespace mr::test
