/*
 * Starts Xvfb as a child process and learns from a pipe which display number it chose, so servers
 * running side by side do not collide. The constructor blocks until that number arrives or the
 * wait fails, and the destructor ends the child and reaps it.
 */
#include "support/PrivateXServer.h"

#include <QStandardPaths>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace mr::test {

PrivateXServer::PrivateXServer(int width, int height) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (program.isEmpty()) {
        error_ = QStringLiteral("Xvfb is not installed");
        return;
    }
    const std::string path = program.toStdString();
    // 1280 by 720 becomes "1280x720x24", the last part being the colour depth. Below, -noreset
    // keeps the server's state when its last client disconnects.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> args{path, "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    // These pointers refer into args, which must stay unchanged until execv. The final null ends
    // the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        error_ = QStringLiteral("pipe failed");
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Dies with the test, even when the test crashes; its output would keep ctest waiting.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
        // Descriptor 3 must match the -displayfd argument.
        dup2(fds[1], 3);  // Xvfb picks a free display and writes its number here
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // With the parent's copy of the write end closed, an Xvfb that dies gives end of file at once
    // instead of a full timeout.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        error_ = QStringLiteral("Xvfb could not be started");
        return;
    }
    // Read byte by byte up to the newline: "99" and a newline give display ":99". The 20 s limit
    // applies to each byte.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char ch = 0;
    while (poll(&p, 1, 20000) > 0 && read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (number.empty()) {
        error_ = QStringLiteral("Xvfb did not report its display");
        return;
    }
    display_ = QStringLiteral(":") + QString::fromStdString(number);
}

PrivateXServer::~PrivateXServer() {
    // A child that exited early is not reaped before this point, so its pid still belongs to it.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace mr::test
