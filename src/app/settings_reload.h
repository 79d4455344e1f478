#pragma once
// Keeps the running app in step with settings another front changed in the stored preferences
// (`veltrio-cli settings language`, `settings relay-url`, `settings model-mode`, `settings
// default-model`, `workspace select`). Two ways bring a change in: the command line's notice on the
// single-instance channel, read at once, and a check of the stored file every status interval,
// which catches a change whose notice never came. Either way the app reads the store itself (a
// notice carries no data) and applies only what differs from what it shows:
//   - the language mode: switched live, as the settings page does;
//   - the active session's workspace: loaded again when the stored folder is another one;
//   - the relay server and the model settings: `reloaded()` tells the pages, which re-read them
//     unless the user is changing them at that moment.
// Nothing is written back, so the app's own writes never come round as changes, and a newer
// value stored meanwhile is never overwritten by an older one.
#include "core/clock.h"

#include <QObject>

class MacI18n;
class PreferenceStore;
class SingleInstance;
class WorkspaceService;

class SettingsReload : public QObject
{
    Q_OBJECT

public:
    // The status loop's interval: a change without a notice shows within one.
    static constexpr Millis kCheckInterval{5000};

    struct Parts
    {
        // Required.
        PreferenceStore *preferences = nullptr;
        MacI18n *i18n = nullptr;
        WorkspaceService *workspace = nullptr;
        Clock *clock = nullptr;
    };

    explicit SettingsReload(Parts parts, QObject *parent = nullptr);
    ~SettingsReload() override;

    // The periodic check of the store; stop() ends it.
    void start();
    void stop();
    // The running copy's reload requests for the settings stored in `preferencesFile` come here
    // from now on.
    void follow(SingleInstance &instance, const QString &preferencesFile);
    void follow(SingleInstance &instance);

    // A notice: reads the store again and applies whatever differs.
    void reloadNow();
    // The periodic check: the same, when the stored file changed since the app last read or
    // wrote it.
    void check();

    PreferenceStore &preferences() const { return *m_parts.preferences; }
    // How many times the stored settings were applied (tests).
    int applied() const { return m_applied; }

signals:
    // The stored settings were read again: the pages re-read what they show from the store.
    void reloaded();

private:
    void apply();
    void applyLanguage();
    void applyWorkspace();
    void scheduleCheck();

    Parts m_parts;
    TimerHandle m_timer;
    bool m_running = false;
    // A workspace load was under way when the stored one changed: compared again when it ends.
    bool m_workspaceRecheck = false;
    int m_applied = 0;
};
