#pragma once

#include "recording/MultipartUpload.h"

#include <memory>

namespace mr {

// The upload on libcurl: one easy handle and one connection per attempt, the
// body read from its file, no automatic resend and no redirect, the answer
// read whatever its form (length, chunks, to the close, after interim
// answers, before the body is all sent). https is checked against the system's
// CA store (peer and host name). The proxy is the application's choice for the
// URL (ProxySettings); loopback goes direct.
//
// Threads: startAttempt() is called on the main thread. Each attempt runs on a
// thread of its own; the delegate hears of progress, the answer and the end on
// the main thread, in that order. Destroying the transport aborts the attempts
// still running and waits for their threads.
class CurlUploadTransport final : public UploadTransport {
public:
    CurlUploadTransport();
    ~CurlUploadTransport() override;
    CurlUploadTransport(const CurlUploadTransport&) = delete;
    CurlUploadTransport& operator=(const CurlUploadTransport&) = delete;

    void startAttempt(const QNetworkRequest& request, const QString& bodyPath,
                      std::shared_ptr<UploadProgressDelegate> delegate) override;

private:
    struct Attempts;
    std::shared_ptr<Attempts> attempts_;
};

}  // namespace mr
