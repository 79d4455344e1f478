/*
 * Persists the folder chosen for a session, the current folder and a recent list as three separate
 * preference strings. Saving rereads the stored map and list, merges the new choice in and writes
 * them back, so the choices of other sessions survive. Loading treats missing or unparsable text
 * as empty instead of reporting an error. Session keys are normalized on both paths, which makes a
 * blank key and "main" the same session.
 */
#include "workspace/workspace_store.h"

QString WorkspaceStore::normalizeSessionKey(const QString &key)
{
    const QString trimmed = key.trimmed();
    return trimmed.isEmpty() ? QStringLiteral("main") : trimmed;
}

QMap<QString, QString> WorkspaceStore::loadSessionPathMap() const
{
    QMap<QString, QString> map;
    const auto raw = m_preferences.getString(kSessionPathsKey);
    if (!raw)
        return map;
    const auto doc = json::tryParse(raw->toUtf8());
    if (!doc || !doc->is_object())
        return map;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
        const QString key = QString::fromStdString(it.key()).trimmed();
        const QString value = json::textOr(it.value());
        // A blank key is skipped before normalizing, which would otherwise turn it into "main" and
        // could replace that session's folder.
        if (key.isEmpty() || value.trimmed().isEmpty())
            continue;
        map.insert(normalizeSessionKey(key), value);
    }
    return map;
}

std::optional<QString> WorkspaceStore::loadPathForSession(const QString &sessionKey) const
{
    const QString key = normalizeSessionKey(sessionKey);
    const QString path = loadSessionPathMap().value(key).trimmed();
    if (!path.isEmpty())
        return path;
    // The main session falls back to the separately stored current path; another session without a
    // folder of its own yields nothing.
    if (key == u"main")
        return loadCurrentPath();
    return std::nullopt;
}

std::optional<QString> WorkspaceStore::loadCurrentPath() const
{
    const auto raw = m_preferences.getString(kCurrentPathKey);
    if (!raw || raw->trimmed().isEmpty())
        return std::nullopt;
    return raw->trimmed();
}

std::vector<WorkspaceRecentEntry> WorkspaceStore::loadRecent() const
{
    std::vector<WorkspaceRecentEntry> out;
    const auto raw = m_preferences.getString(kRecentKey);
    if (!raw)
        return out;
    const auto doc = json::tryParse(raw->toUtf8());
    if (!doc || !doc->is_array())
        return out;
    for (const auto &item : *doc) {
        if (!item.is_object())
            continue;
        WorkspaceRecentEntry entry = WorkspaceRecentEntry::fromJson(item);
        if (!entry.path.isEmpty())
            out.push_back(std::move(entry));
    }
    return out;
}

void WorkspaceStore::saveCurrentForSession(const QString &sessionKey, const WorkspaceProfile &profile)
{
    const QString key = normalizeSessionKey(sessionKey);
    QMap<QString, QString> map = loadSessionPathMap();
    map.insert(key, profile.path);
    Json object = Json::object();
    for (auto it = map.cbegin(); it != map.cend(); ++it)
        object[it.key().toStdString()] = it.value();
    m_preferences.setString(kSessionPathsKey, json::dump(object));

    if (key == u"main")
        m_preferences.setString(kCurrentPathKey, profile.path);

    // The new entry goes first and an older one with the same path is dropped, so reopening a
    // folder moves it to the front. With 12 other folders stored, the last of them falls out.
    Json recent = Json::array();
    recent.push_back(WorkspaceRecentEntry{profile.path, profile.name, m_clock.nowMs()}.toJson());
    for (const auto &entry : loadRecent()) {
        if (recent.size() >= static_cast<size_t>(kRecentLimit))
            break;
        if (entry.path != profile.path)
            recent.push_back(entry.toJson());
    }
    m_preferences.setString(kRecentKey, json::dump(recent));
}
