/*
 * Reads and writes the folder choices straight through the preference store, holding no copy
 * between calls.
 */
#pragma once
// Remembers, in the preference store, which folder belongs to which chat session and which
// folders were opened recently.
#include "core/clock.h"
#include "core/preference_store.h"
#include "workspace/workspace_model.h"

#include <QMap>

class WorkspaceStore
{
public:
    static inline const QString kSessionPathsKey = QStringLiteral("veltrio.mac.workspace.sessionPaths.v1");
    static inline const QString kCurrentPathKey = QStringLiteral("veltrio.mac.workspace.currentPath");
    static inline const QString kRecentKey = QStringLiteral("veltrio.mac.workspace.recent.v1");
    // Counts the entry being saved, so at most 11 earlier folders stay beside it.
    static constexpr int kRecentLimit = 12;

    // Both arguments are kept as references and must outlive the store.
    WorkspaceStore(PreferenceStore &preferences, Clock &clock = Clock::system())
        : m_preferences(preferences), m_clock(clock) {}

    // Trimmed; empty becomes "main".
    static QString normalizeSessionKey(const QString &key);

    // The session's own folder; for "main" the current path stands in when it has none, otherwise
    // nullopt.
    std::optional<QString> loadPathForSession(const QString &sessionKey) const;
    std::optional<QString> loadCurrentPath() const;
    std::vector<WorkspaceRecentEntry> loadRecent() const;
    void saveCurrentForSession(const QString &sessionKey, const WorkspaceProfile &profile);

private:
    QMap<QString, QString> loadSessionPathMap() const;

    PreferenceStore &m_preferences;
    Clock &m_clock;
};
