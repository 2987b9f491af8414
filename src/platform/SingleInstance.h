#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;

namespace mr {

// One app per user. The first launch holds a lock file and listens on a local
// socket beside it, both in the user's private runtime folder; a later launch
// finds the lock taken, asks the first one to show its window and exits.
// Main thread only. tryBecomePrimary() and activatePrimary() block for at most
// their time-outs (a lock held by a dead process is taken over at once).
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `folder`: where the lock and socket live (the runtime folder when empty).
    explicit SingleInstance(QString folder = {}, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the one instance (it listens from now on).
    bool tryBecomePrimary();
    // Asks the running instance to show its window; false when none answered.
    bool activatePrimary(int timeoutMs = 3000);

    QString socketPath() const { return folder_ + QStringLiteral("/instance.sock"); }

signals:
    // Another launch asked for the window.
    void activationRequested();

private:
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace mr
