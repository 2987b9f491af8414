#include "platform/SingleInstance.h"

#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace mr {
namespace {

using namespace Qt::StringLiterals;

TEST(SingleInstanceTest, ALaterLaunchFindsTheFirstAndAsksForItsWindow) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SingleInstance first(dir.path());
    ASSERT_TRUE(first.tryBecomePrimary());
    QSignalSpy asked(&first, &SingleInstance::activationRequested);

    SingleInstance second(dir.path());
    EXPECT_FALSE(second.tryBecomePrimary());
    EXPECT_TRUE(second.activatePrimary());
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked.size() == 1; }, 10000));

    // Each launch asks once.
    SingleInstance third(dir.path());
    EXPECT_FALSE(third.tryBecomePrimary());
    EXPECT_TRUE(third.activatePrimary());
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked.size() == 2; }, 10000));
    QTest::qWait(50);
    EXPECT_EQ(asked.size(), 2);
}

TEST(SingleInstanceTest, NoOneToAskWhenTheFirstHasGone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        SingleInstance first(dir.path());
        ASSERT_TRUE(first.tryBecomePrimary());
    }
    // Its lock and socket went with it: the next launch is the one instance.
    SingleInstance next(dir.path());
    EXPECT_TRUE(next.tryBecomePrimary());
    SingleInstance later(dir.path());
    EXPECT_FALSE(later.tryBecomePrimary());
}

TEST(SingleInstanceTest, ALockLeftByADeadProcessIsTakenOver) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // A process that has ended: its id is in the lock, as after a crash.
    QProcess gone;
    gone.start(u"true"_s, {});
    ASSERT_TRUE(gone.waitForStarted());
    const qint64 pid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished());
    {
        QFile lock(dir.path() + u"/instance.lock"_s);
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(pid) + "\nMirelvandostRecorder\n\n");
    }
    // With a socket file left behind too.
    QFile(dir.path() + u"/instance.sock"_s).open(QIODevice::WriteOnly);

    SingleInstance next(dir.path());
    ASSERT_TRUE(next.tryBecomePrimary());
    QSignalSpy asked(&next, &SingleInstance::activationRequested);
    SingleInstance later(dir.path());
    EXPECT_FALSE(later.tryBecomePrimary());
    EXPECT_TRUE(later.activatePrimary());
    EXPECT_TRUE(QTest::qWaitFor([&] { return asked.size() == 1; }, 10000));
}

TEST(SingleInstanceTest, ActivatingWithNoInstanceGivesUpAtItsDeadline) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    SingleInstance lone(dir.path());
    EXPECT_FALSE(lone.activatePrimary(300));
}

}  // namespace
}  // namespace mr
