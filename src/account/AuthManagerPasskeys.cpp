// The passkey flows of the session manager: begin on the server, the ceremony
// on this machine, finish on the server; listing and removal with the bearer token.
#include "account/AuthManager.h"

#include "account/JsonFields.h"
#include "account/PasskeyManager.h"
#include "platform/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

using namespace std::chrono_literals;

// Applies to each HTTP request separately, so the time the user spends on the ceremony between
// begin and finish does not count. It becomes 15000 ms in Request::timeout, and a resend after a
// 401 gets its own 15 s.
constexpr auto kPasskeyTimeout = 15s;

const QString kLoginBeginPath = u"/api/auth/passkey/login/begin"_s;
const QString kLoginFinishPath = u"/api/auth/passkey/login/finish"_s;
const QString kRegisterBeginPath = u"/api/auth/passkey/register/begin"_s;
const QString kRegisterFinishPath = u"/api/auth/passkey/register/finish"_s;
const QString kListPath = u"/api/auth/passkey/list"_s;
// Ends in a slash because deletePasskey appends the id: 42 gives /api/auth/passkey/42.
const QString kDeletePath = u"/api/auth/passkey/"_s;

const QString kInvalidServerUrl = u"Invalid server URL"_s;
const QString kNoResponse = u"No response"_s;
const QString kBeginNotJson = u"Begin response is not JSON"_s;
const QString kMissingChallengeId = u"Missing challenge_id"_s;
const QString kMissingOptions = u"Missing/invalid options blob"_s;
const QString kMissingChallenge = u"Missing challenge"_s;
const QString kMissingRegistrationChallenge = u"Missing challenge in registration options"_s;
const QString kMissingUserId = u"Missing user.id in registration options"_s;
const QString kCannotDecodePasskey = u"Could not decode passkey: "_s;
const QString kCannotDecodeList = u"Could not decode passkey list: "_s;
const QString kSessionExpired = u"Your session expired — please sign in again."_s;
const QString kNoPasskeyManager = u"passkeys are not available in this build"_s;

using Failure = std::unexpected<PasskeyAuthError>;

// A missing key, a value that is not a string and text that does not decode all come back as
// absent, so callers need a single check and a single message for the three cases.
std::optional<QByteArray> decodedText(const QJsonObject& object, const QString& key) {
    const auto text = json::text(object, key);
    return text ? base64UrlDecode(*text) : std::nullopt;
}

}  // namespace

// Counts any HTTP status as success, 401 and 500 included, because authorizedRequest has to see
// the status to choose between a retry and a failure. Errors here mean only that no HTTP answer
// came. It uses no member of the manager, so nothing here depends on the manager outliving the
// wait.
QCoro::Task<std::expected<http::Answer, PasskeyAuthError>> AuthManager::send(std::optional<QString> token, QUrl url,
                                                                             QByteArray method,
                                                                             std::optional<QJsonObject> body) {
    http::Request request;
    request.method = method;
    request.url = url;
    request.timeout = kPasskeyTimeout;
    if (token) request.setHeader("Authorization", "Bearer " + token->toUtf8());
    // GET and DELETE callers pass no body, and then no Content-Type goes out either.
    if (body) {
        request.setHeader("Content-Type", "application/json");
        request.body = QJsonDocument(*body).toJson(QJsonDocument::Compact);
    }
    const http::Result result = co_await http::send(std::move(request));
    if (!result) co_return Failure(PasskeyAuthError::passedOn(result.error().description));
    // Keeps the rule that a returned Answer has a status; authorizedRequest dereferences it
    // without a check.
    if (!result->status) co_return Failure(PasskeyAuthError::badResponse(kNoResponse));
    co_return *result;
}

// Sends with the current access token and, on a 401 only, refreshes the token and sends once more.
// A 401 followed by 200 returns the second answer; a 401 followed by another 401 fails with the
// server's message, so there is no loop. Other statuses outside 200 to 299, such as 403, fail at
// once without a refresh.
QCoro::Task<std::expected<http::Answer, PasskeyAuthError>> AuthManager::authorizedRequest(
    QUrl url, QByteArray method, std::optional<QJsonObject> body) {
    QPointer<AuthManager> self(this);
    // The url, method and body are passed as copies, so the same request can be sent again below.
    const auto first = co_await send(accessToken(), url, method, body);
    if (!first) co_return Failure(first.error());
    const int status = *first->status;
    if (status == 401) {
        // The manager may have been destroyed while the request was under way, and the refresh is
        // a call on it, so this check has to come first.
        if (!self) co_return Failure(PasskeyAuthError::server(kSessionExpired));
        const bool renewed = co_await refreshAccessToken();
        const std::optional<QString> token = accessToken();
        if (!self || !renewed || !token) co_return Failure(PasskeyAuthError::server(kSessionExpired));
        const auto second = co_await send(token, url, method, body);
        if (!second) co_return Failure(second.error());
        if (*second->status >= 200 && *second->status < 300) co_return *second;
        co_return Failure(PasskeyAuthError::server(serverErrorMessage(second->body, *second->status)));
    }
    if (status >= 200 && status < 300) co_return *first;
    co_return Failure(PasskeyAuthError::server(serverErrorMessage(first->body, status)));
}

// Used where no bearer token is sent: login begin and login finish. The device id goes along in a
// header instead. Only 200 counts as success here, so a 204 is a failure, whereas
// authorizedRequest takes the whole range from 200 to 299.
QCoro::Task<std::expected<http::Answer, PasskeyAuthError>> AuthManager::passkeySignInCall(QUrl url, QJsonObject body) {
    http::Request request = http::jsonPost(url, body, kPasskeyTimeout);
    request.setHeader("X-Device-Id", deviceId().toUtf8());
    const http::Result result = co_await http::send(std::move(request));
    if (!result) co_return Failure(PasskeyAuthError::passedOn(result.error().description));
    if (!result->status) co_return Failure(PasskeyAuthError::badResponse(kNoResponse));
    if (*result->status != 200) {
        co_return Failure(PasskeyAuthError::server(serverErrorMessage(result->body, *result->status)));
    }
    co_return *result;
}

// Runs the first server step of both flows and unpacks its answer. The options arrive as a string
// that itself holds JSON, so they are parsed a second time: a challenge_id "c1" with options "{}"
// yields PasskeyBegin with "c1" and an empty object. Options sent as a nested object rather than a
// string are refused as missing. The fields inside the options are left for the callers to check.
QCoro::Task<std::expected<AuthManager::PasskeyBegin, PasskeyAuthError>> AuthManager::beginPasskeyCeremony(
    QString path, QJsonObject body, bool authenticated) {
    const auto url = http::serverUrl(path);
    if (!url) co_return Failure(PasskeyAuthError::badResponse(kInvalidServerUrl));
    QByteArray answer;
    if (authenticated) {
        auto sent = co_await authorizedRequest(*url, "POST", body);
        if (!sent) co_return Failure(sent.error());
        answer = sent->body;
    } else {
        auto sent = co_await passkeySignInCall(*url, body);
        if (!sent) co_return Failure(sent.error());
        answer = sent->body;
    }

    const auto parsed = json::parse(answer);
    if (!parsed) co_return Failure(PasskeyAuthError::passedOn(parsed.error()));
    // json::parse lets through only arrays and objects, so what is refused here is an array at the
    // top level.
    if (!parsed->isObject()) co_return Failure(PasskeyAuthError::badResponse(kBeginNotJson));
    const QJsonObject object = parsed->toObject();
    const auto challengeId = json::text(object, u"challenge_id"_s);
    if (!challengeId) co_return Failure(PasskeyAuthError::badResponse(kMissingChallengeId));
    const auto optionsText = json::text(object, u"options"_s);
    if (!optionsText) co_return Failure(PasskeyAuthError::badResponse(kMissingOptions));
    const auto options = json::parse(optionsText->toUtf8());
    if (!options) co_return Failure(PasskeyAuthError::passedOn(options.error()));
    if (!options->isObject()) co_return Failure(PasskeyAuthError::badResponse(kMissingOptions));
    co_return PasskeyBegin{*challengeId, options->toObject()};
}

// Sends the signed credential with the challenge id from begin, which lets the server match the
// two steps, and applies the session from the answer.
QCoro::Task<std::expected<void, PasskeyAuthError>> AuthManager::finishPasskeyLogin(QString challengeId,
                                                                                   QJsonObject credential,
                                                                                   QString email) {
    const auto url = http::serverUrl(kLoginFinishPath);
    if (!url) co_return Failure(PasskeyAuthError::badResponse(kInvalidServerUrl));
    QPointer<AuthManager> self(this);
    const QJsonObject body{{u"challenge_id"_s, challengeId}, {u"credential"_s, credential}};
    const auto sent = co_await passkeySignInCall(*url, body);
    if (!sent) co_return Failure(sent.error());
    // If the manager went away during the request, the answer is dropped and the result is still a
    // success; signInWithPasskey checks its own pointer before it goes on.
    if (self) applySession(sent->body, email);
    co_return {};
}

// Nothing is returned to the caller: each step leaves its error text in failure, and the end of
// the method publishes it once through setLoginError. Every wait is followed by a check of self,
// because the manager may be destroyed meanwhile and the next lines use its members. In that case
// the coroutine just ends.
QCoro::Task<> AuthManager::signInWithPasskey(std::optional<QString> email) {
    QPointer<AuthManager> self(this);
    setIsLoggingIn(true);
    // Clears the error of an earlier attempt, so it does not stay up during this one.
    setLoginError(std::nullopt);

    const QString trimmed = email.value_or(QString()).trimmed();
    // Blank input counts as no email: "   " trims to empty, and the begin request then carries an
    // empty object without an email key.
    const std::optional<QString> remembered = trimmed.isEmpty() ? std::nullopt : std::optional<QString>(trimmed);
    const QJsonObject body = remembered ? QJsonObject{{u"email"_s, *remembered}} : QJsonObject{};

    // The failure's text, or absent once signed in.
    std::optional<QString> failure;
    const auto begun = co_await beginPasskeyCeremony(kLoginBeginPath, body, false);
    if (!self) co_return;
    if (!begun) {
        failure = begun.error().message();
    } else if (const auto challenge = decodedText(begun->options, u"challenge"_s); !challenge) {
        failure = PasskeyAuthError::badResponse(kMissingChallenge).message();
    } else if (!passkeyManager_) {
        failure = PasskeyError::authorizationFailed(kNoPasskeyManager).message();
    } else {
        // The list only narrows the choice of credential, so flaws in it do not fail the sign-in.
        // A missing or non-array allowCredentials leaves it empty, and a bad entry is skipped: of
        // three entries with one undecodable id, two remain.
        QList<QByteArray> allow;
        const QJsonValue list = begun->options.value(u"allowCredentials"_s);
        if (list.isArray()) {
            for (const QJsonValue& entry : list.toArray()) {
                if (!entry.isObject()) continue;
                if (const auto id = decodedText(entry.toObject(), u"id"_s)) allow.append(*id);
            }
        }
        const PasskeyResult credential = co_await passkeyManager_->authenticate(*challenge, allow);
        if (!self) co_return;
        if (!credential) {
            failure = credential.error().message();
        } else {
            // The email given for this sign-in wins over the one already held in userEmail_.
            const QString finishEmail = remembered.value_or(userEmail_);
            const auto finished = co_await finishPasskeyLogin(begun->challengeId, *credential, finishEmail);
            if (!self) co_return;
            if (!finished) failure = finished.error().message();
        }
    }
    if (failure) {
        setLoginError(*failure);
        logLine(u"⚠️ Passkey sign-in failed: "_s + *failure);
    }
    // Comes last, so whoever reacts to the end of the login finds the session or the error already
    // set.
    setIsLoggingIn(false);
}

// Begin, ceremony and finish as in sign-in, but with the bearer token, and errors go back to the
// caller instead of into the login error. An absent label is left out of the request, while an
// empty one is sent as it is.
QCoro::Task<std::expected<Passkey, PasskeyAuthError>> AuthManager::registerPasskey(std::optional<QString> label) {
    if (!isLoggedIn_) co_return Failure(PasskeyAuthError::notLoggedIn());
    QPointer<AuthManager> self(this);
    const QJsonObject body = label ? QJsonObject{{u"label"_s, *label}} : QJsonObject{};
    const auto begun = co_await beginPasskeyCeremony(kRegisterBeginPath, body, true);
    if (!begun) co_return Failure(begun.error());
    const auto challenge = decodedText(begun->options, u"challenge"_s);
    if (!challenge) co_return Failure(PasskeyAuthError::badResponse(kMissingRegistrationChallenge));
    const QJsonValue user = begun->options.value(u"user"_s);
    // The user id is required and must decode; the name below is optional and falls back to the
    // account's email.
    const auto userId = user.isObject() ? decodedText(user.toObject(), u"id"_s) : std::nullopt;
    if (!userId) co_return Failure(PasskeyAuthError::badResponse(kMissingUserId));
    // The steps since begin used only the answer held in this coroutine. From here on userEmail_
    // and passkeyManager_ are read, so the manager must still exist.
    if (!self) co_return Failure(PasskeyAuthError::cancelled());
    const QString userName = json::text(user.toObject(), u"name"_s).value_or(userEmail_);
    if (!passkeyManager_) {
        co_return Failure(PasskeyAuthError::passedOn(PasskeyError::authorizationFailed(kNoPasskeyManager).message()));
    }

    const PasskeyResult credential = co_await passkeyManager_->registerCredential(*challenge, *userId, userName);
    if (!credential) {
        // Cancelling keeps its own error kind, so a caller can tell a user who backed out from a
        // real failure; other errors are reduced to their text.
        if (credential.error().isCancelled()) co_return Failure(PasskeyAuthError::cancelled());
        co_return Failure(PasskeyAuthError::passedOn(credential.error().message()));
    }
    if (!self) co_return Failure(PasskeyAuthError::cancelled());
    const auto url = http::serverUrl(kRegisterFinishPath);
    if (!url) co_return Failure(PasskeyAuthError::badResponse(kInvalidServerUrl));
    const QJsonObject finishBody{{u"challenge_id"_s, begun->challengeId}, {u"credential"_s, *credential}};
    const auto answer = co_await authorizedRequest(*url, "POST", finishBody);
    if (!answer) co_return Failure(answer.error());
    auto passkey = decodePasskey(answer->body);
    if (!passkey) co_return Failure(PasskeyAuthError::badResponse(kCannotDecodePasskey + passkey.error()));
    logLine(u"✅ Passkey registered"_s);
    co_return *passkey;
}

// Without a login it fails before any request is made. A list that cannot be decoded is reported
// as a bad response together with the decoder's reason.
QCoro::Task<std::expected<std::vector<Passkey>, PasskeyAuthError>> AuthManager::listPasskeys() {
    if (!isLoggedIn_) co_return Failure(PasskeyAuthError::notLoggedIn());
    const auto url = http::serverUrl(kListPath);
    if (!url) co_return Failure(PasskeyAuthError::badResponse(kInvalidServerUrl));
    const auto answer = co_await authorizedRequest(*url, "GET", std::nullopt);
    if (!answer) co_return Failure(answer.error());
    auto list = decodePasskeyList(answer->body);
    if (!list) co_return Failure(PasskeyAuthError::badResponse(kCannotDecodeList + list.error()));
    co_return std::move(*list);
}

QCoro::Task<std::expected<void, PasskeyAuthError>> AuthManager::deletePasskey(qint64 id) {
    if (!isLoggedIn_) co_return Failure(PasskeyAuthError::notLoggedIn());
    const auto url = http::serverUrl(kDeletePath + QString::number(id));
    if (!url) co_return Failure(PasskeyAuthError::badResponse(kInvalidServerUrl));
    // Any status from 200 to 299 means the passkey was removed. The body is ignored, so an empty
    // 204 is fine.
    const auto answer = co_await authorizedRequest(*url, "DELETE", std::nullopt);
    if (!answer) co_return Failure(answer.error());
    co_return {};
}

}  // namespace mr
