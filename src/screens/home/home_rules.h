#pragma once
// What the home page shows, as pure functions of the hub status and the native chat connection:
// the one situation the hub is in, its headline, text, primary button and badge, the details
// toggle, and the four-step setup track with its markers and connectors.
#include "app/mac_control_status.h"
#include "app/mac_session_presentation_policy.h"
#include "app/mac_strings.h"
#include "features/gateway/scheduled_task_utils.h"
#include "screens/screen_texts.h"
#include "workspace/workspace_model.h"

#include <QList>
#include <QString>

// The home page's own texts (those the shared table does not hold).
const QList<ScreenText> &homeTexts();

enum class HomeSituation { initializing, signedOut, checking, allReady, chatPending, localOffline, remoteConnecting };
QString homeSituationName(HomeSituation situation);

enum class HomePrimaryAction { none, connect, goToChat, startLocalAi };
QString homePrimaryActionName(HomePrimaryAction action);

enum class SetupStepState { done, current, waiting };
QString setupStepStateName(SetupStepState state);

// The native chat connection as the home page reads it.
struct HomeChatState
{
    bool connected = false;
    bool connecting = false;
    bool reconnectScheduled = false;
    bool operator==(const HomeChatState &) const = default;
};

// The derived conditions of the status (I = initializing, R = bridgeConfigured, O = gravloOnline,
// K = gravloChecking, B = bridgeOnline, S = chat connected).
struct HomeConditions
{
    bool checking = false;         // I, or R and K and not O
    bool localOffline = false;     // R and not O and not checking
    bool remoteConnecting = false; // R and O and not B and not I
    bool hubReady = false;         // not I and R and O and B
    bool allReady = false;         // hubReady and S
    bool chatPending = false;      // hubReady and not S
};
HomeConditions homeConditionsOf(const MacControlStatus &status, const HomeChatState &chat);

// First matching row of the situation table.
HomeSituation homeSituationOf(const MacControlStatus &status, const HomeChatState &chat);

// "Ready" when connected; "Connecting local chat" while connecting; "Reconnecting local chat" with a
// reconnect scheduled; "Reconnect" when the hub is ready; else "Waiting".
QString homeChatLabel(const MacControlStatus &status, const HomeChatState &chat, MacLanguage language);
// "Ready" with the bridge up; "Connecting" while remote access connects; else "Waiting".
QString homeRemoteLabel(const MacControlStatus &status, MacLanguage language);
// "Not signed in" without saved credentials; the user name, except "local" or none: "Signed in".
QString homeAccountLabel(const MacControlStatus &status, MacLanguage language);

struct SetupStep
{
    int number = 0;
    QString icon{};
    QString title{};
    QString description{};
    QString value{};
    SetupStepState state = SetupStepState::waiting;
    bool operator==(const SetupStep &) const = default;
};

// The four setup steps: account, local AI, remote access, chat session. At most one is current (the
// first that would be); the others that would be current wait.
QList<SetupStep> homeSetupSteps(const MacControlStatus &status, const HomeChatState &chat, MacLanguage language);

// The connectors of the horizontal track, between marker i and i + 1: drawn done when step i is done,
// animated when step i or step i + 1 is current.
bool trackConnectorDone(const QList<SetupStep> &steps, int i);
bool trackConnectorFlowing(const QList<SetupStep> &steps, int i);
// The connector line below step row i (to row i + 1): done when step i is done; flowing when step i
// is current, or done with step i + 1 current.
bool rowConnectorDone(const QList<SetupStep> &steps, int i);
bool rowConnectorFlowing(const QList<SetupStep> &steps, int i);

struct HomeInputs
{
    MacControlStatus status;
    HomeChatState chat;
    // A user command runs.
    bool busy = false;
    // The shell hands a connect action (sign-in dialog).
    bool canConnect = true;
};

struct HomeView
{
    HomeSituation situation = HomeSituation::initializing;
    QString headline;
    QString description;
    QString primaryLabel;
    HomePrimaryAction primaryAction = HomePrimaryAction::none;
    // "chat", "sync", "wand" or "person".
    QString primaryIcon;
    bool primaryEnabled = false;
    // The tonal "Create account" button, offered only when signed out.
    bool offerCreateAccount = false;
    bool createAccountEnabled = false;
    QString badgeText;
    // "success", "warning" or "faint".
    QString badgeTone;
    // Only when all is ready can the details be hidden.
    bool detailsToggleable = false;
    QList<SetupStep> steps;
    int doneSteps = 0;
    // The detail card's "Open Web chat".
    bool openWebEnabled = false;
    bool operator==(const HomeView &) const = default;
};

HomeView homeViewOf(const HomeInputs &inputs, MacLanguage language);

// The detail card's workspace line: the current workspace's name, " · " and whether it gives the
// agent context; "No workspace selected for this session" without one.
QString homeWorkspaceDescription(const std::optional<WorkspaceProfile> &workspace, MacLanguage language);

// The activity summary card: shown when there are scheduled tasks, cron sessions, child sessions
// or background tasks.
struct HomeActivityChip
{
    QString title;
    QString caption;
    bool operator==(const HomeActivityChip &) const = default;
};
struct HomeActivitySummary
{
    bool visible = false;
    // Child sessions over all parents (the header pill shows it when above 0).
    int childCount = 0;
    // The first 3 scheduled tasks, the first 3 cron sessions, the first 2 background tasks.
    QList<HomeActivityChip> chips;
    bool operator==(const HomeActivitySummary &) const = default;
};
HomeActivitySummary homeActivitySummary(const QList<MobileScheduledTask> &scheduled,
                                        const QList<MacCronSessionSummary> &cronSessions, int childCount,
                                        const QList<MobileTaskCard> &backgroundTasks, MacLanguage language);
// A scheduled task's caption: its last run status, else its status, when not blank; else
// "enabled" or "disabled".
QString scheduledTaskMeta(const MobileScheduledTask &task, MacLanguage language);
