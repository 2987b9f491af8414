#pragma once

#include "account/HttpClient.h"
#include "account/Passkey.h"
#include "account/Recording.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace mr {

class PasskeyManager;
class SecretStore;
class TokenVault;

// The server's verdict on the stored access token.
enum class SessionCheck {
    valid,        // HTTP 200
    rejected,     // HTTP 401 or 403, or no access token to check
    unavailable,  // no verdict: unreachable, time-out, 5xx, any other answer
};

// How a token refresh ended.
enum class RefreshOutcome {
    renewed,      // new tokens stored
    rejected,     // the server refused the refresh token, or none is stored
    unavailable,  // no verdict (unreachable, time-out, 5xx, 429, unusable answer),
                  // or the session changed while the refresh ran; nothing stored
};

// The single session object of the process; lives on the main thread.
//
// Threads: no call waits on the secret store. The tokens and the device identifier live in the
// manager's TokenVault: read from the store once, off the main thread, when the manager is made
// (isRestored() turns true and restored() comes once they are in), then answered from memory;
// changes are written through to the store on the vault's worker, in order. Destroying the
// manager waits for those writes (bounded, see TokenVault).
//
// A session ends only when the server rejects it: an unreachable server or a 5xx
// keeps the user signed in with the tokens kept, and the next check tries again.
// Every sign-in, sign-out and expiry starts a new session generation; an answer
// that belongs to an older generation stores nothing.
class AuthManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
    Q_PROPERTY(QString userName READ userName NOTIFY userNameChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY userEmailChanged)
    Q_PROPERTY(bool isLoggingIn READ isLoggingIn NOTIFY isLoggingInChanged)
    // Optional texts: a null QString when absent.
    Q_PROPERTY(QString loginError READ loginErrorText NOTIFY loginErrorChanged)
    Q_PROPERTY(QString sessionExpiredBanner READ sessionExpiredBannerText NOTIFY sessionExpiredBannerChanged)
    Q_PROPERTY(QString pendingMfaChallengeId READ pendingMfaChallengeIdText NOTIFY pendingMfaChallengeIdChanged)
    Q_PROPERTY(QString pendingMfaMaskedEmail READ pendingMfaMaskedEmailText NOTIFY pendingMfaMaskedEmailChanged)

public:
    // User-defaults key of the server base override.
    static inline const QString serverKey = QStringLiteral("mirelvandost_server");
    // Secret-store account of the access token; also the legacy user-defaults key.
    static inline const QString tokenKey = QStringLiteral("mirelvandost_token");
    static inline const QString refreshKey = QStringLiteral("mirelvandost_refresh");
    static inline const QString emailKey = QStringLiteral("mirelvandost_email");
    static inline const QString nameKey = QStringLiteral("mirelvandost_name");
    // Secret-store account of the per-installation device identifier.
    static inline const QString deviceIdKey = QStringLiteral("mirelvandost_device_id");

    // Starts restoring the session: moves a legacy token into the secret store, then, once the
    // stored tokens are read, is signed in (name and e-mail from the user defaults) when an access
    // token is stored. Signed out until then.
    explicit AuthManager(SecretStore& store, QObject* parent = nullptr);
    ~AuthManager() override;

    // Whether the stored session has been read (see restored()).
    bool isRestored() const { return restored_; }
    // The access token in memory; absent when signed out (or not yet restored).
    std::optional<QString> accessToken() const;
    // Waits until every secret change made so far is in the store, at most limit; true when it is.
    bool flushSecrets(std::chrono::milliseconds limit);

    bool isLoggedIn() const { return isLoggedIn_; }
    QString userName() const { return userName_; }
    QString userEmail() const { return userEmail_; }
    bool isLoggingIn() const { return isLoggingIn_; }
    std::optional<QString> loginError() const { return loginError_; }
    std::optional<QString> sessionExpiredBanner() const { return sessionExpiredBanner_; }
    std::optional<QString> pendingMfaChallengeId() const { return pendingMfaChallengeId_; }
    std::optional<QString> pendingMfaMaskedEmail() const { return pendingMfaMaskedEmail_; }
    std::optional<QString> pendingMfaEmail() const { return pendingMfaEmail_; }

    QString loginErrorText() const { return loginError_.value_or(QString()); }
    QString sessionExpiredBannerText() const { return sessionExpiredBanner_.value_or(QString()); }
    QString pendingMfaChallengeIdText() const { return pendingMfaChallengeId_.value_or(QString()); }
    QString pendingMfaMaskedEmailText() const { return pendingMfaMaskedEmail_.value_or(QString()); }

    // The sign-in screen clears these three when the user leaves the code step.
    void setPendingMfaChallengeId(std::optional<QString> value);
    void setPendingMfaMaskedEmail(std::optional<QString> value);
    void setPendingMfaEmail(std::optional<QString> value);

    // The per-installation device identifier (created on first use). Only after the restore
    // (the sign-in calls come from screens shown after it): before, a new one would replace it.
    QString deviceId() const;

    // Run each time the window's content is shown: no token → signed out; else
    // check, on rejection one refresh and a second check; the session expires
    // only when the server rejected it. Before the session is restored, it runs
    // once the restore is done.
    QCoro::Task<> validateSession();

    // Password sign-in; outcome through the observable state.
    QCoro::Task<> login(QString email, QString password);
    // Sends the code for the pending challenge; does nothing without one.
    QCoro::Task<> verifyMfa(QString code);
    // Stores a session answer (sign-in, code or passkey). A body that is not an
    // object with a text "token" sets "Invalid response from server" only.
    void applySession(const QByteArray& data, const QString& fallbackEmail);

    // True only for HTTP 200 to GET /api/auth/me with the stored token.
    QCoro::Task<bool> checkSession();
    QCoro::Task<SessionCheck> checkSessionStatus();

    // One refresh shared by every caller that arrives while it runs (and until
    // its clearing has run on the next turn of the event loop). True when renewed.
    QCoro::Task<bool> refreshAccessToken();
    QCoro::Task<RefreshOutcome> refreshAccessTokenOutcome();

    // Deletes both tokens, signs out, shows the banner, forgets name and e-mail.
    void expireSession(const QString& message);
    // Signs out at once; the refresh token is revoked in the background. The
    // sign-in error and a pending second-factor challenge go with the session.
    void logout();

    // "detail" when it is a non-empty text, else "Server returned HTTP " + status.
    static QString serverErrorMessage(const QByteArray& data, int status);

    // GET /api/transcriptions?limit=200; never fails outward.
    QCoro::Task<RecordingsFetchResult> fetchRecordings();

    // Passkeys. The ceremonies go through the one manager of the process, wired
    // by the application; without one they fail before any prompt.
    void setPasskeyManager(PasskeyManager* manager) { passkeyManager_ = manager; }
    // Outcome through isLoggingIn, loginError and the session; never fails outward.
    QCoro::Task<> signInWithPasskey(std::optional<QString> email);
    QCoro::Task<std::expected<Passkey, PasskeyAuthError>> registerPasskey(std::optional<QString> label);
    QCoro::Task<std::expected<std::vector<Passkey>, PasskeyAuthError>> listPasskeys();
    QCoro::Task<std::expected<void, PasskeyAuthError>> deletePasskey(qint64 id);

    struct PasskeyBegin {
        QString challengeId;
        QJsonObject options;
    };
    QCoro::Task<std::expected<PasskeyBegin, PasskeyAuthError>> beginPasskeyCeremony(QString path, QJsonObject body,
                                                                                    bool authenticated);
    QCoro::Task<std::expected<void, PasskeyAuthError>> finishPasskeyLogin(QString challengeId, QJsonObject credential,
                                                                          QString email);
    // Bearer request; on 401 one shared refresh and one resend. The 2xx answer.
    QCoro::Task<std::expected<http::Answer, PasskeyAuthError>> authorizedRequest(QUrl url, QByteArray method,
                                                                               std::optional<QJsonObject> body);
    QCoro::Task<std::expected<http::Answer, PasskeyAuthError>> send(std::optional<QString> token, QUrl url,
                                                                    QByteArray method, std::optional<QJsonObject> body);

signals:
    void isLoggedInChanged(bool value);
    void userNameChanged(const QString& value);
    void userEmailChanged(const QString& value);
    void isLoggingInChanged(bool value);
    void loginErrorChanged();
    void sessionExpiredBannerChanged();
    void pendingMfaChallengeIdChanged();
    void pendingMfaMaskedEmailChanged();
    // Once, when the stored session has been read (isLoggedIn already tells its outcome).
    void restored();

private:
    struct SharedRefresh;

    void restoreSession(const std::optional<QString>& legacyToken, quint64 generation);
    // Sets the busy state and sends POST path with the device identifier; absent
    // (with "Invalid server URL" shown and the busy state over) when the URL does not parse.
    QCoro::Task<std::optional<http::Result>> sendSignInCall(QString path, QJsonObject body);
    // An unauthenticated passkey sign-in step (device identifier sent); only 200 is accepted.
    QCoro::Task<std::expected<http::Answer, PasskeyAuthError>> passkeySignInCall(QUrl url, QJsonObject body);
    QCoro::Task<RefreshOutcome> performRefresh(QString refreshToken);
    static QCoro::Task<RefreshOutcome> runSharedRefresh(QPointer<AuthManager> self, QString refreshToken, quint64 id);
    void endSession();  // tokens, flag, name and e-mail; a new generation

    void setIsLoggedIn(bool value);
    void setUserName(const QString& value);
    void setUserEmail(const QString& value);
    void setIsLoggingIn(bool value);
    void setLoginError(std::optional<QString> value);
    void setSessionExpiredBanner(std::optional<QString> value);

    bool isLoggedIn_ = false;
    QString userName_;
    QString userEmail_;
    bool isLoggingIn_ = false;
    std::optional<QString> loginError_;
    std::optional<QString> sessionExpiredBanner_;
    std::optional<QString> pendingMfaChallengeId_;
    std::optional<QString> pendingMfaMaskedEmail_;
    std::optional<QString> pendingMfaEmail_;
    std::unique_ptr<SharedRefresh> refreshTask_;
    PasskeyManager* passkeyManager_ = nullptr;
    std::unique_ptr<TokenVault> vault_;
    bool restored_ = false;
    bool validateWhenRestored_ = false;

    quint64 generation_ = 0;         // bumped by every sign-in, sign-out and expiry
    quint64 expiredGeneration_ = 0;  // the generation the latest expiry started
    quint64 nextRefreshId_ = 0;
};

}  // namespace mr
