#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <functional>
#include <memory>

namespace mr {

// A thread with its own event loop that runs posted work one item at a time,
// in posting order. Engines own one and touch their state only on it.
class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    // Finishes work already posted, then joins the thread. Never destroy a queue
    // from its own thread: it would wait on itself.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return label_; }

    // Runs fn later on the queue's thread.
    void post(std::function<void()> fn);

    // Runs fn on the queue and waits for it. Refused (returns false, fn not run)
    // when called on the queue's own thread, where waiting would deadlock, or
    // after the queue was shut down.
    bool postAndWait(const std::function<void()>& fn);

    bool isCurrent() const;

    // The object that lives on the queue's thread: the context for timers,
    // sockets and queued invocations that must run there.
    QObject* context() const { return context_; }
    QThread* thread() const { return thread_.get(); }

private:
    QString label_;
    std::unique_ptr<QThread> thread_;
    QObject* context_ = nullptr;
};

// Runs fn on the main (GUI) thread later, in posting order.
void postToMain(std::function<void()> fn);

}  // namespace mr
