#pragma once
// One running copy per user. The first copy takes a lock file and listens on a local socket beside
// it; a later copy finds the lock held, asks the running copy over the socket to bring its window
// forward, and ends. A lock left by a copy that died is taken over (its process is gone).
//
// The socket is the user's own, yet what reaches it is bounded all the same: one short request per
// connection, a few connections at a time, each for a few seconds, and requests that come in a
// burst bring the window forward once.
#include "core/clock.h"

#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Role {
        // This process is the running copy: it holds the lock and listens for bring-forward requests.
        Primary,
        // Another copy runs; it has been asked to come forward (when it could be reached). End now.
        Secondary,
    };

    // How long a later copy keeps trying to reach a running copy that is still starting.
    static constexpr int kConnectLimitMs = 3000;
    // A connection carries one request, a line of at most a few bytes, and is closed after it; one
    // that has not sent its line within this limit is closed too.
    static constexpr Millis kIdleLimit{5000};
    // At most this many connections wait for their line; one more closes the oldest.
    static constexpr int kMaxConnections = 8;
    // Requests that come closer together than this bring the window forward once when the first
    // comes and once more at the end of the interval (for all the others).
    static constexpr Millis kRaiseInterval{500};

    // `directory` must be private to the user (the runtime directory by default); the lock file and
    // the socket are `<name>.lock` and `<name>.sock` in it.
    explicit SingleInstance(QString directory = defaultDirectory(), QString name = QStringLiteral("veltrio-desktop"),
                            QObject *parent = nullptr);
    ~SingleInstance() override;

    // Decides this process's role; call once, before any window is created. A directory that
    // cannot hold the lock makes this copy run unguarded (Primary, with a log line).
    Role claim();

    // Tests shorten the wait for a running copy that does not answer.
    void setConnectLimit(int ms) { m_connectLimitMs = ms; }
    // Tests drive the idle limit and the raise interval.
    void setClock(Clock &clock) { m_clock = &clock; }

    QString socketPath() const;
    bool isListening() const { return m_server && m_server->isListening(); }

    static QString defaultDirectory();

signals:
    // A later copy asked this one to bring its window to the front.
    void activationRequested();

private:
    struct Connection
    {
        QPointer<QLocalSocket> socket;
        TimerHandle idle;
    };

    bool listen();
    bool sendActivation();
    void onNewConnection();
    // Reads the connection's one request once it is complete, or lets go of a connection that
    // sent too much; either way the connection is closed.
    void readRequest(QLocalSocket *socket);
    void closeConnection(QLocalSocket *socket);
    // A request, answered at once or, within the raise interval, at its end.
    void requestActivation();
    void endRaiseInterval();
    void raise();

    QString m_directory;
    QString m_name;
    int m_connectLimitMs = kConnectLimitMs;
    Clock *m_clock = &Clock::system();
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
    // Oldest first.
    QList<Connection> m_connections;
    // While the raise interval runs, a request is answered at its end.
    TimerHandle m_raiseInterval;
    bool m_raisePending = false;
};
