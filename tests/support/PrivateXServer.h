#pragma once

#include <QString>

#include <sys/types.h>

namespace mr::test {

// An Xvfb of the test's own, for tests that change server-wide state (the
// root's properties, RandR monitors) and must not disturb other tests sharing
// the environment's display. Stopped when destroyed.
class PrivateXServer {
public:
    PrivateXServer(int width = 1920, int height = 1080);
    ~PrivateXServer();

    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool running() const { return !display_.isEmpty(); }
    const QString& display() const { return display_; }  // ":N"
    const QString& error() const { return error_; }

private:
    pid_t pid_ = -1;
    QString display_;
    QString error_;
};

}  // namespace mr::test
