#pragma once

#include <QString>

#include <sys/types.h>

namespace mr::test {

// Openbox on a display of the test's own (see PrivateXServer), for tests of what
// only a window manager decides: stacking, focus, desktops, closing from outside.
// The constructor returns once the window manager has taken the screen; it is
// stopped when destroyed.
class PrivateWindowManager {
public:
    explicit PrivateWindowManager(const QString& display);
    ~PrivateWindowManager();

    PrivateWindowManager(const PrivateWindowManager&) = delete;
    PrivateWindowManager& operator=(const PrivateWindowManager&) = delete;

    bool running() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }

private:
    pid_t pid_ = -1;
    QString error_;
};

}  // namespace mr::test
