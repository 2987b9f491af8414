/*
 * Posts a body file over libcurl, blocking one thread per attempt, and sends the outcome back
 * through calls queued to the delegate. startAttempt() fills an Attempt and starts its run(),
 * which calls perform(); libcurl then calls readBody, writeAnswer and progress on that same thread
 * with the Attempt as their context. While an attempt runs, two atomic flags link it to the
 * transport: aborted goes in, finished comes out. The mutex guards the list that holds each
 * attempt until its thread is joined.
 */
#include "recording/CurlUploadTransport.h"

#include "account/HttpClient.h"
#include "platform/PrivateFiles.h"
#include "platform/ProxySettings.h"

#include <QMetaObject>
#include <QPointer>

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace mr {

namespace {

// Requests without a "User-Agent" of their own carry the network layer's default.
constexpr auto kDefaultUserAgent = "User-Agent: Mozilla/5.0";
// Large reads keep the system calls per GiB few; the largest libcurl takes.
constexpr long kUploadBufferBytes = 2 * 1024 * 1024;
// Limits the calls queued to the main thread: a 1 GiB body gives about 4096 reports at most.
constexpr int64_t kProgressStep = 256 * 1024;
// Used for a request without a transfer time-out, where only the connecting is limited, to ten
// minutes.
constexpr long kConnectTimeoutMs = 600'000;

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's form of a proxy; empty: direct (and the environment is not read again).
std::string curlProxy(const QNetworkProxy& proxy) {
    QString scheme;
    switch (proxy.type()) {
    case QNetworkProxy::HttpProxy: scheme = u"http"_s; break;
    // With socks5h the proxy resolves the host name, not this machine.
    case QNetworkProxy::Socks5Proxy: scheme = u"socks5h"_s; break;
    default: return {};
    }
    // QUrl adds the brackets an IPv6 host needs. User and password stay out of the address;
    // perform() sets them as separate options.
    QUrl url;
    url.setScheme(scheme);
    url.setHost(proxy.hostName());
    url.setPort(proxy.port());
    return url.toString(QUrl::FullyEncoded).toStdString();
}

// One attempt's state, shared by its thread and the transport.
struct Attempt {
    QNetworkRequest request;
    QString bodyPath;
    std::shared_ptr<UploadProgressDelegate> delegate;
    QNetworkProxy proxy;
    std::atomic<bool> aborted{false};
    std::atomic<bool> finished{false};
    std::thread thread;

    int body = -1;
    int64_t reported = -1;
    QByteArray answer;
    char errorText[CURL_ERROR_SIZE] = {};

    // Runs on the main thread (nothing when the delegate is gone).
    template <typename Fn>
    void onMain(Fn fn) {
        // The delegate is the context, so the call runs on its thread, and the captured copy keeps
        // it alive until then. Queued calls keep their order, so progress arrives before the end.
        QMetaObject::invokeMethod(delegate.get(), [delegate = delegate, fn = std::move(fn)] { fn(*delegate); },
                                  Qt::QueuedConnection);
    }

    // Returning 0 tells libcurl that the body has ended. A read error aborts the transfer with the
    // same code as a cancellation, which perform() tells apart by the aborted flag.
    static size_t readBody(char* buffer, size_t size, size_t count, void* self) {
        auto* attempt = static_cast<Attempt*>(self);
        for (;;) {
            const ssize_t n = ::read(attempt->body, buffer, size * count);
            if (n >= 0) return size_t(n);
            if (errno != EINTR) return CURL_READFUNC_ABORT;
        }
    }

    static size_t writeAnswer(char* data, size_t size, size_t count, void* self) {
        static_cast<Attempt*>(self)->answer.append(data, qsizetype(size * count));
        return size * count;
    }

    // A result other than 0 makes libcurl give up the transfer; this is how an abort reaches a
    // running attempt. For a 500 KiB body seen in steps of 100 KiB, the reports come at 300 (past
    // the step) and at 500 (the end, though only 200 further).
    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t total, curl_off_t sent) {
        auto* attempt = static_cast<Attempt*>(self);
        if (attempt->aborted.load()) return 1;
        if (total > 0 && sent > attempt->reported && (sent - attempt->reported >= kProgressStep || sent == total)) {
            attempt->reported = sent;
            attempt->onMain([sent, total](UploadProgressDelegate& d) { d.didSendBodyData(sent, total); });
        }
        return 0;
    }

    // Closes the body here for every way out of perform(). The answer travels in the same queued
    // call as the completion, so the delegate has the data before it hears of the end.
    void run() {
        const auto [response, error] = perform();
        if (body >= 0) ::close(body);
        QByteArray data = std::move(answer);
        onMain([data, response, error](UploadProgressDelegate& d) {
            if (!data.isEmpty()) d.didReceiveData(data);
            d.didCompleteWithError(response, error);
        });
        // Must stay last: once it is set, reap() may join this thread and drop the attempt.
        finished = true;
    }

    // Exactly one of the pair is set: a response when the HTTP exchange completed, whatever its
    // status, or else an error.
    std::pair<std::optional<UploadResponse>, std::optional<UploadTransportError>> perform() {
        auto failed = [](QString why) { return std::pair{std::optional<UploadResponse>(), std::optional(UploadTransportError{std::move(why)})}; };
        const auto opened = openForReading(bodyPath);
        if (!opened) return failed(opened.error().message());
        body = *opened;
        struct stat info{};
        if (::fstat(body, &info) != 0) return failed(QString::fromLocal8Bit(std::strerror(errno)));

        CURL* curl = curl_easy_init();
        if (!curl) return failed(u"The network layer could not start"_s);
        curl_slist* headers = nullptr;
        // libcurl copies each line into the list, so temporary strings suffice. The handle only
        // refers to the list, which therefore has to outlive the transfer.
        for (const QByteArray& name : request.rawHeaderList())
            headers = curl_slist_append(headers, (name + ": " + request.rawHeader(name)).constData());
        if (!request.hasRawHeader("User-Agent")) headers = curl_slist_append(headers, kDefaultUserAgent);
        // The body goes at once: no "Expect: 100-continue" pause.
        headers = curl_slist_append(headers, "Expect:");

        const std::string url = request.url().toString(QUrl::FullyEncoded).toStdString();
        const std::string proxyAddress = curlProxy(proxy);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps libcurl from using signals for its time-outs, which would disturb a program with
        // several threads.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(info.st_size));
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Attempt::readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, this);
        curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Attempt::writeAnswer);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        // Progress calls are off by default; without this line neither the reports nor an abort
        // would work.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Attempt::progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
        // A redirect would need the body again and must not carry the token elsewhere.
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_PROXY, proxyAddress.c_str());
        if (!proxyAddress.empty()) {
            const std::string user = proxy.user().toStdString();
            const std::string password = proxy.password().toStdString();
            if (!user.empty()) {
                curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
                curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
            }
        }
        // The transfer time-out counts from the last byte that moved either way.
        const int timeoutMs = request.transferTimeout();
        // The low-speed check takes whole seconds, so the time is rounded up: 1500 ms gives 2 s,
        // and 1 to 999 ms give 1 s instead of 0, which would switch the check off.
        if (timeoutMs > 0) {
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(timeoutMs));
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long((timeoutMs + 999) / 1000));
        } else {
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
        }

        const CURLcode code = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);

        if (code == CURLE_OK) return {UploadResponse{int(status)}, std::nullopt};
        if (code == CURLE_OPERATION_TIMEDOUT) return failed(QString::fromLatin1(http::kTimedOutText));
        // Without the flag, the abort came from a failed read in readBody and is reported as an
        // ordinary error below.
        if (code == CURLE_ABORTED_BY_CALLBACK && aborted.load()) return failed(u"Upload cancelled"_s);
        const QString detail = QString::fromUtf8(errorText).trimmed();
        return failed(detail.isEmpty() ? QString::fromUtf8(curl_easy_strerror(code)) : detail);
    }
};

}  // namespace

// Each attempt in the list has a thread not yet joined; destroying a joinable std::thread would
// end the program.
struct CurlUploadTransport::Attempts {
    std::mutex mutex;
    std::list<std::shared_ptr<Attempt>> running;

    // Joins the threads that have ended.
    void reap() {
        std::lock_guard lock(mutex);
        running.remove_if([](const std::shared_ptr<Attempt>& attempt) {
            if (!attempt->finished.load()) return false;
            attempt->thread.join();
            return true;
        });
    }
};

CurlUploadTransport::CurlUploadTransport() : attempts_(std::make_shared<Attempts>()) { initialiseCurl(); }

// All flags are set before the first join, so the attempts wind down side by side. Holding the
// mutex meanwhile cannot deadlock, as the attempt threads never take it.
CurlUploadTransport::~CurlUploadTransport() {
    std::lock_guard lock(attempts_->mutex);
    for (const auto& attempt : attempts_->running) attempt->aborted = true;
    for (const auto& attempt : attempts_->running) attempt->thread.join();
}

void CurlUploadTransport::startAttempt(const QNetworkRequest& request, const QString& bodyPath,
                                       std::shared_ptr<UploadProgressDelegate> delegate) {
    // Has to come before the lock below, since reap() takes the same mutex, which is not
    // recursive.
    attempts_->reap();
    auto attempt = std::make_shared<Attempt>();
    attempt->request = request;
    attempt->bodyPath = bodyPath;
    attempt->delegate = std::move(delegate);
    attempt->proxy = networkProxyFor(request.url());
    std::lock_guard lock(attempts_->mutex);
    // The raw pointer stays valid because the list keeps the attempt until its thread is joined.
    // All fields are filled before the thread starts.
    attempt->thread = std::thread([raw = attempt.get()] { raw->run(); });
    attempts_->running.push_back(std::move(attempt));
}

}  // namespace mr
