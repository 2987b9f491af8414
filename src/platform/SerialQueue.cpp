/*
 * Runs posted functions in order on a dedicated thread. Work travels as queued invocations on a
 * context object living on that thread, whose event loop executes them one by one. The destructor
 * uses the same path to quit, then joins.
 */
#include "platform/SerialQueue.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <condition_variable>
#include <mutex>

namespace mr {

SerialQueue::SerialQueue(const QString& label) : label_(label), thread_(std::make_unique<QThread>()) {
    thread_->setObjectName(label);
    context_ = new QObject();
    // The object is created without a parent because Qt refuses to move one that has a parent.
    context_->moveToThread(thread_.get());
    thread_->start();
}

SerialQueue::~SerialQueue() {
    Q_ASSERT_X(!isCurrent(), "SerialQueue", "destroyed on its own thread");
    // Queued work ahead of the quit still runs: quit is posted behind it.
    QObject* ctx = context_;
    QThread* t = thread_.get();
    QMetaObject::invokeMethod(ctx, [t] { t->quit(); }, Qt::QueuedConnection);
    thread_->wait();
    // The context was moved to a finished thread; delete it here.
    delete context_;
    context_ = nullptr;
}

void SerialQueue::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

bool SerialQueue::postAndWait(const std::function<void()>& fn) {
    if (isCurrent() || !thread_->isRunning()) return false;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Capturing locals by reference works because the caller stays blocked until done is set.
    // Notifying under the lock keeps the waiter from returning and destroying cv during the call.
    post([&] {
        fn();
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    return true;
}

bool SerialQueue::isCurrent() const { return QThread::currentThread() == thread_.get(); }

void postToMain(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no main event loop to post to, so fn is dropped.
    if (!app) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace mr
