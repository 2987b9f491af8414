#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>

namespace mr {

// What the server transcription needs of the session: the access token as stored
// in the secret store, and a token refresh. Used on the main thread.
class AccessTokenSource {
public:
    virtual ~AccessTokenSource() = default;

    // The stored access token, absent when there is none.
    virtual std::optional<QString> readAccessToken() const = 0;
    // True when the tokens were renewed.
    virtual QCoro::Task<bool> refreshAccessToken() = 0;
};

}  // namespace mr
