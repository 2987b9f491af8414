/*
 * Spaces out calls to a callback: a live timer marks an interval, in which signals only raise a
 * flag that its end turns into one delivery.
 */
#include "app/Throttle.h"

namespace mr {

Throttle::Throttle(Clock& clock, QObject* context, Millis interval, std::function<void()> deliver)
    : clock_(clock), context_(context), interval_(interval), deliver_(std::move(deliver)) {}

Throttle::~Throttle() = default;

void Throttle::signal() {
    if (timer_) {
        pending_ = true;
        return;
    }
    deliver_();
    openInterval();
}

void Throttle::openInterval() {
    timer_ = clock_.startTimer(context_, interval_, false, [this] { intervalEnded(); });
}

void Throttle::intervalEnded() {
    timer_.reset();
    if (!pending_) return;
    pending_ = false;
    deliver_();
    // A held-back delivery opens an interval too, so the next one keeps its distance.
    openInterval();
}

}  // namespace mr
