#pragma once
// The local gateway's model configuration and skills, read and changed through its command-line
// tool, and the user's choice between account-managed and own models.
#include "core/async.h"
#include "core/json.h"
#include "core/preference_store.h"
#include "relay_bridge/gravlo_tool.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <qcoro/qcorotask.h>

enum class GravloModelMode { managed, custom };

QString gravloModelModeName(GravloModelMode mode);
// A missing or unknown name reads as `managed`.
GravloModelMode gravloModelModeFromName(const std::optional<QString> &name);

// What the account's relay hands out for managed models.
struct VeltrioManagedModelDefaults
{
    QString providerId; // blank = "veltrio"
    QString baseUrl;    // blank = install no provider
    QString token;
    QString textModel;
    QString imageModel;
    QList<Json> models; // empty = the built-in list
};

struct GravloSettingsSnapshot
{
    QString defaultModel;
    QString imageModel;
    QStringList models;
    QStringList providers;
    bool gatewayReachable = false;
    QString gatewayUrl;
    QString workspaceDir;
    QString defaultAgentId;
    GravloModelMode modelMode = GravloModelMode::managed;
};

struct MacSkillInfo
{
    QString name;
    QString description;
    bool eligible = false;
    bool userInvocable = false;
    QString source;
    QStringList missing;

    bool operator==(const MacSkillInfo &) const = default;
};

struct MacSkillsSnapshot
{
    QList<MacSkillInfo> skills;
};

struct GravloLoadSkillsOptions
{
    bool forceRefresh = false;
};

class GravloConfigService
{
public:
    static constexpr auto kModelModeKey = "veltrio.mac.gravlo.modelMode";
    static constexpr auto kDefaultProviderId = "veltrio";

    GravloConfigService(ProcessRunner &runner, PreferenceStore &preferences);

    QCoro::Task<GravloSettingsSnapshot> loadSettings();
    GravloModelMode loadModelMode() const;
    void setModelMode(GravloModelMode mode);
    void setCustomMode() { setModelMode(GravloModelMode::custom); }
    QCoro::Task<void> setDefaultModel(QString model);
    QCoro::Task<void> applyManagedDefaults(VeltrioManagedModelDefaults defaults);
    QCoro::Task<void> applyManagedDefaultsIfAllowed(VeltrioManagedModelDefaults defaults);

    // (No default arguments on coroutines: g++ 12 destroys default-argument temporaries twice
    // when the call sits in a co_await expression; the short forms forward.)
    QCoro::Task<MacSkillsSnapshot> loadSkills(GravloLoadSkillsOptions options);
    QCoro::Task<MacSkillsSnapshot> loadSkills() { return loadSkills(GravloLoadSkillsOptions{}); }
    // Warms the skills cache; never fails.
    QCoro::Task<void> prewarmSkills();
    // The last snapshot loaded, if any.
    const std::optional<MacSkillsSnapshot> &skillsSnapshot() const { return m_skills; }

    // Pure readers of the tool's answers.
    static GravloSettingsSnapshot settingsFrom(const Json &agentDefaults, const Json &models, const Json &status,
                                               const Json &modelStatus, GravloModelMode mode);
    static MacSkillsSnapshot skillsFrom(const Json &list, const Json &check);
    static QStringList missingDependencies(const Json &value);
    // The provider model list used when the account hands out none.
    static Json builtInProviderModels();
    // The provider object installed for managed models (keys in a fixed order).
    static Json managedProviderObject(const VeltrioManagedModelDefaults &defaults);

private:
    QCoro::Task<QString> runGravlo(QStringList args, bool allowFailure);
    QCoro::Task<QString> runGravlo(QStringList args) { return runGravlo(std::move(args), false); }
    QCoro::Task<Json> gravloJson(QStringList args, bool allowFailure);
    QCoro::Task<Json> gravloJson(QStringList args) { return gravloJson(std::move(args), false); }
    QCoro::Task<MacSkillsSnapshot> loadSkillsOnce();

    GravloTool m_tool;
    PreferenceStore &m_preferences;
    std::optional<MacSkillsSnapshot> m_skills;
    // Order of skills loads; a load only keeps its snapshot when no later one has kept its own.
    quint64 m_skillsLoadSeq = 0;
    quint64 m_skillsKeptSeq = 0;
    SharedLoad<MacSkillsSnapshot> m_skillsLoad;
    LifetimeGuard m_lifetime;
};
