#pragma once

#include "platform/Clock.h"

#include <QTest>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

namespace mr::test {

// Starts a coroutine on the current thread; its result lands in the returned slot.
template <typename T>
std::shared_ptr<std::optional<T>> startTask(QCoro::Task<T> task) {
    auto slot = std::make_shared<std::optional<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> out) -> QCoro::Task<> { *out = co_await t; }(std::move(task), slot);
    return slot;
}

inline std::shared_ptr<bool> startTask(QCoro::Task<> task) {
    auto done = std::make_shared<bool>(false);
    [](QCoro::Task<> t, std::shared_ptr<bool> out) -> QCoro::Task<> {
        co_await t;
        *out = true;
    }(std::move(task), done);
    return done;
}

// Runs the event loop until done(); whenever the code under test waits on the
// manual clock, moves the clock on in 100 ms steps. Fails the test when nothing
// moves for a long (real) while.
inline bool runWithClock(ManualClock& clock, const std::function<bool()>& done) {
    using namespace std::chrono_literals;
    while (!done()) {
        if (!QTest::qWaitFor([&] { return done() || clock.pendingTimers() > 0; }, 20000)) {
            ADD_FAILURE() << "the code under test neither finished nor waited on the clock";
            return false;
        }
        if (!done()) clock.advance(100ms);
    }
    return true;
}

}  // namespace mr::test
