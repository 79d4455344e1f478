// One running copy per user: the first copy listens, a later one asks it to come forward and
// ends; a copy that died leaves nothing that blocks the next start; stray clients are ignored.
#include "platform/single_instance.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class SingleInstanceTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
};

TEST_F(SingleInstanceTest, LaterCopyAsksTheRunningOneToComeForward)
{
    SingleInstance first(dir.path());
    QSignalSpy requests(&first, &SingleInstance::activationRequested);
    ASSERT_EQ(first.claim(), SingleInstance::Role::Primary);
    EXPECT_TRUE(first.isListening());

    for (int i = 1; i <= 2; ++i) {
        SingleInstance later(dir.path());
        EXPECT_EQ(later.claim(), SingleInstance::Role::Secondary);
        EXPECT_FALSE(later.isListening());
        EXPECT_TRUE(testing_support::waitUntil([&] { return requests.count() == i; }, 3000));
    }
    testing_support::drainEvents();
    EXPECT_EQ(requests.count(), 2) << "one request per later copy";
}

TEST_F(SingleInstanceTest, OtherNamesDoNotInterfere)
{
    SingleInstance a(dir.path(), QStringLiteral("one"));
    SingleInstance b(dir.path(), QStringLiteral("two"));
    EXPECT_EQ(a.claim(), SingleInstance::Role::Primary);
    EXPECT_EQ(b.claim(), SingleInstance::Role::Primary);
}

TEST_F(SingleInstanceTest, CopyThatDiedLeavesNothingInTheWay)
{
    // The lock of a copy that ended without letting go of it, and its socket file.
    const pid_t child = fork();
    if (child == 0) {
        QLockFile lock(dir.filePath(QStringLiteral("veltrio-desktop.lock")));
        _exit(lock.tryLock(0) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(QFile::exists(dir.filePath(QStringLiteral("veltrio-desktop.lock"))));
    QFile socketFile(dir.filePath(QStringLiteral("veltrio-desktop.sock")));
    ASSERT_TRUE(socketFile.open(QIODevice::WriteOnly));
    socketFile.close();

    SingleInstance next(dir.path());
    QSignalSpy requests(&next, &SingleInstance::activationRequested);
    ASSERT_EQ(next.claim(), SingleInstance::Role::Primary);
    ASSERT_TRUE(next.isListening());
    SingleInstance later(dir.path());
    EXPECT_EQ(later.claim(), SingleInstance::Role::Secondary);
    EXPECT_TRUE(testing_support::waitUntil([&] { return requests.count() == 1; }, 3000));
}

TEST_F(SingleInstanceTest, RunningCopyThatDoesNotAnswerStillKeepsItsPlace)
{
    // A copy holds the lock but is not listening yet (still starting, or stuck): a later copy does
    // not become a second running copy.
    QLockFile held(dir.filePath(QStringLiteral("veltrio-desktop.lock")));
    ASSERT_TRUE(held.tryLock(0));
    SingleInstance later(dir.path());
    later.setConnectLimit(200);
    EXPECT_EQ(later.claim(), SingleInstance::Role::Secondary);
    EXPECT_FALSE(later.isListening());
}

TEST_F(SingleInstanceTest, StrayClientsAreIgnored)
{
    SingleInstance first(dir.path());
    QSignalSpy requests(&first, &SingleInstance::activationRequested);
    ASSERT_EQ(first.claim(), SingleInstance::Role::Primary);

    const QByteArray payloads[] = {QByteArrayLiteral("hello\n"), QByteArrayLiteral("activate"), QByteArray(200, 'a'),
                                   QByteArrayLiteral("activate now\n")};
    for (const QByteArray &payload : payloads) {
        QLocalSocket client;
        client.connectToServer(first.socketPath());
        ASSERT_TRUE(client.waitForConnected(1000));
        client.write(payload);
        client.waitForBytesWritten(1000);
        testing_support::drainEvents(20);
        client.disconnectFromServer();
        testing_support::drainEvents(20);
    }
    EXPECT_EQ(requests.count(), 0);
    // The server still answers a real request afterwards.
    SingleInstance later(dir.path());
    EXPECT_EQ(later.claim(), SingleInstance::Role::Secondary);
    EXPECT_TRUE(testing_support::waitUntil([&] { return requests.count() == 1; }, 3000));
}

} // namespace
