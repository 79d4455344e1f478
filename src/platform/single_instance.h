#pragma once
// One running copy per user. The first copy takes a lock file and listens on a local socket beside
// it; a later copy finds the lock held, asks the running copy over the socket to bring its window
// forward, and ends. A lock left by a copy that died is taken over (its process is gone).
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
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

    QString socketPath() const;
    bool isListening() const { return m_server && m_server->isListening(); }

    static QString defaultDirectory();

signals:
    // A later copy asked this one to bring its window to the front.
    void activationRequested();

private:
    bool listen();
    bool sendActivation();
    void onNewConnection();

    QString m_directory;
    QString m_name;
    int m_connectLimitMs = kConnectLimitMs;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
};
