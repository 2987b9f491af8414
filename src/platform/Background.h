#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace mr {

// Runs a blocking call on the shared background thread pool and resumes the
// awaiting coroutine on its own thread (which needs an event loop) with the
// call's result.
template <typename Fn, typename R = std::invoke_result_t<Fn>>
QCoro::Task<R> runInBackground(Fn fn) {
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, fn = std::move(fn)]() mutable {
        promise->addResult(fn());
        promise->finish();
    });
    co_return co_await future;
}

}  // namespace mr
