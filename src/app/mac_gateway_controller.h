#pragma once
// The long-lived model behind the native chat: one session to the local gateway, reconnects and
// sign-in repairs, the live events turned into the message lists the screens show (with a
// streaming projection of the reply), the history merge and the message cache. Every visible change
// is announced through changed().
#include "app/chat_messages_model.h"
#include "app/mac_chat_attachment.h"
#include "app/mac_session_presentation_policy.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/json.h"
#include "features/gateway/approval_requests.h"
#include "features/gateway/chat_message_cache.h"
#include "features/gateway/gateway_models.h"
#include "features/gateway/scheduled_task_utils.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class DeviceAuthStore;
class DeviceIdentityStore;
class GatewaySession;
class GatewayError;
struct GatewayHelloOk;
class LocalGatewayAccess;
class PreferenceStore;

enum class MacGatewayStatus { idle, connecting, connected, error };
// "MacGatewayStatus." + name.
QString macGatewayStatusText(MacGatewayStatus status);

struct GatewayLogLine
{
    QDateTime time;
    QString text;
};

struct MobileNotificationItem
{
    QString title;
    QString body;
    QDateTime createdAt;
};

// One refresh at a time: a call while a pass runs asks for one more pass and returns at once.
// The run keeps its own hold on the state, so its owner may be destroyed while a pass waits: the
// run then ends after that pass without calling `pass` or `stillOpen` again.
class CoalescingRefresh
{
public:
    CoalescingRefresh() = default;
    CoalescingRefresh(const CoalescingRefresh &) = delete;
    CoalescingRefresh &operator=(const CoalescingRefresh &) = delete;
    ~CoalescingRefresh() { m_state->closed = true; }

    bool running() const { return m_state->running; }
    // Runs passes while more were asked for and `stillOpen()` holds; a failing pass ends the run
    // and reaches the caller.
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> pass, std::function<bool()> stillOpen);

private:
    struct State
    {
        bool running = false;
        bool again = false;
        // Set when the refresh is destroyed.
        bool closed = false;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

class MacGatewayController : public QObject
{
    Q_OBJECT
    // The face QML binds to: each property announces its own changes (after the model and the
    // list-reading listeners of changed() have the new state).
    Q_PROPERTY(QString status READ statusName NOTIFY statusChanged)
    Q_PROPERTY(bool connected READ isConnected NOTIFY statusChanged)
    Q_PROPERTY(bool isConnecting READ isConnecting NOTIFY statusChanged)
    Q_PROPERTY(bool reconnectScheduled READ reconnectScheduled NOTIFY statusChanged)
    Q_PROPERTY(bool isResponding READ isResponding NOTIFY respondingChanged)
    Q_PROPERTY(bool awaitingResponse READ awaitingResponse NOTIFY awaitingResponseChanged)
    Q_PROPERTY(bool replyInProgress READ replyInProgress NOTIFY replyInProgressChanged)
    Q_PROPERTY(QString selectedSessionKey READ selectedSessionKey NOTIFY selectedSessionKeyChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(ChatMessagesModel *messagesModel READ messagesModel CONSTANT)

public:
    static constexpr Millis kReconnectDelay{2000};
    static constexpr Millis kDeltaNotifyInterval{300};
    static constexpr Millis kPersistDelay{400};
    static constexpr Millis kIgnoreRunningAfterFinal{30000};
    static constexpr Millis kIgnoreRunningAfterStop{5000};
    static constexpr Millis kSendTimeout{45000};
    static constexpr Millis kAbortTimeout{5000};
    static constexpr int kMaxLogLines = 300;
    static constexpr int kLogLinesKept = 250;
    static constexpr int kMaxNotifications = 100;
    static constexpr auto kLocalGatewayUrl = "ws://127.0.0.1:18789";

    struct Options
    {
        // The gateway's address; tests point it at their own server.
        QString gatewayUrl = QString::fromLatin1(kLocalGatewayUrl);
    };

    MacGatewayController(DeviceIdentityStore &identityStore, DeviceAuthStore &authStore, LocalGatewayAccess &access,
                         PreferenceStore &prefs, Clock &clock, Options options, QObject *parent = nullptr);
    ~MacGatewayController() override;

    // --- Connection ---
    QCoro::Task<void> connect();
    QCoro::Task<void> ensureConnected();
    void dispose();

    // --- History ---
    QCoro::Task<void> refreshHistory();
    // The session list, the selected session's history and, as allowed, the background tasks, the
    // scheduled tasks and the approvals, in parallel (mac_gateway_controller_tasks.cpp).
    QCoro::Task<void> refreshDashboard();

    // --- Sessions (mac_gateway_controller_sessions.cpp) ---
    static constexpr auto kArchivedSessionsKey = "veltrio.mac.archivedSessions.v1";
    static constexpr int kPrefetchedHistories = 20;
    static constexpr int kCreateLabelAttempts = 20;
    static constexpr int kDraftTitleLength = 28;
    static constexpr Millis kWorkspaceSetTimeout{10000};
    static inline const QString kNewChatLabel = QStringLiteral("新对话");

    // Coalescing refresh of the session list; then the histories of the first sessions are fetched.
    QCoro::Task<void> refreshSessions();
    // Shows another session: its cached messages at once, then its history. Only the user's own
    // chats can be selected.
    QCoro::Task<void> selectSession(QString key);
    // Selects an empty draft when there is one, else asks the gateway for a new chat ("新对话",
    // "新对话 2", ... while a label is in use) and keeps it as a draft until its first message.
    QCoro::Task<void> createSession();
    // Fails with StateError for a session that is not a top-level user chat, and with the gateway's
    // error when the patch fails.
    QCoro::Task<void> renameSession(QString key, QString label);
    // Archives on the gateway, or locally when the gateway refuses; archived keys are never shown
    // again. Yields whether the session was archived.
    QCoro::Task<bool> archiveSession(QString key);
    // Tells the gateway which workspace belongs to the session.
    QCoro::Task<void> syncWorkspaceForSession(QString key);

    const QList<Json> &sessions() const { return m_sessions; }
    const QSet<QString> &archivedSessionKeys() const { return m_archivedSessionKeys; }
    const QSet<QString> &draftSessionKeys() const { return m_draftSessionKeys; }
    // What the presentation is computed from; valid while the controller lives and unchanged.
    MacSessionState sessionState() const;
    MacSessionPresentation sessionPresentation() const;
    QList<MacUserChatSession> visibleChatSessions() const { return sessionPresentation().visibleChats; }
    QList<MacCronSessionSummary> visibleCronSessions() const { return sessionPresentation().cronSessions; }
    QMap<QString, QList<MacChildSessionSummary>> childSessionSummariesByParent() const { return sessionPresentation().childrenByParent; }
    QList<MacChildSessionSummary> childSessionSummariesFor(const QString &key) const
    {
        return sessionPresentation().childSessionSummariesFor(key);
    }

    // --- Sending (mac_gateway_controller_sending.cpp) ---
    // A message to the selected session, shown at once with one marker line per attachment. Images
    // are hosted through the relay account first: when one cannot be, the message leaves the
    // transcript and nothing is sent. The agent gets the workspace context before the text and the
    // attachments' context after it. An empty draft takes the text as its title once the gateway
    // accepted the message. Yields false when the message did not go (nothing to send, no
    // connection, an attachment that failed): the sender keeps it.
    QCoro::Task<bool> sendMessage(QString text, QList<MacChatAttachment> attachments);
    QCoro::Task<bool> sendMessage(QString text);
    // How long a message written while the chat is not connected waits for the gateway (as long
    // as chat.send may take).
    static constexpr Millis kSendConnectionWait = kSendTimeout;
    // Waits until a gateway session is open and its connect attempt has finished: starts an
    // attempt when none runs, then follows the reconnects the controller makes on its own, for at
    // most `limit`. Yields whether a session is open.
    QCoro::Task<bool> waitForConnection(Millis limit);
    QCoro::Task<void> stopCurrentResponse();
    // Prepares "Use the NAME skill to " for the composer.
    void useSkill(const QString &skillName);
    // The prepared prompt, once.
    std::optional<QString> takePendingPrompt() { return std::exchange(m_pendingPrompt, std::nullopt); }
    std::optional<QString> pendingPrompt() const { return m_pendingPrompt; }

    // Yields the current workspace's agent context bundle, when set.
    void setWorkspaceContextProvider(std::function<std::optional<Json>()> provider) { m_workspaceContextProvider = std::move(provider); }

    // --- State read by the screens ---
    MacGatewayStatus status() const { return m_status; }
    // "idle", "connecting", "connected", "error".
    QString statusName() const;
    bool isConnected() const { return m_status == MacGatewayStatus::connected; }
    // A reply is in progress: awaited, streaming, or shown under a run or stream id.
    bool replyInProgress() const { return m_isResponding || m_awaitingResponse || m_activeRunId || m_sessionStreamMessageId; }
    // The latest failure the user should hear of, as logged: "chat.send failed: ...", "chat error
    // RUN: ...", "Connect failed: ...", "Gateway closed: ...". Cleared by a successful connect and by
    // the next send.
    QString lastError() const { return m_lastError; }
    // The latest failure when it is the send's or the reply's (none once another error, a
    // successful connect or the next send replaced it): what failed, and the reason (the failed
    // send's error text, a reply's error message as the gateway gave it), for the chat page to put
    // in words. Announced with lastErrorChanged.
    struct ReplyError
    {
        enum class Kind { none, sendFailed, replyFailed, toolFailed };
        Kind kind = Kind::none;
        QString detail;
        bool operator==(const ReplyError &) const = default;
    };
    ReplyError replyError() const { return m_replyError; }
    // The messages of the selected session as a list model, updated in place at every notification.
    ChatMessagesModel *messagesModel() const { return m_messagesModel; }
    bool isConnecting() const { return m_isConnecting; }
    bool reconnectScheduled() const { return m_reconnectScheduled; }
    bool hasOpenSession() const;
    bool supportsMessageDelta() const { return m_supportsMessageDelta; }
    bool canManageTasks() const { return m_canManageTasks; }
    bool canResolveApprovals() const { return m_canResolveApprovals; }
    QString selectedSessionKey() const { return m_selectedSessionKey; }
    std::optional<QString> subscribedSessionKey() const { return m_subscribedSessionKey; }
    const QList<MobileChatMessage> &messages() const { return m_messages; }
    bool awaitingResponse() const { return m_awaitingResponse; }
    bool isResponding() const { return m_isResponding; }
    std::optional<QString> activeRunId() const { return m_activeRunId; }
    std::optional<QString> sessionStreamMessageId() const { return m_sessionStreamMessageId; }
    bool abortRequested() const { return m_abortRequested; }
    const QSet<QString> &abortedRunIds() const { return m_abortedRunIds; }
    const QList<MobileNotificationItem> &notifications() const { return m_notifications; }
    const QList<GatewayLogLine> &logs() const { return m_logs; }
    bool cacheLoaded() const { return m_cacheLoaded; }
    // The cached list of a session (none when not cached); does not touch the LRU order.
    std::optional<QList<MobileChatMessage>> cachedMessages(const QString &key) const;

    // ===== Activity: approvals, notifications, tasks and scheduled tasks =====
    // (mac_gateway_controller_approvals.cpp, mac_gateway_controller_tasks.cpp)
    static constexpr Millis kCronWriteTimeout{45000};
    static constexpr Millis kRunResultPollInterval{2000};
    static constexpr int kRunResultPollRounds = 45;
    static constexpr int kTasksListLimit = 50;
    static constexpr int kCronListLimit = 100;
    static inline const QString kTaskCapabilityMessage =
        QStringLiteral("Task management requires operator.admin. Reconnect or re-pair this device with task permissions.");
    static inline const QString kTaskNotConnectedMessage = QStringLiteral("Gateway is not connected.");
    // Run-now found no record it could tie to this run (the gateway named no run id, and no record
    // carried a run time after the press), so it cannot tell how the run went.
    static inline const QString kRunOutcomeUnknownMessage =
        QStringLiteral("Could not tell how this run went: the gateway reported no result that belongs to it.");

    // Coalescing refresh of the pending exec and plug-in requests; new ones are notified.
    QCoro::Task<void> refreshApprovals();
    // Answers the pending request with that id; an unknown id does nothing.
    QCoro::Task<void> resolveApproval(QString id, QString decision);
    // Yields whether the gateway took the answer. A request that is no longer pending there (another
    // client answered it) is dropped quietly and the list refreshed.
    QCoro::Task<bool> resolveApprovalRequest(MobileApprovalRequest request, QString decision);
    enum class ApprovalResolveOutcome { answered, alreadyResolved, failed };
    // resolveApprovalRequest, telling a request answered elsewhere from a failure.
    QCoro::Task<ApprovalResolveOutcome> resolveApprovalRequestOutcome(MobileApprovalRequest request, QString decision);
    void clearNotifications();

    // The background tasks (coalescing; needs task management and a gateway that lists tasks).
    QCoro::Task<void> refreshTasks();
    // The scheduled tasks with their latest runs; jobs that would be delivered to a channel are
    // switched to no delivery first.
    QCoro::Task<void> refreshScheduledTasks();
    QCoro::Task<bool> createScheduledTask(std::optional<QString> at, std::optional<QString> cron, std::optional<QString> description,
                                          std::optional<QString> every, QString message, QString name);
    // How a create ended. A refusal of the timing (the gateway's INVALID_REQUEST naming the every,
    // cron or at field that was sent) is told apart, so the form can say what to change.
    struct ScheduledTaskCreateOutcome
    {
        enum class Kind { created, invalidInterval, invalidCron, invalidTime, invalidTimeZone, failed };
        Kind kind = Kind::failed;
        // Why it failed, as the gateway (or this controller) put it; empty once created.
        QString detail;
    };
    // createScheduledTask, telling a refused timing from other failures; `tz` names the time zone a
    // cron expression or a local time is read in (none: the gateway's own).
    QCoro::Task<ScheduledTaskCreateOutcome> createScheduledTaskOutcome(std::optional<QString> at, std::optional<QString> cron,
                                                                       std::optional<QString> description, std::optional<QString> every,
                                                                       QString message, QString name, std::optional<QString> tz);
    QCoro::Task<bool> deleteScheduledTask(QString id);
    QCoro::Task<bool> setScheduledTaskEnabled(QString id, bool enabled);
    // Runs the job at once and follows that run to its result; yields whether it ended without failure.
    QCoro::Task<bool> runScheduledTaskNow(QString id);
    std::optional<QString> scheduledTaskRunProgressLabel(const QString &id) const;
    // The capability message while connected without task management; else none.
    std::optional<QString> taskCapabilityMessage() const;

    const QList<MobileApprovalRequest> &approvals() const { return m_approvals; }
    const QList<MobileTaskCard> &tasks() const { return m_tasks; }
    const QList<MobileScheduledTask> &scheduledTasks() const { return m_scheduledTasks; }
    std::optional<QString> taskError() const { return m_taskError; }
    const QMap<QString, QString> &scheduledTaskRunProgress() const { return m_scheduledTaskRunProgress; }
    bool supportsTasksList() const { return m_supportsTasksList; }
    // Whether the hello offers tasks.list (as a capability, or in a top-level `methods` or `rpc` list).
    static bool gatewaySupportsTasksList(const GatewayHelloOk &hello);
    // ===== end of activity =====

    // For tests and the command-line front: handles one gateway event as if the session sent it.
    void handleEventForTest(const QString &event, const std::optional<Json> &payload) { dispatchEvent(event, payload); }
    // The selected session's messages as if its history had just arrived (benchmarks, tests).
    void showMessagesForTest(QList<MobileChatMessage> messages)
    {
        m_messages = std::move(messages);
        m_selectedCacheStaleIndex = kCacheMayDiffer;
        notify();
    }

signals:
    void changed();
    void statusChanged();
    void respondingChanged();
    void awaitingResponseChanged();
    void replyInProgressChanged();
    void selectedSessionKeyChanged();
    // Emitted as soon as the error is set (also when it is cleared), so no error is missed between
    // two notifications.
    void lastErrorChanged();
    // Every log line as it is written (the command-line front prints them when asked).
    void logged(const QString &text);

private:
    // connection
    QCoro::Task<void> closeSession();
    struct ConnectAttempt;
    QCoro::Task<void> openGatewaySession(LifetimeGuard::Token token, ConnectAttempt &attempt);
    std::shared_ptr<GatewaySession> makeGatewaySession(const LifetimeGuard::Token &token);
    QCoro::Task<void> resolveGatewayToken(LifetimeGuard::Token token, ConnectAttempt &attempt);
    void applyHello(const GatewayHelloOk &hello);
    QCoro::Task<void> recoverFromGatewayFailure(LifetimeGuard::Token token, const ConnectAttempt &attempt);
    void scheduleReconnect(std::optional<Millis> delay = std::nullopt);
    void markConnectFailed();
    void handleClosed(GatewaySession *session, const GatewayError &error);
    QCoro::Task<bool> repairGatewayTokenMismatchIfNeeded(GatewayError error, std::optional<QString> savedToken);
    QCoro::Task<bool> approveLocalScopeUpgradeIfPending(GatewayError error, std::optional<QString> gatewayToken);
    QCoro::Task<void> subscribeSessionMessages(QString key);
    void resetResponseState();

    // events
    void dispatchEvent(const QString &event, const std::optional<Json> &payload);
    void handleGravloChatEvent(const Json &payload);
    struct ChatStreamEvent;
    bool dropAbortedChatRun(const QString &runId, const QString &state, bool selected);
    void handleChatDelta(const ChatStreamEvent &event);
    void handleChatFinal(const ChatStreamEvent &event);
    void handleChatError(const ChatStreamEvent &event);
    // The reply is over: no run or stream projection is active, nothing is awaited, and every
    // assistant stream still open ends with `reason`.
    void endRun(const QString &reason);
    void handleSessionMessage(const Json &payload);
    struct SessionMessageEvent;
    // `streamId`: the id a streaming reply is shown under; none for a message that is complete.
    MobileChatMessage projectSessionMessage(const SessionMessageEvent &event, const MobileChatMessage &parsed,
                                            const std::optional<QString> &streamId);
    void cacheOtherSessionMessage(const SessionMessageEvent &event, const QString &key);
    void reportUnparsedSessionMessage(const SessionMessageEvent &event);
    void ignoreRunningAfterFinal(const SessionMessageEvent &event);
    void applySessionMessage(const SessionMessageEvent &event, const MobileChatMessage &parsed, bool user);
    // `cacheNow` false: the session cache takes the list at the next notify() (streamed deltas).
    void upsertStreamingMessage(const MobileChatMessage &message, bool cacheNow = true);
    void upsertMessageForSession(const QString &key, const MobileChatMessage &message);
    static QList<MobileChatMessage> upsertMessageInList(QList<MobileChatMessage> list, const MobileChatMessage &message, const QDateTime &now);
    void finishStreamingMessage(const QString &runId, const QString &reason);
    void finishStreamingMessageForSession(const QString &key, const QString &runId, const QString &reason);
    void finishAllAssistantStreams(const QString &reason);
    void discardSessionStreamProjectionForNativeRun(const QString &runId);
    void notifyStreamingDelta();
    void raiseAssistantNotification(const MobileChatMessage &message);
    void addNotification(const QString &body, const QString &kind, const QString &title);
    QString responseStateSummary(const QString &prefix) const;
    QString sessionStreamId(const std::optional<QString> &id);
    QCoro::Task<void> requestAbortRun(std::optional<QString> runId);

    // sessions
    QCoro::Task<void> refreshSessionsOnce();
    QCoro::Task<void> prefetchSessionHistories();
    // The first visible chat that is an empty draft, to be selected instead of making another.
    std::optional<QString> reusableDraftKey(const MacSessionPresentation &presentation);
    // sessions.create under the first free label (stored in `usedLabel`); none when it failed.
    QCoro::Task<std::optional<Json>> requestNewSession(LifetimeGuard::Token token, std::shared_ptr<GatewaySession> session,
                                                       QString &usedLabel);
    void adoptCreatedSession(const QString &key, const QString &usedLabel);
    QList<Json> mergeDraftSessionRows(const QList<Json> &rows);
    QList<Json> withoutArchivedRows(const QList<Json> &rows, bool log);
    void updateSessionRow(const QString &key, const Json &changes);
    QCoro::Task<void> promoteDraftSessionAfterFirstSend(QString key, QString prompt);
    bool isManageableUserSession(const QString &key) const;
    bool isEmptyDraftSession(const QString &key) const;
    QString emptyDraftReason(const QString &key) const;
    QString rowSummaryFor(const QString &key) const;
    QString sessionStateSummary() const;
    void loadArchivedSessionKeys();
    void persistArchivedSessionKeys();
    // Makes `key` the selected session with its cached messages and an idle response state.
    void applySelectedSession(const QString &key);

    // sending
    std::optional<Json> currentWorkspaceContext() const;
    // One hosted record per image with bytes, in the order of the attachments.
    QCoro::Task<QList<Json>> hostImageAttachments(QList<MacChatAttachment> attachments);
    void appendLocalAssistantError(const QString &sessionKey);
    // The user's message shown at once, before the gateway has it; the reply is awaited.
    void showOptimisticMessage(const QString &key, const QString &text, const QList<MacChatAttachment> &attachments);
    // Takes the shown message back out of the session's list (a send that did not go).
    void retractOptimisticMessage(const QString &sessionKey, const QString &key);
    void reportSendFailure(const QString &error, const QString &sessionKey);

    // history and cache
    QCoro::Task<void> refreshHistoryOnce();
    bool shouldKeepAwaitingResponse(const QList<MobileChatMessage> &list) const;
    void cacheCurrentSessionMessages();
    // Hands the selected session's list to the cache when a streamed delta has not yet (every
    // reader of the cache calls it first, so none sees it behind).
    void flushSelectedSessionCache() const;
    void cacheMessagesForSession(const QString &key, const QList<MobileChatMessage> &list, bool persist = true);
    std::optional<QList<MobileChatMessage>> cachedMessagesForSession(const QString &key);
    void loadCachedMessages();
    void schedulePersistMessageCache();
    void persistNow();

    // ===== activity (approvals, tasks) =====
    QCoro::Task<void> refreshApprovalsOnce();
    QCoro::Task<void> refreshTasksOnce();
    QCoro::Task<void> refreshScheduledTasksOnce();
    QCoro::Task<int> repairScheduledTaskDeliveries(std::shared_ptr<GatewaySession> session, QList<Json> rows);
    QCoro::Task<QList<MobileScheduledTask>> hydrateScheduledTaskRunResults(QList<MobileScheduledTask> tasks);
    QCoro::Task<std::optional<MobileScheduledTask>> waitForScheduledTaskRunResult(QString id, qint64 pressedAtMs, std::optional<QString> runId);
    void setScheduledTaskRunProgress(const QString &id, const QString &label);
    // A `cron` event: a job was added, changed, removed, or one of its runs started or finished;
    // the list is brought up to date so its run state and next run are current.
    void handleCronEvent(const Json &payload);
    // The scheduled tasks as they are after a change this controller just made. A refresh already
    // under way may have asked for the list before the change (it goes once more, later), so then
    // a pass of its own runs too, and the caller sees the list with the change.
    QCoro::Task<void> refreshScheduledTasksAfterChange();
    // False (with the error text set and listeners notified) when task operations cannot run now.
    bool ensureTaskOperationAllowed();
    QCoro::Task<bool> runScheduledTaskCommand(QString method, QString id);
    void clearActivityOnDisconnect();
    // ===== end of activity =====

    void appendLog(const QString &text);
    // Logs `text` and makes it the last error; `reply` says when that is the send's or the reply's.
    void appendErrorLog(const QString &text) { appendErrorLog(text, ReplyError{ReplyError::Kind::none, QString()}); }
    void appendErrorLog(const QString &text, const ReplyError &reply);
    void setLastError(const QString &text) { setLastError(text, ReplyError{ReplyError::Kind::none, QString()}); }
    void setLastError(const QString &text, const ReplyError &reply);
    // Brings the messages model up to date, tells changed(), then each property that changed.
    void notify();
    QDateTime localNow() const { return m_clock.now().toLocalTime(); }

    DeviceIdentityStore &m_identityStore;
    DeviceAuthStore &m_authStore;
    LocalGatewayAccess &m_access;
    PreferenceStore &m_prefs;
    Clock &m_clock;
    Options m_options;
    ChatMessageCacheStore m_messageCache;
    std::function<std::optional<Json>()> m_workspaceContextProvider;

    std::shared_ptr<GatewaySession> m_session;
    MacGatewayStatus m_status = MacGatewayStatus::idle;
    bool m_isConnecting = false;
    bool m_reconnectScheduled = false;
    TimerHandle m_reconnectTimer;
    bool m_supportsMessageDelta = false;
    bool m_canManageTasks = false;
    bool m_supportsTasksList = false;
    bool m_canResolveApprovals = false;
    std::optional<QString> m_subscribedSessionKey;

    QString m_selectedSessionKey = QStringLiteral("main");
    QSet<QString> m_archivedSessionKeys;
    QList<MobileChatMessage> m_messages;
    mutable SessionMessageMap m_messagesBySession;
    // How the cache's list of the selected session stands against the selected list, which
    // flushSelectedSessionCache() mends: the same (kCacheTaken: nothing to do), all but one message
    // (its index: the cache takes that message alone), or unknown (kCacheMayDiffer: the cache takes
    // the whole list). A streamed delta does not store the list at once, since the cache would share
    // it and the next delta would copy every message; the cache catches up at the next
    // notification (at most every 300 ms while a reply streams).
    static constexpr qsizetype kCacheTaken = -2;
    static constexpr qsizetype kCacheMayDiffer = -1;
    mutable qsizetype m_selectedCacheStaleIndex = kCacheTaken;

    bool m_awaitingResponse = false;
    bool m_isResponding = false;
    std::optional<QString> m_activeRunId;
    std::optional<QString> m_sessionStreamMessageId;
    bool m_abortRequested = false;
    QSet<QString> m_abortedRunIds;
    std::optional<QDateTime> m_ignoreSessionRunningUntil;
    // The text of the reply the last chat final notified, until its session copy arrives.
    QString m_finalNotifiedText;
    TimerHandle m_deltaNotifyTimer;
    bool m_deltaNotifyPending = false;

    // sessions
    QList<Json> m_sessions;
    QSet<QString> m_draftSessionKeys;
    CoalescingRefresh m_sessionsRefresh;
    bool m_prefetchingHistories = false;
    std::optional<QString> m_pendingPrompt;

    QList<MobileNotificationItem> m_notifications;
    CoalescingRefresh m_historyRefresh;
    bool m_cacheLoaded = false;
    TimerHandle m_persistTimer;
    QList<GatewayLogLine> m_logs;

    // ===== activity (approvals, tasks) =====
    QList<MobileApprovalRequest> m_approvals;
    CoalescingRefresh m_approvalsRefresh;
    QList<MobileTaskCard> m_tasks;
    QList<MobileScheduledTask> m_scheduledTasks;
    std::optional<QString> m_taskError;
    QMap<QString, QString> m_scheduledTaskRunProgress;
    CoalescingRefresh m_tasksRefresh;
    CoalescingRefresh m_scheduledTasksRefresh;
    // ===== end of activity =====

    // What QML last heard through the property signals.
    struct Published
    {
        MacGatewayStatus status = MacGatewayStatus::idle;
        bool isConnecting = false;
        bool reconnectScheduled = false;
        bool isResponding = false;
        bool awaitingResponse = false;
        bool replyInProgress = false;
        QString selectedSessionKey = QStringLiteral("main");
    };
    Published m_published;
    QString m_lastError;
    ReplyError m_replyError;
    ChatMessagesModel *m_messagesModel = nullptr;

    bool m_disposed = false;
    LifetimeGuard m_guard;
};
