// One running copy per user: the first copy listens, a later one asks it to come forward and
// ends; a copy that died leaves nothing that blocks the next start; stray clients are ignored.
#include "platform/single_instance.h"
#include "support/run_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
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

// A client of the running copy's socket, connected; the caller decides what it sends.
std::unique_ptr<QLocalSocket> connectClient(const SingleInstance &server)
{
    auto client = std::make_unique<QLocalSocket>();
    client->connectToServer(server.socketPath());
    EXPECT_TRUE(client->waitForConnected(1000));
    return client;
}

int closedByServer(const std::vector<std::unique_ptr<QLocalSocket>> &clients)
{
    return int(std::count_if(clients.begin(), clients.end(),
                             [](const auto &c) { return c->state() == QLocalSocket::UnconnectedState; }));
}

// The running copy on a manual clock, for the idle limit and the raise interval.
class SingleInstanceLimitsTest : public SingleInstanceTest
{
protected:
    void SetUp() override
    {
        first.setClock(clock);
        ASSERT_EQ(first.claim(), SingleInstance::Role::Primary);
    }

    ManualClock clock;
    SingleInstance first{dir.path()};
    QSignalSpy requests{&first, &SingleInstance::activationRequested};
};

TEST_F(SingleInstanceLimitsTest, OneRequestPerConnectionAndRepeatedRequestsRaiseOnce)
{
    // A client that floods the socket with requests gets one, and its connection is closed.
    std::vector<std::unique_ptr<QLocalSocket>> flood;
    flood.push_back(connectClient(first));
    QByteArray lines;
    for (int i = 0; i < 20000; ++i)
        lines += "activate\n";
    flood[0]->write(lines);
    ASSERT_TRUE(testing_support::waitUntil([&] { return closedByServer(flood) == 1; }));
    testing_support::drainEvents();
    EXPECT_EQ(requests.count(), 1);

    // Other copies asking within the raise interval bring the window forward once more, at its end.
    std::vector<std::unique_ptr<QLocalSocket>> copies;
    for (int i = 0; i < 5; ++i) {
        copies.push_back(connectClient(first));
        copies.back()->write("activate\n");
    }
    ASSERT_TRUE(testing_support::waitUntil([&] { return closedByServer(copies) == 5; }));
    testing_support::drainEvents();
    EXPECT_EQ(requests.count(), 1);
    clock.advance(SingleInstance::kRaiseInterval);
    testing_support::drainEvents();
    EXPECT_EQ(requests.count(), 2);
    clock.advance(SingleInstance::kRaiseInterval * 4);
    testing_support::drainEvents();
    EXPECT_EQ(requests.count(), 2) << "nothing more was asked";

    // After a quiet interval the next request is answered at once.
    copies.push_back(connectClient(first));
    copies.back()->write("activate\n");
    EXPECT_TRUE(testing_support::waitUntil([&] { return requests.count() == 3; }));
}

TEST_F(SingleInstanceLimitsTest, IdleConnectionsAreBoundedAndClosedAfterTheLimit)
{
    // Clients that connect and send nothing: beyond the cap the oldest ones are let go.
    const int count = SingleInstance::kMaxConnections + 12;
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < count; ++i)
        idle.push_back(connectClient(first));
    ASSERT_TRUE(testing_support::waitUntil([&] { return closedByServer(idle) == count - SingleInstance::kMaxConnections; }))
        << closedByServer(idle);
    for (int i = 0; i < SingleInstance::kMaxConnections; ++i)
        EXPECT_EQ(idle[size_t(count - 1 - i)]->state(), QLocalSocket::ConnectedState) << "the newest are kept";

    // The rest are closed once the idle limit passes, not before.
    clock.advance(SingleInstance::kIdleLimit - Millis(1));
    testing_support::drainEvents(20);
    EXPECT_EQ(closedByServer(idle), count - SingleInstance::kMaxConnections);
    clock.advance(Millis(1));
    EXPECT_TRUE(testing_support::waitUntil([&] { return closedByServer(idle) == count; }));
    EXPECT_EQ(requests.count(), 0);

    // A later copy still gets through.
    SingleInstance later(dir.path());
    EXPECT_EQ(later.claim(), SingleInstance::Role::Secondary);
    EXPECT_TRUE(testing_support::waitUntil([&] { return requests.count() == 1; }, 3000));
}

// The command line's reload notice: a running copy of the same settings takes it and says so; no
// copy, a socket file left by a copy that died, a running copy of other settings, or a listener
// that does not know the request each give their own answer, and none makes the sender wait past
// its limit.
TEST_F(SingleInstanceTest, ReloadNoticeIsTakenOnlyByARunningCopyOfTheSameSettings)
{
    const QString name = SingleInstance::kDefaultName;
    const QByteArray ours = SingleInstance::settingsScope(dir.filePath(QStringLiteral("config/preferences.ini")));
    const QByteArray theirs = SingleInstance::settingsScope(dir.filePath(QStringLiteral("other/preferences.ini")));
    ASSERT_NE(ours, theirs);
    EXPECT_EQ(SingleInstance::requestSettingsReload(dir.path(), name, ours, 500), SingleInstance::Notice::NoApp) << "nothing there";

    QFile stale(dir.filePath(name + QStringLiteral(".sock")));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    EXPECT_EQ(SingleInstance::requestSettingsReload(dir.path(), name, ours, 500), SingleInstance::Notice::NoApp) << "a dead copy's file";
    QFile::remove(stale.fileName());

    // Something listens but never answers (a copy that is stuck, or one that knows no such request).
    {
        QLocalServer silent;
        ASSERT_TRUE(silent.listen(dir.filePath(name + QStringLiteral(".sock"))));
        QElapsedTimer waited;
        waited.start();
        EXPECT_EQ(SingleInstance::requestSettingsReload(dir.path(), name, ours, 300), SingleInstance::Notice::NoAnswer);
        EXPECT_LT(waited.elapsed(), 3000);
    }

    SingleInstance first(dir.path());
    first.setSettingsScope(ours);
    QSignalSpy reloads(&first, &SingleInstance::settingsReloadRequested);
    QSignalSpy raises(&first, &SingleInstance::activationRequested);
    ASSERT_EQ(first.claim(), SingleInstance::Role::Primary);
    // The running copy answers from its event loop, so each notice goes from another thread here.
    const auto notice = [&](const QByteArray &scope) {
        std::atomic<int> answer{-1};
        std::unique_ptr<QThread> sender(QThread::create([&] { answer = int(SingleInstance::requestSettingsReload(dir.path(), name, scope, 3000)); }));
        sender->start();
        EXPECT_TRUE(testing_support::waitUntil([&] { return sender->isFinished(); }, 5000));
        sender->wait();
        return SingleInstance::Notice(answer.load());
    };
    EXPECT_EQ(notice(theirs), SingleInstance::Notice::OtherSettings);
    EXPECT_EQ(reloads.count(), 0) << "another HOME's settings changed, not ours";
    EXPECT_EQ(notice(ours), SingleInstance::Notice::Taken);
    EXPECT_EQ(reloads.count(), 1);
    EXPECT_EQ(raises.count(), 0) << "a reload does not bring the window forward";
}

TEST_F(SingleInstanceLimitsTest, ReloadRequestsInABurstAreAnsweredTwiceAtMostAndEachSenderHearsOk)
{
    first.setSettingsScope("scope1");
    QSignalSpy reloads(&first, &SingleInstance::settingsReloadRequested);
    std::vector<std::unique_ptr<QLocalSocket>> senders;
    for (int i = 0; i < 5; ++i) {
        senders.push_back(connectClient(first));
        senders.back()->write("reload-settings scope1\n");
    }
    ASSERT_TRUE(testing_support::waitUntil([&] { return closedByServer(senders) == 5; }));
    for (const auto &sender : senders)
        EXPECT_EQ(sender->readAll(), QByteArray("ok\n"));
    testing_support::drainEvents();
    EXPECT_EQ(reloads.count(), 1);
    // A window raise is its own kind: not held back by the reloads' interval.
    auto raise = connectClient(first);
    raise->write("activate\n");
    EXPECT_TRUE(testing_support::waitUntil([&] { return requests.count() == 1; }));
    clock.advance(SingleInstance::kRaiseInterval);
    testing_support::drainEvents();
    EXPECT_EQ(reloads.count(), 2) << "the others, once, at the end of the interval";
    clock.advance(SingleInstance::kRaiseInterval * 4);
    testing_support::drainEvents();
    EXPECT_EQ(reloads.count(), 2);
}

} // namespace
