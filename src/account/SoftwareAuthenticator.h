#pragma once

#include "account/Authenticator.h"

#include <QMutex>

namespace mr {

// The app's own platform authenticator: ES256 (P-256) keys made with OpenSSL,
// each credential kept as one secret-store item (private key, user, signature
// counter) beside a per-relying-party index item; nothing is written to a file.
// Attestation format "none".
//
// Thread-safe: every call takes one lock, so the read-modify-write of the index
// and the counter never interleave. Calls block on the secret store (seconds while
// the desktop asks to unlock the keyring), so never make them on the main thread:
// PasskeyManager runs them on its own queue.
class SoftwareAuthenticator : public Authenticator {
public:
    std::expected<std::optional<Candidate>, Failure> findCredential(const QString& rpId,
                                                                    const QList<QByteArray>& allowList) override;
    std::expected<Registration, Failure> makeCredential(const QString& rpId, const QByteArray& clientDataHash,
                                                        const QByteArray& userHandle, const QString& userName,
                                                        bool userVerified) override;
    std::expected<Assertion, Failure> getAssertion(const QString& rpId, const QByteArray& credentialId,
                                                   const QByteArray& clientDataHash, bool userVerified) override;

    // Secret-store account names (tests read them to find the key).
    static QString indexAccount(const QString& rpId);
    static QString credentialAccount(const QString& rpId, const QByteArray& credentialId);

private:
    QMutex mutex_;
};

}  // namespace mr
