// veltrio-cli status: the hub status snapshot after one check.
#include "cli.h"
#include "control_setup.h"

#include "core/json.h"

namespace {

Json optionalText(const std::optional<QString> &text)
{
    return text ? Json(*text) : Json();
}

Json statusJson(const MacControlStatus &s)
{
    Json out = Json::object();
    out["initializing"] = s.initializing;
    out["gravloOnline"] = s.gravloOnline;
    out["gravloChecking"] = s.gravloChecking;
    out["gravloDetail"] = s.gravloDetail;
    out["bridgeOnline"] = s.bridgeOnline;
    out["bridgeConfigured"] = s.bridgeConfigured;
    out["username"] = optionalText(s.username);
    out["relayOnline"] = s.relayOnline;
    out["relayBaseUrl"] = optionalText(s.relayBaseUrl);
    return out;
}

QString statusText(const MacControlStatus &s)
{
    QString out = QStringLiteral("Gateway: %1 (%2)\n").arg(s.gravloOnline ? QStringLiteral("online") : QStringLiteral("offline"), s.gravloDetail);
    if (!s.bridgeConfigured)
        out += QStringLiteral("Bridge:  not signed in\n");
    else
        out += QStringLiteral("Bridge:  %1 (signed in as %2)\n")
                   .arg(s.bridgeOnline ? QStringLiteral("online") : QStringLiteral("offline"), s.username.value_or(QString()));
    if (!s.relayBaseUrl || s.relayBaseUrl->isEmpty())
        out += QStringLiteral("Relay:   not configured\n");
    else
        out += QStringLiteral("Relay:   %1 (%2)\n").arg(s.relayOnline ? QStringLiteral("online") : QStringLiteral("offline"), *s.relayBaseUrl);
    return out;
}

QCoro::Task<int> status(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("json"), QStringLiteral("verbose")}, {}});
    if (options.reportError(QStringLiteral("status")))
        co_return 2;
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("status: unexpected argument ") + options.positional().first() + u'\n');
        co_return 2;
    }
    cli::ControlSetup::routeLog(options.flag(QStringLiteral("verbose")));
    cli::ControlSetup control;
    // One complete check: nothing is held or settling afterwards.
    const MacControlStatus checked = co_await control.service().checkStatus(true, true);
    const MacControlStatus snapshot = checked.copyWith({.initializing = false});
    if (options.flag(QStringLiteral("json")))
        cli::out(json::dump(statusJson(snapshot), 2) + u'\n');
    else
        cli::out(statusText(snapshot));
    co_return 0;
}

} // namespace

VELTRIO_CLI_COMMAND({"status"}, "status [--json] [--verbose]   the hub status after one check (gateway, bridge, relay)", status);
