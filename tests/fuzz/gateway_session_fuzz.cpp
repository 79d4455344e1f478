// Gateway frames as the session receives them, and the hello the gateway answers a connect with.
//
// Input: one frame per line (the text of a WebSocket message). "$ID0", "$ID1" and "$ID2" stand for
// the ids of three requests in flight, so responses can reach them. An event named "fuzz.close"
// makes the owner close the session from inside its event callback; "fuzz.throw" makes the callback
// throw. Event payloads and response payloads also go through the readers the chat controller
// applies to them (messages, approvals, scheduled and background tasks, history merge).
// A response frame whose `ok` is true is also read as a connect hello.
//
// Invariants: every request ends (answered, failed by an error response, or failed when the
// session closes), none more than once; a hello has a role and lower-case capabilities, and the
// operator token it carries is the one stored afterwards; the session survives whatever the owner's
// callback does.
#include "fuzz_support.h"

#include "core/secure_store.h"
#include "features/gateway/approval_requests.h"
#include "features/gateway/gateway_models.h"
#include "features/gateway/history_merge.h"
#include "features/gateway/scheduled_task_utils.h"
#include "protocol/gateway_session.h"

#include <QWebSocket>

FUZZ_PRIVATE(SessionFrame, &GatewaySession::handleFrame)
FUZZ_PRIVATE(SessionSocket, &GatewaySession::m_socket)
FUZZ_PRIVATE(SessionPending, &GatewaySession::m_pending)
FUZZ_PRIVATE(SessionConnected, &GatewaySession::m_connected)
FUZZ_PRIVATE(SessionHello, &GatewaySession::handleConnectSuccess)

namespace {

constexpr int kRequests = 3;
const QString kDeviceId = QStringLiteral("5f2a9c0e7d41b3a8c6e0f1d2a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6");

// What the chat controller does with a payload it receives: every reader must cope with anything.
void readPayload(const Json &payload, const QDateTime &now)
{
    QList<MobileChatMessage> messages;
    if (auto m = chat_payload::messageFromGravloChatPayload(payload, now, true))
        messages << *m;
    if (auto m = chat_payload::messageFromGravloChatPayload(payload, now, false))
        messages << *m;
    if (auto m = chat_payload::messageFromSessionEvent(payload, now))
        messages << *m;
    const Json &history = json::at(payload, "messages");
    if (history.is_array()) {
        int budget = 64;
        for (const Json &item : history) {
            if (--budget < 0)
                break;
            if (auto m = chat_payload::messageFromPayload(item, now))
                messages << *m;
        }
    }
    const auto compact = history_merge::compactMessages(messages, now);
    FUZZ_CHECK(compact.size() <= messages.size(), QStringLiteral("merging grew the list"));
    (void)history_merge::mergeHistoryMessages(messages, compact, now);

    const auto approvals = approval_requests::approvalListFromPayload(json::at(payload, "requests"), QStringLiteral("exec"));
    const auto deduped = approval_requests::dedupeApprovals(approvals);
    FUZZ_CHECK(deduped.size() <= approvals.size(), QStringLiteral("de-duplication grew the list"));
    for (const auto &a : deduped)
        (void)a.notificationBody();
    if (auto one = approval_requests::approvalFromPayload(payload, QStringLiteral("plugin")))
        (void)one->notificationBody();

    for (const Json &row : scheduled_task_utils::scheduledTaskRawRowsFromPayload(payload)) {
        if (auto task = scheduled_task_utils::scheduledTaskFromPayload(row)) {
            (void)scheduled_task_utils::scheduledTaskResultSummary(*task);
            (void)scheduled_task_utils::scheduledTaskFailureSummary(task);
            if (auto run = scheduled_task_utils::scheduledTaskLatestRunFromPayload(row))
                (void)scheduled_task_utils::scheduledTaskWithRunResult(*task, *run);
        }
        (void)scheduled_task_utils::scheduledTaskNeedsLocalDeliveryPatch(row);
    }
    for (const Json &row : scheduled_task_utils::extractObjectList(payload, "tasks"))
        (void)scheduled_task_utils::taskFromPayload(row);
}

struct RequestState
{
    int endings = 0;
};

// The readers are tolerant by contract: an exception out of one is a finding, not an answer.
void readPayloadChecked(const Json &payload, const QDateTime &now)
{
    try {
        readPayload(payload, now);
    } catch (const std::exception &e) {
        FUZZ_CHECK(false, QStringLiteral("a payload reader threw: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> track(QCoro::Task<Json> task, std::shared_ptr<RequestState> state, QDateTime now)
{
    std::optional<Json> payload;
    try {
        payload = co_await task;
    } catch (const VeltrioError &) {
    }
    ++state->endings;
    if (payload)
        readPayloadChecked(*payload, now);
}

// The operator device token a hello leaves stored, by the session's rules (trimmed values; the
// auth block's own token first, then the deviceTokens list in order; blanks skipped).
std::optional<QString> expectedOperatorToken(const Json &payload, const QString &helloRole)
{
    std::optional<QString> token;
    const Json auth = json::at(payload, "auth").is_object() ? json::at(payload, "auth") : Json::object();
    const Json &own = json::at(auth, "deviceToken");
    if (own.is_string()) {
        const QString t = own.get<QString>().trimmed();
        if (!t.isEmpty() && helloRole.trimmed().toLower() == u"operator")
            token = t;
    }
    const Json &list = json::at(auth, "deviceTokens");
    if (list.is_array()) {
        for (const Json &item : list) {
            const Json &t = json::at(item, "deviceToken");
            const Json &r = json::at(item, "role");
            if (!t.is_string() || !r.is_string())
                continue;
            const QString text = t.get<QString>().trimmed();
            const QString role = r.get<QString>().trimmed();
            if (!text.isEmpty() && !role.isEmpty() && role.toLower() == u"operator")
                token = text;
        }
    }
    return token;
}

void checkHello(const Json &payload, ManualClock &clock)
{
    MemorySecureStore secure;
    DeviceAuthStore auth(secure, clock);
    DeviceIdentityStore identity(secure, clock);
    GatewaySession session(auth, identity, nullptr, nullptr, clock);
    const auto endpoint = parseGatewayEndpoint(QStringLiteral("ws://127.0.0.1:18789"));
    auto outcome = fuzz::runTask((session.*fuzz::privateMember<fuzz::SessionHello>())(payload, kDeviceId, *endpoint), &clock);
    FUZZ_CHECK(outcome.finished, QStringLiteral("reading the hello did not finish"));
    if (!outcome.value) {
        FUZZ_CHECK(payload.is_null(), QStringLiteral("a hello payload was refused"));
        return;
    }
    const GatewayHelloOk &hello = *outcome.value;
    FUZZ_CHECK(!hello.role.isEmpty() && hello.role == hello.role.trimmed(), QStringLiteral("role '%1'").arg(hello.role));
    for (const QString &c : hello.capabilities)
        FUZZ_CHECK(c == c.toLower(), QStringLiteral("capability '%1' is not lower case").arg(c));
    FUZZ_CHECK(hello.raw == payload, QStringLiteral("the raw hello differs from the payload"));

    const auto stored = fuzz::runTask(auth.loadEntry(kDeviceId), &clock);
    FUZZ_CHECK(stored.finished && stored.value, QStringLiteral("loading the stored token failed"));
    const auto expected = expectedOperatorToken(payload, hello.role);
    const std::optional<QString> actual = *stored.value ? std::optional<QString>((*stored.value)->token) : std::nullopt;
    FUZZ_CHECK(actual == expected, QStringLiteral("stored token '%1', expected '%2'")
                                       .arg(actual.value_or(QStringLiteral("<none>")), expected.value_or(QStringLiteral("<none>"))));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ManualClock clock;
    const QDateTime now = clock.now().toLocalTime();
    MemorySecureStore secure;
    DeviceAuthStore auth(secure, clock);
    DeviceIdentityStore identity(secure, clock);

    std::unique_ptr<GatewaySession> session;
    int closedCalls = 0;
    auto onEvent = [&](const QString &name, const std::optional<Json> &payload) {
        if (payload)
            readPayloadChecked(*payload, now);
        if (name == u"fuzz.close")
            fuzz::runVoidTask(session->close());
        else if (name == u"fuzz.throw")
            throw VeltrioError(QStringLiteral("the owner failed"));
    };
    session = std::make_unique<GatewaySession>(auth, identity, onEvent,
                                               [&](const GatewayError &) { ++closedCalls; }, clock);
    // A socket that is never opened: what is sent goes nowhere, what arrives comes from the input.
    session.get()->*fuzz::privateMember<fuzz::SessionSocket>() = new QWebSocket();
    session.get()->*fuzz::privateMember<fuzz::SessionConnected>() = true;

    std::vector<std::shared_ptr<RequestState>> states;
    std::vector<QCoro::Task<void>> running;
    const char *methods[kRequests] = {"chat.history", "sessions.list", "cron.list"};
    for (const char *method : methods) {
        auto state = std::make_shared<RequestState>();
        states.push_back(state);
        running.push_back(track(session->rpc(QString::fromLatin1(method)), state, now));
    }
    QStringList ids;
    for (const auto &pending : (*session).*fuzz::privateMember<fuzz::SessionPending>())
        ids << pending.id;
    FUZZ_CHECK(ids.size() == kRequests, QStringLiteral("%1 requests pending").arg(ids.size()));

    for (QByteArray line : fuzz::lines(data, size)) {
        for (int i = 0; i < kRequests; ++i)
            line.replace("$ID" + QByteArray::number(i), ids[i].toUtf8());
        const QString text = QString::fromUtf8(line);
        (session.get()->*fuzz::privateMember<fuzz::SessionFrame>())(text);
        fuzz::drainEvents();
        if (const auto frame = json::tryParse(line); frame && json::at(*frame, "type") == "res"
                                                     && json::at(*frame, "ok") == true)
            checkHello(json::at(*frame, "payload"), clock);
    }

    fuzz::runVoidTask(session->close());
    clock.advance(GatewaySession::kDefaultRpcTimeout * 2);
    fuzz::drainEvents();
    for (const auto &state : states)
        FUZZ_CHECK(state->endings == 1, QStringLiteral("a request ended %1 times").arg(state->endings));
    FUZZ_CHECK(closedCalls == 0, QStringLiteral("onClosed called for a session its owner closed"));
    session.reset();
    fuzz::drainEvents();
    return 0;
}
