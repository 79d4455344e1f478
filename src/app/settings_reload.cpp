/*
 * Rereads the preferences store and brings the running app's language and workspace in line with
 * it. A repeating timer and a signal from SingleInstance both lead to apply(), the timer only when
 * reload() returns true. Each setting is compared with its stored value and left alone when equal.
 * A workspace still loading is compared later, from the handler connected in the constructor.
 */
#include "app/settings_reload.h"

#include "app/mac_i18n.h"
#include "core/app_paths.h"
#include "core/async.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "platform/single_instance.h"
#include "workspace/workspace_service.h"
#include "workspace/workspace_store.h"

namespace {
constexpr auto kTag = "[SettingsReload] ";
} // namespace

// The clock, i18n and workspace parts may be null; preferences is used unchecked and must be set.
SettingsReload::SettingsReload(Parts parts, QObject *parent) : QObject(parent), m_parts(parts)
{
    if (!m_parts.clock)
        m_parts.clock = &Clock::system();
    if (m_parts.workspace)
        connect(m_parts.workspace, &WorkspaceService::changed, this, [this] {
            // Acts only when a comparison was postponed and loading has ended, so other workspace
            // changes pass through here without effect.
            if (m_workspaceRecheck && !m_parts.workspace->loading()) {
                m_workspaceRecheck = false;
                applyWorkspace();
            }
        });
}

SettingsReload::~SettingsReload()
{
    stop();
}

void SettingsReload::start()
{
    if (m_running)
        return;
    m_running = true;
    scheduleCheck();
}

void SettingsReload::stop()
{
    m_running = false;
    m_timer.cancel();
}

void SettingsReload::scheduleCheck()
{
    // A one-shot timer armed again after check() returns, so the interval counts from the end of
    // the previous check.
    m_timer = m_parts.clock->singleShot(kCheckInterval, [this] {
        if (!m_running)
            return;
        check();
        scheduleCheck();
    });
}

void SettingsReload::follow(SingleInstance &instance, const QString &preferencesFile)
{
    instance.setSettingsScope(SingleInstance::settingsScope(preferencesFile));
    connect(&instance, &SingleInstance::settingsReloadRequested, this, &SettingsReload::reloadNow);
}

void SettingsReload::follow(SingleInstance &instance)
{
    follow(instance, AppPaths::preferencesFile());
}

void SettingsReload::reloadNow()
{
    // The result is ignored: an explicit request applies the settings even when the reload reports
    // no change.
    m_parts.preferences->reload();
    apply();
}

void SettingsReload::check()
{
    if (m_parts.preferences->reload())
        apply();
}

void SettingsReload::apply()
{
    ++m_applied;
    applyLanguage();
    applyWorkspace();
    emit reloaded();
}

void SettingsReload::applyLanguage()
{
    if (!m_parts.i18n)
        return;
    const std::optional<QString> stored = m_parts.preferences->getString(QString::fromLatin1(MacI18n::kModeKey));
    // A missing entry and an unrecognised name both fall back to the system mode.
    const MacLanguageMode mode = stored ? MacI18n::modeFromName(*stored).value_or(MacLanguageMode::system) : MacLanguageMode::system;
    if (mode == m_parts.i18n->mode())
        return;
    vlog::line(kTag, QStringLiteral("The language changed to ") + MacI18n::modeToName(mode));
    m_parts.i18n->adoptStoredMode(mode);
}

void SettingsReload::applyWorkspace()
{
    WorkspaceService *workspace = m_parts.workspace;
    if (!workspace)
        return;
    // A load under way would decide the workspace after this comparison; compare once it ends.
    if (workspace->loading()) {
        m_workspaceRecheck = true;
        return;
    }
    const QString session = workspace->sessionKey();
    const std::optional<QString> stored = WorkspaceStore(*m_parts.preferences).loadPathForSession(session);
    // No open workspace becomes nullopt, which equals a session without a stored path, so that
    // case starts no load.
    const std::optional<QString> shown = workspace->current() ? std::optional<QString>(workspace->current()->path) : std::nullopt;
    if (stored == shown)
        return;
    vlog::line(kTag, QStringLiteral("The workspace of session ") + session + QStringLiteral(" changed"));
    startDetached(workspace->load(session), kTag);
}
