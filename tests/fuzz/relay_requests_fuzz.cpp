// The stand-in relay's handlers of what clients and bridges send: bridge frames (announce, data,
// close) and remote clients' messages on the tunnel, and the request bodies of the account API
// (bridge registration, provider tokens, upload tickets, the Google approval form) and the ids in
// its one-time links. The sockets and the HTTP parsing are left out: the handlers get the frames
// and bodies directly, for one bridge and one client whose sockets never open.
//
// Input: one line per step, its first character says what it is.
//   B FRAME   a frame from the bridge         C TEXT   a message from the remote client
//   R BODY    POST /api/bridge/self-register  P BODY   POST /api/models/provider-token
//   U BODY    POST /api/attachments/upload-ticket
//   F         POST /api/auth/oauth/google/device (starts a Google sign-in)
//   A FORM    POST /oauth/google/<code> of the last sign-in started (an urlencoded form)
//   S ID      GET /api/auth/oauth/device/<ID> ("*" the last sign-in started)
//   H ID      GET /handoff/<ID> ("*" a new link)    G CODE   GET /oauth/google/<CODE>
//   X         the client goes away                  Y        the bridge goes away
//   T N       the clock moves N seconds (at most a day)
//
// Invariants: every answer has a status from 200 to 599 and a JSON answer is a JSON object (an
// error one with its code and message); the state the relay saves is loaded back by a new relay
// with the same accounts and tunnels.
#include "fuzz_support.h"

#include "relay_server.h"

#include <QTemporaryDir>
#include <QWebSocket>

FUZZ_PRIVATE(RelayBridgeText, &RelayServer::onBridgeText)
FUZZ_PRIVATE(RelayClientText, &RelayServer::onClientText)
FUZZ_PRIVATE(RelayBridgeGone, &RelayServer::onBridgeGone)
FUZZ_PRIVATE(RelayClientGone, &RelayServer::onClientGone)
FUZZ_PRIVATE(RelaySelfRegister, &RelayServer::selfRegister)
FUZZ_PRIVATE(RelayProviderToken, &RelayServer::providerToken)
FUZZ_PRIVATE(RelayUploadTicket, &RelayServer::uploadTicket)
FUZZ_PRIVATE(RelayStartFlow, &RelayServer::startDeviceFlow)
FUZZ_PRIVATE(RelayFlowStatus, &RelayServer::deviceFlowStatus)
FUZZ_PRIVATE(RelayApprovalPage, &RelayServer::approvalPage)
FUZZ_PRIVATE(RelayApprovalDecision, &RelayServer::approvalDecision)
FUZZ_PRIVATE(RelayHandoffPage, &RelayServer::handoffPage)
FUZZ_PRIVATE(RelayCreateHandoff, &RelayServer::createHandoff)
FUZZ_PRIVATE(RelayNewSession, &RelayServer::newSession)
FUZZ_PRIVATE(RelayLoadState, &RelayServer::loadState)
FUZZ_PRIVATE(RelayAccounts, &RelayServer::m_accounts)
FUZZ_PRIVATE(RelaySessions, &RelayServer::m_sessions)
FUZZ_PRIVATE(RelayTunnels, &RelayServer::m_tunnels)
FUZZ_PRIVATE(RelayBridges, &RelayServer::m_bridges)
FUZZ_PRIVATE(RelayClients, &RelayServer::m_clients)
FUZZ_PRIVATE(RelayFlows, &RelayServer::m_flows)

namespace {

template<typename Tag>
decltype(auto) field(RelayServer &server)
{
    return server.*fuzz::privateMember<Tag>();
}

template<typename Reply>
void checkReply(const Reply &reply, const QByteArray &what)
{
    FUZZ_CHECK(reply.status >= 200 && reply.status <= 599, QStringLiteral("status %1 for %2").arg(reply.status).arg(QString::fromUtf8(what)));
    if (reply.contentType != "application/json")
        return;
    const auto body = json::tryParse(reply.body);
    FUZZ_CHECK(body && body->is_object(), QStringLiteral("a JSON answer that is not an object: ") + QString::fromUtf8(reply.body.left(200)));
    if (reply.status >= 400) {
        const Json &error = json::at(*body, "error");
        FUZZ_CHECK(json::at(error, "code").is_string() && json::at(error, "message").is_string(),
                   QStringLiteral("an error answer without code and message: ") + QString::fromUtf8(reply.body.left(200)));
    }
}

std::optional<Json> object(const QByteArray &text)
{
    auto body = json::tryParse(text);
    if (!body || !body->is_object())
        return std::nullopt;
    return body;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QTemporaryDir folder;
    ManualClock clock;
    RelayServerOptions options;
    options.stateDir = folder.path();
    size_t accounts = 0;
    size_t tunnels = 0;
    {
        RelayServer server(options, clock);
        QString error;
        FUZZ_CHECK((server.*fuzz::privateMember<fuzz::RelayLoadState>())(&error), error);

        // One account with a session, a tunnel registered for it, its bridge and one client.
        auto &accountMap = field<fuzz::RelayAccounts>(server);
        using Account = typename std::remove_reference_t<decltype(accountMap)>::mapped_type;
        Account account;
        account.id = QStringLiteral("acct_fuzz");
        account.key = QStringLiteral("fuzz@example.com");
        account.username = QStringLiteral("fuzz@example.com");
        account.email = account.username;
        account.createdAtMs = clock.nowMs();
        accountMap[account.id] = account;
        qint64 expires = 0;
        (void)(server.*fuzz::privateMember<fuzz::RelayNewSession>())(account.id, &expires);
        const QString sessionHash = field<fuzz::RelaySessions>(server).begin()->first;
        const auto registered = (server.*fuzz::privateMember<fuzz::RelaySelfRegister>())(accountMap[account.id], Json{{"label", "Studio"}});
        const QString tunnelId = json::at(*json::tryParse(registered.body), "tunnelId").get<QString>();

        auto *bridgeSocket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, &server);
        auto &bridges = field<fuzz::RelayBridges>(server);
        using BridgeLink = typename std::remove_reference_t<decltype(bridges)>::mapped_type;
        BridgeLink link;
        link.socket = bridgeSocket;
        link.epoch = 1;
        link.announced = true;
        link.label = QStringLiteral("Studio");
        bridges[tunnelId] = link;
        server.setTunnelConnected(tunnelId, true);

        auto &clients = field<fuzz::RelayClients>(server);
        using ClientLink = typename std::remove_reference_t<decltype(clients)>::mapped_type;
        const QString clientId = QStringLiteral("c_ZnV6emNsaWVudGlk");
        ClientLink client;
        client.id = clientId;
        client.socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, &server);
        client.tunnelId = tunnelId;
        client.bridgeEpoch = 1;
        client.sessionHash = sessionHash;
        clients[clientId] = std::move(client);

        QString lastFlow;
        QString lastCode;
        int ticks = 0;
        for (const QByteArray &line : fuzz::lines(data, size)) {
            if (line.isEmpty())
                continue;
            const char kind = line[0];
            const QByteArray rest = line.mid(line.size() > 1 && line[1] == ' ' ? 2 : 1);
            const Account *who = &accountMap[account.id];
            switch (kind) {
            case 'B':
                if (bridgeSocket)
                    (server.*fuzz::privateMember<fuzz::RelayBridgeText>())(tunnelId, bridgeSocket, QString::fromUtf8(rest));
                break;
            case 'C':
                (server.*fuzz::privateMember<fuzz::RelayClientText>())(clientId, QString::fromUtf8(rest));
                break;
            case 'R':
                if (auto body = object(rest))
                    checkReply((server.*fuzz::privateMember<fuzz::RelaySelfRegister>())(*who, *body), line.left(1));
                break;
            case 'P':
                if (auto body = object(rest))
                    checkReply((server.*fuzz::privateMember<fuzz::RelayProviderToken>())(*who, *body), line.left(1));
                break;
            case 'U':
                if (auto body = object(rest))
                    checkReply((server.*fuzz::privateMember<fuzz::RelayUploadTicket>())(*who, *body), line.left(1));
                break;
            case 'F': {
                const auto reply = (server.*fuzz::privateMember<fuzz::RelayStartFlow>())();
                checkReply(reply, line.left(1));
                lastFlow = json::textOr(json::at(*json::tryParse(reply.body), "id"));
                const auto &flows = field<fuzz::RelayFlows>(server);
                if (const auto it = flows.find(lastFlow); it != flows.end())
                    lastCode = it->second.code;
                break;
            }
            case 'A':
                checkReply((server.*fuzz::privateMember<fuzz::RelayApprovalDecision>())(lastCode, rest), line.left(1));
                break;
            case 'S':
                checkReply((server.*fuzz::privateMember<fuzz::RelayFlowStatus>())(rest == "*" ? lastFlow : QString::fromUtf8(rest)),
                           line.left(1));
                break;
            case 'G':
                checkReply((server.*fuzz::privateMember<fuzz::RelayApprovalPage>())(rest == "*" ? lastCode : QString::fromUtf8(rest)),
                           line.left(1));
                break;
            case 'H': {
                QString id = QString::fromUtf8(rest);
                if (rest == "*") {
                    const auto made = (server.*fuzz::privateMember<fuzz::RelayCreateHandoff>())(*who);
                    id = json::textOr(json::at(*json::tryParse(made.body), "id"));
                }
                checkReply((server.*fuzz::privateMember<fuzz::RelayHandoffPage>())(id), line.left(1));
                break;
            }
            case 'X':
                (server.*fuzz::privateMember<fuzz::RelayClientGone>())(clientId);
                break;
            case 'Y':
                // A socket reports its end once; the handler deletes it.
                if (bridgeSocket)
                    (server.*fuzz::privateMember<fuzz::RelayBridgeGone>())(tunnelId, bridgeSocket);
                bridgeSocket = nullptr;
                break;
            case 'T':
                if (++ticks <= 8)
                    clock.advance(Millis(std::clamp<qint64>(rest.trimmed().toLongLong(), 0, 86'400) * 1000));
                break;
            default:
                break;
            }
            fuzz::drainEvents();
        }
        accounts = accountMap.size();
        tunnels = field<fuzz::RelayTunnels>(server).size();
    }
    fuzz::drainEvents();

    RelayServer again(options, clock);
    QString error;
    FUZZ_CHECK((again.*fuzz::privateMember<fuzz::RelayLoadState>())(&error), QStringLiteral("the saved state does not load: ") + error);
    FUZZ_CHECK(field<fuzz::RelayAccounts>(again).size() == accounts && field<fuzz::RelayTunnels>(again).size() == tunnels,
               QStringLiteral("accounts or tunnels lost between saves"));
    return 0;
}
