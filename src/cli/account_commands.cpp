// veltrio-cli account sign-in|sign-out: links this machine to a relay account (sign-in or account
// creation, gateway token, registration, saved credentials, controller config, managed model
// defaults, persistent bridge) and unlinks it again. The password is read from standard input only.
#include "cli.h"
#include "control_setup.h"

#include "app/controller_files.h"
#include "core/errors.h"
#include "platform/url_opener.h"
#include "screens/home/relay_endpoint.h"
#include "screens/home/sign_in_dialog_model.h"

#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// One line from standard input, without its line break; with echo off when it is a terminal.
std::optional<QString> readPassword()
{
    // Piped input gets no prompt and no terminal changes, so scripts see nothing extra on the
    // error stream.
    const bool terminal = ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        cli::err(QStringLiteral("Password: "));
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            // Clears just the echo bit; the other local modes stay as they were, so line editing
            // and Ctrl+C still work while typing.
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
    // End of input with nothing read gives none, while an empty line gives an empty password. A
    // last line that lacks its line break still counts, because its text was kept.
    if (!got && line.empty())
        return std::nullopt;
    QString password = QString::fromStdString(line);
    // std::getline removes the line feed but not a carriage return, so input with CRLF endings
    // would carry one into the password: "abc\r\n" must become "abc".
    if (password.endsWith(u'\r'))
        password.chop(1);
    return password;
}

// The installer's reason, without the in-app fallback this process does not have.
QString bridgeFailureLine(const QString &error)
{
    // Compared as literal text, so it has to match the service's wording exactly; an error that
    // starts differently is kept whole. After the prefix, "first\n\n  second" comes back as
    // "first; second", on one line.
    static const QString prefix = QStringLiteral("Persistent bridge install failed; embedded fallback is running. ");
    QString reason = error.startsWith(prefix) ? error.mid(prefix.size()) : error;
    QStringList parts;
    for (const QString &line : reason.split(u'\n'))
        if (!line.trimmed().isEmpty())
            parts << line.trimmed();
    return parts.join(QStringLiteral("; "));
}

// Prints the sign-in page's link for the user to open, and opens it in the browser when asked.
class PrintingOpener : public UrlOpener
{
public:
    PrintingOpener(ProcessRunner &runner, bool openInBrowser) : m_platform(makePlatformUrlOpener(runner)), m_open(openInBrowser) {}
    QCoro::Task<OpenResult> open(QString url) override
    {
        // Comes before both uses of the link, the printed one and the browser one.
        requireWebLink(url);
        cli::out(QStringLiteral("Open this page to sign in with Google: ") + url + u'\n');
        // Without --open the platform opener is not called, and a default result goes back to the
        // sign-in flow while the user follows the printed link.
        if (!m_open)
            co_return OpenResult{};
        auto opening = m_platform->open(url);
        OpenResult result = co_await opening;
        co_return result;
    }

private:
    std::unique_ptr<UrlOpener> m_platform;
    bool m_open;
};

// The relay: --relay, else the controller config's, else the default endpoint (Google sign-in
// only; an e-mail sign-in names its relay).
std::optional<QString> relayFor(const cli::Options &options, PreferenceStore *defaults)
{
    std::optional<QString> relay = options.value(QStringLiteral("relay"));
    // The config is read when the option is absent, not when it is blank. A blank --relay
    // therefore skips the config and goes to the default endpoint if `defaults` is given, and
    // otherwise yields none.
    if (!relay)
        relay = controller_files::loadControllerConfig().value(QString::fromLatin1(controller_files::kRelayBaseUrlKey));
    if ((!relay || relay->trimmed().isEmpty()) && defaults)
        relay = relay_endpoint::defaultRelayBaseUrl(defaults);
    if (!relay || relay->trimmed().isEmpty())
        return std::nullopt;
    return relay->trimmed();
}

// Called once the account is already linked. A bridge that could not be installed is reported with
// a way to run it by hand, but both callers still exit with 0, since the sign-in itself succeeded.
void reportBridge(MacControlService &service)
{
    if (const auto failure = service.lastBridgeStartError()) {
        cli::err(QStringLiteral("Bridge service not installed: ") + bridgeFailureLine(*failure) + u'\n');
        cli::err(QStringLiteral("Run the bridge by hand: veltrio-cli bridge run\n"));
    } else {
        cli::out(QStringLiteral("Bridge service installed and started.\n"));
    }
}

// Google sign-in through the relay's device flow, as the sign-in dialog runs it: the link is
// printed (and opened with --open), the flow is polled until it is approved, denied or expires.
QCoro::Task<int> signInWithGoogle(const cli::Options &options)
{
    cli::ControlSetup::routeLog(options.flag(QStringLiteral("verbose")));
    SettingsPreferenceStore preferences;
    const std::optional<QString> relay = relayFor(options, &preferences);
    cli::ControlSetup control;
    MacControlService &service = control.service();
    ProcessRunner runner;
    PrintingOpener opener(runner, options.flag(QStringLiteral("open")));
    SignInDialogModel::Parts parts;
    parts.backend = std::make_shared<ServiceSignInBackend>(service, Clock::system());
    // The model gets a plain pointer, so the opener must outlive it; being declared earlier, it is
    // destroyed after the dialog.
    parts.opener = &opener;
    parts.clock = &Clock::system();
    // --label replaces the host name the dialog would use for this machine; without it the default
    // in `parts` stays.
    if (const auto label = options.value(QStringLiteral("label")))
        parts.hostName = [label] { return *label; };
    parts.defaultRelayBaseUrl = relay.value_or(QString());
    SignInDialogModel dialog(parts);
    dialog.setStatusRelayBaseUrl(relay);
    QString label;
    // The label doubles as the success mark: it starts empty and is filled by signedIn, so an
    // empty one after the flow means failure. Connected before the flow starts, so that the signal
    // cannot be missed.
    QObject::connect(&dialog, &SignInDialogModel::signedIn, [&label](const QString &l) { label = l; });
    dialog.open(false);
    auto flow = dialog.submitGoogleAsync();
    co_await flow;
    if (label.isEmpty()) {
        cli::err(QStringLiteral("account sign-in: ") + dialog.errorValue().value_or(QStringLiteral("Google sign-in did not finish")) + u'\n');
        co_return 1;
    }
    // The signal hands over just the label, so the account name is read back from the store; if
    // nothing is stored there, it prints as blank.
    const std::optional<RelayBridgeCredentials> saved = co_await service.credentialStore().load();
    cli::out(QStringLiteral("Signed in as %1; this machine is registered as \"%2\".\n").arg(saved ? saved->username : QString(), label));
    reportBridge(service);
    co_return 0;
}

// Checks every argument before it asks for a password or builds the control service. Mistakes in
// the arguments exit with 2; an exception from the registration is not caught here and passes to
// whoever awaits the task.
QCoro::Task<int> signIn(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("create"), QStringLiteral("verbose"), QStringLiteral("google"), QStringLiteral("open")},
                                      {QStringLiteral("relay"), QStringLiteral("email"), QStringLiteral("label")}});
    if (options.reportError(QStringLiteral("account sign-in")))
        co_return 2;
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("account sign-in: unexpected argument (the password is read from standard input)\n"));
        co_return 2;
    }
    if (options.flag(QStringLiteral("google"))) {
        // The browser flow identifies the account itself, so options describing an e-mail account
        // are refused rather than ignored. This branch returns before the password is read;
        // --relay and --label still apply to it.
        if (options.value(QStringLiteral("email")) || options.flag(QStringLiteral("create"))) {
            cli::err(QStringLiteral("account sign-in: --google takes no --email or --create\n"));
            co_return 2;
        }
        const int code = co_await signInWithGoogle(options);
        co_return code;
    }
    const QString email = options.value(QStringLiteral("email")).value_or(QString()).trimmed();
    if (email.isEmpty()) {
        cli::err(QStringLiteral("account sign-in: --email E is required (or --google)\n"));
        co_return 2;
    }
    // Resolved before the password prompt, so a missing relay is reported without making the user
    // type a password first.
    const std::optional<QString> relay = relayFor(options, nullptr);
    if (!relay) {
        cli::err(QStringLiteral("account sign-in: --relay URL is required (no relay is configured yet)\n"));
        co_return 2;
    }
    const std::optional<QString> password = readPassword();
    // No input and an empty line end the same way, before the control service is created.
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
    // The stored account name is preferred over the typed address, which serves as the fallback
    // when the store returns nothing.
    const std::optional<RelayBridgeCredentials> saved = co_await service.credentialStore().load();
    cli::out(QStringLiteral("Signed in as %1; this machine is registered as \"%2\".\n")
                 .arg(saved ? saved->username : email, pair.label));
    reportBridge(service);
    co_return 0;
}

// Leaves the whole removal to the service and passes its output on. The exit code is reduced to 0
// or 1, so the service's own code, say 5, becomes 1 and cannot be mistaken for the 2 of a usage
// mistake.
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
    // The output is printed unchanged and gets a line break if it lacks one, so the shell prompt
    // starts on its own line; empty output therefore prints a blank line.
    cli::out(result.output);
    if (!result.output.endsWith(u'\n'))
        cli::out(QStringLiteral("\n"));
    // The credentials are gone either way; a non-zero exit says the service could not be removed.
    co_return result.exitCode == 0 ? 0 : 1;
}

} // namespace

// One handler serves both forms, so the usage text holds two lines in one string; --google picks
// the branch inside signIn.
VELTRIO_CLI_COMMAND({"account", "sign-in"},
                    "account sign-in --relay URL --email E [--create] [--label L] [--verbose]   password on standard input; "
                    "links this machine to the account\n"
                    "account sign-in --google [--relay URL] [--open] [--label L] [--verbose]   Google sign-in: prints (--open: "
                    "also opens) the sign-in page and waits for its approval",
                    signIn);
VELTRIO_CLI_COMMAND({"account", "sign-out"}, "account sign-out [--verbose]   removes the bridge service and the saved credentials",
                    signOut);
