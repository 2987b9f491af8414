/*
 * Drives a passkey sign-in or registration from a coroutine through a chain of callbacks. The
 * public calls open a numbered Pending, start the chain and wait on that Pending; the chain ends
 * in finish(), directly or through fail(), which stores the result and resumes the coroutine.
 * Sign-in looks up a credential, asks the user and then signs, while registration asks first and
 * then creates. The shared state is pending_, touched on the main thread, and its number tells a
 * live callback from a stale one.
 */
#include "account/PasskeyManager.h"

#include "account/Passkey.h"
#include "platform/Overloaded.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>

#include <optional>

namespace mr {

using namespace Qt::StringLiterals;

namespace {

const QString kAuthorizationFailed = u"Passkey authorization failed: "_s;
const QString kSignInCancelled = u"Passkey sign-in was cancelled."_s;
const QString kNoCredential = u"No passkey for %1 is stored on this computer"_s;
const QString kCreateType = u"webauthn.create"_s;
const QString kGetType = u"webauthn.get"_s;

QByteArray sha256(const QByteArray& bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

}  // namespace

QString PasskeyError::message() const {
    return std::visit(Overloaded{
                          [](const AuthorizationFailed& e) { return kAuthorizationFailed + e.text; },
                          [](const Cancelled&) { return kSignInCancelled; },
                      },
                      kind);
}

// Shared by the manager and the waiting coroutine, so it survives when pending_ is cleared or
// replaced. The result may arrive before there is a waiter, for instance when the prompt answers
// inside ask().
struct PasskeyManager::Pending {
    quint64 ceremony;
    std::optional<PasskeyResult> result;
    std::coroutine_handle<> waiter;
};

// Skips suspension if the result is already there; otherwise leaves the handle for finish() to
// resume. await_resume() moves the result out, so a Pending can be awaited only once.
struct PasskeyManager::Awaiter {
    std::shared_ptr<Pending> pending;
    bool await_ready() const noexcept { return pending->result.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) { pending->waiter = handle; }
    PasskeyResult await_resume() { return std::move(*pending->result); }
};

PasskeyManager::PasskeyManager(QString relyingPartyID, Authenticator& authenticator, UserPresencePrompt& prompt,
                               QObject* parent)
    : QObject(parent), relyingPartyID_(std::move(relyingPartyID)), authenticator_(authenticator), prompt_(prompt) {}

PasskeyManager::~PasskeyManager() = default;

// The returned bytes are used twice: their SHA-256 goes to the authenticator and the bytes
// themselves go into the response. Callers must pass the same array to both, because a server
// recomputes the hash from what it receives.
QByteArray PasskeyManager::clientDataJSON(const QString& type, const QByteArray& challenge,
                                          const QString& relyingPartyID) {
    const QJsonObject data{{u"type"_s, type},
                           {u"challenge"_s, base64UrlEncode(challenge)},
                           {u"origin"_s, u"https://"_s + relyingPartyID},
                           {u"crossOrigin"_s, false}};
    return QJsonDocument(data).toJson(QJsonDocument::Compact);
}

QJsonObject PasskeyManager::registrationJSON(const Authenticator::Registration& registration,
                                             const QByteArray& clientData) {
    // JSON has no binary type, so id and rawId carry the same base64url text.
    const QString id = base64UrlEncode(registration.credentialId);
    const QJsonObject response{{u"attestationObject"_s, base64UrlEncode(registration.attestationObject)},
                               {u"clientDataJSON"_s, base64UrlEncode(clientData)},
                               {u"transports"_s, QJsonArray{u"internal"_s, u"hybrid"_s}}};
    return QJsonObject{{u"id"_s, id},
                       {u"rawId"_s, id},
                       {u"type"_s, u"public-key"_s},
                       {u"authenticatorAttachment"_s, u"platform"_s},
                       {u"response"_s, response},
                       {u"clientExtensionResults"_s, QJsonObject{}}};
}

QJsonObject PasskeyManager::assertionJSON(const Authenticator::Assertion& assertion, const QByteArray& clientData) {
    const QString id = base64UrlEncode(assertion.credentialId);
    // An authenticator may return no user handle. That is sent as null, not as an empty string.
    const QJsonValue userHandle =
        assertion.userHandle.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(base64UrlEncode(assertion.userHandle));
    const QJsonObject response{{u"authenticatorData"_s, base64UrlEncode(assertion.authenticatorData)},
                               {u"clientDataJSON"_s, base64UrlEncode(clientData)},
                               {u"signature"_s, base64UrlEncode(assertion.signature)},
                               {u"userHandle"_s, userHandle}};
    return QJsonObject{{u"id"_s, id},
                       {u"rawId"_s, id},
                       {u"type"_s, u"public-key"_s},
                       {u"authenticatorAttachment"_s, u"platform"_s},
                       {u"response"_s, response},
                       {u"clientExtensionResults"_s, QJsonObject{}}};
}

std::shared_ptr<PasskeyManager::Pending> PasskeyManager::begin() {
    if (pending_) {
        // Copied first, because fail() empties pending_. The old ceremony is ended before its
        // prompt is dismissed, so if dismissing makes the prompt call done, isCurrent() already
        // turns that answer away.
        const quint64 old = pending_->ceremony;
        fail(old, PasskeyError::cancelled());
        prompt_.dismiss(old);
    }
    // The counter is raised before use, so the first ceremony is 1 and a number is not handed out
    // again when a ceremony ends.
    pending_ = std::make_shared<Pending>(Pending{++nextCeremony_, std::nullopt, {}});
    return pending_;
}

// False for every number once the ceremony has finished, since pending_ is then empty.
bool PasskeyManager::isCurrent(quint64 ceremony) const { return pending_ && pending_->ceremony == ceremony; }

// The first result wins. A second one for the same ceremony, or one from a replaced ceremony,
// finds its number no longer current and is dropped.
void PasskeyManager::finish(quint64 ceremony, PasskeyResult result) {
    if (!isCurrent(ceremony)) return;
    // Taken out of pending_ so that a new ceremony can begin before the old coroutine resumes; the
    // queued lambda keeps the Pending alive until then.
    std::shared_ptr<Pending> done = std::move(pending_);
    pending_.reset();
    done->result = std::move(result);
    // With no waiter yet, the stored result is enough: await_ready() will see it and the coroutine
    // goes on without suspending.
    if (!done->waiter) return;
    // Resumed on a later turn: the caller that ended this ceremony (often the
    // start of the next one) finishes its own step first.
    QMetaObject::invokeMethod(
        this, [done] { done->waiter.resume(); }, Qt::QueuedConnection);
}

// work runs away from the main thread, so it must not touch the manager; callers give it copies
// and a pointer to the authenticator, which has to outlive queued work. The manager may be
// destroyed meanwhile, so self is tested on the main thread before then runs. Holding the result
// in a shared_ptr lets the posted lambda be copied without copying the result.
template <typename T>
void PasskeyManager::offMain(std::function<T()> work, std::function<void(T)> then) {
    QPointer<PasskeyManager> self(this);
    queue_.post([self, work = std::move(work), then = std::move(then)]() mutable {
        auto result = std::make_shared<T>(work());
        postToMain([self, then = std::move(then), result] {
            if (self) then(std::move(*result));
        });
    });
}

QCoro::Task<PasskeyResult> PasskeyManager::authenticate(QByteArray challenge, QList<QByteArray> allowCredentialIDs) {
    // Kept in a local because pending_ may be empty or belong to another ceremony by the time this
    // resumes. A QCoro task starts eagerly, so an older ceremony is cancelled before this call
    // returns to its caller.
    std::shared_ptr<Pending> pending = begin();
    runAssertion(pending->ceremony, clientDataJSON(kGetType, challenge, relyingPartyID_), std::move(allowCredentialIDs));
    Awaiter awaiter{pending};
    co_return co_await awaiter;
}

QCoro::Task<PasskeyResult> PasskeyManager::registerCredential(QByteArray challenge, QByteArray userID,
                                                              QString userName) {
    std::shared_ptr<Pending> pending = begin();
    runRegistration(pending->ceremony, clientDataJSON(kCreateType, challenge, relyingPartyID_), std::move(userID),
                    std::move(userName));
    Awaiter awaiter{pending};
    co_return co_await awaiter;
}

// Alternates between threads: find on the queue, found and the prompt on the main thread, sign on
// the queue, signedThen back on the main thread. The lambdas capture by value because this
// function returns long before they run.
void PasskeyManager::runAssertion(quint64 ceremony, QByteArray clientData, QList<QByteArray> allow) {
    using Found = std::expected<std::optional<Authenticator::Candidate>, Authenticator::Failure>;
    using Signed = std::expected<Authenticator::Assertion, Authenticator::Failure>;
    const QString rp = relyingPartyID_;
    Authenticator* authenticator = &authenticator_;

    std::function<Found()> find = [authenticator, rp, allow] { return authenticator->findCredential(rp, allow); };
    std::function<void(Found)> found = [this, ceremony, clientData, rp, authenticator](Found candidate) {
        // Another ceremony may have begun during the lookup; without this test the stale one would
        // still put up its prompt.
        if (!isCurrent(ceremony)) return;
        if (!candidate) return fail(ceremony, PasskeyError::authorizationFailed(candidate.error().text));
        // Found has three outcomes: a failed lookup, a lookup that worked but matched nothing, and
        // a candidate. The first two both end as authorizationFailed, with different texts.
        if (!*candidate) return fail(ceremony, PasskeyError::authorizationFailed(kNoCredential.arg(rp)));
        const QByteArray credentialId = (*candidate)->credentialId;
        // The lookup has to come before the question, because the account name shown to the user
        // comes from the credential found.
        const PresenceRequest request{PresenceRequest::Kind::signIn, rp, (*candidate)->userName};
        prompt_.ask(ceremony, request, [this, ceremony, clientData, rp, authenticator, credentialId](bool confirmed) {
            if (!isCurrent(ceremony)) return;
            if (!confirmed) return fail(ceremony, PasskeyError::cancelled());
            std::function<Signed()> sign = [authenticator, rp, credentialId, clientData] {
                return authenticator->getAssertion(rp, credentialId, sha256(clientData), false);
            };
            // Needs no isCurrent() test of its own: both branches end in finish(), which makes it.
            std::function<void(Signed)> signedThen = [this, ceremony, clientData](Signed assertion) {
                if (!assertion) return fail(ceremony, PasskeyError::authorizationFailed(assertion.error().text));
                finish(ceremony, assertionJSON(*assertion, clientData));
            };
            offMain(std::move(sign), std::move(signedThen));
        });
    };
    offMain(std::move(find), std::move(found));
}

// Nothing has to be looked up, so the user is asked straight away, and makeCredential runs only
// after a yes. From there the steps mirror the signing half of runAssertion.
void PasskeyManager::runRegistration(quint64 ceremony, QByteArray clientData, QByteArray userID, QString userName) {
    using Made = std::expected<Authenticator::Registration, Authenticator::Failure>;
    const QString rp = relyingPartyID_;
    Authenticator* authenticator = &authenticator_;
    const PresenceRequest request{PresenceRequest::Kind::registration, rp, userName};
    prompt_.ask(ceremony, request, [this, ceremony, clientData, rp, authenticator, userID, userName](bool confirmed) {
        if (!isCurrent(ceremony)) return;
        if (!confirmed) return fail(ceremony, PasskeyError::cancelled());
        std::function<Made()> make = [authenticator, rp, clientData, userID, userName] {
            return authenticator->makeCredential(rp, sha256(clientData), userID, userName, false);
        };
        std::function<void(Made)> made = [this, ceremony, clientData](Made registration) {
            if (!registration) return fail(ceremony, PasskeyError::authorizationFailed(registration.error().text));
            finish(ceremony, registrationJSON(*registration, clientData));
        };
        offMain(std::move(make), std::move(made));
    });
}

}  // namespace mr
