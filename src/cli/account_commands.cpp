// veltrio-cli account sign-in|sign-out: links this machine to a relay account (sign-in or account
// creation, gateway token, registration, saved credentials, controller config, managed model
// defaults, persistent bridge) and unlinks it again. The password is read from standard input only.
#include "cli.h"
#include "control_setup.h"

#include "app/controller_files.h"
#include "core/errors.h"

#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// One line from standard input, without its line break; with echo off when it is a terminal.
std::optional<QString> readPassword()
{
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        cli::err(QStringLiteral("Password: "));
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~tcflag_t(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    std::string line;
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        cli::err(QStringLiteral("\n"));
    }
    if (!got && line.empty())
        return std::nullopt;
    QString password = QString::fromStdString(line);
    if (password.endsWith(u'\r'))
        password.chop(1);
    return password;
}

// The installer's reason, without the in-app fallback this process does not have.
QString bridgeFailureLine(const QString &error)
{
    static const QString prefix = QStringLiteral("Persistent bridge install failed; embedded fallback is running. ");
    QString reason = error.startsWith(prefix) ? error.mid(prefix.size()) : error;
    QStringList parts;
    for (const QString &line : reason.split(u'\n'))
        if (!line.trimmed().isEmpty())
            parts << line.trimmed();
    return parts.join(QStringLiteral("; "));
}

QCoro::Task<int> signIn(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("create"), QStringLiteral("verbose")},
                                      {QStringLiteral("relay"), QStringLiteral("email"), QStringLiteral("label")}});
    if (options.reportError(QStringLiteral("account sign-in")))
        co_return 2;
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("account sign-in: unexpected argument (the password is read from standard input)\n"));
        co_return 2;
    }
    const QString email = options.value(QStringLiteral("email")).value_or(QString()).trimmed();
    if (email.isEmpty()) {
        cli::err(QStringLiteral("account sign-in: --email E is required\n"));
        co_return 2;
    }
    std::optional<QString> relay = options.value(QStringLiteral("relay"));
    if (!relay)
        relay = controller_files::loadControllerConfig().value(QString::fromLatin1(controller_files::kRelayBaseUrlKey));
    if (!relay || relay->trimmed().isEmpty()) {
        cli::err(QStringLiteral("account sign-in: --relay URL is required (no relay is configured yet)\n"));
        co_return 2;
    }
    const std::optional<QString> password = readPassword();
    if (!password || password->isEmpty()) {
        cli::err(QStringLiteral("account sign-in: no password on standard input\n"));
        co_return 2;
    }

    cli::ControlSetup::routeLog(options.flag(QStringLiteral("verbose")));
    cli::ControlSetup control;
    MacControlService &service = control.service();
    const RedeemedPair pair = co_await service.signInAndRegister(*relay, options.flag(QStringLiteral("create")),
                                                                 options.value(QStringLiteral("label")).value_or(QString()),
                                                                 email, *password);
    const std::optional<RelayBridgeCredentials> saved = co_await service.credentialStore().load();
    cli::out(QStringLiteral("Signed in as %1; this machine is registered as \"%2\".\n")
                 .arg(saved ? saved->username : email, pair.label));
    if (const auto failure = service.lastBridgeStartError()) {
        cli::err(QStringLiteral("Bridge service not installed: ") + bridgeFailureLine(*failure) + u'\n');
        cli::err(QStringLiteral("Run the bridge by hand: veltrio-cli bridge run\n"));
    } else {
        cli::out(QStringLiteral("Bridge service installed and started.\n"));
    }
    co_return 0;
}

QCoro::Task<int> signOut(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("verbose")}, {}});
    if (options.reportError(QStringLiteral("account sign-out")))
        co_return 2;
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("account sign-out: unexpected argument ") + options.positional().first() + u'\n');
        co_return 2;
    }
    cli::ControlSetup::routeLog(options.flag(QStringLiteral("verbose")));
    cli::ControlSetup control;
    const CommandResult result = co_await control.service().uninstallBridgeService();
    cli::out(result.output);
    if (!result.output.endsWith(u'\n'))
        cli::out(QStringLiteral("\n"));
    // The credentials are gone either way; a non-zero exit says the service could not be removed.
    co_return result.exitCode == 0 ? 0 : 1;
}

} // namespace

VELTRIO_CLI_COMMAND({"account", "sign-in"},
                    "account sign-in --relay URL --email E [--create] [--label L] [--verbose]   password on standard input; "
                    "links this machine to the account",
                    signIn);
VELTRIO_CLI_COMMAND({"account", "sign-out"}, "account sign-out [--verbose]   removes the bridge service and the saved credentials",
                    signOut);
