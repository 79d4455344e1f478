/*
 * Reads the local gateway's model settings and skills by running its command-line tool and parsing
 * the JSON it prints, and changes the model settings through the same tool. runGravlo runs one
 * command, gravloJson turns its output into an object, and the static readers build snapshots from
 * such objects without running anything. The model mode lives in the preferences; setDefaultModel
 * and applyManagedDefaults write it only after their commands have succeeded. The latest skills
 * snapshot is cached, and sequence numbers keep overlapping loads from replacing it with an older
 * one.
 */
#include "app/gravlo_config_service.h"

#include "core/errors.h"
#include "core/log.h"

#include <algorithm>
#include <set>

namespace {

const QString kOpenAiCompletions = QStringLiteral("openai-completions");

QStringList sortedUnique(QStringList list)
{
    // Sorting comes first because std::unique drops only adjacent duplicates: b, a, b becomes a,
    // b, b and then a, b.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

bool isTrue(const Json &value)
{
    // Only a JSON true counts; the text "true" or the number 1 reads as false.
    return value.is_boolean() && value.get<bool>();
}

const Json &path(const Json &obj, std::initializer_list<std::string_view> keys)
{
    // A pointer, since a reference could not be moved along the path. The result may point into
    // `obj`, which must outlive it.
    const Json *cur = &obj;
    for (auto key : keys)
        cur = &json::at(*cur, key);
    return *cur;
}

QString textAt(const Json &obj, std::initializer_list<std::string_view> keys)
{
    return json::textOr(path(obj, keys));
}

// Argument lists are built outside the coroutines (braced lists of literals inside a coroutine
// body trip this compiler).
QStringList agentDefaultsArgs() { return {"config", "get", "agents.defaults", "--json"}; }
QStringList modelsArgs() { return {"config", "get", "models", "--json"}; }
QStringList statusArgs() { return {"status", "--json"}; }
QStringList modelStatusArgs() { return {"models", "status", "--json"}; }
QStringList setDefaultModelArgs(const QString &model) { return {"config", "set", "agents.defaults.model", model}; }
QStringList setImageModelArgs(const QString &model) { return {"models", "set-image", model}; }
QStringList setProviderArgs(const QString &id, const Json &provider)
{
    // The dumped object includes the provider's apiKey, so this list must not reach a log or
    // message in plain form.
    return {"config", "set", "models.providers." + id, json::dump(provider), "--strict-json"};
}
QStringList skillsListArgs() { return {"skills", "list", "--json"}; }
QStringList skillsCheckArgs() { return {"skills", "check", "--json"}; }

} // namespace

QString gravloModelModeName(GravloModelMode mode)
{
    return mode == GravloModelMode::custom ? QStringLiteral("custom") : QStringLiteral("managed");
}

GravloModelMode gravloModelModeFromName(const std::optional<QString> &name)
{
    // The match is case-sensitive: "Custom" reads as managed.
    return name && *name == u"custom" ? GravloModelMode::custom : GravloModelMode::managed;
}

GravloConfigService::GravloConfigService(ProcessRunner &runner, PreferenceStore &preferences)
    : m_tool(runner, GravloToolProfile::standard()), m_preferences(preferences)
{
}

GravloModelMode GravloConfigService::loadModelMode() const
{
    return gravloModelModeFromName(m_preferences.getString(QLatin1String(kModelModeKey)));
}

void GravloConfigService::setModelMode(GravloModelMode mode)
{
    m_preferences.setString(QLatin1String(kModelModeKey), gravloModelModeName(mode));
}

QCoro::Task<QString> GravloConfigService::runGravlo(QStringList arguments, bool allowFailure)
{
    const GravloRun run = co_await m_tool.run(std::move(arguments));
    if (!run.ok()) {
        // The empty text becomes an empty object in gravloJson, so callers there cannot tell a
        // failed run from one that printed nothing.
        if (allowFailure)
            co_return QString();
        throw VeltrioError(run.failureText());
    }
    co_return run.output();
}

QCoro::Task<Json> GravloConfigService::gravloJson(QStringList arguments, bool allowFailure)
{
    // The arguments are copied, not moved, because the error message below still needs them.
    const QString answer = (co_await runGravlo(arguments, allowFailure)).trimmed();
    if (answer.isEmpty())
        co_return Json::object();
    // allowFailure covers a failed run only; a successful run that prints something other than
    // JSON still throws.
    const auto parsed = json::tryParse(answer.toUtf8());
    if (!parsed)
        // The answer itself is not quoted: some of these commands print provider keys.
        throw VeltrioError(QStringLiteral("gravlo ") + gravlo::redactedArguments(arguments).join(u' ')
                           + QStringLiteral(" printed no JSON"));
    // A valid answer of another type, such as an array, counts as empty, so the readers always get
    // an object.
    co_return parsed->is_object() ? *parsed : Json::object();
}

GravloSettingsSnapshot GravloConfigService::settingsFrom(const Json &agentDefaults, const Json &models,
                                                         const Json &status, const Json &modelStatus,
                                                         GravloModelMode mode)
{
    GravloSettingsSnapshot s;

    const Json &model = json::at(agentDefaults, "model");
    // The model may be a plain text or an object; in an object, "primary" goes before "model" and
    // "model" before "id".
    s.defaultModel = model.is_object() ? json::firstText(model, {"primary", "model", "id"}).value_or(QString())
                                       : json::textOr(model);

    const Json &providers = json::at(models, "providers");
    if (providers.is_object()) {
        QStringList refs;
        for (auto it = providers.begin(); it != providers.end(); ++it) {
            const QString provider = QString::fromStdString(it.key());
            // Added before the model list is checked, so a provider without models is still
            // listed.
            s.providers << provider;
            const Json &list = json::at(it.value(), "models");
            if (!list.is_array())
                continue;
            for (const Json &entry : list) {
                if (!entry.is_object())
                    continue;
                const QString id = json::textOr(json::at(entry, "id"));
                if (id.isEmpty())
                    continue;
                // Provider "veltrio" with id "deepseek" gives "veltrio/deepseek".
                refs << (provider.isEmpty() ? id : provider + u'/' + id);
            }
        }
        s.providers = sortedUnique(s.providers);
        s.models = sortedUnique(refs);
    }

    // The image model is looked up in three places, the top level first; each later place is tried
    // only while nothing has been found.
    std::optional<QString> image = json::firstText(modelStatus, {"imageModel", "defaultImageModel"});
    if (!image && json::at(modelStatus, "image").is_object())
        image = json::firstText(json::at(modelStatus, "image"), {"model", "defaultModel", "id"});
    if (!image && json::at(modelStatus, "defaults").is_object())
        image = json::firstText(json::at(modelStatus, "defaults"), {"imageModel", "visionModel"});
    s.imageModel = image.value_or(QString());

    s.gatewayReachable = isTrue(path(status, {"gateway", "reachable"}));
    s.gatewayUrl = textAt(status, {"gateway", "url"});
    const Json &agents = path(status, {"agents", "agents"});
    if (agents.is_array()) {
        for (const Json &agent : agents) {
            if (agent.is_object()) {
                // The first object in the list supplies the workspace, even when it names none;
                // the break keeps later agents from overwriting it.
                s.workspaceDir = textAt(agent, {"workspaceDir"});
                break;
            }
        }
    }
    s.defaultAgentId = textAt(status, {"agents", "defaultId"});
    s.modelMode = mode;
    return s;
}

QCoro::Task<GravloSettingsSnapshot> GravloConfigService::loadSettings()
{
    // The four reads run side by side; every one is awaited before a failure is passed on so no
    // read is left running unobserved.
    auto defaultsRead = gravloJson(agentDefaultsArgs());
    auto modelsRead = gravloJson(modelsArgs());
    auto statusRead = gravloJson(statusArgs());
    // QCoro tasks start when created, so all four commands are under way before the first await.
    // This read alone may fail, which leaves the image model blank.
    auto modelStatusRead = gravloJson(modelStatusArgs(), true);

    std::exception_ptr failure;
    // Awaits one read and keeps the first failure in await order, not in time. The lambda must
    // stay a named local: its coroutine reaches the capture through the lambda object, which has
    // to outlive each await.
    auto settle = [&failure](QCoro::Task<Json> &read) -> QCoro::Task<Json> {
        try {
            co_return co_await read;
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        co_return Json::object();
    };
    const Json defaults = co_await settle(defaultsRead);
    const Json models = co_await settle(modelsRead);
    const Json status = co_await settle(statusRead);
    const Json modelStatus = co_await settle(modelStatusRead);
    // From here on the empty objects that stood in for failed reads are dropped with the rethrow.
    if (failure)
        std::rethrow_exception(failure);
    // The mode is read after the awaits, so a change made during the load is included.
    co_return settingsFrom(defaults, models, status, modelStatus, loadModelMode());
}

QCoro::Task<void> GravloConfigService::setDefaultModel(QString model)
{
    // A blank name is ignored and leaves the mode unchanged too.
    const QString trimmed = model.trimmed();
    if (trimmed.isEmpty())
        co_return;
    co_await runGravlo(setDefaultModelArgs(trimmed));
    // Reached only when the command succeeded; a failure throws above and keeps the old mode.
    setModelMode(GravloModelMode::custom);
}

Json GravloConfigService::builtInProviderModels()
{
    auto entry = [](const char *id, const char *name, Json input, int contextWindow, int maxTokens) {
        Json m = Json::object();
        m["id"] = id;
        m["name"] = name;
        m["api"] = kOpenAiCompletions;
        m["reasoning"] = false;
        m["input"] = std::move(input);
        m["contextWindow"] = contextWindow;
        m["maxTokens"] = maxTokens;
        Json cost = Json::object();
        cost["input"] = 0;
        cost["output"] = 0;
        cost["cacheRead"] = 0;
        cost["cacheWrite"] = 0;
        m["cost"] = std::move(cost);
        return m;
    };
    return Json::array({entry("deepseek", "Veltrio DeepSeek", Json::array({"text"}), 64000, 8192),
                        entry("qwen3.6-plus", "Veltrio Qwen 3.6 Plus", Json::array({"text", "image"}), 32000, 4096)});
}

Json GravloConfigService::managedProviderObject(const VeltrioManagedModelDefaults &defaults)
{
    const QString token = defaults.token.trimmed();
    // applyManagedDefaults builds this object before its first command, so a missing token stops
    // it with nothing changed.
    if (token.isEmpty())
        throw VeltrioError(QStringLiteral("Veltrio managed provider token is missing"));
    Json provider = Json::object();
    provider["baseUrl"] = defaults.baseUrl.trimmed();
    provider["api"] = kOpenAiCompletions;
    provider["auth"] = "api-key";
    provider["apiKey"] = token;
    // A list from the account replaces the built-in one entirely; the two are never merged.
    if (defaults.models.isEmpty()) {
        provider["models"] = builtInProviderModels();
    } else {
        Json list = Json::array();
        for (const Json &m : defaults.models)
            list.push_back(m);
        provider["models"] = std::move(list);
    }
    return provider;
}

QCoro::Task<void> GravloConfigService::applyManagedDefaults(VeltrioManagedModelDefaults defaults)
{
    // With a blank base URL no provider is installed and no token is needed; the two models are
    // still set.
    if (!defaults.baseUrl.trimmed().isEmpty()) {
        QString id = defaults.providerId.trimmed();
        if (id.isEmpty())
            id = QLatin1String(kDefaultProviderId);
        const Json provider = managedProviderObject(defaults);
        co_await runGravlo(setProviderArgs(id, provider));
    }
    // The provider is in place before the models that may refer to it. There is no rollback: if a
    // later command fails, the earlier ones stay applied and the mode is not written.
    co_await runGravlo(setDefaultModelArgs(defaults.textModel));
    co_await runGravlo(setImageModelArgs(defaults.imageModel));
    setModelMode(GravloModelMode::managed);
}

QCoro::Task<void> GravloConfigService::applyManagedDefaultsIfAllowed(VeltrioManagedModelDefaults defaults)
{
    // In custom mode the user's own configuration is never touched.
    if (loadModelMode() != GravloModelMode::managed)
        co_return;
    // The unconditional form runs in either mode and ends by switching to managed, hence the check
    // above.
    co_await applyManagedDefaults(std::move(defaults));
}

QStringList GravloConfigService::missingDependencies(const Json &value)
{
    // Two shapes are read: {"bins": ["git"], "env": []} gives "bins: git", and ["git"] gives
    // "git". Anything else, null included, gives an empty list.
    QStringList out;
    auto add = [&out](const QString &prefix, const std::optional<QString> &text) {
        if (text && !text->trimmed().isEmpty())
            out << prefix + *text;
    };
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!it.value().is_array() || it.value().empty())
                continue;
            for (const Json &element : it.value())
                add(QString::fromStdString(it.key()) + QStringLiteral(": "), json::textOf(element));
        }
    } else if (value.is_array()) {
        for (const Json &element : value)
            add(QString(), json::textOf(element));
    }
    return out;
}

MacSkillsSnapshot GravloConfigService::skillsFrom(const Json &list, const Json &check)
{
    // The check answer may hold its entries under "skills" or, when that is absent or null, under
    // "checks".
    const Json *checks = json::field(check, "skills");
    if (!checks || checks->is_null())
        checks = &json::at(check, "checks");
    // The pointers refer into `check` and are used only within this call. Lower-cased keys match
    // names regardless of case; for a repeated name the last entry wins.
    std::map<QString, const Json *> byName;
    if (checks->is_array()) {
        for (const Json &entry : *checks) {
            if (!entry.is_object())
                continue;
            const QString name = json::textOr(json::at(entry, "name"));
            if (!name.isEmpty())
                byName[name.toLower()] = &entry;
        }
    }

    MacSkillsSnapshot snapshot;
    const Json &skills = json::at(list, "skills");
    if (skills.is_array()) {
        // Stands in for a skill without a check entry, so `entry` can be a plain reference in both
        // cases.
        static const Json kNone;
        for (const Json &skill : skills) {
            if (!skill.is_object())
                continue;
            MacSkillInfo info;
            info.name = json::textOr(json::at(skill, "name"));
            info.description = json::textOr(json::at(skill, "description"));
            info.source = json::textOr(json::at(skill, "source"));
            const auto found = byName.find(info.name.toLower());
            const Json &entry = found != byName.end() ? *found->second : kNone;
            // Either answer is enough to make the skill eligible.
            info.eligible = isTrue(json::at(entry, "eligible")) || isTrue(json::at(skill, "eligible"));
            info.userInvocable = isTrue(json::at(skill, "userInvocable"));
            // A dependency reported by both answers appears once.
            info.missing = sortedUnique(missingDependencies(json::at(skill, "missing"))
                                        + missingDependencies(json::at(entry, "missing")));
            snapshot.skills << info;
        }
    }
    // Eligible skills come first, then names in case-sensitive order, so "Zip" precedes "apt";
    // equal names keep the tool's order.
    std::stable_sort(snapshot.skills.begin(), snapshot.skills.end(), [](const MacSkillInfo &a, const MacSkillInfo &b) {
        if (a.eligible != b.eligible)
            return a.eligible;
        return a.name < b.name;
    });
    return snapshot;
}

QCoro::Task<MacSkillsSnapshot> GravloConfigService::loadSkillsOnce()
{
    // Taken before the first await, so the numbers follow the order in which loads start.
    const quint64 seq = ++m_skillsLoadSeq;
    const auto alive = m_lifetime.token();
    const Json list = co_await gravloJson(skillsListArgs());
    // The service may have been destroyed during the await; going on would use its members.
    if (!LifetimeGuard::alive(alive))
        throw StateError(QStringLiteral("skills load abandoned"));
    // The check is optional: without it, the skills list alone decides eligibility and missing
    // dependencies.
    const Json check = co_await gravloJson(skillsCheckArgs(), true);
    MacSkillsSnapshot snapshot = skillsFrom(list, check);
    // A load started earlier that ends after a newer one must not put its older answer back.
    if (LifetimeGuard::alive(alive) && seq > m_skillsKeptSeq) {
        // If load 2 has already been kept, load 1 fails the test 1 > 2 and leaves the cache alone,
        // yet still returns its own snapshot to its caller.
        m_skillsKeptSeq = seq;
        m_skills = snapshot;
    }
    co_return snapshot;
}

QCoro::Task<MacSkillsSnapshot> GravloConfigService::loadSkills(GravloLoadSkillsOptions options)
{
    // The cache has no expiry; only a forced refresh loads again once a snapshot is kept.
    if (!options.forceRefresh && m_skills)
        co_return MacSkillsSnapshot(*m_skills); // a copy: the cached one must stay
    auto loader = [this]() { return loadSkillsOnce(); };
    if (options.forceRefresh)
        co_return co_await m_skillsLoad.replace(loader);
    co_return co_await m_skillsLoad.run(loader);
}

QCoro::Task<void> GravloConfigService::prewarmSkills()
{
    try {
        // With a snapshot already cached this returns without running the tool. A failure is
        // logged and adds nothing to the cache.
        co_await loadSkills();
    } catch (...) {
        vlog::line(vlog::kMacConfig, QStringLiteral("skills prewarm failed: ") + errorText(std::current_exception()));
    }
}
