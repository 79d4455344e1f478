/*
 * Turns status passes into what the hub shows and keeps the small state this needs.
 * GravloStatusHold remembers when the gateway was last online and softens short outages,
 * ActivityLog trims itself on each add, and SectionNavigator moves the current section and its
 * back stack together. Times come in as arguments, so nothing here reads a clock.
 */
#include "app/hub_status_rules.h"

HubState hubStateOf(const MacControlStatus &status)
{
    if (status.initializing)
        return HubState::needsAttention;
    if (!status.bridgeConfigured)
        return HubState::notSetUp;
    if (status.bridgeOnline)
        return HubState::ready;
    return HubState::needsAttention;
}

QString hubStateName(HubState state)
{
    switch (state) {
    case HubState::notSetUp:
        return QStringLiteral("notSetUp");
    case HubState::localOnly:
        return QStringLiteral("localOnly");
    case HubState::ready:
        return QStringLiteral("ready");
    case HubState::needsAttention:
        break;
    }
    return QStringLiteral("needsAttention");
}

MacControlStatus GravloStatusHold::stabilize(const MacControlStatus &status, bool chatConnected, const QDateTime &now)
{
    if (status.gravloOnline || chatConnected) {
        m_lastOnlineAt = now;
        if (chatConnected && !status.gravloOnline)
            return status.copyWith({.gravloOnline = true, .gravloChecking = false, .gravloDetail = kSessionConnected});
        return status;
    }
    // With the last online time at 10:00:00.000, a check at 10:00:07.999 is still held and one at
    // 10:00:08.000 is not. Held passes do not move m_lastOnlineAt, so repeated checks cannot
    // stretch the hold.
    const bool recentlyOnline = m_lastOnlineAt && m_lastOnlineAt->msecsTo(now) < kReconnectHold.count();
    if (now < m_protectedUntil || recentlyOnline)
        return status.copyWith({.gravloChecking = true, .gravloDetail = recentlyOnline ? kReconnecting : kStartingUp});
    return status.copyWith({.gravloChecking = false});
}

void ActivityLog::add(const QString &text, const QDateTime &localTime)
{
    m_lines.prepend(QLatin1Char('[') + localTime.toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("] ") + text);
    while (m_lines.size() > kMaxLines)
        m_lines.removeLast();
}

namespace {
constexpr MacSection kSections[] = {MacSection::home,      MacSection::chat,   MacSection::tasks, MacSection::messages,
                                    MacSection::workspace, MacSection::skills, MacSection::guide, MacSection::settings};
// Indexed by the enum's value in sectionName, so the order must match MacSection. A new section
// needs an entry here and in kSections, or sectionFromName will not find it.
constexpr const char *kSectionNames[] = {"home", "chat", "tasks", "messages", "workspace", "skills", "guide", "settings"};
} // namespace

QString sectionName(MacSection section)
{
    return QString::fromLatin1(kSectionNames[static_cast<int>(section)]);
}

std::optional<MacSection> sectionFromName(const QString &name)
{
    for (MacSection section : kSections) {
        if (sectionName(section) == name)
            return section;
    }
    return std::nullopt;
}

SectionNavigator::Outcome SectionNavigator::navigateTo(MacSection target)
{
    if (target == m_current)
        return Outcome::unchanged;
    if (target == MacSection::home) {
        m_history.clear();
    } else {
        m_history.removeAll(m_current);
        m_history.append(m_current);
    }
    // The target may sit deeper in the stack (home -> skills -> guide -> chat -> skills); the
    // current section is never kept in it.
    m_history.removeAll(target);
    // In that example the last move turns the stack from [home, skills, guide] into [home, guide,
    // chat], with skills current.
    m_current = target;
    return target == MacSection::home || target == MacSection::settings ? Outcome::movedAndRefresh : Outcome::moved;
}

bool SectionNavigator::back()
{
    if (m_history.isEmpty())
        return false;
    // The section being left is not stored, so there is no way forward again after going back.
    m_current = m_history.takeLast();
    return true;
}
