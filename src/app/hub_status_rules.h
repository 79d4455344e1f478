#pragma once
// The rules of the hub status loop that need no service: the hub state the sidebar shows, the hold
// that keeps the local gateway line steady through start-up and short reconnects, the activity log
// and the section navigation with its back stack.
#include "app/mac_control_status.h"
#include "core/clock.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The hub's state for the sidebar footer, in this order.
enum class HubState { notSetUp, localOnly, ready, needsAttention };

// First match wins: start-up not finished -> needsAttention; no saved sign-in -> notSetUp; bridge
// up -> ready; otherwise needsAttention. localOnly is never derived.
HubState hubStateOf(const MacControlStatus &status);
// "notSetUp", "localOnly", "ready" or "needsAttention".
QString hubStateName(HubState state);

// Holds the local gateway's line steady.
class GravloStatusHold
{
public:
    static constexpr Millis kStartupHold{12000};
    static constexpr Millis kReconnectHold{8000};
    static inline const QString kSessionConnected = QStringLiteral("Gateway session is connected.");
    static inline const QString kReconnecting =
        QStringLiteral("Gateway is reconnecting; holding the last known good state briefly.");
    static inline const QString kStartingUp = QStringLiteral("Checking local Gravlo Gateway startup state.");

    // The start-up protection lasts until startedAt + 12 s.
    explicit GravloStatusHold(QDateTime startedAt) : m_protectedUntil(startedAt.addMSecs(kStartupHold.count())) {}

    // Online (health or chat session): remembered as last seen online; a connected session with a
    // failed health check counts as online. Offline within the start-up window or within 8 s of the
    // last time seen online: shown as checking (gravloOnline as checked). Otherwise not checking.
    MacControlStatus stabilize(const MacControlStatus &status, bool chatConnected, const QDateTime &now);

    std::optional<QDateTime> lastOnlineAt() const { return m_lastOnlineAt; }
    QDateTime protectedUntil() const { return m_protectedUntil; }

private:
    QDateTime m_protectedUntil;
    std::optional<QDateTime> m_lastOnlineAt;
};

// The activity log: newest line first, at most 80 lines, each "[HH:MM:SS] text" in local time.
class ActivityLog
{
public:
    static constexpr int kMaxLines = 80;
    void add(const QString &text, const QDateTime &localTime);
    const QStringList &lines() const { return m_lines; }

private:
    QStringList m_lines;
};

// The app's sections, in sidebar order.
enum class MacSection { home, chat, tasks, messages, workspace, skills, guide, settings };
QString sectionName(MacSection section);
std::optional<MacSection> sectionFromName(const QString &name);

// The current section and the back stack. The stack never holds the current section and never
// holds one section twice; going home empties it.
class SectionNavigator
{
public:
    enum class Outcome { unchanged, moved, movedAndRefresh };

    // Same section: unchanged. Home or settings as the target: movedAndRefresh (a forced status pass).
    Outcome navigateTo(MacSection target);
    // Pops the last entry; false with an empty stack. Going back never refreshes.
    bool back();

    MacSection current() const { return m_current; }
    const QList<MacSection> &history() const { return m_history; }
    bool canGoBack() const { return !m_history.isEmpty(); }

private:
    MacSection m_current = MacSection::home;
    QList<MacSection> m_history;
};
