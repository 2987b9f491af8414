#pragma once

#include <QMetaObject>
#include <QObject>

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/SerialQueue.h"

namespace mr {

namespace detail {
template <typename T>
class QueueAwaiter {
public:
    QueueAwaiter(SerialQueue& queue, std::function<T()> body) : queue_(queue), body_(std::move(body)) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle) {
        // The resumer lives on the awaiting thread, so the coroutine resumes there.
        QObject* resumer = new QObject();
        queue_.post([this, handle, resumer] {
            if constexpr (std::is_void_v<T>) {
                body_();
            } else {
                result_.emplace(body_());
            }
            QMetaObject::invokeMethod(
                resumer,
                [handle, resumer] {
                    resumer->deleteLater();
                    handle.resume();
                },
                Qt::QueuedConnection);
        });
    }

    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*result_);
    }

private:
    SerialQueue& queue_;
    std::function<T()> body_;
    struct Empty {};
    std::conditional_t<std::is_void_v<T>, Empty, std::optional<T>> result_;
};
}  // namespace detail

// The co_await rule every coroutine in this code keeps, for GCC 12: the operand of a co_await
// creates no temporary that needs destroying. No lambda converted to std::function, no braced or
// conditional temporary, no lambda with owning captures is made inside the expression; GCC 12
// destroys such temporaries twice or never. Name them in a local before the co_await, and let
// lambdas that must cross one point into the frame only.

// Runs body on the queue and suspends the awaiting coroutine (which needs an event
// loop on its thread, like the main thread) until the body has returned.
// Callers name the std::function before co_await (the rule above).
template <typename T>
QCoro::Task<T> runOnQueue(SerialQueue& queue, std::function<T()> body) {
    // A named awaiter (the rule above).
    detail::QueueAwaiter<T> awaiter(queue, std::move(body));
    co_return co_await std::move(awaiter);
}

}  // namespace mr
