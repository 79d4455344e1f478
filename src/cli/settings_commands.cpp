// veltrio-cli settings: the gateway's model settings as the settings page shows them, and the same
// changes the page makes: the model mode (managed defaults from the account, or custom), the
// default model, and the app's language. After a change a running app is told to read its
// settings again, so its window shows the change at once.
#include "cli.h"
#include "control_setup.h"
#include "running_app.h"

#include "app/gravlo_config_service.h"
#include "app/mac_i18n.h"
#include "core/json.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "screens/home/relay_endpoint.h"
#include "screens/home/settings_page_model.h"

namespace {

// Shows and changes the gateway's model settings, the language and the relay server from the
// command line. Handlers are coroutines that yield the exit code: 2 for a usage error, 1 for a
// failed load, change or save, 0 otherwise. The model commands load a SettingsFront and drive its
// page model; language and relay-url work on the preference store directly and do not load the
// gateway's settings. After a change the order matters: action error first, then the preference
// write error, then the printed result, and last the notice to the running app, which reads the
// store again and so needs the write finished.
void routeLog(bool verbose)
{
    // The sink is installed without --verbose too, where it swallows the lines. The flag is
    // captured by value because the sink stays in use after this function has returned.
    vlog::setSink([verbose](const QString &line) {
        if (verbose)
            cli::err(line + u'\n');
    });
}

// Trimming serves the test alone: three spaces become "-", while " a " comes back with its spaces.
QString orDash(const QString &text)
{
    return text.trimmed().isEmpty() ? QStringLiteral("-") : text;
}

// Reports a preference write that did not reach the file; true when there was one.
bool reportUnsaved(const QString &command, const PreferenceStore &preferences, const QString &what)
{
    // The store keeps the error of its writes, so this has to be asked after the change and on the
    // same store object that made it.
    const QString error = preferences.writeError();
    if (error.isEmpty())
        return false;
    cli::err(QStringLiteral("%1: %2 was not saved: %3\n").arg(command, what, error));
    return true;
}

// Starting from an explicit array keeps an empty list an array in the output.
Json listJson(const QStringList &items)
{
    Json out = Json::array();
    for (const QString &item : items)
        out.push_back(item);
    return out;
}

// The app's preferences (model mode, language) and the configuration service over them; the
// settings page's model drives the changes, so both fronts behave alike.
class SettingsFront
{
public:
    // The credentials may stay null; the commands that do not apply managed models pass none.
    explicit SettingsFront(RelayBridgeCredentialStore *credentials = nullptr)
        : m_config(m_runner, m_preferences), m_model(parts(credentials))
    {
    }
    SettingsPageModel &model() { return m_model; }
    GravloConfigService &config() { return m_config; }
    PreferenceStore &preferences() { return m_preferences; }

    // Loads the settings; prints the failure and yields false when they cannot be read.
    QCoro::Task<bool> load()
    {
        // The reload yields no result here; success is read from the panel state afterwards, and a
        // state other than "loaded" counts as failure.
        auto loading = m_model.reloadAsync();
        co_await loading;
        if (m_model.panelState() == QLatin1String("loaded"))
            co_return true;
        cli::err(QStringLiteral("Failed to load Gravlo settings: ") + m_model.loadError() + u'\n');
        co_return false;
    }
    // Precondition: load() has yielded true. The snapshot is dereferenced without a check, which
    // is why the handlers return as soon as loading fails.
    const GravloSettingsSnapshot &snapshot() const { return *m_model.panel().snapshot; }

private:
    // Called from the constructor's initializer list while m_model does not exist yet, so it may
    // touch only members declared before m_model.
    SettingsPageModel::Parts parts(RelayBridgeCredentialStore *credentials)
    {
        SettingsPageModel::Parts p;
        p.config = &m_config;
        p.credentials = credentials;
        return p;
    }

    // The declaration order is the construction order and must stay: m_config is built from the
    // runner and the preferences, and m_model receives a pointer to m_config. Destruction runs
    // backwards, so the model goes before the service it points to.
    ProcessRunner m_runner;
    SettingsPreferenceStore m_preferences;
    GravloConfigService m_config;
    SettingsPageModel m_model;
};

// Prints a failed change (the sentence, then the error's own words when they add to it); true
// when there was one.
bool reportActionError(const SettingsPageModel &model)
{
    if (model.actionError().isEmpty())
        return false;
    // The sentence gets a line of its own, and a "Details: " line follows when the model has more
    // to tell. Both go out in one call.
    QString text = model.actionError() + u'\n';
    if (const QString detail = model.actionErrorDetail(); !detail.isEmpty())
        text += QStringLiteral("Details: ") + detail + u'\n';
    cli::err(text);
    return true;
}

// Changes nothing, so the running app gets no notice.
QCoro::Task<int> show(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("json"), QStringLiteral("verbose")}, {}});
    if (options.reportError(QStringLiteral("settings")))
        co_return 2;
    // A word left over is taken for a mistyped subcommand and ends as a usage error instead of
    // being ignored.
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("settings: unknown command ") + options.positional().first()
                 + QStringLiteral(" (model-mode, default-model, language or relay-url)\n"));
        co_return 2;
    }
    routeLog(options.flag(QStringLiteral("verbose")));
    SettingsFront front;
    auto loading = front.load();
    if (!co_await loading)
        co_return 1;
    const GravloSettingsSnapshot &s = front.snapshot();
    // The language comes from the preferences, not from the gateway snapshot. The object that
    // load() returns lives until the end of this statement, and its mode name is kept as a QString
    // of its own.
    const QString language = MacI18n::load(front.preferences())->modeName();
    // The JSON form passes values on as they are: an empty default model stays an empty string
    // here, where the text form prints "-".
    if (options.flag(QStringLiteral("json"))) {
        Json out = Json::object();
        out["modelMode"] = gravloModelModeName(s.modelMode);
        out["defaultModel"] = s.defaultModel;
        out["imageModel"] = s.imageModel;
        out["models"] = listJson(s.models);
        out["providers"] = listJson(s.providers);
        out["gatewayReachable"] = s.gatewayReachable;
        out["gatewayUrl"] = s.gatewayUrl;
        out["workspaceDir"] = s.workspaceDir;
        out["defaultAgentId"] = s.defaultAgentId;
        out["language"] = language;
        cli::out(json::dump(out, 2) + u'\n');
        co_return 0;
    }
    QString text;
    text += QStringLiteral("Model mode:    %1\n").arg(gravloModelModeName(s.modelMode));
    text += QStringLiteral("Default model: %1\n").arg(orDash(s.defaultModel));
    text += QStringLiteral("Image model:   %1\n").arg(orDash(s.imageModel));
    text += QStringLiteral("Models:        %1\n").arg(s.models.isEmpty() ? QStringLiteral("none configured") : s.models.join(QStringLiteral(", ")));
    text += QStringLiteral("Providers:     %1\n").arg(s.providers.isEmpty() ? QStringLiteral("none configured") : s.providers.join(QStringLiteral(", ")));
    // Both values go into one arg() call, which fills the places in a single pass. With chained
    // calls a percent sequence in the first value could be taken for a place of the next one.
    text += QStringLiteral("Gateway:       %1 %2\n").arg(s.gatewayReachable ? QStringLiteral("online") : QStringLiteral("offline"), s.gatewayUrl);
    text += QStringLiteral("Workspace:     %1\n").arg(orDash(s.workspaceDir));
    text += QStringLiteral("Default agent: %1\n").arg(orDash(s.defaultAgentId));
    text += QStringLiteral("Language:      %1\n").arg(language);
    cli::out(text);
    co_return 0;
}

// Exactly one positional argument, from `allowed` when given; prints the usage error otherwise.
std::optional<QString> singleArgument(const QString &command, const cli::Options &options, const QStringList &allowed)
{
    // On nullopt the problem has been reported already, so callers just return 2.
    if (options.reportError(command))
        return std::nullopt;
    const QStringList positional = options.positional();
    // The allowed words double as the message: managed and custom give "settings model-mode:
    // expected managed|custom". An empty list means that any single word passes and the message
    // says NAME.
    const QString expected = allowed.isEmpty() ? QStringLiteral("NAME") : allowed.join(u'|');
    // The comparison is exact and case-sensitive, so "Managed" is refused. The size is tested
    // first, which keeps first() from being called on an empty list.
    if (positional.size() != 1 || (!allowed.isEmpty() && !allowed.contains(positional.first()))) {
        cli::err(command + QStringLiteral(": expected ") + expected + u'\n');
        return std::nullopt;
    }
    return positional.first();
}

QCoro::Task<int> modelMode(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("verbose")}, {}});
    const std::optional<QString> mode =
        singleArgument(QStringLiteral("settings model-mode"), options, {QStringLiteral("managed"), QStringLiteral("custom")});
    if (!mode)
        co_return 2;
    routeLog(options.flag(QStringLiteral("verbose")));
    // Managed models need the saved account (from the secure store).
    std::unique_ptr<cli::ControlSetup> control;
    // For custom the pointer stays null and no account setup is made.
    if (*mode == QLatin1String("managed"))
        control = std::make_unique<cli::ControlSetup>();
    // control is declared before front and therefore outlives it; the model inside front holds a
    // pointer to the credential store reached through control.
    SettingsFront front(control ? &control->service().credentialStore() : nullptr);
    auto loading = front.load();
    if (!co_await loading)
        co_return 1;
    SettingsPageModel &model = front.model();

    if (*mode == QLatin1String("custom")) {
        // The model decides whether there is something to switch. If not, the command succeeds
        // without a write and without a notice to the running app.
        if (!model.useCustomEnabled()) {
            cli::out(QStringLiteral("Model mode: custom (unchanged).\n"));
            co_return 0;
        }
        auto switching = model.useCustomModelsAsync();
        co_await switching;
    } else {
        if (!model.applyManagedEnabled()) {
            cli::out(QStringLiteral("Model mode: managed; the managed defaults are already applied.\n"));
            co_return 0;
        }
        auto applying = model.applyManagedDefaultsAsync();
        co_await applying;
    }
    // The failed action is reported before the preferences are looked at, so one failure does not
    // give two messages.
    if (reportActionError(model))
        co_return 1;
    // The model's action can end without an error while the preference write failed, hence the
    // separate check.
    if (reportUnsaved(QStringLiteral("settings model-mode"), front.preferences(), QStringLiteral("the model mode")))
        co_return 1;
    // Asked for again after the action, so the models printed are those the page model holds now.
    const GravloSettingsSnapshot &s = front.snapshot();
    if (*mode == QLatin1String("custom"))
        cli::out(QStringLiteral("Model mode: custom. Veltrio leaves the gateway's models to you (default model %1).\n")
                     .arg(orDash(s.defaultModel)));
    else
        cli::out(QStringLiteral("Model mode: managed; default model %1, image model %2.\n")
                     .arg(orDash(s.defaultModel), orDash(s.imageModel)));
    cli::updateRunningApp();
    co_return 0;
}

QCoro::Task<int> defaultModel(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("verbose")}, {}});
    // With an empty list the name is not judged here; it can be checked only once the gateway's
    // models are loaded.
    const std::optional<QString> name = singleArgument(QStringLiteral("settings default-model"), options, {});
    if (!name)
        co_return 2;
    routeLog(options.flag(QStringLiteral("verbose")));
    SettingsFront front;
    auto loading = front.load();
    if (!co_await loading)
        co_return 1;
    SettingsPageModel &model = front.model();
    const QString wanted = name->trimmed();
    // The same choice the page offers: one of the configured models.
    const QStringList offered = gravlo_panel::modelOptions(front.snapshot());
    // Exits with 1, not 2: the command line is well formed, and whether the name fits depends on
    // the gateway's configuration.
    if (!offered.contains(wanted)) {
        cli::err(QStringLiteral("settings default-model: %1 is not a configured model (configured: %2)\n")
                     .arg(wanted, offered.isEmpty() ? QStringLiteral("none") : offered.join(QStringLiteral(", "))));
        co_return 1;
    }
    // Choosing only marks the selection. It has to come before saveEnabled(), whose answer tells
    // whether that selection leaves anything to save.
    model.chooseModel(wanted);
    if (!model.saveEnabled()) {
        cli::out(QStringLiteral("Default model: %1 (unchanged).\n").arg(wanted));
        co_return 0;
    }
    auto saving = model.saveModelAsync();
    co_await saving;
    if (reportActionError(model))
        co_return 1;
    // The gateway is already changed at this point, so the text names both halves: "the default
    // model is set in the gateway, but the model mode was not saved: ...". The exit code is 1
    // although the first half took effect.
    if (reportUnsaved(QStringLiteral("settings default-model"), front.preferences(),
                      QStringLiteral("the default model is set in the gateway, but the model mode")))
        co_return 1;
    cli::out(QStringLiteral("Default model: %1; model mode: %2.\n")
                 .arg(front.snapshot().defaultModel, gravloModelModeName(front.snapshot().modelMode)));
    cli::updateRunningApp();
    co_return 0;
}

QCoro::Task<int> language(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("verbose")}, {}});
    const std::optional<QString> mode = singleArgument(QStringLiteral("settings language"), options,
                                                       {QStringLiteral("system"), QStringLiteral("en"), QStringLiteral("zh")});
    if (!mode)
        co_return 2;
    routeLog(options.flag(QStringLiteral("verbose")));
    SettingsPreferenceStore preferences;
    const std::unique_ptr<MacI18n> i18n = MacI18n::load(preferences);
    // Mode names are compared, not the language shown: going from system to en is a change even
    // where the system language is English.
    if (i18n->modeName() == *mode) {
        cli::out(QStringLiteral("Language: %1 (unchanged).\n").arg(*mode));
        co_return 0;
    }
    // i18n was loaded over this preferences object, so the write error is asked of the same object
    // next.
    i18n->setModeName(*mode);
    if (reportUnsaved(QStringLiteral("settings language"), preferences, QStringLiteral("the language")))
        co_return 1;
    cli::out(QStringLiteral("Language: %1.\n").arg(*mode));
    cli::updateRunningApp();
    co_return 0;
}

// The relay server a first sign-in uses (the default relay endpoint): shown without an argument,
// set with a URL, back to the built-in one with "default". The sign-in dialog shows and changes
// the same setting.
QCoro::Task<int> relayUrl(QStringList args)
{
    const QString command = QStringLiteral("settings relay-url");
    const cli::Options options(args, {{QStringLiteral("verbose")}, {}});
    if (options.reportError(command))
        co_return 2;
    const QStringList positional = options.positional();
    // No argument is valid too: the command then skips the change and just shows the server in
    // use.
    if (positional.size() > 1) {
        cli::err(command + QStringLiteral(": expected at most one URL (or default)\n"));
        co_return 2;
    }
    routeLog(options.flag(QStringLiteral("verbose")));
    SettingsPreferenceStore preferences;
    const QString key = QString::fromLatin1(relay_endpoint::kPreferenceKey);
    if (!positional.isEmpty()) {
        // The stored key is removed instead of writing the built-in address, so the lookup below
        // falls back by itself.
        if (positional.first() == QLatin1String("default")) {
            preferences.remove(key);
        } else {
            // What gets stored is the parser's result, not the typed text. A refused address
            // returns before anything is written.
            const std::optional<QString> url = relay_endpoint::parseRelayBaseUrl(positional.first());
            if (!url) {
                cli::err(command + QStringLiteral(": not an http:// or https:// address: ") + positional.first() + u'\n');
                co_return 2;
            }
            preferences.setString(key, *url);
        }
        if (reportUnsaved(command, preferences, QStringLiteral("the relay server")))
            co_return 1;
    }
    // Read back through the general lookup after the change. With the environment variable set, a
    // new URL is saved, yet the line shows the server from the environment.
    const QString source = relay_endpoint::defaultRelayBaseUrlSource(&preferences);
    // The parenthesis stays open here so that the environment note can go inside it; the final
    // output closes it.
    QString line = QStringLiteral("Relay server: %1 (%2").arg(relay_endpoint::defaultRelayBaseUrl(&preferences), source);
    if (source == QLatin1String("environment"))
        line += QStringLiteral(" ") + QString::fromLatin1(relay_endpoint::kEnvironmentVariable) + QStringLiteral(", which wins over the setting");
    cli::out(line + QStringLiteral(").\n"));
    // Showing the server sends no notice. Setting it does, even when the URL equals the stored
    // one, as no comparison is made.
    if (!positional.isEmpty())
        cli::updateRunningApp();
    co_return 0;
}

} // namespace

VELTRIO_CLI_COMMAND({"settings"},
                    "settings [--json] [--verbose]   the gateway's model settings (mode, default model, models) and the language",
                    show);
VELTRIO_CLI_COMMAND({"settings", "model-mode"},
                    "settings model-mode managed|custom [--verbose]   managed: apply the account's managed models; custom: keep your own",
                    modelMode);
VELTRIO_CLI_COMMAND({"settings", "default-model"},
                    "settings default-model NAME [--verbose]   set one of the configured models as the default (mode becomes custom)",
                    defaultModel);
VELTRIO_CLI_COMMAND({"settings", "language"}, "settings language system|en|zh   the app's language", language);
VELTRIO_CLI_COMMAND({"settings", "relay-url"},
                    "settings relay-url [URL|default]   the relay server a first sign-in uses (VELTRIO_RELAY_BASE_URL wins over it)",
                    relayUrl);
