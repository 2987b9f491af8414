#pragma once

#include "platform/Clock.h"
#include "transcription/TranscriptStatus.h"

#include <QObject>

#include <functional>
#include <memory>

namespace mr {

// Watches one server-transcript start: every 100 ms it looks at the screen and
// the stream, and when the stream fails (or has not come up after 120 checks
// and one final check) it offers the on-device preview. It ends by itself at
// the first check that finds the transcript hidden or switched, the stream
// active, or a failure, and after its final check; destroying it ends it too,
// so a new start replaces the watchdog of the previous one. Main thread; it
// ticks on the injected clock.
class ServerTranscriptWatchdog : public QObject {
    Q_OBJECT
public:
    static constexpr Millis kInterval{100};
    static constexpr int kChecks = 120;

    struct Probe {
        // The transcript is shown and runs the server source.
        std::function<bool()> watching;
        std::function<TranscriptStatus()> status;
        std::function<void()> offerFallback;
    };

    ServerTranscriptWatchdog(Clock& clock, Probe probe, QObject* parent = nullptr);
    ~ServerTranscriptWatchdog() override;

    bool isRunning() const { return running_; }
    int checks() const { return checks_; }

    // Errors that announce a recovery do not count as failure until the final check.
    static bool isRecoveryNotice(const QString& message);

private:
    void tick();
    void end();

    Probe probe_;
    int checks_ = 0;
    bool running_ = true;
    std::unique_ptr<ClockTimer> timer_;
};

}  // namespace mr
