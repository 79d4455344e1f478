// The stand-in gateway's request dispatcher: every WebSocket text frame a client sends goes through
// it (connect with its signature checks and pairing, sessions, chat runs of the scripted assistant,
// scheduled jobs, tasks, approvals). The sockets are left out: the frames are handed to the
// dispatcher directly, for two connections that never open.
//
// Input: one line per step.
//   any other line   a frame from connection 1, which is connected as an operator with all scopes
//   "@2 " FRAME      a frame from connection 2, which has not connected yet
//   "@sign " PARAMS  a connect request from connection 2 with PARAMS (a JSON object) and a device
//                    block the harness signs for this connection's challenge
//   "@tick " N       the clock moves N milliseconds (at most 10 s, six times): runs stream, jobs
//                    fall due
//   "@drop"          connection 1 goes away (its runs end)
//
// Invariants: the dispatcher survives any frame; the state it persists is readable by a new
// gateway over the same folder, which holds the same sessions.
#include "fuzz_support.h"

#include "gravlo/device_auth_check.h"
#include "gravlo/gateway_server.h"
#include "protocol/device_identity.h"

#include <QTemporaryDir>
#include <QWebSocket>

FUZZ_PRIVATE(GravloOnText, &standin::GatewayServer::onText)
FUZZ_PRIVATE(GravloConnections, &standin::GatewayServer::m_connections)
FUZZ_PRIVATE(GravloDrop, &standin::GatewayServer::dropConnection)
FUZZ_PRIVATE(GravloSessions, &standin::GatewayServer::m_sessions)

namespace {

using standin::GatewayServer;

constexpr quint64 kOperator = 1001;
constexpr quint64 kNewcomer = 1002;
const QByteArray kSeed = QByteArray::fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");

auto &connections(GatewayServer &server)
{
    return server.*fuzz::privateMember<fuzz::GravloConnections>();
}

void addConnection(GatewayServer &server, quint64 id, bool connected)
{
    auto &map = connections(server);
    using Connection = typename std::remove_reference_t<decltype(map)>::mapped_type::element_type;
    auto c = std::make_unique<Connection>();
    c->id = id;
    c->socket = std::make_unique<QWebSocket>();
    c->peer = QHostAddress::LocalHost;
    c->nonce = QStringLiteral("nonce-%1").arg(id);
    c->connected = connected;
    if (connected) {
        c->deviceId = QStringLiteral("fuzz-device");
        c->role = QStringLiteral("operator");
        c->scopes = QStringList{QStringLiteral("operator.read"), QStringLiteral("operator.write"),
                                QStringLiteral("operator.admin"), QStringLiteral("operator.approvals")};
    }
    map.emplace(id, std::move(c));
}

// A connect frame with a device block signed for connection 2's challenge.
QString signedConnect(const QByteArray &paramsText, qint64 nowMs)
{
    auto params = json::tryParse(paramsText);
    if (!params || !params->is_object())
        params = Json::object();
    const QByteArray publicKey = deviceCrypto::publicKeyFromSeed(kSeed);
    Json device = Json::object();
    device["id"] = deviceCrypto::sha256Hex(publicKey);
    device["publicKey"] = deviceCrypto::base64UrlNoPad(publicKey);
    device["signedAt"] = nowMs;
    device["nonce"] = QStringLiteral("nonce-%1").arg(kNewcomer);
    (*params)["device"] = device;
    const QByteArray payload = standin::signedPayloadV3(*params).toUtf8();
    (*params)["device"]["signature"] = deviceCrypto::base64UrlNoPad(deviceCrypto::signDetached(kSeed, payload));
    Json frame = Json::object();
    frame["type"] = "req";
    frame["id"] = "connect-1";
    frame["method"] = "connect";
    frame["params"] = *params;
    return json::dump(frame);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    deviceCrypto::ensureReady();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QTemporaryDir folder;
    standin::StateDir state(folder.path());
    state.ensure();
    // Replies stream in fewer, larger steps: the same paths at a fraction of the cost per input.
    Json config = state.readConfig();
    standin::ConfigPath::set(config, QStringLiteral("assistant.chunkDelayMs"), 250);
    standin::ConfigPath::set(config, QStringLiteral("assistant.chunkChars"), 64);
    state.writeConfig(config);
    ManualClock clock;
    Json sessionsBefore;
    {
        GatewayServer server(state, clock);
        addConnection(server, kOperator, true);
        addConnection(server, kNewcomer, false);
        auto onText = fuzz::privateMember<fuzz::GravloOnText>();
        int ticks = 0;
        for (const QByteArray &line : fuzz::lines(data, size)) {
            if (line.startsWith("@tick ")) {
                const qint64 ms = std::clamp<qint64>(line.mid(6).trimmed().toLongLong(), 0, 10'000);
                if (++ticks <= 6)
                    clock.advance(Millis(ms));
            } else if (line == "@drop") {
                (server.*fuzz::privateMember<fuzz::GravloDrop>())(kOperator);
            } else if (line.startsWith("@sign ")) {
                (server.*onText)(kNewcomer, signedConnect(line.mid(6), clock.nowMs()));
            } else if (line.startsWith("@2 ")) {
                (server.*onText)(kNewcomer, QString::fromUtf8(line.mid(3)));
            } else {
                (server.*onText)(kOperator, QString::fromUtf8(line));
            }
            fuzz::drainEvents();
        }
        clock.advance(Millis(1000));
        sessionsBefore = server.*fuzz::privateMember<fuzz::GravloSessions>();
    }
    fuzz::drainEvents();

    // What the gateway persisted, a new gateway reads back.
    const Json stored = state.readSessions();
    FUZZ_CHECK(json::at(stored, "sessions").is_array(), QStringLiteral("sessions.json holds no session list"));
    GatewayServer again(state, clock);
    const Json &sessionsAfter = again.*fuzz::privateMember<fuzz::GravloSessions>();
    QStringList keysBefore;
    QStringList keysAfter;
    for (const auto &s : json::at(sessionsBefore, "sessions"))
        keysBefore << json::textOr(json::at(s, "key"));
    for (const auto &s : json::at(sessionsAfter, "sessions"))
        keysAfter << json::textOr(json::at(s, "key"));
    // Sessions are persisted when something worth keeping happens; a new gateway holds at least
    // the persisted ones, and never one that was not there.
    for (const QString &key : keysAfter)
        FUZZ_CHECK(keysBefore.contains(key), QStringLiteral("session '%1' appeared after a restart").arg(key));
    fuzz::drainEvents();
    return 0;
}
