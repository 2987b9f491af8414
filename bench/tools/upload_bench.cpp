// Uploads one recording the way the recorder does (staged multipart body,
// then the libcurl transport from the body file, then the body removed) and
// prints the time taken, the CPU time of the body's copy and removal, and the
// peak memory growth of the process.
//
//   upload_bench <server base> <recording> <access token> <staging folder>
//
// Output, one line: seconds=<total> staging_seconds=<copy> copy_cpu_seconds=<copy and removal>
//                   peak_growth_mib=<n> status=<http>

#include "recording/CurlUploadTransport.h"
#include "recording/MultipartUpload.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// User and system CPU seconds of the process so far.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 5) {
        std::fprintf(stderr, "usage: upload_bench <server base> <recording> <access token> <staging folder>\n");
        return 2;
    }
    const QString base = QString::fromLocal8Bit(argv[1]);
    const QString recording = QString::fromLocal8Bit(argv[2]);
    const QString token = QString::fromLocal8Bit(argv[3]);
    const QString folder = QString::fromLocal8Bit(argv[4]);

    const long rssBefore = statusKiB("VmRSS");
    const auto started = std::chrono::steady_clock::now();
    const double cpuStarted = cpuSeconds();
    const QString boundary = mr::newUploadBoundary();
    const QString name = QFileInfo(recording).fileName();
    const auto body = mr::stageMultipartBody(recording, QStringLiteral("file"), name,
                                             mr::contentType(QFileInfo(recording).suffix()), boundary, folder);
    if (!body) {
        std::fprintf(stderr, "staging failed: %s\n", qPrintable(body.error().message()));
        return 1;
    }
    const auto staged = std::chrono::steady_clock::now();
    double copyCpu = cpuSeconds() - cpuStarted;

    int status = 0;
    QString failure;
    auto delegate = std::make_shared<mr::UploadProgressDelegate>(
        nullptr, [&](QByteArray, std::optional<mr::UploadResponse> response, std::optional<mr::UploadTransportError> error) {
            if (response) status = response->statusCode;
            if (error) failure = error->message();
            QCoreApplication::quit();
        });
    mr::CurlUploadTransport transport;
    transport.startAttempt(mr::buildUploadRequest(QUrl(base + QStringLiteral("/api/upload")), {boundary, token, true}),
                           *body, delegate);
    if (!delegate->hasCompleted()) QCoreApplication::exec();
    const auto finished = std::chrono::steady_clock::now();
    const double cpuBeforeRemoval = cpuSeconds();
    QFile::remove(*body);
    copyCpu += cpuSeconds() - cpuBeforeRemoval;

    const long peak = statusKiB("VmHWM");
    const double seconds = std::chrono::duration<double>(finished - started).count();
    const double staging = std::chrono::duration<double>(staged - started).count();
    std::printf("seconds=%.3f staging_seconds=%.3f copy_cpu_seconds=%.3f peak_growth_mib=%.1f status=%d\n", seconds,
                staging, copyCpu, double(peak - rssBefore) / 1024.0, status);
    if (!failure.isEmpty()) std::fprintf(stderr, "upload failed: %s\n", qPrintable(failure));
    return status == 200 ? 0 : 1;
}
