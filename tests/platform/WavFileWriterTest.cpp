// The WAV writer's set-up on a disk that refuses every byte: the descriptor it opened is closed
// exactly once (the audio-file library owns it once handed over) and no file is left.
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>

#include "platform/WavFileWriter.h"

namespace {
// Every close() of this program passes here, so a second close of one descriptor shows.
std::atomic<int> gWatchedDescriptor{-1};
std::atomic<int> gWatchedCloses{0};
}  // namespace

extern "C" int close(int fd) {
    if (fd == gWatchedDescriptor.load()) ++gWatchedCloses;
    return int(syscall(SYS_close, fd));
}

namespace mr {
namespace {

TEST(WavFileWriterTest, AFileThatCannotBeSetUpClosesItsDescriptorOnceAndLeavesNothing) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("refused.wav"));
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit = old;
    limit.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    // The writer's open takes the lowest free descriptor.
    const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    gWatchedDescriptor = lowest;
    auto file = WavFileWriter::create(path, AudioFormat{48000.0, 1});
    gWatchedDescriptor = -1;
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), QStringLiteral("File too large"));
    EXPECT_EQ(gWatchedCloses.load(), 1);
    EXPECT_FALSE(QFile::exists(path));
}

}  // namespace
}  // namespace mr
