#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <expected>
#include <optional>

namespace mr {

// A WebAuthn authenticator: makes credentials and signs assertions for a
// relying party. Calls block (key generation, the secret store), so callers run
// them off the main thread; one call at a time per instance is enough for the
// one-ceremony rule, but implementations stay safe under concurrent calls.
// User presence is asked by the caller before the signing call.
class Authenticator {
public:
    struct Failure {
        QString text;
    };

    // A credential that could answer an assertion, without its key.
    struct Candidate {
        QByteArray credentialId;
        QString userName;
    };

    struct Registration {
        QByteArray credentialId;
        QByteArray attestationObject;  // CBOR, format "none"
    };

    struct Assertion {
        QByteArray credentialId;
        QByteArray authenticatorData;
        QByteArray signature;  // DER ECDSA over authenticatorData || clientDataHash
        QByteArray userHandle;
    };

    virtual ~Authenticator() = default;

    // The first credential of rpId in allowList order; with an empty list, the
    // newest credential of rpId. Absent when none is held.
    virtual std::expected<std::optional<Candidate>, Failure> findCredential(const QString& rpId,
                                                                            const QList<QByteArray>& allowList) = 0;

    // A new ES256 credential; userVerified says whether a verification really happened.
    virtual std::expected<Registration, Failure> makeCredential(const QString& rpId, const QByteArray& clientDataHash,
                                                                const QByteArray& userHandle, const QString& userName,
                                                                bool userVerified) = 0;

    // Signs with the credential, advancing its signature counter.
    virtual std::expected<Assertion, Failure> getAssertion(const QString& rpId, const QByteArray& credentialId,
                                                           const QByteArray& clientDataHash, bool userVerified) = 0;
};

}  // namespace mr
