// veltrio-cli chat ...: the native chat from the command line, through the same controller the
// window uses.
#include "cli.h"
#include "gateway_front.h"

#include "app/local_gateway_access.h"
#include "app/mac_chat_attachment.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_session_presentation_policy.h"
#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/native_path.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "core/secure_store.h"
#include "features/gateway/history_merge.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "relay_bridge/credential_store.h"
#include "relay_bridge/gravlo_local_admin.h"

#include <QDir>
#include <QObject>

namespace {

// Bounds the wait for the end of a reply, not the wait for a connection. ReplyWatch::finish writes
// the same limit as "180 s" in its message, so the two must change together.
constexpr Millis kReplyLimit{180000};

// Prints the reply as it grows: the new tail when the text extends what was printed, the whole
// text on a new line when it changed otherwise.
class ReplyPrinter
{
public:
    void show(const QString &text)
    {
        if (text == m_printed)
            return;
        // After "Hel" was printed, "Hello" adds just "lo", while "Hi" starts a new line and prints
        // whole. The first text always takes this branch, since any string starts with the empty
        // one.
        if (text.startsWith(m_printed)) {
            cli::out(text.mid(m_printed.size()));
        } else {
            cli::out(QStringLiteral("\n") + text);
        }
        m_printed = text;
    }
    // Goes through show(), so a tail that has not been printed yet still appears; text already
    // shown in full gets just the closing line break.
    void finish(const QString &finalText)
    {
        show(finalText);
        cli::out(QStringLiteral("\n"));
    }

private:
    QString m_printed;
};

// What `chat send` was asked to do.
struct ChatSendRequest
{
    QString text;
    QStringList attachPaths;
    bool startNew = false;
    bool verbose = false;
    // When absent, the message goes to the chat the controller has selected, or to a new one with
    // --new.
    std::optional<QString> session;
    std::optional<QString> url;
    // --wait SECONDS: how long the message waits for the gateway to answer (none: it must answer now).
    std::optional<Millis> wait;
};

// The request, or none once a mistake in the arguments has been reported.
std::optional<ChatSendRequest> chatSendRequest(const QStringList &args)
{
    const cli::Options options(args, {{QStringLiteral("verbose"), QStringLiteral("new")},
                                      {QStringLiteral("session"), QStringLiteral("url"), QStringLiteral("attach"), QStringLiteral("wait")}});
    if (options.reportError(QStringLiteral("chat send")))
        return std::nullopt;
    ChatSendRequest request;
    // Unquoted words are joined with single spaces, so a message typed without quotes still
    // arrives as one text. Blank words alone trim to an empty text, which then needs an
    // attachment.
    request.text = options.positional().join(u' ').trimmed();
    request.attachPaths = options.values(QStringLiteral("attach"));
    request.startNew = options.flag(QStringLiteral("new"));
    request.verbose = options.flag(QStringLiteral("verbose"));
    request.session = options.value(QStringLiteral("session"));
    request.url = options.value(QStringLiteral("url"));
    if (const std::optional<QString> wait = options.value(QStringLiteral("wait"))) {
        bool ok = false;
        const int seconds = wait->toInt(&ok);
        // Zero, negative numbers, anything above one hour and text such as "10s" are all refused;
        // the limits 1 and 3600 themselves are accepted.
        if (!ok || seconds < 1 || seconds > 3600) {
            cli::err(QStringLiteral("chat send: --wait takes a number of seconds from 1 to 3600\n"));
            return std::nullopt;
        }
        // Widened to 64 bits before the multiplication: 3600 seconds become 3600000 milliseconds.
        request.wait = Millis(qint64(seconds) * 1000);
    }
    if (request.text.isEmpty() && request.attachPaths.isEmpty()) {
        cli::err(QStringLiteral("chat send: a message text or --attach PATH is required\n"));
        return std::nullopt;
    }
    if (request.startNew && request.session) {
        cli::err(QStringLiteral("chat send: --new and --session exclude each other\n"));
        return std::nullopt;
    }
    return request;
}

// Starts a new chat, which becomes the selected one; false when none was made.
QCoro::Task<bool> startNewChat(MacGatewayController &controller, bool verbose)
{
    co_await controller.createSession();
    const QString key = controller.selectedSessionKey();
    // Success is judged by the controller's state: the selected key must now be among the drafts.
    // Without this check, a failed creation would send the message into whichever chat was
    // selected before.
    if (!controller.draftSessionKeys().contains(normalizeSessionKey(key))) {
        cli::err(QStringLiteral("could not start a new chat\n"));
        co_return false;
    }
    // Written to the error stream, so standard output holds the reply alone.
    if (verbose)
        cli::err(QStringLiteral("new chat: ") + key + u'\n');
    co_return true;
}

// The attachments of the paths (relative to the working folder), all of them or none: each path
// that cannot be attached is reported.
QCoro::Task<std::optional<QList<MacChatAttachment>>> attachmentsOf(QStringList attachPaths)
{
    MacChatComposerAttachments composer;
    QStringList paths;
    for (const QString &path : attachPaths)
        paths << native_path::absolute(path);
    co_await composer.addAttachmentPaths(paths);
    // Every problem is printed before giving up, so the user can correct all the paths in one go.
    for (const QString &line : composer.attachmentErrorLines())
        cli::err(QStringLiteral("attach: ") + line + u'\n');
    if (!composer.attachmentErrorLines().isEmpty())
        co_return std::nullopt;
    // With no paths and no errors this is an empty list, which lets a plain text message through;
    // none is kept for failure.
    co_return composer.attachments();
}

// Follows one message and its reply: prints the reply as it grows, gathers every failure the
// controller reports meanwhile, and ends when the reply is over or the connection is gone.
class ReplyWatch
{
public:
    // Must be constructed before sendMessage is called: it notes how many messages exist and
    // starts listening.
    explicit ReplyWatch(MacGatewayController &controller);
    ~ReplyWatch();
    ReplyWatch(const ReplyWatch &) = delete;
    ReplyWatch &operator=(const ReplyWatch &) = delete;

    // sendMessage has returned (events can arrive before it does).
    void markSent()
    {
        m_sent = true;
        settle();
    }
    // Waits for the end of the reply; the exit code once the reply and the failures are printed.
    QCoro::Task<int> finish(Clock &clock);

private:
    std::optional<MobileChatMessage> reply() const;
    void settle();
    int report(int code);

    MacGatewayController &m_controller;
    // The message count before sending. Entries from this index on belong to the new exchange, so
    // an older answer is not mistaken for the reply.
    const qsizetype m_before;
    QList<QMetaObject::Connection> m_connections;
    // Collected while the reply streams and printed at the end, so failures do not break into the
    // growing text.
    QStringList m_errors;
    ReplyPrinter m_printer;
    Completer<Done> m_finished;
    // Until this is set, an idle controller means that the sending has not finished, not that the
    // reply is over.
    bool m_sent = false;
    // The connection ended while the message or its reply was on the way: what arrived is all
    // there is.
    bool m_cutOff = false;
};

ReplyWatch::ReplyWatch(MacGatewayController &controller) : m_controller(controller), m_before(controller.messages().size())
{
    // An empty value means the error was cleared, so it is not collected. The text is copied now,
    // because a later change could replace it before the report.
    m_connections << QObject::connect(&controller, &MacGatewayController::lastErrorChanged, &controller, [this] {
        if (!m_controller.lastError().isEmpty())
            m_errors << m_controller.lastError();
    });
    // Prints before it checks for the end, so the newest text is out by the time the wait can
    // finish.
    m_connections << QObject::connect(&controller, &MacGatewayController::changed, &controller, [this] {
        if (auto r = reply())
            m_printer.show(history_merge::assistantVisibleText(*r));
        settle();
    });
}

// The slots capture this object while the controller lives on, so a later signal would reach a
// destroyed watch if they stayed connected.
ReplyWatch::~ReplyWatch()
{
    for (const auto &connection : std::as_const(m_connections))
        QObject::disconnect(connection);
}

QCoro::Task<int> ReplyWatch::finish(Clock &clock)
{
    int code = 0;
    try {
        // A timeout is turned into exit code 1 instead of leaving the function, so that report()
        // still prints the failures gathered so far. The leading line break in the message ends a
        // half-printed reply.
        co_await m_finished.wait(clock, kReplyLimit, QStringLiteral("no reply within 180 s"));
    } catch (const TimeoutError &e) {
        cli::err(QStringLiteral("\n") + e.text() + u'\n');
        code = 1;
    }
    co_return report(code);
}

std::optional<MobileChatMessage> ReplyWatch::reply() const
{
    const auto &list = m_controller.messages();
    // Searches from the newest entry back to the first one of this exchange. With 4 messages
    // before sending, the user's at index 4 and an answer at 5, it returns index 5. Any role other
    // than "user" counts, and a list that has shrunk below the old count gives none.
    for (qsizetype i = list.size() - 1; i >= std::min(m_before, list.size()); --i)
        if (list[i].role.toLower() != u"user")
            return list[i];
    return std::nullopt;
}

// Runs on each change of the controller and once from markSent(), which covers a reply that ended
// before sendMessage returned. The first end found is kept; later calls return at once.
void ReplyWatch::settle()
{
    if (m_finished.isDone())
        return;
    // Tested before m_sent, so a lost connection ends the wait even if the message was still being
    // sent.
    if (m_controller.status() != MacGatewayStatus::connected) {
        m_cutOff = true;
        m_finished.complete(Done{});
    } else if (m_sent && !m_controller.isResponding() && !m_controller.awaitingResponse()) {
        m_finished.complete(Done{});
    }
}

// Prints the rest of the reply first, then the failures, and settles the exit code. After a
// timeout the code is already 1, so the text is not printed again and the "no reply" line is left
// out.
int ReplyWatch::report(int code)
{
    const auto r = reply();
    if (code == 0 && m_cutOff) {
        if (r)
            m_printer.finish(history_merge::assistantVisibleText(*r));
        code = 1;
    } else if (code == 0 && r) {
        m_printer.finish(history_merge::assistantVisibleText(*r));
    }
    // A single collected error makes the exit code 1, even when the reply arrived in full.
    for (const QString &error : std::as_const(m_errors)) {
        cli::err(error + u'\n');
        code = 1;
    }
    if (m_cutOff)
        cli::err(QStringLiteral("connection closed before the reply finished\n"));
    else if (code == 0 && !r) {
        cli::err(QStringLiteral("the gateway sent no reply\n"));
        code = 1;
    }
    return code;
}

// The order matters: arguments, attachments, connection, choice of chat, then the watch and the
// message. Each step that fails ends the command before the next, so nothing is sent to the wrong
// chat or with files missing.
QCoro::Task<int> chatSend(QStringList args)
{
    const std::optional<ChatSendRequest> request = chatSendRequest(args);
    if (!request)
        co_return 2;
    cli::GatewayFront::routeLog(request->verbose);
    // Every attachment is read before anything else happens: when one cannot be, nothing is sent.
    auto attaching = attachmentsOf(request->attachPaths);
    const std::optional<QList<MacChatAttachment>> attachments = co_await attaching;
    if (!attachments) {
        cli::err(QStringLiteral("chat send: nothing was sent\n"));
        co_return 1;
    }

    cli::GatewayFront front(request->url);
    MacGatewayController &controller = front.controller;
    // With --wait, a gateway that does not answer yet (starting, restarting) is waited for, as the
    // chat page's composer waits; the controller retries on its own meanwhile.
    if (request->wait && !co_await controller.waitForConnection(*request->wait)) {
        cli::err(QStringLiteral("chat send: the gateway did not answer within %1 s; nothing was sent\n").arg(request->wait->count() / 1000));
        controller.dispose();
        co_return 1;
    }
    if (!request->wait && !co_await front.connect())
        co_return 1;
    // Selecting and creating a chat exclude each other by the argument check, and both happen
    // before the watch counts the messages, so the count belongs to the chat that receives the
    // text.
    if (request->session)
        co_await controller.selectSession(*request->session);
    if (request->startNew) {
        auto starting = startNewChat(controller, request->verbose);
        if (!co_await starting) {
            controller.dispose();
            co_return 1;
        }
    }

    // Created before sending, since parts of the reply can arrive while sendMessage is still
    // running.
    ReplyWatch watch(controller);
    const bool sent = co_await controller.sendMessage(request->text, *attachments);
    if (!sent) {
        // The watch prints its collected errors in finish(), which this path does not reach, so
        // the reason is taken from the controller, and before it is disposed.
        const QString reason = controller.lastError();
        cli::err((reason.isEmpty() ? QStringLiteral("chat send: the message was not sent") : reason) + u'\n');
        controller.dispose();
        co_return 1;
    }
    watch.markSent();
    auto finishing = watch.finish(front.clock);
    const int code = co_await finishing;
    controller.dispose();
    co_return code;
}

Json timeJson(const std::optional<QDateTime> &time)
{
    return time ? Json(isoText(time->toUTC())) : Json();
}

QCoro::Task<int> chatSessions(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("json"), QStringLiteral("verbose")}, {QStringLiteral("url")}});
    if (options.reportError(QStringLiteral("chat sessions")))
        co_return 2;
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("chat sessions: unexpected argument ") + options.positional().first() + u'\n');
        co_return 2;
    }
    cli::GatewayFront::routeLog(options.flag(QStringLiteral("verbose")));
    cli::GatewayFront front(options.value(QStringLiteral("url")));
    if (!co_await front.connect())
        co_return 1;
    MacGatewayController &controller = front.controller;
    const MacSessionPresentation presentation = controller.sessionPresentation();
    // Titles and times are asked for in English, whatever language the app shows.
    const QList<MacSessionOption> chats = macSessionOptionsList(MacLanguage::en, presentation);
    // Read once, so all relative times in one listing are measured from the same moment.
    const QDateTime now = front.clock.now();
    const auto relative = [&](const std::optional<QDateTime> &t) { return relativeSessionTime(MacLanguage::en, t, now); };

    if (options.flag(QStringLiteral("json"))) {
        Json chatList = Json::array();
        for (qsizetype i = 0; i < chats.size(); ++i) {
            Json chat = Json::object();
            chat["key"] = chats[i].key;
            chat["title"] = chats[i].title;
            chat["updatedAt"] = timeJson(chats[i].updatedAt);
            chat["relativeTime"] = relative(chats[i].updatedAt);
            // Uses the index of `chats` on visibleChats, which holds as long as
            // macSessionOptionsList gives one option per visible chat in the same order. Filtering
            // or sorting either list would attach the flag to the wrong chat.
            chat["isNewChat"] = presentation.visibleChats[i].isNewChat;
            // Both keys are normalized, so two spellings of one chat's key still compare as equal.
            chat["selected"] = normalizeSessionKey(chats[i].key) == normalizeSessionKey(controller.selectedSessionKey());
            chatList.push_back(chat);
        }
        Json cronList = Json::array();
        for (const auto &cron : presentation.cronSessions) {
            Json item = Json::object();
            item["title"] = cron.title;
            item["updatedAt"] = timeJson(cron.updatedAt);
            item["relativeTime"] = relative(cron.updatedAt);
            item["status"] = cron.status ? Json(*cron.status) : Json();
            cronList.push_back(item);
        }
        Json children = Json::object();
        // Covers every parent in the map, including one that is not among the listed chats; the
        // text form shows children only beneath the chats it prints.
        for (auto it = presentation.childrenByParent.begin(); it != presentation.childrenByParent.end(); ++it) {
            Json list = Json::array();
            for (const auto &child : *it) {
                Json item = Json::object();
                item["title"] = child.title;
                // Keeps what follows the first dot, so a kind text "a.b" is written as "b"; a text
                // without a dot would give an empty string.
                item["kind"] = macSystemSessionKindText(child.kind).section(u'.', 1);
                item["updatedAt"] = timeJson(child.updatedAt);
                item["relativeTime"] = relative(child.updatedAt);
                list.push_back(item);
            }
            children[it.key().toStdString()] = list;
        }
        Json out = Json::object();
        out["selectedSessionKey"] = controller.selectedSessionKey();
        out["chats"] = chatList;
        out["cronSessions"] = cronList;
        out["children"] = children;
        cli::out(json::dump(out, 2) + u'\n');
    } else {
        for (qsizetype i = 0; i < chats.size(); ++i) {
            const bool selected = normalizeSessionKey(chats[i].key) == normalizeSessionKey(controller.selectedSessionKey());
            cli::out(QStringLiteral("%1 %2  %3  [%4]\n")
                         .arg(selected ? QStringLiteral("*") : QStringLiteral(" "), chats[i].title, relative(chats[i].updatedAt), chats[i].key));
            for (const auto &child : presentation.childSessionSummariesFor(chats[i].key))
                cli::out(QStringLiteral("    - %1 (%2)  %3\n")
                             .arg(child.title, macSystemSessionKindLabel(MacLanguage::en, child.kind), relative(child.updatedAt)));
        }
        // The heading is left out when there is nothing to put under it.
        if (!presentation.cronSessions.isEmpty()) {
            cli::out(QStringLiteral("Scheduled:\n"));
            for (const auto &cron : presentation.cronSessions)
                cli::out(QStringLiteral("  %1  %2%3\n")
                             .arg(cron.title, relative(cron.updatedAt), cron.status ? QStringLiteral("  ") + *cron.status : QString()));
        }
    }
    controller.dispose();
    co_return 0;
}

} // namespace

VELTRIO_CLI_COMMAND({"chat", "send"},
                    "chat send [TEXT] [--attach PATH]... [--new | --session KEY] [--wait SECONDS] [--url URL] [--verbose]   sends "
                    "a message (files, folders, images attached) and prints the streamed reply; --wait gives a gateway that "
                    "does not answer yet that long",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await chatSend(args); });
VELTRIO_CLI_COMMAND({"chat", "sessions"},
                    "chat sessions [--json] [--url URL] [--verbose]   lists the chats with their titles and times, scheduled-task "
                    "sessions and the children of each chat",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await chatSessions(args); });
