// The logger's writer: lines reach standard output in order, and a stalled standard output
// never holds up the threads that log; what it cannot take is dropped, counted and reported.
#include <gtest/gtest.h>

#include "platform/Log.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

namespace {

using namespace Qt::StringLiterals;

// Points standard output into a pipe for the life of the object; read() drains it (on its own
// thread) until the pipe's writers are gone.
class StdoutPipe {
public:
    explicit StdoutPipe(int capacity = 0) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        int fds[2];
        ok_ = saved_ >= 0 && ::pipe(fds) == 0;
        if (!ok_) return;
        readEnd_ = fds[0];
        if (capacity > 0) ::fcntl(fds[1], F_SETPIPE_SZ, capacity);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
    }
    ~StdoutPipe() {
        restore();
        if (reader_.joinable()) reader_.join();
        if (readEnd_ >= 0) ::close(readEnd_);
    }

    bool ok() const { return ok_; }
    void startReading() {
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(readEnd_, buffer, sizeof buffer)) > 0) text_.append(buffer, size_t(n));
        });
    }
    // Standard output back where it was; the reader then sees the end of the pipe.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    QStringList lines() {
        restore();
        if (reader_.joinable()) reader_.join();
        return QString::fromStdString(text_).split(u'\n', Qt::SkipEmptyParts);
    }

private:
    bool ok_ = false;
    int saved_ = -1;
    int readEnd_ = -1;
    std::thread reader_;
    std::string text_;
};

TEST(LogTest, LinesFromSeveralThreadsReachStandardOutputWholeAndInTheirOrder) {
    StdoutPipe out;
    ASSERT_TRUE(out.ok());
    out.startReading();
    std::thread a([] {
        for (int i = 0; i < 200; ++i) mr::logLine(u"🅰️ a %1"_s.arg(i));
    });
    std::thread b([] {
        for (int i = 0; i < 200; ++i) mr::logLine(u"🅱️ b %1"_s.arg(i));
    });
    a.join();
    b.join();
    mr::flushLog();
    const QStringList lines = out.lines();
    ASSERT_EQ(lines.size(), 400);
    int nextA = 0, nextB = 0;
    for (const QString& line : lines) {
        if (line.startsWith(u"🅰️ a "_s)) {
            EXPECT_EQ(line, u"🅰️ a %1"_s.arg(nextA++));
        } else {
            EXPECT_EQ(line, u"🅱️ b %1"_s.arg(nextB++));
        }
    }
    EXPECT_EQ(nextA, 200);
    EXPECT_EQ(nextB, 200);
}

TEST(LogTest, AStalledStandardOutputDropsAndCountsLinesInsteadOfHoldingUpTheCaller) {
    constexpr int kLines = 20000;
    StdoutPipe out(4096);
    ASSERT_TRUE(out.ok());
    // Nobody reads the pipe yet: once it and the writer's queue are full, logging must go on
    // (a hang here fails the test by its time-out).
    std::thread logger([] {
        for (int i = 0; i < kLines; ++i) mr::logLine(u"📝 line %1 of a stalled terminal, padded to some length"_s.arg(i));
    });
    logger.join();
    out.startReading();
    mr::flushLog();
    const QStringList lines = out.lines();

    static const QRegularExpression dropped(u"^⚠️ Log: (\\d+) lines dropped while standard output or the system log was stalled$"_s);
    int written = 0, droppedCount = 0, last = -1;
    for (const QString& line : lines) {
        if (const auto m = dropped.match(line); m.hasMatch()) {
            droppedCount += m.captured(1).toInt();
            continue;
        }
        static const QRegularExpression numbered(u"^📝 line (\\d+) of a stalled terminal, padded to some length$"_s);
        const auto n = numbered.match(line);
        ASSERT_TRUE(n.hasMatch()) << line.toStdString();
        const int index = n.captured(1).toInt();
        EXPECT_GT(index, last);
        last = index;
        ++written;
    }
    EXPECT_GT(droppedCount, 0);
    EXPECT_GT(written, 0);
    EXPECT_EQ(written + droppedCount, kLines);
}

}  // namespace
