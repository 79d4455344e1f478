#pragma once
// The gateway's command-line tool `gravlo`: where it is found, the PATH its child gets, how it is
// run with a time limit, and how its failures are written without leaking secrets.
//
// Three kinds of caller share this file and keep their own rules:
//  - local administration: the tool on PATH "/opt/homebrew/bin:...:/sbin:" + parent PATH, 20 s;
//  - configuration and the bridge: the tool from the search list, PATH = search list + ":" +
//    parent PATH, 30 s;
//  - service control runs it through a login shell with the administration PATH prefix.
#include "core/clock.h"
#include "core/process_runner.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

namespace gravlo {

inline constexpr auto kToolName = "gravlo";

// The folders searched for the tool, in order: three under HOME (only when HOME is set), then
// the system folders.
QStringList toolSearchDirs();
// The fixed folders that local administration and service control put before the parent PATH.
QStringList adminPathDirs();
// `dirs` joined by ":", then ":" and the parent's PATH (empty when unset).
QString childPath(const QStringList &dirs);

// GRAVLO_BIN (trimmed) when it names an existing file; else the first `<dir>/gravlo` that exists
// for dir in `dirs`; else the bare name "gravlo".
QString locate(const QStringList &dirs);

// The arguments as they may be shown: the value after every "--token", the value of
// `config set gateway.auth.token` and the JSON of `config set models.providers.<id>` become "***".
QStringList redactedArguments(const QStringList &args);
// The secret values that redactedArguments hides (non-empty ones only).
QStringList secretArguments(const QStringList &args);
// `text` with every secret value of `args` replaced by "***" (a tool may echo what it was given).
QString maskSecrets(const QString &text, const QStringList &args);
// "gravlo " + redacted arguments joined by spaces + " failed: " + output (secrets masked).
QString failureText(const QStringList &args, const QString &output);

} // namespace gravlo

// How one kind of caller runs the tool: the folders put before the parent PATH (and searched for
// the tool) and the time limit of a run.
struct GravloToolProfile
{
    QStringList pathDirs;
    Millis limit{30000};

    // Local gateway administration: the fixed folders, 20 seconds.
    static GravloToolProfile localAdmin();
    // Configuration, skills and the bridge's own runs: the search list, 30 seconds.
    static GravloToolProfile standard();
};

// The result of one run: exit code and both streams.
struct GravloRun
{
    QStringList args;
    int exitCode = -1;
    QString stdoutText;
    QString stderrText;

    bool ok() const { return exitCode == 0; }
    // Standard output followed directly by standard error.
    QString output() const { return stdoutText + stderrText; }
    // The failure text of this run (secrets masked).
    QString failureText() const { return gravlo::failureText(args, output()); }
};

class GravloTool
{
public:
    GravloTool(ProcessRunner &runner, GravloToolProfile profile);

    // The program a run starts now (the locator is asked afresh on every run).
    QString executable() const;
    // The PATH a run gives its child.
    QString path() const;

    // Runs the tool once, no shell. Fails with TimeoutError past the limit (the child is killed),
    // or with VeltrioError when the program cannot be started; a non-zero exit is not a failure.
    // Failure texts never show a secret argument.
    QCoro::Task<GravloRun> run(QStringList args) const;

    // Runs the tool and returns stdout + stderr. A non-zero exit fails with failureText unless
    // `allowFailure`, in which case the output is returned as it is.
    QCoro::Task<QString> output(QStringList args, bool allowFailure) const;
    QCoro::Task<QString> output(QStringList args) const { return output(std::move(args), false); }

    const GravloToolProfile &profile() const { return m_profile; }

private:
    ProcessRunner &m_runner;
    GravloToolProfile m_profile;
};
