/*
 * Drives the chat page: it gathers gateway, workspace, controller and composer into one State
 * snapshot and carries out the page's actions. Changes lead to refresh(), which computes a new
 * snapshot, stores it and signals what differs. A message goes from send() through dispatch() to
 * sendLater(), with sendWhenConnected() in between when there is no connection yet. The coroutines
 * can outlive the page, so they hold a QPointer to it and check it after waiting. Two counters,
 * m_waitTicket and m_pageVisit, tell a resumed coroutine whether its wait or visit is still the
 * current one.
 */
#include "screens/chat/chat_page_model.h"

#include "screens/approval_texts.h"
#include "screens/chat/transcript_text_style.h"
#include "screens/even_lines.h"

#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "app/mac_session_presentation_policy.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/native_path.h"
#include "workspace/workspace_service.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QTextDocument>
#include <QUrl>

namespace chat_page {

// The rows of user_error are appended, so the ScreenTexts object built from this table covers them
// too.
const QList<ScreenText> &texts()
{
    static const QList<ScreenText> table = QList<ScreenText>{
        {"childTasks", "Child tasks", "子任务"},
        {"more", "more", "更多"},
        {"ask", "Ask", "询问"},
        {"copy", "Copy", "复制"},
        {"copyMessage", "Copy message", "复制消息"},
        {"workspacePicker", "Workspace", "工作区"},
        {"pasteImage", "Paste image", "粘贴图片"},
        {"code", "Code", "代码"},
        {"sendFailed", "The message could not be sent.", "消息未能发送。"},
        {"replyFailed", "The reply stopped with an error.", "回复因错误而中断。"},
        {"toolFailed", "A tool did not run, so the reply stopped.", "有工具未能运行，回复已停止。"},
        {"waitingToSend", "Waiting for the connection to the local AI. The message goes as soon as it connects.",
         "正在等待连接本地 AI，连上后这条消息会立即发送。"},
        {"notSentTimedOut", "Not sent: the local AI did not connect within %1 seconds. Your message is still here to send again.",
         "未发送：本地 AI 在 %1 秒内没有连上。消息仍在输入框中，可以再次发送。"},
        {"notSentNotConnected", "Not sent: the local AI is not connected. Your message is still here to send again.",
         "未发送：本地 AI 未连接。消息仍在输入框中，可以再次发送。"},
        {"notSentReplyRunning", "Not sent: a reply is still coming. Send it again when the reply has finished, or stop the reply first.",
         "未发送：回复尚未结束。请等回复结束后再发送，或先停止回复。"},
        {"notSentAttachmentsLoading", "Not sent: the attachments are still being read. Send it again in a moment.",
         "未发送：附件仍在读取中，请稍后再发送。"},
        {"cancelSending", "Cancel sending", "取消发送"},
    } + user_error::screenTexts();
    return table;
}

// Decides what a press of Return leads to; none means the message can go now. The order matters:
// with a reply running and the connection lost, the answer is replyInProgress, so the message is
// kept back instead of being queued for the connection.
ComposerNote returnOutcome(const ComposerState &state)
{
    if (state.busy)
        return ComposerNote::replyInProgress;
    if (state.loadingAttachments)
        return ComposerNote::attachmentsLoading;
    if (!state.connected || state.connecting)
        return ComposerNote::waitingForConnection;
    return ComposerNote::none;
}

// Drops a note once its reason has passed, for example replyInProgress when the reply ends.
// waitingForConnection is left alone even when connected: sendWhenConnected() checks for that note
// when it resumes, and clearing it here would make it give up the message.
ComposerNote noteStillTrue(ComposerNote note, const ComposerState &state)
{
    switch (note) {
    case ComposerNote::replyInProgress:
        return state.busy ? note : ComposerNote::none;
    case ComposerNote::attachmentsLoading:
        return state.loadingAttachments ? note : ComposerNote::none;
    case ComposerNote::connectionTimedOut:
    case ComposerNote::notConnected:
        return state.connected && !state.connecting ? ComposerNote::none : note;
    case ComposerNote::waitingForConnection:
    case ComposerNote::none:
        break;
    }
    return note;
}

QString composerNoteText(ComposerNote note, MacLanguage language)
{
    const auto text = [language](const char *key) { return ScreenTexts::text(texts(), QString::fromLatin1(key), language); };
    switch (note) {
    case ComposerNote::none:
        return {};
    case ComposerNote::waitingForConnection:
        return text("waitingToSend");
    case ComposerNote::connectionTimedOut:
        // Whole seconds from a millisecond count: 20000 would read as 20, and a remainder is cut
        // off.
        return text("notSentTimedOut").arg(MacGatewayController::kSendConnectionWait.count() / 1000);
    case ComposerNote::notConnected:
        return text("notSentNotConnected");
    case ComposerNote::replyInProgress:
        return text("notSentReplyRunning");
    case ComposerNote::attachmentsLoading:
        return text("notSentAttachmentsLoading");
    }
    return {};
}

// Builds two parts: a sentence for what failed, extended by the reason when user_error recognises
// one in the detail, and the detail that reading leaves. No error gives an empty result.
UserError replyErrorText(const MacGatewayController::ReplyError &error, MacLanguage language)
{
    using Kind = MacGatewayController::ReplyError::Kind;
    const char *key = nullptr;
    switch (error.kind) {
    case Kind::none:
        return {};
    case Kind::sendFailed:
        key = "sendFailed";
        break;
    case Kind::replyFailed:
        key = "replyFailed";
        break;
    case Kind::toolFailed:
        key = "toolFailed";
        break;
    }
    UserError out;
    out.sentence = ScreenTexts::text(texts(), QString::fromLatin1(key), language);
    const user_error::Reading reading = user_error::read(error.detail.trimmed());
    // A generic reading would add no reason, so the first sentence stands alone. Chinese sentences
    // follow each other without a space.
    if (reading.kind != user_error::Kind::none && reading.kind != user_error::Kind::generic)
        out.sentence += (language == MacLanguage::zh ? QString() : QStringLiteral(" ")) + user_error::sentence(reading.kind, language);
    out.detail = reading.detail;
    return out;
}

} // namespace chat_page

namespace {
constexpr auto kTag = "[MacChat] ";
constexpr int kShownChildSessions = 3;
constexpr int kShownApprovals = 2;
} // namespace

// The later initialisers read m_parts, because parts has been moved from by then.
ChatPageModel::ChatPageModel(Parts parts, QObject *parent)
    : QObject(parent), m_parts(std::move(parts)), m_gateway(m_parts.gateway), m_controller(m_parts.controller),
      m_workspace(m_parts.workspace), m_clock(m_parts.clock ? *m_parts.clock : Clock::system()), m_screenshots(m_parts.screenshots)
{
    // Without a supplied tool the page makes the platform's own. The runner is a member since the
    // tool is built on a reference to it.
    if (!m_screenshots) {
        m_runner = std::make_unique<ProcessRunner>(m_clock);
        m_screenshots = platformScreenshotTool(*m_runner, m_clock);
    }
    connect(m_screenshots.get(), &ScreenshotTool::availableChanged, this, &ChatPageModel::screenshotAvailableChanged);
    // These children must exist before onGatewayChanged() runs below, which syncs the transcript
    // straight away.
    m_texts = new ScreenTexts(chat_page::texts(), m_parts.i18n, this);
    m_transcript = new TranscriptModel(m_parts.i18n, this);
    m_attachmentsModel = new ChatAttachmentsModel(m_parts.i18n, this);

    if (m_gateway)
        connect(m_gateway, &MacGatewayController::changed, this, &ChatPageModel::onGatewayChanged);
    if (m_controller)
        connect(m_controller, &MacControllerScreen::statusChanged, this, &ChatPageModel::refresh);
    if (m_workspace)
        connect(m_workspace, &WorkspaceService::changed, this, &ChatPageModel::refresh);
    if (m_parts.i18n)
        connect(m_parts.i18n, &MacI18n::changed, this, &ChatPageModel::refresh);
    // A new load replaces an older page error, which would otherwise cover the composer's own
    // result in computeState(). The chips are synced before refresh(), so listeners to
    // stateChanged find the list up to date.
    connect(&m_composer, &MacChatComposerAttachments::changed, this, [this] {
        if (m_composer.loadingAttachments())
            m_pageError.reset();
        m_attachmentsModel->sync(m_composer.attachments());
        refresh();
    });
    // Fills the first snapshot, as no signal needs to have arrived yet.
    onGatewayChanged();
}

ChatPageModel::~ChatPageModel()
{
    // Removes the pasted images that neither a send nor a removed chip has cleaned up.
    for (const QString &path : std::as_const(m_tempFiles))
        QFile::remove(path);
}

bool ChatPageModel::screenshotAvailable() const
{
    return m_screenshots && m_screenshots->available();
}

void ChatPageModel::setDragging(bool dragging)
{
    if (m_dragging == dragging)
        return;
    m_dragging = dragging;
    emit stateChanged();
}

void ChatPageModel::setHubStatus(const MacControlStatus &status)
{
    m_hubStatus = status;
    refresh();
}

// A controller's status wins; the value given to setHubStatus() counts only when there is no
// controller.
MacControlStatus ChatPageModel::hubStatus() const
{
    return m_controller ? m_controller->status() : m_hubStatus;
}

MacLanguage ChatPageModel::language() const
{
    return m_parts.i18n ? m_parts.i18n->language() : MacLanguage::en;
}

// The transcript is synced first, so slots run by refresh() see the messages that belong to the
// new state. pendingPromptReady can be emitted repeatedly while a prompt stays with the gateway,
// so its receivers must cope with repeats.
void ChatPageModel::onGatewayChanged()
{
    if (m_gateway) {
        m_transcript->sync(m_gateway->messages(), m_gateway->awaitingResponse());
        if (m_gateway->pendingPrompt())
            emit pendingPromptReady();
    }
    refresh();
}

// Reads the sources and builds a fresh snapshot without changing members or emitting anything.
// Without a gateway it stops after the attachment and workspace fields, and the rest keep their
// defaults.
ChatPageModel::State ChatPageModel::computeState() const
{
    State s;
    const MacStrings strings(language());
    s.hasAttachments = !m_composer.attachments().isEmpty();
    // A running screen capture counts as loading, so a message is not sent before its picture has
    // been added.
    s.loadingAttachments = m_composer.loadingAttachments() || m_capturing;
    // The page's own error outranks the composer's. For the composer's error the next step words
    // the first failure in the shown language, so with several failed paths one line is shown.
    s.attachmentError = m_pageError ? *m_pageError : m_composer.attachmentError().value_or(QString());
    if (!m_pageError && m_composer.attachmentError() && !m_composer.attachmentFailures().isEmpty())
        s.attachmentError = ChatAttachmentsModel::failureText(m_composer.attachmentFailures().first(), language());
    if (m_workspace && m_workspace->current()) {
        s.hasWorkspace = true;
        s.workspaceLabel = m_workspace->current()->displayPath();
    } else {
        s.workspaceLabel = strings.noWorkspaceSelected();
    }
    if (!m_gateway)
        return s;
    const MacGatewayController &g = *m_gateway;
    const MacSessionPresentation presentation = g.sessionPresentation();
    const QString selected = g.selectedSessionKey();
    s.title = macSelectedSessionTitle(language(), presentation, selected);
    s.connected = g.status() == MacGatewayStatus::connected;
    s.busy = g.replyInProgress();
    s.canRename = s.connected && MacSessionPresentationPolicy::isManageableUserSession(g.sessionState(), selected);
    // The reconnect offer is held back while a connection attempt runs or a response is still
    // awaited.
    s.showReconnect = !s.connected && !g.isConnecting() && !g.awaitingResponse();
    const MacControlStatus hub = hubStatus();
    s.showStartLocalAi = !hub.gravloOnline && !s.connected && !hub.gravloChecking;
    // Connecting outranks reconnecting: a scheduled retry that has begun shows the connecting
    // text.
    if (g.isConnecting())
        s.connectionNote = strings.localChatConnecting();
    else if (!s.connected && g.reconnectScheduled())
        s.connectionNote = strings.localChatReconnecting();
    s.canSend = s.connected && !g.isConnecting() && !g.awaitingResponse() && !s.loadingAttachments;
    s.waitingToSend = m_note == chat_page::ComposerNote::waitingForConnection;
    s.composerNote = chat_page::composerNoteText(m_note, language());
    s.lastError = g.lastError();
    s.replyError = g.replyError();
    s.language = language();

    // Shows the first three children, then a summary row: with five children the fourth row is
    // "+2" and "more". With exactly three there is no summary.
    const QList<MacChildSessionSummary> children = presentation.childSessionSummariesFor(selected);
    for (qsizetype i = 0; i < children.size() && i < kShownChildSessions; ++i) {
        s.childSessions << QVariantMap{{QStringLiteral("title"), children[i].title},
                                       {QStringLiteral("caption"), macSystemSessionKindLabel(language(), children[i].kind)}};
    }
    if (children.size() > kShownChildSessions) {
        s.childSessions << QVariantMap{{QStringLiteral("title"), QStringLiteral("+%1").arg(children.size() - kShownChildSessions)},
                                       {QStringLiteral("caption"), ScreenTexts::text(chat_page::texts(), QStringLiteral("more"), language())}};
    }

    // Takes the first two requests in the gateway's order; a third appears once one of them leaves
    // that list.
    const QList<MobileApprovalRequest> &pending = g.approvals();
    for (qsizetype i = 0; i < pending.size() && i < kShownApprovals; ++i) {
        const MobileApprovalRequest &r = pending[i];
        QVariantList decisions;
        // On a request the gateway marks dangerous, Deny is the filled button and Allow the outlined one.
        for (const QString &d : r.allowedDecisions)
            decisions << QVariantMap{{QStringLiteral("value"), d},
                                     {QStringLiteral("label"), approval_texts::decisionLabel(d, language())},
                                     {QStringLiteral("outlined"), !approval_requests::decisionIsProminent(d, r.dangerous())},
                                     {QStringLiteral("denies"), approval_requests::decisionDenies(d)}};
        s.approvals << QVariantMap{{QStringLiteral("id"), r.id},
                                   {QStringLiteral("title"), approval_texts::title(r.title, language())},
                                   {QStringLiteral("command"), r.shownCommand()},
                                   {QStringLiteral("description"), approval_texts::detail(r, language())},
                                   {QStringLiteral("severity"), approval_texts::severityLabel(r.severity, language())},
                                   {QStringLiteral("critical"), r.dangerous()},
                                   {QStringLiteral("answering"), m_answering.contains(r.id)},
                                   {QStringLiteral("decisions"), decisions}};
    }
    return s;
}

// Collects the facts that returnOutcome() and noteStillTrue() judge by. It reads the live sources
// and not m_state, which may be older than the event being handled.
chat_page::ComposerState ChatPageModel::composerState() const
{
    chat_page::ComposerState c;
    c.loadingAttachments = m_composer.loadingAttachments() || m_capturing;
    if (m_gateway) {
        c.busy = m_gateway->replyInProgress();
        c.connected = m_gateway->status() == MacGatewayStatus::connected;
        c.connecting = m_gateway->isConnecting();
    }
    return c;
}

// Brings the snapshot up to date and signals the differences. The note is settled first because
// computeState() puts its text into the snapshot. A new scalar field of State must be added to the
// comparison below, or its change alone emits nothing.
void ChatPageModel::refresh()
{
    m_note = chat_page::noteStillTrue(m_note, composerState());
    State next = computeState();
    // The lists have signals of their own, so a changed approval does not by itself emit
    // stateChanged. The comparisons must come before next is moved from.
    const bool lists[] = {next.childSessions != m_state.childSessions, next.approvals != m_state.approvals};
    const bool scalars = next.title != m_state.title || next.workspaceLabel != m_state.workspaceLabel
                         || next.hasWorkspace != m_state.hasWorkspace || next.canRename != m_state.canRename
                         || next.showReconnect != m_state.showReconnect || next.showStartLocalAi != m_state.showStartLocalAi
                         || next.connectionNote != m_state.connectionNote || next.connected != m_state.connected
                         || next.busy != m_state.busy || next.canSend != m_state.canSend || next.lastError != m_state.lastError
                         || next.waitingToSend != m_state.waitingToSend || next.composerNote != m_state.composerNote
                         || next.replyError != m_state.replyError || next.language != m_state.language
                         || next.hasAttachments != m_state.hasAttachments || next.loadingAttachments != m_state.loadingAttachments
                         || next.attachmentError != m_state.attachmentError;
    // Stored before the signals go out, so a slot that reads the properties gets the new values.
    m_state = std::move(next);
    if (scalars)
        emit stateChanged();
    if (lists[0])
        emit childSessionsChanged();
    if (lists[1])
        emit approvalsChanged();
}

QString ChatPageModel::tempDir() const
{
    return m_parts.tempDir.isEmpty() ? QDir::tempPath() : m_parts.tempDir;
}

// ---- actions -----------------------------------------------------------------------------------

bool ChatPageModel::send(const QString &text)
{
    using chat_page::ComposerNote;
    // True means the message was handed to dispatch(). False means it was not sent by this call,
    // so the caller has to keep the text; a message sent later after a wait is reported by
    // composerSent.
    const QString trimmed = text.trimmed();
    // Attachments alone are enough to send; blank text without them is ignored.
    if (!m_gateway || (trimmed.isEmpty() && m_composer.attachments().isEmpty()))
        return false;
    // One message waits at a time (the composer is read-only meanwhile).
    if (m_note == ComposerNote::waitingForConnection)
        return false;
    // The composer keeps its focus while a reply streams: Return then keeps the message and says why.
    m_note = chat_page::returnOutcome(composerState());
    // The new ticket identifies this wait. If it gets 4 and the user cancels, the counter moves to
    // 5, and the coroutine holding 4 ends without sending.
    if (m_note == ComposerNote::waitingForConnection)
        startDetached(sendWhenConnected(trimmed, ++m_waitTicket), kTag);
    if (m_note != ComposerNote::none) {
        refresh();
        return false;
    }
    dispatch(trimmed);
    refresh();
    return true;
}

// Empties the composer at once and passes text and attachments by value, so what is added next
// belongs to the next message. Paths found in m_tempFiles are noted separately because sendLater()
// deletes those files after use.
void ChatPageModel::dispatch(const QString &text)
{
    const QList<MacChatAttachment> attachments = m_composer.attachments();
    QStringList temporary;
    for (const MacChatAttachment &a : attachments)
        if (m_tempFiles.contains(a.path))
            temporary << a.path;
    m_pageError.reset();
    m_composer.clearAttachments();
    startDetached(sendLater(text, attachments, temporary), kTag);
}

// Waits for the connection on behalf of one Return and then sends. The text is the one given at
// that time, while the attachments are those in the composer when the wait ends.
QCoro::Task<void> ChatPageModel::sendWhenConnected(QString text, quint64 ticket)
{
    using chat_page::ComposerNote;
    QPointer<ChatPageModel> self(this);
    QPointer<MacGatewayController> gateway = m_gateway;
    auto waiting = gateway->waitForConnection(MacGatewayController::kSendConnectionWait);
    const bool connected = co_await waiting;
    // Cancelled, replaced, or the page was left: the message stays where it is.
    if (!self || !m_gateway || ticket != m_waitTicket || m_note != ComposerNote::waitingForConnection)
        co_return;
    if (!connected) {
        m_note = ComposerNote::connectionTimedOut;
        refresh();
        co_return;
    }
    // Connected, but a reply of another client may run by now: the same rules as a fresh Return.
    m_note = chat_page::returnOutcome(composerState());
    // The connection can be gone again at this point. Leaving the note at waiting would block
    // send() with no coroutine left to end the wait, so it becomes notConnected.
    if (m_note == ComposerNote::waitingForConnection)
        m_note = ComposerNote::notConnected;
    // send() has already returned false for this message, so composerSent is how the page learns
    // that it went after all.
    if (m_note == ComposerNote::none && (!text.isEmpty() || !m_composer.attachments().isEmpty())) {
        dispatch(text);
        emit composerSent();
    }
    refresh();
}

// The coroutine is not stopped; the changed ticket makes it end by itself when its wait is over.
void ChatPageModel::cancelWaiting()
{
    ++m_waitTicket;
    m_note = chat_page::ComposerNote::none;
    refresh();
}

// Delivers one message and either returns it to the composer or deletes its temporary files. The
// arguments are copies, because the composer has been emptied since.
QCoro::Task<void> ChatPageModel::sendLater(QString text, QList<MacChatAttachment> attachments, QStringList temporary)
{
    QPointer<ChatPageModel> self(this);
    // Remembered before the first wait, so that a failure after the page was left can be told
    // apart.
    const quint64 visit = m_pageVisit;
    // The input method settles before the message goes.
    co_await m_clock.sleepFor(kSendDelay);
    if (!self || !m_gateway)
        co_return;
    QPointer<MacGatewayController> gateway = m_gateway;
    auto sending = gateway->sendMessage(text, attachments);
    const bool sent = co_await sending;
    if (!self)
        co_return;
    // After the page was left a failed message is not put back, and its temporary files are
    // deleted below like those of a sent one.
    if (!sent && visit == m_pageVisit) {
        // The message did not go (an attachment failed, no connection): the composer takes it back.
        if (!m_gateway || !m_gateway->hasOpenSession())
            m_note = chat_page::ComposerNote::notConnected;
        // Text and attachments are in place before the signal, since a slot may call
        // takePendingPrompt() at once. The temporary files stay, as the restored attachments still
        // point to them.
        m_returnedText = text;
        m_composer.restoreAttachments(attachments);
        emit pendingPromptReady();
        refresh();
        co_return;
    }
    // The attachments carry what was read; pasted images are not needed any more.
    for (const QString &path : temporary)
        removeTemporaryFile(path);
}

// A waiting message is withdrawn first; the gateway's reply is stopped only when nothing waits.
void ChatPageModel::stop()
{
    if (m_note == chat_page::ComposerNote::waitingForConnection)
        cancelWaiting();
    else if (m_gateway)
        startDetached(m_gateway->stopCurrentResponse(), kTag);
}

// Returns false when there is neither a waiting message nor a reply to stop, which tells the
// caller the key was not used here.
bool ChatPageModel::handleEscape()
{
    if (m_note != chat_page::ComposerNote::waitingForConnection && (!m_gateway || !m_gateway->replyInProgress()))
        return false;
    stop();
    return true;
}

void ChatPageModel::reconnect()
{
    // This is the gateway's own connect(), which returns a task, and not the signal connection of
    // QObject.
    if (m_gateway)
        startDetached(m_gateway->connect(), kTag);
}

void ChatPageModel::startLocalAi()
{
    if (m_controller)
        m_controller->startLocalAi();
}

void ChatPageModel::openWorkspaces()
{
    if (m_controller)
        m_controller->navigateToSection(MacSection::workspace);
}

// The controller's way is preferred; a page without one asks the gateway for a session directly.
void ChatPageModel::newChat()
{
    if (m_controller)
        m_controller->newChat();
    else if (m_gateway)
        startDetached(m_gateway->createSession(), kTag);
}

void ChatPageModel::renameSession(const QString &label)
{
    if (!m_gateway)
        return;
    const QString trimmed = label.trimmed();
    // A blank label or the title already shown is not worth a request.
    if (trimmed.isEmpty() || trimmed == m_state.title)
        return;
    // The session key is taken now, so selecting another session while the request runs does not
    // redirect the rename.
    startDetached(renameTask(m_gateway->selectedSessionKey(), trimmed), kTag);
}

QCoro::Task<void> ChatPageModel::renameTask(QString key, QString label)
{
    QPointer<ChatPageModel> self(this);
    bool failed = false;
    // The exception ends here and becomes a flag; the page hears of the failure through
    // renameFailed if it still exists.
    try {
        auto renaming = m_gateway->renameSession(key, label);
        co_await renaming;
    } catch (...) {
        failed = true;
    }
    if (self && failed)
        emit renameFailed();
}

void ChatPageModel::resolveApproval(const QString &id, const QString &decision)
{
    // One answer per request: a second click while the first is on its way is dropped.
    if (!m_gateway || m_answering.contains(id))
        return;
    // The id goes in before the task starts, since the task can finish immediately and take it out
    // again. The refresh shows the card as being answered.
    m_answering.insert(id);
    refresh();
    startDetached(answerTask(m_gateway->resolveApproval(id, decision), id), kTag);
}

// Success and failure both free the id, so the guard in resolveApproval() does not lock a request
// that is still open.
QCoro::Task<void> ChatPageModel::answerTask(QCoro::Task<void> answering, QString id)
{
    QPointer<ChatPageModel> self(this);
    try {
        co_await answering;
    } catch (...) {
        // A failed answer leaves the request open for another try.
    }
    if (!self)
        co_return;
    m_answering.remove(id);
    refresh();
}

void ChatPageModel::addAttachmentUrls(const QVariantList &urls)
{
    QStringList paths;
    for (const QVariant &v : urls) {
        const QUrl url = v.canConvert<QUrl>() && v.userType() == QMetaType::QUrl ? v.toUrl() : QUrl(v.toString());
        if (url.isLocalFile())
            paths << native_path::fromLocalFileUrl(url);
        else if (url.scheme().isEmpty() && !v.toString().isEmpty())
            paths << v.toString();
    }
    addAttachmentPaths(paths);
}

// Trimming serves only to find blank entries; the path itself is passed on unchanged, as blanks
// can be part of a file name. When nothing remains, an error already shown stays.
void ChatPageModel::addAttachmentPaths(const QStringList &paths)
{
    QStringList wanted;
    for (const QString &p : paths)
        if (!p.trimmed().isEmpty())
            wanted << p;
    if (wanted.isEmpty())
        return;
    m_pageError.reset();
    startDetached(m_composer.addAttachmentPaths(wanted), kTag);
}

void ChatPageModel::removeAttachment(const QString &id)
{
    // The path must be found before the attachment is removed, because afterwards the id leads
    // nowhere.
    QString path;
    for (const MacChatAttachment &a : m_composer.attachments())
        if (a.id == id)
            path = a.path;
    m_composer.removeAttachment(id);
    // Only files listed in m_tempFiles are deleted; a file the user picked stays on disk.
    if (!path.isEmpty() && m_tempFiles.contains(path))
        removeTemporaryFile(path);
    if (m_composer.attachments().isEmpty()) {
        // The last chip went: so does the error line.
        m_pageError.reset();
        m_composer.clearAttachments();
        refresh();
    }
}

void ChatPageModel::removeTemporaryFile(const QString &path)
{
    m_tempFiles.remove(path);
    QFile::remove(path);
}

void ChatPageModel::reportPickerError(const QString &action, const QString &error)
{
    // Reads as "Paste image: could not write ...", and stays until another action resets
    // m_pageError.
    m_pageError = action + QStringLiteral(": ") + error;
    refresh();
}

void ChatPageModel::captureScreenshot()
{
    // One capture at a time; m_capturing is set by the task before it first waits.
    if (m_capturing || !screenshotAvailable())
        return;
    startDetached(captureScreenshotTask(), kTag);
}

// Runs the screenshot tool and sorts its outcome into three cases: a usable picture is attached,
// an exit code without one shows the cancelled text, and an exception shows a failure text.
QCoro::Task<void> ChatPageModel::captureScreenshotTask()
{
    QPointer<ChatPageModel> self(this);
    const MacStrings strings(language());
    m_capturing = true;
    m_pageError.reset();
    refresh();
    // The clock's milliseconds are part of the name, so later captures get files of their own.
    const QString path = tempDir() + QStringLiteral("/veltrio-screenshot-") + QString::number(m_clock.nowMs()) + QStringLiteral(".png");
    std::shared_ptr<ScreenshotTool> tool = m_screenshots;
    std::optional<int> code;
    std::exception_ptr failure;
    // The exception is kept for after the block, where the page is first checked and the text is
    // then chosen. An empty code afterwards means the tool threw.
    try {
        code = co_await tool->capture(path);
    } catch (...) {
        failure = std::current_exception();
    }
    // With the page gone nobody can attach the picture, so the file is removed. Only locals are
    // used on this path.
    if (!self) {
        QFile::remove(path);
        co_return;
    }
    m_capturing = false;
    const QFileInfo file(path);
    // Exit code 0 is not enough: the file must exist and hold some bytes before it counts as a
    // picture.
    if (code && *code == 0 && file.exists() && file.size() > 0) {
        addAttachmentPaths({path});
        co_return;
    }
    QFile::remove(path);
    if (code)
        m_pageError = strings.screenshotCancelled();
    else
        m_pageError = screenshotFailureText(failure, language());
    refresh();
}

bool ChatPageModel::pasteFromClipboard()
{
    // The clipboard belongs to QGuiApplication, so a process with none, or with a plain
    // QCoreApplication, has nothing to paste from.
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app)
        return false;
    return pasteMimeData(QGuiApplication::clipboard()->mimeData());
}

// True means the paste was dealt with here, false that it held nothing for the attachments, such
// as plain text.
bool ChatPageModel::pasteMimeData(const QMimeData *mime)
{
    if (!mime)
        return false;
    // Files come before image data, since copied files can carry both and the file keeps its own
    // name. URLs without a local file fall through to the image check.
    if (mime->hasUrls()) {
        QStringList paths;
        for (const QUrl &url : mime->urls())
            if (url.isLocalFile())
                paths << native_path::fromLocalFileUrl(url);
        if (!paths.isEmpty()) {
            addAttachmentPaths(paths);
            return true;
        }
    }
    if (!mime->hasImage())
        return false;
    const QImage image = qvariant_cast<QImage>(mime->imageData());
    if (image.isNull())
        return false;
    const QString label = ScreenTexts::text(chat_page::texts(), QStringLiteral("pasteImage"), language());
    const QString stem = tempDir() + QStringLiteral("/veltrio-paste-") + QString::number(m_clock.nowMs());
    QString path = stem + QStringLiteral(".png");
    // Two pastes in the same millisecond would share a name and overwrite each other. The first
    // gets the stem with ".png", the next "-2.png", then "-3.png".
    for (int n = 2; QFileInfo::exists(path); ++n)
        path = stem + QStringLiteral("-%1.png").arg(n);
    // Still true: the paste was an image, and its failure is reported in the error line.
    if (!image.save(path, "PNG")) {
        reportPickerError(label, QStringLiteral("could not write ") + path);
        return true;
    }
    // Registered before it is attached, so that sending, removing the chip or leaving the page
    // finds the file and deletes it.
    m_tempFiles.insert(path);
    addAttachmentPaths({path});
    return true;
}

// Worked out once per process, so the first call decides. Without a GUI application the font
// database cannot be asked, and the name is returned unchecked.
QString ChatPageModel::monoFamily()
{
    static const QString family = [] {
        if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            return QStringLiteral("Menlo");
        if (QFontDatabase::hasFamily(QStringLiteral("Menlo")))
            return QStringLiteral("Menlo");
        return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    }();
    return family;
}

// The snapshot stores the raw error and the words are made on reading, so they follow the
// language; refresh() emits stateChanged when the language differs.
QString ChatPageModel::replyError() const
{
    return chat_page::replyErrorText(m_state.replyError, language()).sentence;
}

QString ChatPageModel::replyErrorDetail() const
{
    return chat_page::replyErrorText(m_state.replyError, language()).detail;
}

void ChatPageModel::showMarkdown(QObject *textEdit, const QString &markdown)
{
    if (!textEdit)
        return;
    // The document is looked for among the editor's direct children only, so one deeper in the
    // tree is not touched. Without a match the call does nothing.
    auto *document = textEdit->findChild<QTextDocument *>(QString(), Qt::FindDirectChildrenOnly);
    if (!document)
        return;
    TranscriptTextStyle style;
    style.codeFamily = monoFamily();
    setTranscriptMarkdown(document, markdown, style);
}

QString ChatPageModel::evenLines(const QString &text, const QFont &font, qreal maxWidth) const
{
    return breakIntoEvenLines(text, QFontMetricsF(font), maxWidth);
}

void ChatPageModel::copyText(const QString &text)
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QGuiApplication::clipboard()->setText(text);
}

QString ChatPageModel::takePendingPrompt()
{
    // A message that came back unsent is handed out before a prompt held by the gateway, which
    // stays there for the next call. The exchange empties the member, so the text is given out
    // once.
    if (!m_returnedText.isEmpty())
        return std::exchange(m_returnedText, QString());
    if (!m_gateway)
        return {};
    return m_gateway->takePendingPrompt().value_or(QString());
}

// Resets what belongs to the visit. Work already under way is not stopped; the two raised counters
// make it discard its result for the composer.
void ChatPageModel::pageLeft()
{
    ++m_pageVisit;
    // A message waiting for the connection goes with the page's text.
    ++m_waitTicket;
    m_note = chat_page::ComposerNote::none;
    m_returnedText.clear();
    // Must run before clearAttachments(), as the attachments are what names the files of this
    // page.
    for (const MacChatAttachment &a : m_composer.attachments())
        if (m_tempFiles.contains(a.path))
            removeTemporaryFile(a.path);
    m_pageError.reset();
    setDragging(false);
    m_composer.clearAttachments();
    refresh();
}

void ChatPageModel::pageShown()
{
    // Showing the page again does not disturb an open session or a connection attempt already
    // running.
    if (!m_gateway || m_gateway->hasOpenSession() || m_gateway->isConnecting())
        return;
    startDetached(m_gateway->ensureConnected(), kTag);
}
