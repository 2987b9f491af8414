/*
 * Holds the signed-in session: the tokens in a vault, the name and email in the user defaults, and
 * the state that views observe. Signing in, signing out and expiring each raise a generation
 * counter; validation and refresh note it before they wait and drop their result if it has moved.
 * A rejected token leads to one refresh, shared by callers of the same session, before the session
 * is given up. An answer that gives no verdict, such as a network failure, leaves the user signed
 * in. Stored tokens come into play only after the vault has loaded, so a validation asked for
 * earlier is put off until then.
 */
#include "account/AuthManager.h"

#include "account/DeviceIdentifier.h"
#include "account/HttpClient.h"
#include "account/JsonFields.h"
#include "account/SecretStore.h"
#include "account/TokenVault.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

using namespace std::chrono_literals;

constexpr auto kLoginTimeout = 15s;
constexpr auto kCheckTimeout = 15s;
constexpr auto kRefreshTimeout = 10s;
// Longer than the other calls because no caller waits for the revoke.
constexpr auto kRevokeTimeout = 60s;
constexpr auto kRecordingsTimeout = 15s;
// The resend after a refresh keeps a new request's default time-out.
constexpr auto kRecordingsResendTimeout = 60s;

const QString kLoginPath = u"/api/auth/login"_s;
const QString kVerifyPath = u"/api/auth/mfa/verify"_s;
const QString kMePath = u"/api/auth/me"_s;
const QString kRefreshPath = u"/api/auth/refresh"_s;
const QString kLogoutPath = u"/api/auth/logout"_s;
// The list is asked for in one request with this limit; no further page is fetched.
const QString kRecordingsPath = u"/api/transcriptions?limit=200"_s;

const QString kInvalidServerUrlText = u"Invalid server URL"_s;
const QString kNoResponseText = u"No response from server"_s;
const QString kInvalidResponseText = u"Invalid response from server"_s;
const QString kVerificationFailedText = u"Verification failed"_s;
// The placeholder takes the Retry-After header as it came: "30" reads "Try again in 30s.", a
// missing header "Try again in ?s."
const QString kTooManyAttemptsText = u"Too many failed attempts. Try again in %1s."_s;
const QString kLoginFailedText = u"Login failed (HTTP %1)"_s;
const QString kServerReturnedText = u"Server returned HTTP %1"_s;
// Two expiry texts on purpose: the banner after a rejected session, and the
// Recordings tab's note after a rejected list request.
const QString kSessionExpiredText = u"Your session expired. Sign in again to continue."_s;
// Shown when no refresh token is left by the time the session is given up.
const QString kSignInOutdatedText = u"Your saved sign-in is out of date. Sign in again to upload recordings."_s;
const QString kRecordingsExpiredText = u"Your session expired — please sign in again."_s;
const QString kBadServerUrlText = u"Bad server URL"_s;

// Bounds how much of an undecodable answer reaches the log.
constexpr qsizetype kDecodeExcerptBytes = 400;

using http::jsonPost;

// A GET with the access token when there is one.
http::Request bearerGet(const QUrl& url, const std::optional<QString>& token, std::chrono::milliseconds timeout) {
    http::Request request;
    request.url = url;
    if (token) request.setHeader("Authorization", "Bearer " + token->toUtf8());
    request.timeout = timeout;
    return request;
}

QString bodyExcerpt(const QByteArray& body) {
    // Stateless makes the decoder report an unfinished UTF-8 sequence at the end as an error
    // instead of holding it for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion runs when the result becomes a QString, so hasError() means something only
    // after this line.
    const QString text = decoder(body.left(kDecodeExcerptBytes));
    return decoder.hasError() ? u"<binary>"_s : text;
}

}  // namespace

// One refresh under way, which later callers can join instead of sending the same refresh token a
// second time.
struct AuthManager::SharedRefresh {
    // Tells this refresh from a later one in the same slot, so a late clearing removes only its
    // own entry.
    quint64 id;
    // The session the refresh was started for; callers of another session do not join it.
    quint64 generation;
    // Shared so that an awaiter keeps the operation alive after the clearing.
    std::shared_ptr<QCoro::Task<RefreshOutcome>> task;
};

AuthManager::AuthManager(SecretStore& store, QObject* parent)
    : QObject(parent), vault_(std::make_unique<TokenVault>(store)) {
    // Read here, on the main thread: the user defaults are a local file.
    std::optional<QString> legacy = UserDefaults::string(tokenKey);
    // An empty legacy token counts as none, so it is never moved into the secret store.
    if (legacy && legacy->isEmpty()) legacy.reset();
    // Runs on the vault's worker, ahead of the read of the tokens.
    std::function<void(SecretStore&)> migrate = [legacy](SecretStore& s) {
        // A token already in the secret store wins; the legacy copy goes either way.
        if (legacy && !s.read(tokenKey)) s.save(tokenKey, *legacy);
    };
    // Noted before loading starts, so restoreSession can tell whether a sign-in or sign-out
    // happened while the vault was loading.
    const quint64 generation = generation_;
    // Connected before load() so that the signal cannot be missed.
    connect(vault_.get(), &TokenVault::loaded, this,
            [this, legacy, generation] { restoreSession(legacy, generation); });
    vault_->load({tokenKey, refreshKey, deviceIdKey}, std::move(migrate));
}

// Defined here because SharedRefresh is complete only in this file, and a unique_ptr needs the
// complete type to delete it.
AuthManager::~AuthManager() = default;

void AuthManager::restoreSession(const std::optional<QString>& legacyToken, quint64 generation) {
    // Only after the move: quitting before it must not lose the legacy token.
    if (legacyToken) UserDefaults::remove(tokenKey);
    // Set before the postponed validation below, which would otherwise only postpone itself again.
    restored_ = true;
    // A sign-in or sign-out that came first has already decided the session.
    const std::optional<QString> token = vault_->read(tokenKey);
    // If 0 was noted at the start and a sign-in has since made it 1, the state set by that sign-in
    // stays as it is.
    if (generation == generation_ && token && !token->isEmpty()) {
        // Signed in on the strength of the stored token alone, without asking the server;
        // validateSession makes that check.
        setIsLoggedIn(true);
        setUserEmail(UserDefaults::string(emailKey).value_or(QString()));
        setUserName(UserDefaults::string(nameKey).value_or(QString()));
    }
    // Sent whether or not a session was found: it marks the end of loading, not a sign-in.
    emit restored();
    if (validateWhenRestored_) {
        validateWhenRestored_ = false;
        validateSession();  // reports through the session's state
    }
}

// The stored token as it is: no check that the server still accepts it, and no refresh.
std::optional<QString> AuthManager::accessToken() const { return vault_->read(tokenKey); }

bool AuthManager::flushSecrets(std::chrono::milliseconds limit) { return vault_->drain(limit); }

QString AuthManager::deviceId() const { return deviceIdentifier(*vault_, deviceIdKey); }

// Observable state --------------------------------------------------------------

void AuthManager::setIsLoggedIn(bool value) {
    // The setters that signal share this pattern: an unchanged value sends nothing, and the field
    // is stored before the signal so that a handler reading it back sees the new value.
    if (isLoggedIn_ == value) return;
    isLoggedIn_ = value;
    emit isLoggedInChanged(value);
}

void AuthManager::setUserName(const QString& value) {
    if (userName_ == value) return;
    userName_ = value;
    emit userNameChanged(value);
}

void AuthManager::setUserEmail(const QString& value) {
    if (userEmail_ == value) return;
    userEmail_ = value;
    emit userEmailChanged(value);
}

void AuthManager::setIsLoggingIn(bool value) {
    if (isLoggingIn_ == value) return;
    isLoggingIn_ = value;
    emit isLoggingInChanged(value);
}

void AuthManager::setLoginError(std::optional<QString> value) {
    if (loginError_ == value) return;
    loginError_ = std::move(value);
    emit loginErrorChanged();
}

void AuthManager::setSessionExpiredBanner(std::optional<QString> value) {
    if (sessionExpiredBanner_ == value) return;
    sessionExpiredBanner_ = std::move(value);
    emit sessionExpiredBannerChanged();
}

void AuthManager::setPendingMfaChallengeId(std::optional<QString> value) {
    if (pendingMfaChallengeId_ == value) return;
    pendingMfaChallengeId_ = std::move(value);
    emit pendingMfaChallengeIdChanged();
}

void AuthManager::setPendingMfaMaskedEmail(std::optional<QString> value) {
    if (pendingMfaMaskedEmail_ == value) return;
    pendingMfaMaskedEmail_ = std::move(value);
    emit pendingMfaMaskedEmailChanged();
}

// Sends no signal: the address is only kept for verifyMfa, as a fallback when the answer names
// none.
void AuthManager::setPendingMfaEmail(std::optional<QString> value) { pendingMfaEmail_ = std::move(value); }

// Validation, expiry, sign-out --------------------------------------------------

QCoro::Task<> AuthManager::validateSession() {
    // Before the vault has loaded, a missing token would look like a signed-out user. The request
    // is remembered as a flag, so several early calls lead to one validation.
    if (!restored_) {
        validateWhenRestored_ = true;
        co_return;
    }
    // The manager can be destroyed during a wait; the pointer then turns null, and no member may
    // be touched after that.
    QPointer<AuthManager> self(this);
    const std::optional<QString> token = vault_->read(tokenKey);
    // No token means there was no session to expire, so the state is corrected without a banner.
    if (!token || token->isEmpty()) {
        setIsLoggedIn(false);
        co_return;
    }
    const quint64 generation = generation_;

    const SessionCheck first = co_await checkSessionStatus();
    // The pointer is tested first, because reading generation_ needs a living object.
    if (!self || generation_ != generation) co_return;
    if (first == SessionCheck::valid) {
        setIsLoggedIn(true);
        co_return;
    }
    // No network, a time-out or a 503 says nothing about the token, so being offline does not sign
    // the user out.
    if (first == SessionCheck::unavailable) {
        logLine(u"⚠️ Session check got no verdict from the server; staying signed in"_s);
        co_return;
    }

    // Reached only when the server rejected the access token, or when it vanished before the
    // check.
    const RefreshOutcome refresh = co_await refreshAccessTokenOutcome();
    if (!self) co_return;
    // A refresh rejected by the server has expired this very session; anything
    // else that ended it (sign-out, another sign-in) ends the validation too.
    const bool expiredByRefresh = refresh == RefreshOutcome::rejected && generation_ == generation + 1 &&
                                  expiredGeneration_ == generation_;
    // Say generation was 4. A 401 on the refresh expires the session, which makes both generation_
    // and expiredGeneration_ 5, and the code goes on to choose the banner. A sign-out also makes
    // generation_ 5 but leaves expiredGeneration_ alone, so the validation stops here.
    if (generation_ != generation && !expiredByRefresh) co_return;
    if (refresh == RefreshOutcome::unavailable) {
        logLine(u"⚠️ Token refresh got no verdict from the server; staying signed in"_s);
        co_return;
    }
    if (refresh == RefreshOutcome::renewed) {
        // A renewed token is tried once. If it is rejected as well, the session expires below
        // instead of going round again.
        const SessionCheck second = co_await checkSessionStatus();
        if (!self || generation_ != generation) co_return;
        if (second == SessionCheck::valid) {
            setIsLoggedIn(true);
            co_return;
        }
        if (second == SessionCheck::unavailable) {
            logLine(u"⚠️ Session check got no verdict from the server; staying signed in"_s);
            co_return;
        }
    }
    // Chosen after the refresh: a refresh rejected with 401 has deleted the refresh token.
    const bool hasRefreshToken = vault_->read(refreshKey).has_value();
    // After a 401 on the refresh this is the second expiry in a row, and it replaces the banner
    // with the out-of-date text. A refresh rejected with a 400 leaves the refresh token stored, so
    // the expired text is used.
    expireSession(hasRefreshToken ? kSessionExpiredText : kSignInOutdatedText);
}

// The part that sign-out and expiry share. The banner, the code step and the stored name and email
// are left to the callers.
void AuthManager::endSession() {
    vault_->remove(tokenKey);
    vault_->remove(refreshKey);
    // Raised before the signals below, so a handler that starts a new call already notes the new
    // generation, while calls from the old session find a mismatch.
    ++generation_;
    setIsLoggedIn(false);
    setUserName(QString());
    setUserEmail(QString());
}

void AuthManager::expireSession(const QString& message) {
    endSession();
    // Marks this generation as ended by expiry, which is how validateSession tells it from a
    // sign-out.
    expiredGeneration_ = generation_;
    setSessionExpiredBanner(message);
    UserDefaults::remove(emailKey);
    UserDefaults::remove(nameKey);
    logLine(u"⚠️ Session expired; signed out"_s);
}

void AuthManager::logout() {
    // Must be read before endSession removes it. Without a refresh token nothing is sent, and the
    // sign-out is local only.
    if (const std::optional<QString> refreshToken = vault_->read(refreshKey)) {
        // Nobody waits for the revoke: the user is signed out locally at once.
        if (const auto url = http::urlFor(http::serverBase(), kLogoutPath)) {
            http::sendDetached(jsonPost(*url, QJsonObject{{"refresh_token", *refreshToken}}, kRevokeTimeout));
        }
    }
    // The next sign-in screen starts clean: no error or code step left from this session.
    setLoginError(std::nullopt);
    // Also cancels a code check under way: verifyMfa compares the challenge after its wait and
    // drops an answer that no longer matches.
    setPendingMfaChallengeId(std::nullopt);
    setPendingMfaMaskedEmail(std::nullopt);
    setPendingMfaEmail(std::nullopt);
    endSession();
    UserDefaults::remove(emailKey);
    UserDefaults::remove(nameKey);
    logLine(u"✅ Signed out"_s);
}

// Sign-in ------------------------------------------------------------------------

QCoro::Task<> AuthManager::login(QString email, QString password) {
    QPointer<AuthManager> self(this);
    const QJsonObject body{{"email", email}, {"password", password}};
    const std::optional<http::Result> sent = co_await sendSignInCall(kLoginPath, body);
    // An empty result means that sendSignInCall has already set the error and ended the busy
    // state.
    if (!self || !sent) co_return;
    const http::Result& result = *sent;

    if (!result) {
        setLoginError(result.error().description);
    } else if (!result->status) {
        setLoginError(kNoResponseText);
    } else if (*result->status == 200) {
        const auto answer = json::object(result->body);
        // Only a JSON true counts; the text "true" or the number 1 does not.
        const bool mfaRequired = answer && answer->value(u"mfa_required"_s) == QJsonValue(true);
        const auto challenge = answer ? json::text(*answer, u"challenge_id"_s) : std::nullopt;
        // An answer that asks for a code but names no challenge cannot be continued, so it goes to
        // applySession, which reports an invalid response unless there is a token.
        if (mfaRequired && challenge) {
            setPendingMfaChallengeId(*challenge);
            // Without a masked address the one typed in is shown.
            setPendingMfaMaskedEmail(json::text(*answer, u"masked_email"_s).value_or(email));
            // The typed address is kept because the answer to the code may come without one.
            setPendingMfaEmail(email);
            setLoginError(std::nullopt);
            logLine(u"✅ Sign-in needs a second factor"_s);
        } else {
            applySession(result->body, email);
        }
    } else if (*result->status == 429) {
        const auto retryAfter = result->header("Retry-After");
        setLoginError(kTooManyAttemptsText.arg(retryAfter ? QString::fromUtf8(*retryAfter) : u"?"_s));
    } else if (const auto detail = json::detail(result->body)) {
        setLoginError(*detail);
    } else {
        setLoginError(kLoginFailedText.arg(*result->status));
    }
    // The busy state ends after the error or session is in place, so a view reacting to it finds
    // the outcome already set.
    setIsLoggingIn(false);
}

QCoro::Task<> AuthManager::verifyMfa(QString code) {
    // Without an open challenge there is nothing to verify, and the busy state is not touched.
    if (!pendingMfaChallengeId_) co_return;
    QPointer<AuthManager> self(this);
    // A copy, because the member can be cleared or replaced during the wait and is compared with
    // this one afterwards.
    const QString challenge = *pendingMfaChallengeId_;
    const QJsonObject body{{"challenge_id", challenge}, {"code", code}};
    const std::optional<http::Result> sent = co_await sendSignInCall(kVerifyPath, body);
    if (!self || !sent) co_return;
    if (pendingMfaChallengeId_ != challenge) {
        // The sign-in screen left this challenge (or another one replaced it)
        // while the code was checked: its answer changes nothing.
        setIsLoggingIn(false);
        co_return;
    }
    const http::Result& result = *sent;

    if (!result) {
        setLoginError(result.error().description);
    } else if (result->status == 200) {
        // The fallback address has to be read before the pending fields are cleared. They are
        // cleared even if the answer held no token, so the user then starts again from the
        // password.
        applySession(result->body, pendingMfaEmail_.value_or(QString()));
        setPendingMfaChallengeId(std::nullopt);
        setPendingMfaMaskedEmail(std::nullopt);
        setPendingMfaEmail(std::nullopt);
    } else {
        // The challenge stays open, so another code can be entered. An answer without a status
        // also comes here, as it does not equal 200.
        setLoginError(json::detail(result->body).value_or(kVerificationFailedText));
    }
    setIsLoggingIn(false);
}

// The start that both sign-in steps share: busy on, old error off, then the request. After a sent
// request the caller must turn busy off; only the bad-URL path does so itself.
QCoro::Task<std::optional<http::Result>> AuthManager::sendSignInCall(QString path, QJsonObject body) {
    setIsLoggingIn(true);
    setLoginError(std::nullopt);
    const auto url = http::serverUrl(path);
    if (!url) {
        setLoginError(kInvalidServerUrlText);
        setIsLoggingIn(false);
        co_return std::nullopt;
    }
    http::Request request = jsonPost(*url, body, kLoginTimeout);
    // Both sign-in calls carry the device id, so the password step and the code step name the same
    // device.
    request.setHeader("X-Device-Id", deviceId().toUtf8());
    co_return co_await http::send(std::move(request));
}

void AuthManager::applySession(const QByteArray& data, const QString& fallbackEmail) {
    const auto body = json::object(data);
    const auto token = body ? json::text(*body, u"token"_s) : std::nullopt;
    // Checked before anything is changed, so an unusable answer leaves the current session and its
    // tokens as they were.
    if (!token) {
        setLoginError(kInvalidResponseText);
        return;
    }
    // Raised before the new tokens are stored: a refresh still running for the old session then
    // finds a mismatch and cannot overwrite them.
    ++generation_;
    setSessionExpiredBanner(std::nullopt);
    vault_->save(tokenKey, *token);
    if (const auto refreshToken = json::text(*body, u"refresh_token"_s)) {
        vault_->save(refreshKey, *refreshToken);
    } else {
        // A session without a refresh token must not keep an older one.
        vault_->remove(refreshKey);
    }
    const QJsonValue user = body->value(u"user"_s);
    if (user.isObject()) {
        const QJsonObject u = user.toObject();
        setUserName(json::text(u, u"name"_s).value_or(QString()));
        setUserEmail(json::text(u, u"email"_s).value_or(fallbackEmail));
    } else {
        setUserEmail(fallbackEmail);
    }
    // Taken from the fields after the setters have run, so the next start restores what is shown
    // now.
    UserDefaults::set(emailKey, userEmail_);
    UserDefaults::set(nameKey, userName_);
    // Comes last, so a handler of the signal already finds the token, name and email of the new
    // session.
    setIsLoggedIn(true);
    logLine(u"✅ Signed in"_s);
}

// Session check and refresh -------------------------------------------------------

QCoro::Task<bool> AuthManager::checkSession() {
    // False covers both a rejection and no verdict, so it must not be read as an expired session.
    co_return (co_await checkSessionStatus()) == SessionCheck::valid;
}

QCoro::Task<SessionCheck> AuthManager::checkSessionStatus() {
    const auto url = http::serverUrl(kMePath);
    // Without a usable server address nothing can be said about the token, so this is no
    // rejection.
    if (!url) co_return SessionCheck::unavailable;
    const std::optional<QString> token = vault_->read(tokenKey);
    // A missing token is a rejection without a request, which sends validateSession on to try a
    // refresh.
    if (!token || token->isEmpty()) co_return SessionCheck::rejected;

    // Touches no field after the answer, so the manager may be gone by then.
    http::Request request = bearerGet(*url, *token, kCheckTimeout);
    const http::Result result = co_await http::send(std::move(request));
    if (!result || !result->status) co_return SessionCheck::unavailable;
    if (*result->status == 200) co_return SessionCheck::valid;
    if (*result->status == 401 || *result->status == 403) co_return SessionCheck::rejected;
    // A 404, a 500 or a 503 says nothing about the token; only 401 and 403 reject it.
    co_return SessionCheck::unavailable;
}

QCoro::Task<bool> AuthManager::refreshAccessToken() {
    // False covers both a refused refresh and one without a verdict; callers who need the
    // difference use the outcome.
    co_return (co_await refreshAccessTokenOutcome()) == RefreshOutcome::renewed;
}

QCoro::Task<RefreshOutcome> AuthManager::refreshAccessTokenOutcome() {
    // A refresh of an earlier session is not joined: its result is not this session's.
    if (refreshTask_ && refreshTask_->generation == generation_) {
        // Held in a local because the slot can be cleared or replaced while this caller waits.
        const std::shared_ptr<QCoro::Task<RefreshOutcome>> shared = refreshTask_->task;
        // The awaiter moves the result out; an enum is only copied.
        co_return co_await *shared;
    }
    const std::optional<QString> refreshToken = vault_->read(refreshKey);
    // Nothing to refresh with counts as rejected, but the generation does not move.
    // validateSession then expires the session itself, with the out-of-date text.
    if (!refreshToken) co_return RefreshOutcome::rejected;

    const quint64 id = ++nextRefreshId_;
    auto shared = std::make_shared<QCoro::Task<RefreshOutcome>>(runSharedRefresh(QPointer(this), *refreshToken, id));
    // The task starts running when it is created. With a bad server URL it is even finished before
    // this line, and because the slot is cleared on a later turn, the entry stored here still gets
    // removed.
    refreshTask_ = std::make_unique<SharedRefresh>(SharedRefresh{id, generation_, shared});
    co_return co_await *shared;
}

// Takes the manager as a guarded pointer because it may be gone when the refresh ends; waiting
// callers then get the outcome without any member being read.
QCoro::Task<RefreshOutcome> AuthManager::runSharedRefresh(QPointer<AuthManager> self, QString refreshToken,
                                                          quint64 id) {
    RefreshOutcome outcome = RefreshOutcome::unavailable;
    if (self) outcome = co_await self->performRefresh(std::move(refreshToken));
    if (self) {
        // Cleared on a later turn, so callers arriving until then share this result.
        QTimer::singleShot(0, self.data(), [self, id] {
            // If refresh 7 ended after a new session had put refresh 8 in the slot, the ids differ
            // and 8 stays.
            if (self && self->refreshTask_ && self->refreshTask_->id == id) self->refreshTask_.reset();
        });
    }
    co_return outcome;
}

QCoro::Task<RefreshOutcome> AuthManager::performRefresh(QString refreshToken) {
    QPointer<AuthManager> self(this);
    const auto url = http::serverUrl(kRefreshPath);
    if (!url) co_return RefreshOutcome::unavailable;
    // Noted before the wait; the tokens in the answer are stored only if the session is still the
    // same.
    const quint64 generation = generation_;

    // Built before co_await (the GCC 12 rule in platform/QueueAwait.h).
    http::Request request = jsonPost(*url, QJsonObject{{"refresh_token", refreshToken}}, kRefreshTimeout);
    const http::Result result = co_await http::send(std::move(request));
    if (!self) co_return RefreshOutcome::unavailable;
    if (generation_ != generation) {
        // Signed out, expired or signed in again meanwhile: these tokens belong to nobody now.
        logLine(u"⚠️ Token refresh finished after the session changed; nothing stored"_s);
        co_return RefreshOutcome::unavailable;
    }
    if (!result) {
        logLine(u"⚠️ Token refresh failed: "_s + result.error().description);
        co_return RefreshOutcome::unavailable;
    }
    if (!result->status) co_return RefreshOutcome::unavailable;
    const int status = *result->status;
    if (status == 200) {
        const auto body = json::object(result->body);
        const auto token = body ? json::text(*body, u"token"_s) : std::nullopt;
        // A 200 without a token proves nothing against the session, so the stored tokens stay.
        if (!token) co_return RefreshOutcome::unavailable;
        vault_->save(tokenKey, *token);
        // An answer without a new refresh token keeps the old one, unlike a sign-in, which removes
        // it.
        if (const auto newRefresh = json::text(*body, u"refresh_token"_s)) {
            vault_->save(refreshKey, *newRefresh);
        }
        logLine(u"✅ Access token refreshed"_s);
        co_return RefreshOutcome::renewed;
    }
    if (status == 401) {
        // Only a 401 ends the session here. It raises the generation by one, which validateSession
        // checks for.
        expireSession(kSessionExpiredText);
        co_return RefreshOutcome::rejected;
    }
    logLine(u"⚠️ Token refresh answered HTTP %1"_s.arg(status));
    // A 503 or a 429 is worth another try later. A 400 or 403 is a rejection, but the tokens stay
    // until the caller decides; validateSession expires the session, fetchRecordings does not.
    if (status >= 500 || status == 429) co_return RefreshOutcome::unavailable;
    co_return RefreshOutcome::rejected;
}

QString AuthManager::serverErrorMessage(const QByteArray& data, int status) {
    const std::optional<QString> detail = json::detail(data);
    // An empty detail counts as none, so the user sees "Server returned HTTP 500" and not a blank
    // message.
    if (detail && !detail->isEmpty()) return *detail;
    return kServerReturnedText.arg(status);
}

// Recordings ----------------------------------------------------------------------

QCoro::Task<RecordingsFetchResult> AuthManager::fetchRecordings() {
    QPointer<AuthManager> self(this);
    const auto url = http::serverUrl(kRecordingsPath);
    if (!url) co_return RecordingsFetchResult{{}, kBadServerUrlText};

    // This and the next lambda capture nothing, so they work even if the manager is gone when the
    // answer arrives.
    auto networkFailure = [](const http::TransportError& error) {
        logLine(u"[fetchRecordings] network error: "_s + error.description);
        return RecordingsFetchResult{{}, error.description};
    };
    auto decoded = [](const QByteArray& body) {
        auto recordings = decodeRecordingsBody(body);
        if (!recordings) {
            logLine(u"[fetchRecordings] decode failed: "_s + recordings.error() +
                    u"\nbody: "_s + bodyExcerpt(body));
            // An unreadable list is only logged: the result carries no error text of its own.
            return RecordingsFetchResult{};
        }
        return RecordingsFetchResult{std::move(*recordings), std::nullopt};
    };

    // Without a token the request goes out unauthenticated; if the server answers 401, the refresh
    // path below takes over.
    const http::Request request = bearerGet(*url, vault_->read(tokenKey), kRecordingsTimeout);
    const http::Result first = co_await http::send(request);
    if (!first) co_return networkFailure(first.error());

    // Only a 401 starts a refresh. A 403 falls through and is reported by its number.
    if (first->status == 401) {
        if (!self) co_return RecordingsFetchResult{};
        // Joins a refresh already under way for this session, so a validation running at the same
        // time does not cause a second one.
        const bool renewed = co_await refreshAccessToken();
        const std::optional<QString> token = vault_->read(tokenKey);
        if (!self || !renewed || !token) {
            logLine(u"[fetchRecordings] 401 and could not refresh token"_s);
            co_return RecordingsFetchResult{{}, kRecordingsExpiredText};
        }
        // Built anew because the first request carries the old token. It is sent once: a second
        // 401 is reported as "Server returned HTTP 401", so there is no loop.
        http::Request resend = bearerGet(*url, *token, kRecordingsResendTimeout);
        const http::Result second = co_await http::send(std::move(resend));
        if (!second) co_return networkFailure(second.error());
        if (second->status && *second->status >= 400) {
            co_return RecordingsFetchResult{{}, kServerReturnedText.arg(*second->status)};
        }
        co_return decoded(second->body);
    }
    if (first->status && *first->status >= 400) {
        co_return RecordingsFetchResult{{}, kServerReturnedText.arg(*first->status)};
    }
    // Anything below 400, or an answer without a status, is judged by its body.
    co_return decoded(first->body);
}

}  // namespace mr
