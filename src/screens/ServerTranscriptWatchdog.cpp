#include "screens/ServerTranscriptWatchdog.h"

namespace mr {

namespace {

using namespace Qt::StringLiterals;

const QString kReconnecting = u"reconnecting"_s;
const QString kRefreshing = u"refreshing"_s;

}  // namespace

ServerTranscriptWatchdog::ServerTranscriptWatchdog(Clock& clock, Probe probe, QObject* parent)
    : QObject(parent), probe_(std::move(probe)) {
    timer_ = clock.startTimer(this, kInterval, true, [this] { tick(); });
}

ServerTranscriptWatchdog::~ServerTranscriptWatchdog() = default;

bool ServerTranscriptWatchdog::isRecoveryNotice(const QString& message) {
    return message.contains(kReconnecting, Qt::CaseInsensitive) || message.contains(kRefreshing, Qt::CaseInsensitive);
}

void ServerTranscriptWatchdog::end() {
    // Only stopped here: this runs inside the timer's own callback.
    running_ = false;
    timer_->stop();
}

void ServerTranscriptWatchdog::tick() {
    if (!running_) return;
    if (!probe_.watching()) return end();
    const TranscriptStatus status = probe_.status();
    if (status.isActive()) return end();
    if (status.isError() && !isRecoveryNotice(status.errorMessage())) {
        end();
        probe_.offerFallback();
        return;
    }
    if (++checks_ < kChecks) return;
    // The final check, right after the last one: now anything but active is a failure.
    end();
    if (!probe_.watching()) return;
    if (!probe_.status().isActive()) probe_.offerFallback();
}

}  // namespace mr
