/*
 * Starts child processes in two ways: run awaits the end and returns exit code and output, while
 * spawn hands over the live process. Both prepare the QProcess through configure, which gets the
 * environment from environmentFor. In run, signal handlers settle one Completer and the coroutine
 * waits on it with a time limit.
 */
#include "core/process_runner.h"

#include "core/async.h"
#include "core/errors.h"

#include <QPointer>

// Later steps win: inherited variables, then env, then the removals, and PATH last, so a requested
// PATH survives even when unsetEnv names it. A pathPrefix of "/a" before "/usr/bin" gives
// "/a:/usr/bin".
QProcessEnvironment ProcessRunner::environmentFor(const ProcessRequest &request)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (auto it = request.env.cbegin(); it != request.env.cend(); ++it)
        env.insert(it.key(), it.value());
    for (const auto &name : request.unsetEnv)
        env.remove(name);
    QString path = request.path ? *request.path : env.value(QStringLiteral("PATH"));
    // With an empty path no colon is added, since an empty PATH entry means the current folder.
    if (!request.pathPrefix.isEmpty())
        path = path.isEmpty() ? request.pathPrefix : request.pathPrefix + u':' + path;
    if (request.path || !request.pathPrefix.isEmpty())
        env.insert(QStringLiteral("PATH"), path);
    return env;
}

namespace {
void configure(QProcess &process, const ProcessRequest &request)
{
    process.setProgram(request.program);
    process.setArguments(request.arguments);
    process.setProcessEnvironment(ProcessRunner::environmentFor(request));
    if (!request.workingDirectory.isEmpty())
        process.setWorkingDirectory(request.workingDirectory);
}
} // namespace

QCoro::Task<ProcessResult> ProcessRunner::run(ProcessRequest request)
{
    auto process = std::make_shared<QProcess>();
    configure(*process, request);
    Completer<ProcessResult> done;
    std::shared_ptr<QString> startError = std::make_shared<QString>();

    // Both handlers are connected before start so that no early signal is missed. They hold a
    // plain pointer because the connections belong to the process and end with it.
    QObject::connect(process.get(), &QProcess::finished, process.get(),
                     [p = process.get(), done](int code, QProcess::ExitStatus status) mutable {
                         ProcessResult r;
                         r.exitCode = code;
                         r.crashed = status == QProcess::CrashExit;
                         r.stdoutText = QString::fromUtf8(p->readAllStandardOutput());
                         r.stderrText = QString::fromUtf8(p->readAllStandardError());
                         done.complete(std::move(r));
                     });
    QObject::connect(process.get(), &QProcess::errorOccurred, process.get(),
                     [p = process.get(), done, program = request.program](QProcess::ProcessError error) mutable {
                         // QProcess emits no finished signal when the start fails, so the wait
                         // must be ended here. A crash does emit finished and is reported through
                         // the crashed flag.
                         if (error == QProcess::FailedToStart)
                             done.failWith(VeltrioError(QStringLiteral("Failed to start %1: %2").arg(program, p->errorString())));
                     });

    process->start();
    if (!request.stdinData.isEmpty())
        process->write(request.stdinData);
    // Pending input is still written before the channel closes. Without the close, a child that
    // reads to the end of its input would hang until the timeout.
    process->closeWriteChannel();

    try {
        ProcessResult result = co_await done.wait(m_clock, request.timeout,
                                                  request.program + QStringLiteral(" timed out after ") + QString::number(request.timeout.count()) + QStringLiteral(" ms"));
        co_return result;
    } catch (const TimeoutError &) {
        // Disconnected first, so the finished signal caused by the kill no longer reaches the
        // handlers.
        process->disconnect();
        killAndReap(*process);
        throw;
    }
}

void ProcessRunner::killAndReap(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    // Blocks the calling thread for up to a second so that the killed child is collected.
    process.waitForFinished(1000);
}

// The caller owns the returned process, which has no parent. Unlike run, this leaves the input
// channel open, ignores stdinData and timeout, and blocks for up to ten seconds until the child
// has started.
QProcess *ProcessRunner::spawn(const ProcessRequest &request, QString *error)
{
    auto *process = new QProcess();
    configure(*process, request);
    process->start();
    if (!process->waitForStarted(10000)) {
        // The message has to be copied before the process is deleted.
        if (error)
            *error = process->errorString();
        delete process;
        return nullptr;
    }
    return process;
}
