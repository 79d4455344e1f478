#pragma once
// What the `gravlo` commands share: the argument reader, output, the daemon's pid and the gateway
// token check.
#include "gravlo/gravlo_state.h"

#include "core/errors.h"

#include <QMap>
#include <QSet>

namespace standin::tool {

// A usage error: exit code 2.
class UsageError : public VeltrioError
{
public:
    using VeltrioError::VeltrioError;
};

void out(const QString &text);
void printJson(const Json &value);

// Options are "--name VALUE", "--name=VALUE" or flags; "--" ends them (everything after it is
// positional, so a value that begins with "-" can be passed).
struct Args
{
    QStringList positional;
    QMap<QString, QString> values;
    QSet<QString> flags;

    static Args parse(const QStringList &args);
    bool flag(const char *name) const { return flags.contains(QLatin1String(name)); }
    std::optional<QString> value(const char *name) const;
    QString arg(qsizetype i, const char *what) const;
    // Refuses the options only `cron` commands take (UsageError), for every other command.
    void refuseCronOptions() const;
};

bool processAlive(qint64 pid);
// Whether the process is a gateway of this tool (a pid from the pid file is signalled only then).
bool isGatewayProcess(qint64 pid);
std::optional<Json> readPidFile(const StateDir &state);
// The running daemon's pid from gateway.pid, or 0 when none runs.
qint64 runningPid(const StateDir &state);
// When a gateway token is set, --token (or $GRAVLO_TOKEN) must be it; throws VeltrioError.
void checkAdminToken(const StateDir &state, const Args &args);

// `gravlo cron ...` (tool_cron.cpp).
int cronCommand(const StateDir &state, const Args &args);
// `gravlo models ...` and `gravlo skills ...` (tool_catalog.cpp).
int modelsCommand(const StateDir &state, const Args &args);
int skillsCommand(const StateDir &state, const Args &args);

} // namespace standin::tool
