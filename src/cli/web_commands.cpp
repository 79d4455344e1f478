// veltrio-cli web: opens the web app with a one-time handoff link, or prints the link.
#include "cli.h"
#include "control_setup.h"

namespace {

QCoro::Task<int> web(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("print"), QStringLiteral("verbose")}, {}});
    if (options.reportError(QStringLiteral("web")))
        co_return 2;
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("web: unexpected argument ") + options.positional().first() + u'\n');
        co_return 2;
    }
    cli::ControlSetup::routeLog(options.flag(QStringLiteral("verbose")));
    cli::ControlSetup control;
    if (options.flag(QStringLiteral("print"))) {
        // The link is good for one sign-in to the web app; it is shown only when asked for.
        const QString link = co_await control.service().createWebHandoffLink();
        cli::out(link + u'\n');
        co_return 0;
    }
    const CommandResult opened = co_await control.service().openWebHandoff();
    cli::out(opened.output + u'\n');
    co_return 0;
}

} // namespace

VELTRIO_CLI_COMMAND({"web"}, "web [--print] [--verbose]   open the web app signed in (--print: show the one-time link instead)",
                    web);
