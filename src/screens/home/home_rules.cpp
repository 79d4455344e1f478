/*
 * Works out what the home page says and offers, as functions of their arguments that keep nothing
 * between calls but a constant text table. homeConditionsOf() reduces the raw status flags to
 * named conditions, and homeSituationOf() picks one situation from them by priority. homeViewOf()
 * builds on both: it fills the card for that situation, decides which buttons are enabled and adds
 * the setup steps. The connector functions read the finished step list, while the workspace line
 * and the activity chips are formed from their own inputs.
 */
#include "screens/home/home_rules.h"

const QList<ScreenText> &homeTexts()
{
    // Built on the first call and then shared by reference, so callers do not depend on the order
    // in which static objects are initialised. The code looks entries up by key, so renaming a key
    // means changing its users too.
    static const QList<ScreenText> table{
        {"showDetails", "Show details", "展开详细状态"},
        {"hideDetails", "Hide details", "收起详细状态"},
        {"activityTitle", "Scheduled tasks and activity", "定时任务与后台活动"},
        {"childSuffix", " child", " 个子任务"},
        {"cronRun", "run", "运行记录"},
        {"activityEmpty", "Background runs are grouped here instead of chat history.", "后台运行记录会在这里归档，不再混入对话历史。"},
        {"taskEnabled", "enabled", "已启用"},
        {"taskDisabled", "disabled", "已停用"},
        {"commandFailedTitle", "The last action did not finish", "上一个操作没有完成"},
    };
    return table;
}

QString homeSituationName(HomeSituation situation)
{
    // There is no default branch, so a compiler can warn when a new enumerator is left out. The
    // return after the switch covers a value outside the enumeration.
    switch (situation) {
    case HomeSituation::initializing: return QStringLiteral("initializing");
    case HomeSituation::signedOut: return QStringLiteral("signedOut");
    case HomeSituation::checking: return QStringLiteral("checking");
    case HomeSituation::allReady: return QStringLiteral("allReady");
    case HomeSituation::chatPending: return QStringLiteral("chatPending");
    case HomeSituation::localOffline: return QStringLiteral("localOffline");
    case HomeSituation::remoteConnecting: return QStringLiteral("remoteConnecting");
    }
    return {};
}

QString homePrimaryActionName(HomePrimaryAction action)
{
    switch (action) {
    case HomePrimaryAction::none: return QStringLiteral("none");
    case HomePrimaryAction::connect: return QStringLiteral("connect");
    case HomePrimaryAction::goToChat: return QStringLiteral("goToChat");
    case HomePrimaryAction::startLocalAi: return QStringLiteral("startLocalAi");
    }
    return {};
}

QString setupStepStateName(SetupStepState state)
{
    switch (state) {
    case SetupStepState::done: return QStringLiteral("done");
    case SetupStepState::current: return QStringLiteral("current");
    case SetupStepState::waiting: return QStringLiteral("waiting");
    }
    return {};
}

// With credentials saved and start-up over, exactly one of checking, localOffline,
// remoteConnecting and hubReady holds: gravloOnline splits the cases in two, then gravloChecking
// divides the offline half and bridgeOnline the online half. homeSituationOf() relies on this for
// its last return.
HomeConditions homeConditionsOf(const MacControlStatus &s, const HomeChatState &chat)
{
    HomeConditions c;
    const bool I = s.initializing, R = s.bridgeConfigured, O = s.gravloOnline, K = s.gravloChecking, B = s.bridgeOnline;
    // Start-up counts as checking whatever the other flags say. After it, a running check matters
    // only while gravloOnline is false, so a repeated check of something already online does not
    // throw the page back.
    c.checking = I || (R && K && !O);
    // Needs c.checking from the line above. A bridgeOnline flag does not help here: configured,
    // gravlo offline and not checking is localOffline even with the bridge up.
    c.localOffline = R && !O && !c.checking;
    c.remoteConnecting = R && O && !B && !I;
    c.hubReady = !I && R && O && B;
    // chat.connected divides hubReady into allReady and chatPending, so the two are never true
    // together.
    c.allReady = c.hubReady && chat.connected;
    c.chatPending = c.hubReady && !chat.connected;
    return c;
}

HomeSituation homeSituationOf(const MacControlStatus &status, const HomeChatState &chat)
{
    const HomeConditions c = homeConditionsOf(status, chat);
    // Asked before c.checking, which is also true during start-up; in the other order this
    // situation would never be returned.
    if (status.initializing)
        return HomeSituation::initializing;
    // Comes before the readiness checks: without saved credentials the result is signedOut even
    // when gravlo and the bridge are both online.
    if (!status.bridgeConfigured)
        return HomeSituation::signedOut;
    // From here on the conditions exclude each other, so the order of the remaining checks does
    // not affect the result.
    if (c.checking)
        return HomeSituation::checking;
    if (c.allReady)
        return HomeSituation::allReady;
    if (c.chatPending)
        return HomeSituation::chatPending;
    if (c.localOffline)
        return HomeSituation::localOffline;
    // With saved credentials and start-up over, the rows above leave only this one.
    return HomeSituation::remoteConnecting;
}

QString homeChatLabel(const MacControlStatus &status, const HomeChatState &chat, MacLanguage language)
{
    const MacStrings t(language);
    // The connection's own state comes first, in this order: with connecting and
    // reconnectScheduled both set, the label is the connecting one. The reconnect label appears
    // only when the hub is ready and the chat is idle; before that the chat waits for the earlier
    // steps.
    if (chat.connected)
        return t.ready();
    if (chat.connecting)
        return t.localChatConnecting();
    if (chat.reconnectScheduled)
        return t.localChatReconnecting();
    if (homeConditionsOf(status, chat).hubReady)
        return t.reconnect();
    return t.waiting();
}

QString homeRemoteLabel(const MacControlStatus &status, MacLanguage language)
{
    const MacStrings t(language);
    if (status.bridgeOnline)
        return t.ready();
    // An empty chat state is enough, because remoteConnecting does not depend on the chat.
    if (homeConditionsOf(status, {}).remoteConnecting)
        return t.remoteAccessConnecting();
    return t.waiting();
}

QString homeAccountLabel(const MacControlStatus &status, MacLanguage language)
{
    const MacStrings t(language);
    if (!status.bridgeConfigured)
        return t.notSignedIn();
    // "local": credentials taken over from the bridge service's environment carry no real name.
    const QString name = status.username.value_or(QString()).trimmed();
    // A missing or blank name also gets the general signed-in label. The comparison is
    // case-sensitive, so "Local" would be shown as a name, and "  hub1 " is shown as "hub1".
    if (name.isEmpty() || name == QLatin1String("local"))
        return t.signedIn();
    return name;
}

// Gives each step a label and a state of its own first, then a final pass leaves at most one step
// in progress.
QList<SetupStep> homeSetupSteps(const MacControlStatus &s, const HomeChatState &chat, MacLanguage language)
{
    const MacStrings t(language);
    const HomeConditions c = homeConditionsOf(s, chat);

    SetupStep account{1, QStringLiteral("person"), t.setupStepAccount(), t.setupStepAccountDescription(),
                      homeAccountLabel(s, language), s.bridgeConfigured ? SetupStepState::done : SetupStepState::current};

    SetupStep local{2, QStringLiteral("chip"), t.setupStepLocalAi(), t.setupStepLocalAiDescription(), {}, SetupStepState::current};
    // The label and the state are decided separately. The label reports gravlo alone, while the
    // state also depends on the account: signed out with gravlo offline gives the label
    // notRunning() and the state waiting.
    if (s.initializing)
        local.value = t.localChatConnecting();
    else if (s.gravloOnline)
        local.value = t.ready();
    else if (s.gravloChecking)
        local.value = t.localChatConnecting();
    else
        local.value = t.notRunning();
    // Start-up is tested first, so a gravloOnline flag that is already set does not mark the step
    // done before start-up is over.
    if (s.initializing)
        local.state = SetupStepState::current;
    else if (s.gravloOnline)
        local.state = SetupStepState::done;
    else if (!s.bridgeConfigured)
        local.state = SetupStepState::waiting;
    else
        local.state = SetupStepState::current;

    SetupStep remote{3, QStringLiteral("globe"), t.setupStepRemoteAccess(), t.setupStepRemoteAccessDescription(),
                     homeRemoteLabel(s, language), SetupStepState::waiting};
    // If no branch applies, the waiting state from the initialiser stays: remote access has
    // nothing to do until gravlo is online.
    if (s.initializing)
        remote.state = SetupStepState::waiting;
    else if (s.bridgeOnline)
        remote.state = SetupStepState::done;
    else if (s.gravloOnline)
        remote.state = SetupStepState::current;

    SetupStep session{4, QStringLiteral("chat"), t.setupStepChatSession(), t.setupStepChatSessionDescription(),
                      homeChatLabel(s, chat, language), SetupStepState::waiting};
    // A connected chat counts as done without a look at the other flags; hubReady matters only for
    // whether an unconnected one is the current step.
    if (chat.connected)
        session.state = SetupStepState::done;
    else if (c.hubReady)
        session.state = SetupStepState::current;

    // One step at a time is in progress: a later step that could start waits for the first one.
    QList<SetupStep> steps{account, local, remote, session};
    // Signed out with gravlo online and the bridge offline, the steps arrive as current, done,
    // current, waiting and leave as current, done, waiting, waiting. Done steps are skipped, so
    // one may follow the current step, and the labels keep their text.
    bool inProgress = false;
    for (SetupStep &step : steps) {
        if (step.state != SetupStepState::current)
            continue;
        if (inProgress)
            step.state = SetupStepState::waiting;
        inProgress = true;
    }
    return steps;
}

namespace {
bool stepIs(const QList<SetupStep> &steps, int i, SetupStepState state)
{
    // An index outside the list gives false, which lets callers ask about a neighbour without a
    // check of their own.
    return i >= 0 && i < steps.size() && steps.at(i).state == state;
}
} // namespace

bool trackConnectorDone(const QList<SetupStep> &steps, int i)
{
    // Depends on step i alone. For a done step followed by the current one, this and
    // trackConnectorFlowing() are both true.
    return stepIs(steps, i, SetupStepState::done);
}

bool trackConnectorFlowing(const QList<SetupStep> &steps, int i)
{
    // The last step has no connector after it: with four steps, index 3 gives false even if that
    // step is current.
    if (i + 1 >= steps.size())
        return false;
    // Flows when the step at either end is current. rowConnectorFlowing() differs in one case, a
    // waiting step before a current one: the track flows there and the row does not.
    return stepIs(steps, i, SetupStepState::current) || stepIs(steps, i + 1, SetupStepState::current);
}

bool rowConnectorDone(const QList<SetupStep> &steps, int i)
{
    return stepIs(steps, i, SetupStepState::done);
}

bool rowConnectorFlowing(const QList<SetupStep> &steps, int i)
{
    if (i + 1 >= steps.size())
        return false;
    return stepIs(steps, i, SetupStepState::current)
           || (stepIs(steps, i, SetupStepState::done) && stepIs(steps, i + 1, SetupStepState::current));
}

namespace {

// The card of the situation: headline, description, primary button and badge.
void describeSituation(HomeView &v, const HomeInputs &in, MacLanguage language)
{
    // Switches on v.situation, which the caller must have set. The action chosen here later
    // decides whether the button can be pressed.
    const MacStrings t(language);
    switch (v.situation) {
    case HomeSituation::initializing:
        v.headline = t.localChatConnecting();
        v.description = t.localAiChecking();
        v.primaryLabel = t.localChatConnecting();
        // With no action, homeViewOf() leaves the button disabled, so its label merely reports
        // progress.
        v.primaryAction = HomePrimaryAction::none;
        v.primaryIcon = QStringLiteral("sync");
        v.badgeText = t.localChatConnecting();
        v.badgeTone = QStringLiteral("warning");
        break;
    case HomeSituation::signedOut:
        v.headline = t.consumerHomeSignedOutTitle();
        v.description = t.consumerHomeSignedOutDescription();
        v.primaryLabel = t.signIn();
        v.primaryAction = HomePrimaryAction::connect;
        v.primaryIcon = QStringLiteral("person");
        v.badgeText = t.notSetUp();
        v.badgeTone = QStringLiteral("faint");
        break;
    case HomeSituation::checking:
        v.headline = t.localChatConnecting();
        v.description = t.localAiChecking();
        v.primaryLabel = t.localChatConnecting();
        v.primaryAction = HomePrimaryAction::none;
        v.primaryIcon = QStringLiteral("wand");
        v.badgeText = t.needsAttention();
        v.badgeTone = QStringLiteral("warning");
        break;
    case HomeSituation::allReady:
        v.headline = t.consumerHomeReadyTitle();
        v.description = t.consumerHomeReadyDescription();
        v.primaryLabel = t.startChatting();
        v.primaryAction = HomePrimaryAction::goToChat;
        v.primaryIcon = QStringLiteral("chat");
        v.badgeText = t.ready();
        v.badgeTone = QStringLiteral("success");
        break;
    case HomeSituation::chatPending:
        // In this situation the chat is not connected and the hub is ready, so the label can only
        // be connecting, reconnecting or reconnect.
        v.headline = homeChatLabel(in.status, in.chat, language);
        v.description = t.nativeChatDescription();
        v.primaryLabel = t.localChatConnecting();
        // Although the label speaks of connecting, the button has an action and stays usable while
        // nothing is busy.
        v.primaryAction = HomePrimaryAction::goToChat;
        v.primaryIcon = QStringLiteral("sync");
        // Copies the headline, so it has to follow that assignment; a scheduled reconnect then
        // reads the same in both places.
        v.badgeText = v.headline;
        v.badgeTone = QStringLiteral("warning");
        break;
    case HomeSituation::localOffline:
        v.headline = t.consumerHomeLocalOfflineTitle();
        v.description = t.consumerHomeLocalOfflineDescription();
        v.primaryLabel = t.startLocalAi();
        v.primaryAction = HomePrimaryAction::startLocalAi;
        v.primaryIcon = QStringLiteral("wand");
        v.badgeText = t.needsAttention();
        v.badgeTone = QStringLiteral("warning");
        break;
    case HomeSituation::remoteConnecting:
        v.headline = t.consumerHomeCloudOfflineTitle();
        v.description = t.consumerHomeCloudOfflineDescription();
        v.primaryLabel = t.remoteAccessConnecting();
        v.primaryAction = HomePrimaryAction::none;
        v.primaryIcon = QStringLiteral("sync");
        v.badgeText = t.remoteAccessConnecting();
        v.badgeTone = QStringLiteral("warning");
        break;
    }
}

} // namespace

HomeView homeViewOf(const HomeInputs &in, MacLanguage language)
{
    const HomeConditions c = homeConditionsOf(in.status, in.chat);
    HomeView v;
    // The order matters: describeSituation() reads the situation, and primaryEnabled below reads
    // the action it has set.
    v.situation = homeSituationOf(in.status, in.chat);
    describeSituation(v, in, language);
    // Only the connect action depends on canConnect. With canConnect false and nothing busy,
    // signedOut has a disabled button while localOffline can still start the local AI.
    v.primaryEnabled = !in.busy && v.primaryAction != HomePrimaryAction::none
                       && (v.primaryAction != HomePrimaryAction::connect || in.canConnect);
    // Follows the credentials and not the situation, so it is also true during start-up when none
    // are saved.
    v.offerCreateAccount = !in.status.bridgeConfigured;
    v.createAccountEnabled = v.offerCreateAccount && !in.busy && in.canConnect;
    v.detailsToggleable = v.situation == HomeSituation::allReady;
    v.steps = homeSetupSteps(in.status, in.chat, language);
    // The states done, done, current, waiting add 2.
    for (const SetupStep &step : v.steps)
        v.doneSteps += step.state == SetupStepState::done ? 1 : 0;
    // Asks for a connected chat as well as a ready hub. HomePageModel::openWebEnabled() adds the
    // test for available actions.
    v.openWebEnabled = c.allReady && !in.busy;
    return v;
}

QString homeWorkspaceDescription(const std::optional<WorkspaceProfile> &workspace, MacLanguage language)
{
    const MacStrings t(language);
    if (!workspace)
        return t.sessionWorkspaceNotSelected();
    return workspace->name + QStringLiteral(" · ") + (workspace->hasAgentContext() ? t.agentContext() : t.noAgentContext());
}

QString scheduledTaskMeta(const MobileScheduledTask &task, MacLanguage language)
{
    // The result of the last run takes precedence over the general status, and blank text counts
    // as missing: "  " followed by "ok " gives "ok". Such a status is shown untranslated; only the
    // enabled or disabled fallback follows the language.
    for (const std::optional<QString> &candidate : {task.lastRunStatus, task.status})
        if (candidate && !candidate->trimmed().isEmpty())
            return candidate->trimmed();
    return ScreenTexts::text(homeTexts(), task.enabled ? QStringLiteral("taskEnabled") : QStringLiteral("taskDisabled"),
                             language);
}

HomeActivitySummary homeActivitySummary(const QList<MobileScheduledTask> &scheduled,
                                        const QList<MacCronSessionSummary> &cronSessions, int childCount,
                                        const QList<MobileTaskCard> &backgroundTasks, MacLanguage language)
{
    HomeActivitySummary summary;
    // Child sessions get no chip, so a positive childCount alone makes the section visible with an
    // empty chip list.
    summary.visible = !scheduled.isEmpty() || !cronSessions.isEmpty() || childCount > 0 || !backgroundTasks.isEmpty();
    summary.childCount = childCount;
    // Takes the first three in list order, or fewer if there are fewer. With the limits below,
    // there are at most 3 + 3 + 2 = 8 chips.
    for (const MobileScheduledTask &task : scheduled.mid(0, 3))
        summary.chips.append({task.name, scheduledTaskMeta(task, language)});
    for (const MacCronSessionSummary &cron : cronSessions.mid(0, 3)) {
        // A missing or blank status falls back to the translated word for a run, so the caption is
        // not left empty.
        const QString status = cron.status.value_or(QString()).trimmed();
        summary.chips.append({cron.title, status.isEmpty() ? ScreenTexts::text(homeTexts(), QStringLiteral("cronRun"), language) : status});
    }
    for (const MobileTaskCard &task : backgroundTasks.mid(0, 2))
        summary.chips.append({task.title, task.status});
    return summary;
}
