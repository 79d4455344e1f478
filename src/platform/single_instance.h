#pragma once
// One running copy per user. The first copy takes a lock file and listens on a local socket beside
// it; a later copy finds the lock held, asks the running copy over the socket to bring its window
// forward, and ends. A lock left by a copy that died is taken over (its process is gone).
//
// The socket is the user's own, yet what reaches it is bounded all the same: one short request per
// connection, a few connections at a time, each for a few seconds, and requests of one kind that
// come in a burst are answered once.
//
// Two requests exist: "activate" (bring the window forward) and "reload-settings SCOPE", which
// the command line sends after it changed a stored setting. SCOPE names the settings it changed
// (a digest of where they are stored); it carries no setting: the running copy reads the stored
// settings again itself. It answers "ok" when the scope is its own and "other" when it keeps its
// settings elsewhere (another HOME), so the sender can tell whether the running copy was updated.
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
    // Requests of one kind that come closer together than this are answered once when the first
    // comes and once more at the end of the interval (for all the others).
    static constexpr Millis kRaiseInterval{500};
    // How long the command line waits for a running copy to take a reload request.
    static constexpr int kAnswerLimitMs = 2000;

    // What became of a reload request sent to the running copy.
    enum class Notice {
        // No copy listens (none runs).
        NoApp,
        // A running copy took it.
        Taken,
        // A running copy keeps its settings elsewhere: it was not told.
        OtherSettings,
        // Something listens but did not take it in time.
        NoAnswer,
    };

    // `directory` must be private to the user (the runtime directory by default); the lock file and
    // the socket are `<name>.lock` and `<name>.sock` in it.
    explicit SingleInstance(QString directory = defaultDirectory(), QString name = kDefaultName,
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

    // From another process (the command line): asks the running copy, when there is one, to read
    // the settings of `scope` again. Does not wait for a copy that is still starting.
    static Notice requestSettingsReload(const QString &directory, const QString &name, const QByteArray &scope,
                                        int limitMs = kAnswerLimitMs);
    static Notice requestSettingsReload(const QByteArray &scope)
    {
        return requestSettingsReload(defaultDirectory(), kDefaultName, scope);
    }
    // The running copy's own settings scope: reload requests for it are taken, others refused.
    // A scope is a few letters and digits (settingsScope() gives one).
    void setSettingsScope(const QByteArray &scope) { m_settingsScope = scope; }
    // The scope of the settings stored in `file`: a short digest of its absolute path.
    static QByteArray settingsScope(const QString &file);

    static inline const QString kDefaultName = QStringLiteral("veltrio-desktop");

signals:
    // A later copy asked this one to bring its window to the front.
    void activationRequested();
    // Another process changed stored settings and asks this copy to read them again.
    void settingsReloadRequested();

private:
    struct Connection
    {
        QPointer<QLocalSocket> socket;
        TimerHandle idle;
    };
    // Answers a kind of request at once, or, within the interval after the last answer, once at
    // its end.
    struct Throttle
    {
        TimerHandle interval;
        bool pending = false;
    };

    bool listen();
    bool sendActivation();
    void onNewConnection();
    // Reads the connection's one request once it is complete, or lets go of a connection that
    // sent too much; either way the connection is closed.
    void readRequest(QLocalSocket *socket);
    void closeConnection(QLocalSocket *socket);
    // A request of the throttle's kind, answered by `answer` at once or, within the interval, at its end.
    void request(Throttle &throttle, void (SingleInstance::*answer)());
    void answerNow(Throttle &throttle, void (SingleInstance::*answer)());
    void raise();
    void reloadSettings();

    QString m_directory;
    QString m_name;
    int m_connectLimitMs = kConnectLimitMs;
    Clock *m_clock = &Clock::system();
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
    // Oldest first.
    QList<Connection> m_connections;
    Throttle m_raise;
    Throttle m_reload;
    QByteArray m_settingsScope;
};
