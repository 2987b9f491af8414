#pragma once

#include "platform/Clock.h"

#include <functional>
#include <memory>

class QObject;

namespace mr {

// At most one delivery per interval, on the context's thread: a signal after a
// quiet interval is delivered at once, signals within an interval are folded
// into one delivery at its end (the latest wins; deliveries carry no value).
class Throttle {
public:
    Throttle(Clock& clock, QObject* context, Millis interval, std::function<void()> deliver);
    ~Throttle();
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;

    void signal();

private:
    void openInterval();
    void intervalEnded();

    Clock& clock_;
    QObject* context_;
    Millis interval_;
    std::function<void()> deliver_;
    std::unique_ptr<ClockTimer> timer_;
    bool pending_ = false;
};

}  // namespace mr
