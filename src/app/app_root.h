#pragma once
// The app root's state: whether start-up is still running and the start-up error, if any. The
// start-up screen shows while `booting` is true; the shell replaces it afterwards.
#include <QObject>
#include <QString>

class AppRoot : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool booting READ booting NOTIFY changed)
    Q_PROPERTY(QString startupError READ startupError NOTIFY changed)

public:
    explicit AppRoot(QObject *parent = nullptr) : QObject(parent) {}

    bool booting() const { return m_booting; }
    QString startupError() const { return m_startupError; }

    // Start-up failed: the start-up screen stays with the error text; nothing is retried.
    void failStartup(const QString &error);
    // Start-up finished: the shell takes the window.
    void finishStartup();
    // Back to the start-up screen (used by screenshots and tests).
    void resetStartup();

signals:
    void changed();

private:
    bool m_booting = true;
    QString m_startupError;
};
