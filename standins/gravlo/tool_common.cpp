/*
 * Gives the commands their shared groundwork: splitting the command line, printing, finding the
 * running daemon and checking the admin token. Parsing rejects unknown options at once, so
 * commands look up only names it knows. Finding the daemon goes from the pid file to the process
 * and then to its command line. Command line mistakes throw UsageError, a refused token a plain
 * VeltrioError.
 */
#include "gravlo/tool_common.h"

#include "core/app_paths.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace standin::tool {

// Adds a line end only when the text lacks one, and flushes so that a reader on a pipe gets the
// text at once.
void out(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    if (!text.endsWith(u'\n'))
        std::fputc('\n', stdout);
    std::fflush(stdout);
}

void printJson(const Json &value) { out(json::dump(value, 2)); }

Args Args::parse(const QStringList &args)
{
    static const QSet<QString> valued{QStringLiteral("state-dir"), QStringLiteral("listen"), QStringLiteral("token"),
                                      QStringLiteral("name"), QStringLiteral("message"), QStringLiteral("description"),
                                      QStringLiteral("every"), QStringLiteral("cron"), QStringLiteral("at"),
                                      QStringLiteral("tz"), QStringLiteral("agent"), QStringLiteral("session-key"),
                                      QStringLiteral("limit")};
    static const QSet<QString> flagNames{QStringLiteral("json"), QStringLiteral("strict-json"), QStringLiteral("help"),
                                         QStringLiteral("no-deliver"), QStringLiteral("best-effort-deliver"),
                                         QStringLiteral("disabled")};
    Args a;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        // Only a double dash starts an option, so "-5" is positional even before "--".
        if (optionsEnded || !arg.startsWith(QStringLiteral("--"))) {
            a.positional << arg;
            continue;
        }
        if (arg.size() == 2) {
            optionsEnded = true;
            continue;
        }
        QString name = arg.mid(2);
        std::optional<QString> value;
        // Splits at the first "=", so "--message=a=b" gives "a=b". With nothing before the "=",
        // the name stays whole and is refused below.
        if (const qsizetype eq = name.indexOf(u'='); eq > 0) {
            value = name.mid(eq + 1);
            name = name.left(eq);
        }
        if (valued.contains(name)) {
            if (!value) {
                if (i + 1 >= args.size())
                    throw UsageError(QStringLiteral("--%1 needs a value").arg(name));
                // Taken as it stands, even when it begins with "--": "--message --json" sets the
                // message to "--json".
                value = args[++i];
            }
            // A repeated option keeps its last value.
            a.values[name] = *value;
        } else if (flagNames.contains(name) && !value) {
            a.flags.insert(name);
        } else {
            // Flags given a value, such as "--json=1", end up here as well.
            throw UsageError(QStringLiteral("unknown option --") + name);
        }
    }
    return a;
}

std::optional<QString> Args::value(const char *name) const
{
    auto it = values.find(QLatin1String(name));
    return it == values.end() ? std::nullopt : std::optional<QString>(*it);
}

// A blank argument counts as missing, but a valid one is returned untrimmed.
QString Args::arg(qsizetype i, const char *what) const
{
    if (i >= positional.size() || positional[i].trimmed().isEmpty())
        throw UsageError(QStringLiteral("missing ") + QLatin1String(what));
    return positional[i];
}

// Needed because parse() accepts the options of all commands without looking at which one was
// given.
void Args::refuseCronOptions() const
{
    static const QSet<QString> general{QStringLiteral("state-dir"), QStringLiteral("listen"), QStringLiteral("token")};
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (!general.contains(it.key()))
            throw UsageError(QStringLiteral("unknown option --") + it.key());
    }
    for (const QString &f : flags) {
        if (f != u"json" && f != u"strict-json" && f != u"help")
            throw UsageError(QStringLiteral("unknown option --") + f);
    }
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to another user. Zero and negative pids are excluded because kill() takes them as
// process groups.
bool processAlive(qint64 pid)
{
    return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM);
}

// A pid from the pid file is signalled only when it still is a gateway of this tool.
bool isGatewayProcess(qint64 pid)
{
    if (!processAlive(pid))
        return false;
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    // Where there is no /proc, being alive has to suffice; where there is one, an unreadable
    // command line counts as no gateway.
    if (!cmdline.open(QIODevice::ReadOnly))
        return !QDir(QStringLiteral("/proc/self")).exists();
    const QList<QByteArray> argv = cmdline.readAll().split('\0');
    return argv.contains("gateway") && argv.contains("run");
}

// A missing file, broken JSON and a value that is not an object all read as no pid file.
std::optional<Json> readPidFile(const StateDir &state)
{
    auto bytes = AppPaths::readFile(state.file(QStringLiteral("gateway.pid")));
    if (!bytes)
        return std::nullopt;
    auto value = json::tryParse(*bytes);
    if (!value || !value->is_object())
        return std::nullopt;
    return value;
}

qint64 runningPid(const StateDir &state)
{
    auto pidFile = readPidFile(state);
    if (!pidFile)
        return 0;
    // Without a readable pid this is 0, which isGatewayProcess() rejects.
    const qint64 pid = json::readInt(json::at(*pidFile, "pid")).value_or(0);
    return isGatewayProcess(pid) ? pid : 0;
}

void checkAdminToken(const StateDir &state, const Args &args)
{
    const GatewaySettings settings = state.settings();
    if (!settings.tokenConfigured)
        return;
    // A token that is configured but cannot be resolved must refuse access; treating it as not
    // configured would open the commands to everyone.
    if (!settings.token)
        throw VeltrioError(QStringLiteral("unauthorized: the configured gateway token is unavailable (its environment variable is unset)"));
    // An empty --token still takes precedence over the environment and is then reported as
    // missing.
    QString token = args.value("token").value_or(qEnvironmentVariable("GRAVLO_TOKEN")).trimmed();
    if (token.isEmpty())
        throw VeltrioError(QStringLiteral("unauthorized: gateway token missing (provide gateway auth token with --token)"));
    if (!secretEquals(token, *settings.token))
        throw VeltrioError(QStringLiteral("unauthorized: gateway token mismatch"));
}

} // namespace standin::tool
