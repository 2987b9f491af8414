#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThreadPool>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace mr {

namespace detail {
// Carries a background call's end back to the thread that awaits it.
class BackgroundCompletion final : public QObject {
    Q_OBJECT
public:
    // Runs on the awaiting thread (queued from the pool).
    void finish() { emit finished(); }
signals:
    void finished();
};
}  // namespace detail

// Runs a blocking call on the shared background thread pool and resumes the
// awaiting coroutine on its own thread (which needs an event loop) with the
// call's result. The end is posted to that thread as an event, so it cannot be
// missed however the call and the awaiting thread interleave.
template <typename Fn, typename R = std::invoke_result_t<Fn>>
QCoro::Task<R> runInBackground(Fn fn) {
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
    auto result = std::make_shared<std::optional<Stored>>();
    auto completion = std::make_unique<detail::BackgroundCompletion>();
    // The completion lives in this frame until the coroutine resumes, which only its own event does.
    detail::BackgroundCompletion* target = completion.get();
    QThreadPool::globalInstance()->start([result, target, fn = std::move(fn)]() mutable {
        if constexpr (std::is_void_v<R>) {
            fn();
            result->emplace(true);
        } else {
            result->emplace(fn());
        }
        QMetaObject::invokeMethod(target, &detail::BackgroundCompletion::finish, Qt::QueuedConnection);
    });
    co_await qCoro(target, &detail::BackgroundCompletion::finished);
    if constexpr (!std::is_void_v<R>) co_return std::move(**result);
}

}  // namespace mr
