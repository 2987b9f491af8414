#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

#include "support/TestEnv.h"

namespace mr::test {

// A PulseAudio daemon of the test's own, laid out like the environment's ("speakers" null
// sink, "mic" pipe source on a FIFO, float32le mono 48 kHz), for tests that kill the
// server, restart it or change its modules without touching the shared one.
class PrivatePulseDaemon {
public:
    PrivatePulseDaemon();
    ~PrivatePulseDaemon();  // kills the daemon

    // Starts (or starts again, on the same socket and FIFO paths) and waits until it answers.
    // Returns why it failed.
    std::optional<QString> start();
    // SIGKILL, as a crash would; leaves the socket and FIFO files behind like a crash does.
    void kill();
    bool isRunning() const;

    QString server() const { return QStringLiteral("unix:") + dir_.filePath(QStringLiteral("native")); }
    QString micFifo() const { return dir_.filePath(QStringLiteral("mic.fifo")); }
    QString path(const QString& name) const { return dir_.filePath(name); }

    // Runs pactl against this daemon; returns its standard output, or nothing on failure.
    std::optional<QString> pactl(const QStringList& arguments) const;

private:
    QTemporaryDir dir_;
    QProcess process_;
};

// Paced writes into a FIFO that may vanish and come back (a daemon restart): while the
// FIFO has no reader the chunks are dropped and the FIFO is opened again.
class ReopeningFifoFeed final : public AudioFeed {
public:
    explicit ReopeningFifoFeed(QString fifoPath);
    ~ReopeningFifoFeed() override;

private:
    bool open(QString& error) override;
    bool write(const float* data, size_t frames) override;
    void close(bool finished) override;
    bool reopen();

    QString path_;
    int fd_ = -1;
};

}  // namespace mr::test
