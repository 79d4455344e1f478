// Sending of the chat controller: the optimistic message, images hosted through the relay account,
// the workspace context before the text and the attachments' context after it, chat.send, and
// stopping a reply.
#include "app/local_gateway_access.h"
#include "app/mac_gateway_controller.h"

#include "core/errors.h"
#include "core/log.h"
#include "protocol/gateway_session.h"
#include "relay_bridge/relay_api_client.h"

#include <QHostAddress>
#include <QUrl>
#include <QUuid>
#include <algorithm>

namespace {

// Local to this file: the unnamed namespace keeps it apart from the helper of the same name in the
// events file.
QString orNa(const std::optional<QString> &v) { return v && !v->isEmpty() ? *v : QStringLiteral("n/a"); }

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

const QString kMissingImageModelText = QStringLiteral(
    "The image uploaded successfully, but Gravlo has no image-capable model configured. Open Settings, apply Veltrio "
    "managed defaults, or configure a custom vision model.");

// Limits how much of the prompt the list of skills can take up.
constexpr int kMaxWorkspaceSkillsListed = 8;

// The trimmed text, then one "[Kind attached: name]" line per attachment.
QString optimisticUserText(const QString &text, const QList<MacChatAttachment> &attachments)
{
    QStringList lines;
    if (!text.isEmpty())
        lines << text;
    for (const auto &a : attachments)
        lines << QStringLiteral("[%1 attached: %2]").arg(macChatAttachmentKindLabel(a.kind), a.name);
    return lines.join(u'\n');
}

// The text with the session's workspace in front, when the bundle names a workspace path.
QString prependWorkspaceContext(const QString &text, const std::optional<Json> &bundle)
{
    if (!bundle)
        return text;
    const Json &workspace = json::at(*bundle, "workspace");
    const QString path = json::textOr(json::at(workspace, "path")).trimmed();
    if (!workspace.is_object() || path.isEmpty())
        return text;
    QStringList lines;
    lines << QStringLiteral("System context for this chat session:");
    lines << QStringLiteral("- Current workspace/cwd: ") + path;
    if (const QString display = json::textOr(json::at(workspace, "displayPath")).trimmed(); !display.isEmpty())
        lines << QStringLiteral("- Display path: ") + display;
    if (const QString name = json::textOr(json::at(workspace, "name")).trimmed(); !name.isEmpty())
        lines << QStringLiteral("- Workspace name: ") + name;
    const Json &skills = json::at(*bundle, "skills");
    if (skills.is_array() && !skills.empty()) {
        QStringList names;
        for (const Json &skill : skills) {
            // A skill may be an object with a name or an id, or a plain string.
            const QString name = skill.is_object() ? json::firstText(skill, {"name", "id"}).value_or(QString()) : json::textOr(skill);
            if (name.trimmed().isEmpty())
                continue;
            // Blank entries are skipped before this count: of ten skills with two blank ones, the
            // other eight are all listed.
            names << name;
            if (names.size() == kMaxWorkspaceSkillsListed)
                break;
        }
        if (!names.isEmpty())
            lines << QStringLiteral("- Workspace skills: ") + names.join(QStringLiteral(", "));
    }
    if (const QString instructions = json::textOr(json::at(*bundle, "agentInstructions")).trimmed(); !instructions.isEmpty())
        lines << QStringLiteral("- Workspace instructions:\n") + instructions;
    lines << QString();
    lines << QStringLiteral("Use this workspace as the project root when answering. If you need to refer to files, resolve relative "
                            "paths from the current workspace/cwd.");
    lines << QString();
    // Marks where the context ends and the user's own words begin; the text has to come last.
    lines << QStringLiteral("User message:");
    lines << text;
    return lines.join(u'\n');
}

// Images go to the relay's storage before the message: those with bytes, as their transport
// record says.
bool isHostedImage(const MacChatAttachment &a)
{
    // Uploading and prompt building both use this test. They pair records with images by position,
    // so the two must agree on which attachments count.
    return a.kind == MacChatAttachmentKind::image && a.bytes;
}

// What the agent receives: the workspace context, the text, then the attachments' context.
// `hosted` holds one record per hosted image, in the order of the attachments.
QString messageWithAttachmentContext(const QString &text, const QList<MacChatAttachment> &attachments, const QList<Json> &hosted,
                                     const std::optional<Json> &workspaceContext)
{
    // A message may consist of attachments alone, and the agent then gets this request in place of
    // the missing text.
    const QString body = text.isEmpty() ? QStringLiteral("Please analyze these attachments.") : text;
    const QString withWorkspace = prependWorkspaceContext(body, workspaceContext);
    if (attachments.isEmpty())
        return withWorkspace;
    QStringList blocks;
    qsizetype nextHosted = 0;
    for (const auto &a : attachments) {
        QString block = a.toPromptContext();
        // Each image with its own record: two images may share a name.
        if (isHostedImage(a) && nextHosted < hosted.size()) {
            // The index moves on even when the record has no URL, so later images stay paired. For
            // image A, file B and image C, record 0 goes to A and record 1 to C, while B takes
            // none.
            const QString url = json::textOr(json::at(hosted[nextHosted++], "url"));
            if (!url.isEmpty())
                block += QStringLiteral("\n  Hosted image URL: ") + url;
        }
        blocks << block;
    }
    return withWorkspace + QStringLiteral("\n\nAttached context:\n") + blocks.join(QStringLiteral("\n\n"));
}

// The chat.send request: the message with its attachment context, the workspace it was written in
// and the images hosted for it.
Json chatSendParams(const QString &sessionKey, const QString &message, const QString &idempotencyKey,
                    const std::optional<Json> &workspace, const QList<Json> &hosted)
{
    Json params = Json::object();
    params["sessionKey"] = sessionKey;
    params["message"] = message;
    // The same key is the id of the optimistic message, which ties the request to the entry in the
    // transcript.
    params["idempotencyKey"] = idempotencyKey;
    if (workspace) {
        // The whole bundle goes under one key, and its workspace object is repeated on its own
        // under another.
        params["workspaceContext"] = *workspace;
        if (const Json &ws = json::at(*workspace, "workspace"); ws.is_object())
            params["workspace"] = ws;
    }
    if (!hosted.isEmpty()) {
        Json list = Json::array();
        for (const Json &h : hosted)
            list.push_back(h);
        params["attachments"] = list;
    }
    return params;
}

// Matched on the words of the error text in any letter case, so it depends on the gateway's
// wording.
bool isMissingImageModelError(const QString &text)
{
    return text.toLower().contains(QStringLiteral("no image-capable model"));
}

// Signed upload and read URLs carry the image and its address to outside storage: https only, or
// plain http on the loopback (the stand-in relay).
void requireSafeTicketUrl(const QString &what, const QString &url)
{
    const QUrl u(url);
    const QString scheme = u.scheme().toLower();
    const QString host = u.host();
    // Either the name localhost or a loopback IP address counts.
    const bool loopback = host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 || QHostAddress(host).isLoopback();
    if (u.isValid() && !host.isEmpty() && (scheme == u"https" || (scheme == u"http" && loopback)))
        return;
    // The message carries a label of the endpoint and not the URL, because a signed URL grants
    // access to whoever holds it.
    throw StateError(QStringLiteral("Relay upload ticket %1 is not https: %2").arg(what, redact::endpointLabel(url)));
}

} // namespace

QCoro::Task<bool> MacGatewayController::sendMessage(QString text)
{
    QList<MacChatAttachment> none;
    co_return co_await sendMessage(std::move(text), std::move(none));
}

// Connects, shows the message, uploads the images and then calls chat.send. False means the
// message was not sent and the sender keeps it. True means the request was tried: a failure after
// that point is reported through reportSendFailure() and not by the result.
QCoro::Task<bool> MacGatewayController::sendMessage(QString text, QList<MacChatAttachment> attachments)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() && attachments.isEmpty())
        co_return false;
    setLastError(QString());
    const auto token = m_guard.token();
    co_await ensureConnected();
    if (!LifetimeGuard::alive(token) || !hasOpenSession())
        co_return false;
    // The message goes to the session it is shown in, even when the user moves on during uploads.
    const auto session = m_session;
    const QString sessionKey = m_selectedSessionKey;
    // Asked before the optimistic message joins the session, since the answer decides about the
    // promotion after the first send.
    const bool wasEmptyDraft = isEmptyDraftSession(sessionKey);
    // One key serves as message id, idempotency key and request key, so retractOptimisticMessage()
    // can find the entry again.
    const QString key = newUuid();
    m_sessionStreamMessageId.reset();
    // A stop still waiting for its run id belonged to the previous reply. Left set, it would abort
    // the first delta of the new one.
    m_abortRequested = false;
    // Running events from now on belong to this message's reply, not to the tail of the last one:
    // the quiet period after a final or a stop ends with a new message.
    m_ignoreSessionRunningUntil.reset();

    // Shown before the uploads, so the user sees the message while the images are still on their
    // way.
    showOptimisticMessage(key, trimmed, attachments);

    std::exception_ptr failure;
    QList<Json> hosted;
    try {
        hosted = co_await hostImageAttachments(attachments);
    } catch (...) {
        failure = std::current_exception();
    }
    // The controller may have gone during the uploads; retracting and reporting both need it.
    if (!LifetimeGuard::alive(token))
        co_return false;
    if (failure) {
        // The message goes with all its attachments or not at all: it leaves the transcript, and
        // the sender keeps it to try again.
        retractOptimisticMessage(sessionKey, key);
        reportSendFailure(errorText(failure), sessionKey);
        co_return false;
    }
    try {
        // Read after the uploads, so the prompt and the request parameters share one view of the
        // workspace.
        const std::optional<Json> workspace = currentWorkspaceContext();
        const Json params = chatSendParams(sessionKey, messageWithAttachmentContext(trimmed, attachments, hosted, workspace), key,
                                           workspace, hosted);
        const Json response = co_await session->rpc(QStringLiteral("chat.send"), params, kSendTimeout);
        if (!LifetimeGuard::alive(token))
            co_return true;
        appendLog(QStringLiteral("chat.send -> ") + chat_payload::shortJson(response));
        if (wasEmptyDraft) {
            co_await promoteDraftSessionAfterFirstSend(sessionKey, trimmed);
            if (!LifetimeGuard::alive(token))
                co_return true;
        }
        if (!m_supportsMessageDelta)
            co_await refreshDashboard();
    } catch (...) {
        failure = std::current_exception();
    }
    // Still true after a failure: a request that timed out may have reached the gateway, so the
    // message stays in the transcript and is not handed back as unsent.
    if (!LifetimeGuard::alive(token) || !failure)
        co_return true;
    reportSendFailure(errorText(failure), sessionKey);
    co_return true;
}

// Returns true only if the connection is open when the wait ends. If one is already open, it
// returns without starting anything.
QCoro::Task<bool> MacGatewayController::waitForConnection(Millis limit)
{
    const auto open = [this] { return m_status == MacGatewayStatus::connected && !m_isConnecting && hasOpenSession(); };
    if (open())
        co_return true;
    const auto token = m_guard.token();
    // Shared with the slot below, which may outlive this coroutine's use of it.
    auto opened = std::make_shared<Completer<Done>>();
    // Every change of the connection is looked at: the attempt started here, or a later one the
    // reconnect timer starts after a failure.
    const QMetaObject::Connection watch = QObject::connect(this, &MacGatewayController::statusChanged, this, [open, opened] {
        if (open())
            opened->complete(Done{});
    });
    // Started after the watch is in place, so a quick status change is not missed. An attempt
    // already under way is not doubled.
    if (!m_isConnecting)
        startDetached(connect(), vlog::kMacGateway);
    bool connected = true;
    try {
        co_await opened->wait(m_clock, limit, QStringLiteral("no gateway connection"));
    } catch (const TimeoutError &) {
        connected = false;
    }
    if (!LifetimeGuard::alive(token))
        co_return false;
    // Only reached while the controller lives; Qt drops the connection by itself when the object
    // is destroyed.
    QObject::disconnect(watch);
    // Tested again, because the connection may have closed between the signal and this line.
    co_return connected && open();
}

// Adds the user's message before the gateway has confirmed it and puts the chat in the waiting
// state. The workspace context is not in it, as that goes only to the agent.
void MacGatewayController::showOptimisticMessage(const QString &key, const QString &text, const QList<MacChatAttachment> &attachments)
{
    MobileChatMessage optimistic;
    optimistic.role = QStringLiteral("user");
    optimistic.id = key;
    // Kept with the message so that the session's own copy can be recognized by the same key.
    optimistic.idempotencyKey = key;
    optimistic.parts = {MobileChatPart{MobileChatPartKind::text, optimisticUserText(text, attachments)}};
    optimistic.createdAt = localNow();
    m_messages.append(optimistic);
    cacheCurrentSessionMessages();
    m_awaitingResponse = true;
    m_isResponding = true;
    notify();
}

// Takes the message out of the transcript it was shown in, which is the cached list if the user
// has moved to another session. It does not notify; reportSendFailure() follows in sendMessage()
// and does.
void MacGatewayController::retractOptimisticMessage(const QString &sessionKey, const QString &key)
{
    const auto isIt = [&](const MobileChatMessage &m) { return m.id == key; };
    if (normalizeSessionKey(sessionKey) == normalizeSessionKey(m_selectedSessionKey)) {
        if (m_messages.removeIf(isIt) > 0)
            cacheCurrentSessionMessages();
        return;
    }
    if (std::optional<QList<MobileChatMessage>> list = cachedMessagesForSession(sessionKey); list && list->removeIf(isIt) > 0)
        cacheMessagesForSession(sessionKey, *list);
}

// Ends the waiting state and records the error. If no image model is configured, an explanation is
// also added to the session the message was sent from.
void MacGatewayController::reportSendFailure(const QString &error, const QString &sessionKey)
{
    m_awaitingResponse = false;
    m_isResponding = false;
    // The page puts the error in words; it keeps its code ("GatewayError(CODE): ...") for that.
    appendErrorLog(QStringLiteral("chat.send failed: ") + error, ReplyError{ReplyError::Kind::sendFailed, error});
    if (isMissingImageModelError(error))
        appendLocalAssistantError(sessionKey);
    notify();
}

// Gives one record per hosted image in attachment order, or throws at the first failure, so a
// partial list is not returned. The attachments are taken by value because they must last through
// the awaits.
QCoro::Task<QList<Json>> MacGatewayController::hostImageAttachments(QList<MacChatAttachment> attachments)
{
    QList<Json> hosted;
    // Leaves before the credentials are loaded: messages without images need no relay account.
    if (std::none_of(attachments.cbegin(), attachments.cend(), isHostedImage))
        co_return hosted;
    const auto token = m_guard.token();
    // Captures nothing, so it can still be called once the controller is gone.
    const auto gone = [] { return StateError(QStringLiteral("chat controller closed")); };
    const auto credentials = co_await m_access.loadCredentials();
    if (!LifetimeGuard::alive(token))
        throw gone();
    if (!credentials || credentials->sessionToken.trimmed().isEmpty())
        throw StateError(QStringLiteral("Relay account is required for OSS attachment upload"));
    const RelayBridgeApiClient client(credentials->relayBaseUrl, m_clock);

    // Each image uploads its own bytes, taken from the attachment itself.
    for (const MacChatAttachment &a : std::as_const(attachments)) {
        if (!isHostedImage(a))
            continue;
        const std::optional<Json> t = a.toTransportAttachment();
        const QString mimeType = json::textOr(json::at(*t, "mimeType"));
        const QString name = json::textOr(json::at(*t, "name"), QStringLiteral("image"));
        // Bytes that are present but empty pass isHostedImage() and are stopped here, before a
        // ticket is requested.
        if (a.bytes->isEmpty() || mimeType.isEmpty())
            throw VeltrioError(QStringLiteral("Invalid image attachment payload for ") + name);
        const RelayAttachmentUploadTicket ticket =
            co_await client.createAttachmentUploadTicket(mimeType, name, credentials->sessionToken, a.bytes->size());
        if (!LifetimeGuard::alive(token))
            throw gone();
        // Both URLs are checked before the upload, so no bytes leave if either is refused.
        requireSafeTicketUrl(QStringLiteral("upload URL"), ticket.uploadUrl);
        requireSafeTicketUrl(QStringLiteral("read URL"), ticket.readUrl);
        co_await client.uploadToSignedUrl(*a.bytes, ticket);
        if (!LifetimeGuard::alive(token))
            throw gone();
        Json h = *t;
        // The record goes into chat.send, where the read URL takes the place of the image data.
        h.erase("dataBase64");
        h["url"] = ticket.readUrl;
        h["objectKey"] = ticket.objectKey;
        h["hostedBy"] = ticket.provider;
        hosted << h;
        appendLog(QStringLiteral("attachment uploaded to OSS -> ") + ticket.objectKey);
    }
    co_return hosted;
}

// Gives nothing without a provider, without a bundle, or when the bundle's "ok" is not the boolean
// true; the string "true" or the number 1 does not count.
std::optional<Json> MacGatewayController::currentWorkspaceContext() const
{
    if (!m_workspaceContextProvider)
        return std::nullopt;
    std::optional<Json> bundle = m_workspaceContextProvider();
    // The conditional yields a temporary, and binding it to this reference keeps it alive until
    // the method returns.
    const Json &ok = bundle ? json::at(*bundle, "ok") : Json();
    if (!bundle || !ok.is_boolean() || !ok.get<bool>())
        return std::nullopt;
    return bundle;
}

void MacGatewayController::appendLocalAssistantError(const QString &sessionKey)
{
    MobileChatMessage m;
    m.role = QStringLiteral("assistant");
    // A fresh id for each error, so a new one adds an entry instead of replacing an earlier one.
    m.id = QStringLiteral("local-error-") + newUuid();
    m.createdAt = localNow();
    MobileChatPart part{MobileChatPartKind::text, kMissingImageModelText};
    part.isError = true;
    m.parts = {part};
    // Works for the selected session and for one the user has left, and notifies in the first
    // case.
    upsertMessageForSession(sessionKey, m);
}

// Only prepares the start of a prompt, with a space at the end for the user to type on; nothing is
// sent.
void MacGatewayController::useSkill(const QString &skillName)
{
    if (m_selectedSessionKey.trimmed().isEmpty())
        m_selectedSessionKey = QStringLiteral("main");
    m_pendingPrompt = QStringLiteral("Use the ") + skillName + QStringLiteral(" skill to ");
    notify();
}

// Shows the stop at once and then tells the gateway. With a known id, the reply is closed and its
// later events are dropped. Without one, the stop is remembered, and dropAbortedChatRun()
// completes it at the selected chat's first delta.
QCoro::Task<void> MacGatewayController::stopCurrentResponse()
{
    // The native run id is preferred to the id of a session stream. This is a copy, so it outlasts
    // the resets below.
    const std::optional<QString> r = m_activeRunId ? m_activeRunId : m_sessionStreamMessageId;
    if (r && !r->isEmpty()) {
        m_abortedRunIds.insert(*r);
        finishStreamingMessage(*r, QStringLiteral("cancelled"));
    } else {
        m_abortRequested = true;
    }
    m_activeRunId.reset();
    m_sessionStreamMessageId.reset();
    // Running session messages that trail the stopped reply are ignored until then; otherwise they
    // would put the chat back in the responding state.
    m_ignoreSessionRunningUntil = localNow().addMSecs(kIgnoreRunningAfterStop.count());
    m_awaitingResponse = false;
    m_isResponding = false;
    appendLog(QStringLiteral("chat stop requested ") + orNa(r));
    // Before the await, so the screens show the stop without waiting for the gateway's answer.
    notify();
    co_await requestAbortRun(r);
}

// Asks the gateway to abort, naming the run when it is known and otherwise just the session. If
// chat.abort fails for a known run, chat.cancel is tried once with the same parameters.
QCoro::Task<void> MacGatewayController::requestAbortRun(std::optional<QString> runId)
{
    auto session = m_session;
    if (!session || session->closed())
        co_return;
    const auto token = m_guard.token();
    Json params = Json::object();
    // Read before the first await, so a later change of the selection does not redirect the
    // request.
    params["sessionKey"] = m_selectedSessionKey;
    const bool hasRun = runId && !runId->isEmpty();
    if (hasRun)
        params["runId"] = *runId;
    const QString label = hasRun ? *runId : m_selectedSessionKey;
    std::exception_ptr failure;
    try {
        co_await session->rpc(QStringLiteral("chat.abort"), params, kAbortTimeout);
        if (LifetimeGuard::alive(token))
            appendLog(QStringLiteral("chat.abort -> ") + label);
        co_return;
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch block, and the fallback
        // below has to wait for an answer.
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(token))
        co_return;
    appendLog(QStringLiteral("chat.abort failed: ") + errorText(failure));
    // Without a run id there is no fallback.
    if (!hasRun)
        co_return;
    std::exception_ptr cancelFailure;
    try {
        co_await session->rpc(QStringLiteral("chat.cancel"), params, kAbortTimeout);
    } catch (...) {
        cancelFailure = std::current_exception();
    }
    // The second request is another point at which the controller may have gone, and the log lines
    // below need it.
    if (!LifetimeGuard::alive(token))
        co_return;
    if (cancelFailure)
        appendLog(QStringLiteral("chat.cancel fallback failed: ") + errorText(cancelFailure));
    else
        appendLog(QStringLiteral("chat.cancel fallback -> ") + *runId);
}
