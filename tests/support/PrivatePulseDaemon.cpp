/*
 * Runs a pulseaudio process inside a temporary directory that holds its socket, FIFO,
 * configuration, state and log, and feeds samples into a FIFO whose reader may go away. The
 * constructor only writes files, so start() has to come before any use of the server. The paths
 * stay the same across kill() and start(), which lets clients and the feed find the restarted
 * daemon where the old one was.
 */
#include "support/PrivatePulseDaemon.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace mr::test {

namespace {
// 16384 bytes are 4096 mono float samples, about 85 ms at 48 kHz. A small pipe limits how much old
// audio can queue up ahead of the reader.
constexpr int kSmallestPipe = 16 * 1024;

// Connects and hangs up at once. This tells a listening daemon from a socket file left by a dead
// one, which exists but refuses connections.
bool answers(const QString& socketPath) {
    const QByteArray path = socketPath.toLocal8Bit();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which comes from the zeroed address.
    if (size_t(path.size()) >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}
}  // namespace

PrivatePulseDaemon::PrivatePulseDaemon() : dir_(QDir::tempPath() + QStringLiteral("/mr-pulse-XXXXXX")) {
    QDir(dir_.path()).mkpath(QStringLiteral("home"));
    QDir(dir_.path()).mkpath(QStringLiteral("state"));
    QDir(dir_.path()).mkpath(QStringLiteral("runtime"));
    // XDG_RUNTIME_DIR has to be accessible to its owner alone.
    QFile::setPermissions(dir_.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile script(dir_.filePath(QStringLiteral("default.pa")));
    if (script.open(QIODevice::WriteOnly)) {
        // The daemon runs these lines in order, so the sink and source exist before they are made
        // the defaults. Anonymous access spares clients the authentication cookie.
        script.write(QStringLiteral("load-module module-native-protocol-unix auth-anonymous=1 socket=%1\n"
                                    "load-module module-null-sink sink_name=speakers rate=48000 format=float32le "
                                    "channels=2 sink_properties=device.description=speakers\n"
                                    "load-module module-pipe-source source_name=mic file=%2 format=float32le "
                                    "rate=48000 channels=1 source_properties=device.description=mic\n"
                                    "set-default-sink speakers\n"
                                    "set-default-source mic\n")
                         .arg(dir_.filePath(QStringLiteral("native")), micFifo())
                         .toUtf8());
    }
    QFile client(dir_.filePath(QStringLiteral("client.conf")));
    // Keeps pactl from launching another daemon when this one is down.
    if (client.open(QIODevice::WriteOnly)) client.write("autospawn = no\n");
}

PrivatePulseDaemon::~PrivatePulseDaemon() { kill(); }

std::optional<QString> PrivatePulseDaemon::start() {
    if (isRunning()) return std::nullopt;
    // What a crash left behind would stop the modules from loading.
    QFile::remove(micFifo());
    QFile::remove(dir_.filePath(QStringLiteral("native")));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each of these could lead the daemon to the desktop session or to the shared server's
    // settings.
    for (const char* name : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER", "PULSE_CLIENTCONFIG"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("HOME"), dir_.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir_.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_RUNTIME_PATH"), dir_.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.filePath(QStringLiteral("state")));
    process_.setProcessEnvironment(env);
    // The daemon logs to stderr, so merging is what brings its messages into the log file.
    // Appending keeps the output of earlier runs across restarts.
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(dir_.filePath(QStringLiteral("log")), QIODevice::Append);
    process_.start(QStringLiteral("pulseaudio"),
                   {QStringLiteral("-n"), QStringLiteral("--system=false"), QStringLiteral("--daemonize=no"),
                    QStringLiteral("--disallow-exit"), QStringLiteral("--exit-idle-time=-1"),
                    QStringLiteral("--use-pid-file=no"), QStringLiteral("--realtime=no"),
                    QStringLiteral("--high-priority=no"), QStringLiteral("--no-cpu-limit=yes"),
                    QStringLiteral("--log-target=stderr"), QStringLiteral("-F"), dir_.filePath(QStringLiteral("default.pa"))});
    if (!process_.waitForStarted(5000)) return QStringLiteral("pulseaudio did not start: ") + process_.errorString();
    // Up to 100 tries with 100 ms between them, so about 10 s.
    for (int i = 0; i < 100; ++i) {
        // Both are needed: the protocol module is loaded first, so the socket can answer before
        // the pipe source has made the FIFO.
        if (answers(dir_.filePath(QStringLiteral("native"))) && QFile::exists(micFifo())) return std::nullopt;
        if (process_.state() == QProcess::NotRunning) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    QFile log(dir_.filePath(QStringLiteral("log")));
    log.open(QIODevice::ReadOnly);
    return QStringLiteral("pulseaudio did not answer: ") + QString::fromUtf8(log.readAll().right(800));
}

void PrivatePulseDaemon::kill() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    // Waiting here reaps the process and brings the state to NotRunning, without which a following
    // start() would take the daemon for running and do nothing.
    process_.waitForFinished(5000);
}

bool PrivatePulseDaemon::isRunning() const { return process_.state() != QProcess::NotRunning; }

// A command that succeeds silently returns an empty string, which differs from the nothing
// returned for a failure or for a run over 10 s.
std::optional<QString> PrivatePulseDaemon::pactl(const QStringList& arguments) const {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PULSE_SERVER"), server());
    env.insert(QStringLiteral("PULSE_CLIENTCONFIG"), dir_.filePath(QStringLiteral("client.conf")));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("pactl"), arguments);
    if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    return QString::fromUtf8(p.readAllStandardOutput());
}

// ---- ReopeningFifoFeed ----

ReopeningFifoFeed::ReopeningFifoFeed(QString fifoPath) : path_(std::move(fifoPath)) {}

// stop() is called here because virtual calls no longer reach this class's overrides once the base
// destructor runs.
ReopeningFifoFeed::~ReopeningFifoFeed() { stop(); }

// Succeeds even when the FIFO has no reader yet, since write() tries again. Ignoring the signal
// applies to the whole process.
bool ReopeningFifoFeed::open(QString&) {
    // A FIFO that loses its reader raises SIGPIPE on the next write; the write's EPIPE is enough.
    std::signal(SIGPIPE, SIG_IGN);
    reopen();
    return true;
}

bool ReopeningFifoFeed::reopen() {
    if (fd_ >= 0) ::close(fd_);
    const QByteArray path = path_.toLocal8Bit();
    // With O_NONBLOCK, opening a FIFO that nobody reads fails at once instead of blocking the feed
    // until a reader comes.
    fd_ = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0) ::fcntl(fd_, F_SETPIPE_SZ, kSmallestPipe);
    return fd_ >= 0;
}

// False means that the chunk did not go in whole; it is not kept for a retry. A full pipe also
// ends here, with the descriptor left open for the next chunk. Up to 1024 frames (4096 bytes,
// Linux's PIPE_BUF) go in entirely or not at all, while larger chunks can be cut.
bool ReopeningFifoFeed::write(const float* data, size_t frames) {
    if (fd_ < 0 && !reopen()) return false;
    const size_t bytes = frames * sizeof(float);
    const ssize_t n = ::write(fd_, data, bytes);
    if (n == ssize_t(bytes)) return true;
    // The reader is gone, so the descriptor is given up and the next write opens the path anew,
    // which may by then be a new FIFO.
    if (n < 0 && errno == EPIPE) {
        ::close(fd_);
        fd_ = -1;
    }
    return false;
}

// Resetting the descriptor makes a second call harmless and lets a later write open the FIFO
// again.
void ReopeningFifoFeed::close(bool) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace mr::test
