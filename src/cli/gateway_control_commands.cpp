// veltrio-cli gateway start|stop|restart: the gateway daemon through its command-line tool.
#include "cli.h"
#include "control_setup.h"

namespace {

// Shared body of the three daemon commands. Both parameters are taken by value because this is a
// coroutine: they must live in its frame across each co_await, after the calling lambda has
// returned.
QCoro::Task<int> daemonCommand(QString action, QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("verbose")}, {}});
    if (options.reportError(QStringLiteral("gateway ") + action))
        co_return 2;
    if (!options.positional().isEmpty()) {
        // The action is filled in before the user's word is appended, so a "%1" typed by the user
        // is printed as it is.
        cli::err(QStringLiteral("gateway %1: unexpected argument ").arg(action) + options.positional().first() + u'\n');
        co_return 2;
    }
    // The log is routed before the control objects are built, so messages from their construction
    // follow --verbose too.
    cli::ControlSetup::routeLog(options.flag(QStringLiteral("verbose")));
    cli::ControlSetup control;
    CommandResult result;
    if (action == u"start")
        result = co_await control.service().startGravlo();
    else if (action == u"stop")
        result = co_await control.service().stopGravlo();
    else
        result = co_await control.service().restartGravlo();
    cli::out(result.output);
    // Ends unfinished tool output with a newline so the summary starts on its own line; empty
    // output adds no blank line.
    if (!result.output.isEmpty() && !result.output.endsWith(u'\n'))
        cli::out(QStringLiteral("\n"));
    cli::out(QStringLiteral("gravlo daemon %1: %2\n").arg(action, result.summary()));
    // Any failing tool code becomes 1, which keeps 2 for bad arguments.
    co_return result.exitCode == 0 ? 0 : 1;
}

} // namespace

VELTRIO_CLI_COMMAND({"gateway", "start"}, "gateway start [--verbose]     start the gateway daemon",
                    [](QStringList args) { return daemonCommand(QStringLiteral("start"), std::move(args)); });
VELTRIO_CLI_COMMAND({"gateway", "stop"}, "gateway stop [--verbose]      stop the gateway daemon",
                    [](QStringList args) { return daemonCommand(QStringLiteral("stop"), std::move(args)); });
VELTRIO_CLI_COMMAND({"gateway", "restart"}, "gateway restart [--verbose]   restart the gateway daemon",
                    [](QStringList args) { return daemonCommand(QStringLiteral("restart"), std::move(args)); });
