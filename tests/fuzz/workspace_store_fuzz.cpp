// The workspace preferences: the session-to-folder map and the recent folders (JSON texts in the
// preference store), and the current folder.
//
// Input: the session map's text, a NUL byte, the recent list's text, a NUL byte, the current path.
//
// Invariants: recent entries have a path; saving a folder for a session makes it that session's
// folder and the first recent entry, once, within the limit, and leaves every other session's
// folder as it was.
#include "fuzz_support.h"

#include "workspace/workspace_store.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Input input(data, size);
    MemoryPreferenceStore prefs;
    prefs.setString(WorkspaceStore::kSessionPathsKey, QString::fromUtf8(input.part()));
    prefs.setString(WorkspaceStore::kRecentKey, QString::fromUtf8(input.part()));
    const QByteArray current = input.part();
    if (!current.isEmpty())
        prefs.setString(WorkspaceStore::kCurrentPathKey, QString::fromUtf8(current));
    ManualClock clock;
    WorkspaceStore store(prefs, clock);

    // The session keys the stored map names (as the store reads them).
    QStringList keys{QStringLiteral("main"), QStringLiteral("agent:main:chat-1")};
    if (const auto doc = json::tryParse(prefs.getString(WorkspaceStore::kSessionPathsKey)->toUtf8()); doc && doc->is_object()) {
        int budget = 64;
        for (auto it = doc->begin(); it != doc->end() && --budget > 0; ++it)
            keys << QString::fromStdString(it.key());
    }
    QList<std::optional<QString>> before;
    for (const QString &key : keys)
        before << store.loadPathForSession(key);
    for (const auto &entry : store.loadRecent())
        FUZZ_CHECK(!entry.path.isEmpty(), QStringLiteral("a recent entry without a path"));
    (void)store.loadCurrentPath();

    WorkspaceProfile profile;
    profile.path = QStringLiteral("/work/fuzz project");
    profile.name = QStringLiteral("fuzz project");
    const QString session = QStringLiteral("agent:main:chat-1");
    store.saveCurrentForSession(session, profile);

    FUZZ_CHECK(store.loadPathForSession(session) == profile.path, QStringLiteral("the saved folder is not the session's"));
    const auto recent = store.loadRecent();
    FUZZ_CHECK(!recent.empty() && recent.front().path == profile.path && recent.front().lastOpenedAtMs == clock.nowMs(),
               QStringLiteral("the saved folder is not the first recent one"));
    FUZZ_CHECK(recent.size() <= size_t(WorkspaceStore::kRecentLimit), QStringLiteral("%1 recent folders").arg(recent.size()));
    for (size_t i = 1; i < recent.size(); ++i)
        FUZZ_CHECK(recent[i].path != profile.path, QStringLiteral("the saved folder is listed twice"));
    for (qsizetype i = 0; i < keys.size(); ++i) {
        if (WorkspaceStore::normalizeSessionKey(keys[i]) == session)
            continue;
        FUZZ_CHECK(store.loadPathForSession(keys[i]) == before[i],
                   QStringLiteral("the folder of session '%1' changed").arg(keys[i]));
    }
    return 0;
}
