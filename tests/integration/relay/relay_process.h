/*
 * Starts the relay as a child process and learns its address from the first line it prints, since
 * port 0 leaves the choice of port to the system. The constructor blocks until that line arrives,
 * the process ends or ten seconds pass, so callers check started() before they use url() or
 * port(). Destroying the object stops the process.
 */
#pragma once
// Runs the veltrio-relay executable on a free loopback port over a state directory.
#include "support/run_task.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>
#include <memory>

namespace relay_testing {

inline QString relayProgram()
{
    return QStringLiteral(VELTRIO_BINARY_DIR "/standins/relay/veltrio-relay");
}

class RelayProcess
{
public:
    // Starts the relay over `stateDir` (a fresh temporary one when empty).
    explicit RelayProcess(QString stateDir = {}, QStringList extraArgs = {})
    {
        if (stateDir.isEmpty()) {
            m_tempDir = std::make_unique<QTemporaryDir>();
            stateDir = m_tempDir->path();
        }
        m_stateDir = stateDir;
        m_process.setProgram(relayProgram());
        m_process.setArguments(QStringList{"--listen", "127.0.0.1:0", "--state-dir", stateDir} + extraArgs);
        m_process.start();
        testing_support::waitUntil([this] {
            m_out += m_process.readAllStandardOutput();
            return m_out.contains('\n') || m_process.state() == QProcess::NotRunning;
        }, 10000);
        const QByteArray line = m_out.left(m_out.indexOf('\n')).trimmed();
        const QByteArray prefix = "veltrio-relay listening on ";
        if (line.startsWith(prefix))
            m_url = QString::fromUtf8(line.mid(prefix.size()));
    }
    ~RelayProcess() { stop(); }

    // Asks the process to end and kills it after five seconds without an exit. Calling it again on
    // a stopped process does nothing.
    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    bool started() const { return !m_url.isEmpty(); }
    QString url() const { return m_url; }
    quint16 port() const { return quint16(QUrl(m_url).port()); }
    qint64 pid() const { return m_process.processId(); }
    QString stateDir() const { return m_stateDir; }
    // Reading drains the buffer, so a second call returns only what arrived since.
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    // Stays null when the caller names the directory, which then outlives this object.
    std::unique_ptr<QTemporaryDir> m_tempDir;
    QString m_stateDir;
    QProcess m_process;
    QByteArray m_out;
    QString m_url;
};

} // namespace relay_testing
