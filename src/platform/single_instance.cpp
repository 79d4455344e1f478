/*
 * Settles through a lock file whether this process is the running copy, and carries short requests
 * from other processes to that copy over a local socket. In the running copy claim() starts
 * listen(); a connection then passes through onNewConnection() and readRequest() to request(),
 * which limits the rate before a signal is emitted, and ends in closeConnection().
 * sendActivation() and requestSettingsReload() are the sending side and block their thread instead
 * of using the event loop.
 */
#include "platform/single_instance.h"

#include "core/log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>

namespace {
constexpr auto kTag = "[SingleInstance] ";
const QByteArray kActivate = QByteArrayLiteral("activate\n");
// No newline here, because the scope follows. With a scope from settingsScope() the line is 16 +
// 32 + 1 = 49 bytes, within kMaxRequest; a longer scope format has to stay within it too.
const QByteArray kReloadSettings = QByteArrayLiteral("reload-settings ");
const QByteArray kTaken = QByteArrayLiteral("ok\n");
const QByteArray kOtherSettings = QByteArrayLiteral("other\n");
// A request is one short line; anything longer is not ours.
constexpr qsizetype kMaxRequest = 64;
} // namespace

SingleInstance::SingleInstance(QString directory, QString name, QObject *parent)
    : QObject(parent), m_directory(std::move(directory)), m_name(std::move(name))
{}

SingleInstance::~SingleInstance()
{
    m_raise.interval.cancel();
    m_reload.interval.cancel();
    // An entry whose socket is already gone passes null, which closeConnection() also removes from
    // the list, so the loop ends.
    while (!m_connections.isEmpty())
        closeConnection(m_connections.first().socket);
    if (m_server)
        m_server->close();
}

QString SingleInstance::defaultDirectory()
{
    // Per user and private: $XDG_RUNTIME_DIR, or the fallback Qt creates with mode 0700.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        dir = QDir::tempPath();
    return dir;
}

QString SingleInstance::socketPath() const
{
    return QDir(m_directory).filePath(m_name + QStringLiteral(".sock"));
}

SingleInstance::Role SingleInstance::claim()
{
    QDir().mkpath(m_directory);
    m_lock = std::make_unique<QLockFile>(QDir(m_directory).filePath(m_name + QStringLiteral(".lock")));
    // Never stale by age: only a lock whose process is gone is taken over.
    m_lock->setStaleLockTime(0);
    // The lock comes before listen(), which deletes the socket file: without the lock that could
    // be the file of a live copy.
    if (m_lock->tryLock(0)) {
        if (!listen())
            vlog::line(kTag, QStringLiteral("Running without bring-forward requests: ") + m_server->errorString());
        return Role::Primary;
    }
    // LockFailedError means that another process holds the lock. Any other error means the lock
    // file could not be used, for example because mkpath() failed; this copy then starts without a
    // server, so m_server stays null.
    if (m_lock->error() != QLockFile::LockFailedError) {
        vlog::line(kTag, QStringLiteral("Cannot use the instance lock in ") + m_directory + QStringLiteral("; running unguarded"));
        return Role::Primary;
    }
    if (sendActivation())
        vlog::line(kTag, QStringLiteral("Another copy is running; asked it to come forward"));
    else
        vlog::line(kTag, QStringLiteral("Another copy is running but did not answer"));
    return Role::Secondary;
}

bool SingleInstance::listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file still there was left by a copy that died.
    QLocalServer::removeServer(socketPath());
    connect(m_server.get(), &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
    if (!m_server->listen(socketPath()))
        return false;
    vlog::line(kTag, QStringLiteral("Listening for later copies"));
    return true;
}

bool SingleInstance::sendActivation()
{
    // The running copy may hold the lock but not listen yet (it is starting): try again for a while.
    QElapsedTimer elapsed;
    // The limit is checked after a failed attempt, so even a limit of 0 tries once, and the last
    // attempt may end somewhat past the limit. The pause keeps a socket that refuses at once from
    // turning this into a busy loop.
    elapsed.start();
    while (true) {
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(500)) {
            socket.write(kActivate);
            // waitForBytesWritten() also returns false when nothing is left to write, hence the
            // second test. True means the bytes were handed over, not that the running copy acted
            // on them.
            const bool sent = socket.waitForBytesWritten(1000) || socket.bytesToWrite() == 0;
            socket.disconnectFromServer();
            if (socket.state() != QLocalSocket::UnconnectedState)
                socket.waitForDisconnected(500);
            return sent;
        }
        if (elapsed.elapsed() >= m_connectLimitMs)
            return false;
        QThread::msleep(100);
    }
}

QByteArray SingleInstance::settingsScope(const QString &file)
{
    // A relative path is resolved against the working directory, so both processes must arrive at
    // the same absolute path to get the same scope. The 64 hex digits are cut to 32 to fit a
    // request line.
    const QByteArray path = QFileInfo(file).absoluteFilePath().toUtf8();
    return QCryptographicHash::hash(path, QCryptographicHash::Sha256).toHex().left(32);
}

SingleInstance::Notice SingleInstance::requestSettingsReload(const QString &directory, const QString &name,
                                                             const QByteArray &scope, int limitMs)
{
    QLocalSocket socket;
    socket.connectToServer(QDir(directory).filePath(name + QStringLiteral(".sock")));
    // No socket, or one nobody listens on (left by a copy that died): no copy runs.
    if (!socket.waitForConnected(limitMs))
        return Notice::NoApp;
    socket.write(kReloadSettings + scope + '\n');
    QElapsedTimer elapsed;
    // The clock starts after the connection is made, so connecting and answering may each take
    // limitMs: up to about 4 seconds with the default of 2000.
    elapsed.start();
    QByteArray answer;
    while (!answer.contains('\n') && answer.size() <= kMaxRequest && elapsed.elapsed() < limitMs) {
        // The time may run out between the loop's test and this call; the minimum of 1 keeps a
        // negative value, which would wait without limit, from getting through.
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(int(std::max<qint64>(1, limitMs - elapsed.elapsed()))))
            break;
        answer += socket.read(kMaxRequest + 1 - answer.size());
    }
    socket.abort();
    // The expected answers include their newline, so an answer cut off after "ok" counts as
    // NoAnswer.
    if (answer.startsWith(kTaken))
        return Notice::Taken;
    return answer.startsWith(kOtherSettings) ? Notice::OtherSettings : Notice::NoAnswer;
}

void SingleInstance::onNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (m_connections.size() >= kMaxConnections)
            closeConnection(m_connections.first().socket);
        const QPointer<QLocalSocket> guard(socket);
        Connection c;
        c.socket = guard;
        // The limit covers the whole connection: bytes that arrive do not restart it. The guard
        // turns null if the socket is deleted first.
        c.idle = m_clock->singleShot(kIdleLimit, [this, guard] { closeConnection(guard); });
        m_connections.append(c);
        connect(socket, &QLocalSocket::readyRead, this, [this, guard] { readRequest(guard); });
        // A copy that writes and leaves at once: read what it sent before letting go.
        connect(socket, &QLocalSocket::disconnected, this, [this, guard] { readRequest(guard); });
        // Data that came before readyRead was connected would raise no further signal, so it is
        // looked for once here.
        readRequest(socket);
    }
}

void SingleInstance::readRequest(QLocalSocket *socket)
{
    // The direct call, readyRead and disconnected can all lead here for one socket; once it has
    // left the list, later calls do nothing.
    const bool open = socket && std::any_of(m_connections.cbegin(), m_connections.cend(),
                                            [socket](const Connection &c) { return c.socket == socket; });
    if (!open)
        return;
    if (socket->canReadLine()) {
        // One request per connection: the first line counts, whatever follows it is not read.
        const QByteArray line = socket->readLine(kMaxRequest + 1);
        // A line over 65 bytes is cut by readLine() and has lost its newline, so it matches
        // neither request and is closed without an answer.
        if (line == kActivate) {
            request(m_raise, &SingleInstance::raise);
        } else if (line.startsWith(kReloadSettings) && line.endsWith('\n')) {
            const bool ours = !m_settingsScope.isEmpty() && line == kReloadSettings + m_settingsScope + '\n';
            // What is written before the close still reaches the sender.
            socket->write(ours ? kTaken : kOtherSettings);
            // closeConnection() aborts the socket, which discards what Qt still buffers, so the
            // answer is pushed out first. It is sent before the reload: "ok" means accepted, not
            // finished.
            socket->flush();
            if (ours)
                request(m_reload, &SingleInstance::reloadSettings);
        }
        closeConnection(socket);
    } else if (socket->bytesAvailable() > kMaxRequest || socket->state() != QLocalSocket::ConnectedState) {
        closeConnection(socket);
    }
}

void SingleInstance::closeConnection(QLocalSocket *socket)
{
    // Walks backwards so that removeAt() does not shift entries still to be visited.
    for (qsizetype i = m_connections.size() - 1; i >= 0; --i) {
        if (m_connections[i].socket != socket)
            continue;
        m_connections[i].idle.cancel();
        m_connections.removeAt(i);
    }
    if (!socket)
        return;
    // Nothing more is read from it; it goes once the close is through.
    socket->disconnect(this);
    // With this object disconnected, the disconnected signal from abort() cannot lead back into
    // readRequest().
    socket->abort();
    // Deleted later because the call may come from one of the socket's own signals.
    socket->deleteLater();
}

void SingleInstance::request(Throttle &throttle, void (SingleInstance::*answer)())
{
    if (throttle.interval.isActive()) {
        throttle.pending = true;
        return;
    }
    answerNow(throttle, answer);
}

void SingleInstance::answerNow(Throttle &throttle, void (SingleInstance::*answer)())
{
    // The interval starts before the answer runs, so a request made meanwhile is held back.
    // Requests at 0, 100 and 300 ms are answered at 0 and 500; the second answer opens a new
    // interval, so one at 700 waits until 1000. The captured reference relies on the throttle
    // being a member.
    throttle.interval = m_clock->singleShot(kRaiseInterval, [this, &throttle, answer] {
        if (std::exchange(throttle.pending, false))
            answerNow(throttle, answer);
    });
    (this->*answer)();
}

void SingleInstance::raise()
{
    vlog::line(kTag, QStringLiteral("A later copy asked for the window"));
    emit activationRequested();
}

void SingleInstance::reloadSettings()
{
    vlog::line(kTag, QStringLiteral("Asked to read the stored settings again"));
    emit settingsReloadRequested();
}
