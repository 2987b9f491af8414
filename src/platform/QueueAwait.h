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

// Runs body on the queue and suspends the awaiting coroutine (which needs an event
// loop on its thread, like the main thread) until the body has returned.
// Callers name the std::function before co_await: GCC 12 destroys a lambda temporary
// converted inside a co_await expression twice.
template <typename T>
QCoro::Task<T> runOnQueue(SerialQueue& queue, std::function<T()> body) {
    // A named awaiter: GCC 12 mishandles temporaries inside co_await expressions.
    detail::QueueAwaiter<T> awaiter(queue, std::move(body));
    co_return co_await std::move(awaiter);
}

}  // namespace mr
