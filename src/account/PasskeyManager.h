#pragma once

#include "account/Authenticator.h"
#include "platform/SerialQueue.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <expected>
#include <functional>
#include <memory>
#include <variant>

namespace mr {

// The errors of a passkey ceremony.
struct PasskeyError {
    struct AuthorizationFailed { QString text; };
    struct Cancelled {};
    std::variant<AuthorizationFailed, Cancelled> kind;

    static PasskeyError authorizationFailed(QString text) { return {AuthorizationFailed{std::move(text)}}; }
    static PasskeyError cancelled() { return {Cancelled{}}; }
    bool isCancelled() const { return std::holds_alternative<Cancelled>(kind); }
    QString message() const;
};

// What the user is asked to confirm before a key is made or used.
struct PresenceRequest {
    enum class Kind { signIn, registration };
    Kind kind;
    QString site;     // the relying party
    QString account;  // the user name of the credential
};

// Asks the user to confirm a ceremony. Main thread only.
class UserPresencePrompt {
public:
    virtual ~UserPresencePrompt() = default;
    // Shows the request; done(true) when confirmed, done(false) when cancelled.
    virtual void ask(quint64 ceremony, const PresenceRequest& request, std::function<void(bool)> done) = 0;
    // The ceremony ended without an answer: close its prompt; a later done is ignored.
    virtual void dismiss(quint64 ceremony) = 0;
};

using PasskeyResult = std::expected<QJsonObject, PasskeyError>;

// Runs the two passkey ceremonies over an Authenticator and hands back the
// credential as WebAuthn JSON (binary values in unpadded base64url).
//
// Main thread: the calls, the prompt and every completion. The authenticator's
// blocking work runs on the manager's own queue; its results are posted back.
// One ceremony at a time: a new one resolves the waiting one as cancelled at
// once. Each completion carries its ceremony's number, so a late answer of an
// earlier ceremony never resolves a later one.
class PasskeyManager : public QObject {
    Q_OBJECT
public:
    PasskeyManager(QString relyingPartyID, Authenticator& authenticator, UserPresencePrompt& prompt,
                   QObject* parent = nullptr);
    ~PasskeyManager() override;

    const QString& relyingPartyID() const { return relyingPartyID_; }

    // An empty allow list lets any credential of the relying party answer.
    QCoro::Task<PasskeyResult> authenticate(QByteArray challenge, QList<QByteArray> allowCredentialIDs);
    // (`register` is a C++ keyword.)
    QCoro::Task<PasskeyResult> registerCredential(QByteArray challenge, QByteArray userID, QString userName);

    // The client data JSON of a ceremony ("webauthn.create" or "webauthn.get").
    static QByteArray clientDataJSON(const QString& type, const QByteArray& challenge, const QString& relyingPartyID);
    static QJsonObject registrationJSON(const Authenticator::Registration& registration, const QByteArray& clientData);
    static QJsonObject assertionJSON(const Authenticator::Assertion& assertion, const QByteArray& clientData);

private:
    struct Pending;
    struct Awaiter;

    std::shared_ptr<Pending> begin();
    void finish(quint64 ceremony, PasskeyResult result);
    void fail(quint64 ceremony, PasskeyError error) { finish(ceremony, std::unexpected(std::move(error))); }
    bool isCurrent(quint64 ceremony) const;
    // Runs work on the queue and then(result) on the main thread.
    template <typename T>
    void offMain(std::function<T()> work, std::function<void(T)> then);

    void runAssertion(quint64 ceremony, QByteArray clientData, QList<QByteArray> allow);
    void runRegistration(quint64 ceremony, QByteArray clientData, QByteArray userID, QString userName);

    QString relyingPartyID_;
    Authenticator& authenticator_;
    UserPresencePrompt& prompt_;
    std::shared_ptr<Pending> pending_;
    quint64 nextCeremony_ = 0;
    SerialQueue queue_{QStringLiteral("com.mirelvandost.passkeys")};
};

}  // namespace mr
