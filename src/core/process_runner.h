#pragma once
// Child processes: one place that starts a program with arguments (no shell), environment
// overrides, a PATH prefix, a working directory and a time limit, and collects exit code and output.
#include "core/clock.h"

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

struct ProcessRequest
{
    QString program;
    QStringList arguments;
    // Variables set (or replaced) on top of the parent's environment.
    QMap<QString, QString> env;
    // Variables removed from the child's environment.
    QStringList unsetEnv;
    // Put before the parent's PATH (joined with ':'), when not empty.
    QString pathPrefix;
    // Replaces PATH entirely, when set (pathPrefix is then put before it).
    std::optional<QString> path;
    QString workingDirectory;
    QByteArray stdinData;
    Millis timeout{30000};
};

struct ProcessResult
{
    int exitCode = -1;
    QString stdoutText;
    QString stderrText;
    // True when the process ended by a signal rather than by exiting.
    bool crashed = false;
};

class ProcessRunner
{
public:
    explicit ProcessRunner(Clock &clock = Clock::system()) : m_clock(clock) {}
    virtual ~ProcessRunner() = default;

    // Runs to completion. A program that cannot be started fails at once with VeltrioError
    // ("Failed to start <program>: <reason>"); one still running at the limit is killed and the
    // call fails with TimeoutError.
    virtual QCoro::Task<ProcessResult> run(ProcessRequest request);

    // Starts a long-running child with piped standard streams (language servers). The caller owns
    // the process; nullptr and `error` set when it cannot be started.
    static QProcess *spawn(const ProcessRequest &request, QString *error = nullptr);

    // The environment the child gets for `request`.
    static QProcessEnvironment environmentFor(const ProcessRequest &request);

    // Kills a child that is still running and reaps it (SIGKILL ends it at once; the wait leaves no
    // zombie behind). Nothing happens to one that has ended.
    static void killAndReap(QProcess &process);

    Clock &clock() const { return m_clock; }

private:
    Clock &m_clock;
};
