// veltrio-cli status: the hub status snapshot after one check. Without a desktop session (no
// session bus, no keyring) the check still runs: the keyring is reported unavailable and the rest
// is what can be seen without it.
#include "cli.h"
#include "control_setup.h"

#include "core/errors.h"
#include "core/json.h"

namespace {

// The platform's secret store for a status check: a store that cannot be reached reads as holding
// nothing, and why is kept for the report.
class StatusSecureStore : public SecureStore
{
public:
    QCoro::Task<std::optional<QString>> read(QString service, QString account) override
    {
        try {
            auto reading = m_keychain.read(std::move(service), std::move(account));
            co_return co_await reading;
        } catch (...) {
            m_unavailable = ::errorText(std::current_exception());
        }
        co_return std::nullopt;
    }
    QCoro::Task<void> write(QString service, QString account, QString value) override
    {
        return m_keychain.write(std::move(service), std::move(account), std::move(value));
    }
    QCoro::Task<void> remove(QString service, QString account) override
    {
        return m_keychain.remove(std::move(service), std::move(account));
    }
    // Why the keyring could not be read; none when it could.
    const std::optional<QString> &unavailable() const { return m_unavailable; }

private:
    KeychainSecureStore m_keychain;
    std::optional<QString> m_unavailable;
};

Json optionalText(const std::optional<QString> &text)
{
    return text ? Json(*text) : Json();
}

Json statusJson(const MacControlStatus &s, const std::optional<QString> &keyringError)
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
    out["keyringAvailable"] = !keyringError.has_value();
    out["keyringError"] = optionalText(keyringError);
    return out;
}

QString statusText(const MacControlStatus &s, const std::optional<QString> &keyringError)
{
    QString out = QStringLiteral("Gateway: %1 (%2)\n").arg(s.gravloOnline ? QStringLiteral("online") : QStringLiteral("offline"), s.gravloDetail);
    if (!s.bridgeConfigured && keyringError)
        out += QStringLiteral("Bridge:  unknown (the sign-in is kept in the keyring)\n");
    else if (!s.bridgeConfigured)
        out += QStringLiteral("Bridge:  not signed in\n");
    else
        out += QStringLiteral("Bridge:  %1 (signed in as %2)\n")
                   .arg(s.bridgeOnline ? QStringLiteral("online") : QStringLiteral("offline"), s.username.value_or(QString()));
    if (!s.relayBaseUrl || s.relayBaseUrl->isEmpty())
        out += QStringLiteral("Relay:   not configured\n");
    else
        out += QStringLiteral("Relay:   %1 (%2)\n").arg(s.relayOnline ? QStringLiteral("online") : QStringLiteral("offline"), *s.relayBaseUrl);
    if (keyringError)
        out += QStringLiteral("Keyring: unavailable (%1)\n").arg(*keyringError);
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
    StatusSecureStore secure;
    SettingsPreferenceStore preferences;
    NoEmbeddedBridge bridge;
    MacControlServiceOptions serviceOptions;
    serviceOptions.secureStore = &secure;
    serviceOptions.preferences = &preferences;
    serviceOptions.embeddedBridge = &bridge;
    MacControlService service(serviceOptions);
    // One complete check: nothing is held or settling afterwards.
    const MacControlStatus checked = co_await service.checkStatus(true, true);
    const MacControlStatus snapshot = checked.copyWith({.initializing = false});
    if (options.flag(QStringLiteral("json")))
        cli::out(json::dump(statusJson(snapshot, secure.unavailable()), 2) + u'\n');
    else
        cli::out(statusText(snapshot, secure.unavailable()));
    co_return 0;
}

} // namespace

VELTRIO_CLI_COMMAND({"status"}, "status [--json] [--verbose]   the hub status after one check (gateway, bridge, relay)", status);
