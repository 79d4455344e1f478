// The gateway's handshake: the signed connect, device pairing, and the device tokens it issues.
#include "gravlo/gateway_server.h"

#include "gravlo/device_auth_check.h"
#include "gravlo/gateway_helpers.h"

#include "core/log.h"

#include <QSysInfo>

namespace standin {

using namespace gateway;

namespace {

// Counted per connection: the tenth refused connect is still answered, then the socket is closed.
constexpr int kMaxFailedConnects = 10;
// Per device and role, with the newly issued token included.
constexpr int kDeviceTokensKept = 5;

} // namespace

// Only reads the request and judges nothing; missing parts stay null or empty, and a missing role
// means operator. Nothing in the result may be relied on until checkConnect has passed it.
GatewayServer::ConnectAsk GatewayServer::readConnectAsk(const Json &params)
{
    ConnectAsk ask;
    ask.role = json::textOr(json::at(params, "role"), QStringLiteral("operator")).trimmed();
    ask.scopes = json::stringList(json::at(params, "scopes"));
    ask.device = json::at(params, "device");
    ask.deviceId = json::textOr(json::at(ask.device, "id")).trimmed();
    ask.client = json::at(params, "client");
    ask.token = json::nonEmptyText(json::at(json::at(params, "auth"), "token"));
    return ask;
}

// Returns the first reason to refuse, or nullopt when the connect may go on to pairing. It changes
// no state. The device signature is checked before any token, so ask.deviceId comes from params
// that have passed that check by the time deviceTokenValid uses it.
std::optional<GatewayError> GatewayServer::checkConnect(const Connection &c, const Json &params, const ConnectAsk &ask,
                                                        const GatewaySettings &settings) const
{
    const qint64 minProtocol = json::readInt(json::at(params, "minProtocol")).value_or(3);
    const qint64 maxProtocol = json::readInt(json::at(params, "maxProtocol")).value_or(3);
    // The client's range must include 3: 2-4 passes, while 1-2 and 4-5 are refused. A bound left
    // out counts as 3.
    if (minProtocol > 3 || maxProtocol < 3)
        return GatewayError(QStringLiteral("PROTOCOL_MISMATCH"),
                            QStringLiteral("protocol mismatch: gateway speaks 3, client offers %1-%2").arg(minProtocol).arg(maxProtocol));
    if (ask.role != u"operator" && ask.role != u"node")
        return invalid(QStringLiteral("unknown role: ") + ask.role);
    // Bounded here because pairDevice may write these scopes into the stored devices.
    if (ask.scopes.size() > kMaxScopes
        || std::any_of(ask.scopes.begin(), ask.scopes.end(), [](const QString &s) { return s.size() > kMaxScopeChars; }))
        return invalid(QStringLiteral("too many or too long scopes"));
    // The nonce is the one this connection was sent in its connect.challenge, so a signature made
    // for another connection's nonce does not fit.
    if (auto rejection = checkDeviceSignature(params, c.nonce, m_clock.nowMs(), settings.maxSignatureAgeMs))
        return GatewayError(rejection->code, rejection->message);
    // Without a configured token, any token the client sends is ignored and pairing alone decides.
    if (!settings.tokenConfigured)
        return std::nullopt;
    // Configured but without a value is kept apart from not configured: treating the two alike
    // would open the gateway whenever the environment variable is unset.
    if (!settings.token)
        return GatewayError(QStringLiteral("UNAUTHORIZED"),
                            QStringLiteral("unauthorized: the configured gateway token is unavailable (its environment variable is unset)"));
    if (!ask.token)
        return GatewayError(QStringLiteral("UNAUTHORIZED"), QStringLiteral("unauthorized: gateway token missing (provide gateway auth token)"));
    // Either the gateway's own token or a device token issued earlier will do. A device token
    // counts only for the device and the role it was issued to.
    if (!secretEquals(*ask.token, *settings.token) && !deviceTokenValid(ask.deviceId, ask.role, *ask.token))
        return GatewayError(QStringLiteral("UNAUTHORIZED"), QStringLiteral("unauthorized: gateway token mismatch"));
    return std::nullopt;
}

// The device as a paired record or a pairing request holds it.
Json GatewayServer::deviceRecord(const ConnectAsk &ask, const QStringList &scopes)
{
    return Json{{"deviceId", ask.deviceId},
                {"publicKey", json::at(ask.device, "publicKey")},
                {"displayName", clientText(json::at(ask.client, "displayName"))},
                {"clientId", clientText(json::at(ask.client, "id"))},
                {"platform", clientText(json::at(ask.client, "platform"))},
                {"deviceFamily", clientText(json::at(ask.client, "deviceFamily"))},
                {"role", ask.role},
                {"scopes", toJsonList(scopes)}};
}

// Lets a known or automatically approved device through with nullopt, and otherwise stores a
// pairing request and returns NOT_PAIRED with its id. Reading, deciding and writing happen under
// one lock, so that no other locked change is overwritten. The returns inside leave only the
// lambda; the result travels out through pairing.
std::optional<GatewayError> GatewayServer::pairDevice(const Connection &c, const ConnectAsk &ask, const GatewaySettings &settings)
{
    std::optional<GatewayError> pairing;
    m_state.withLock([&] {
        Json devices = m_state.readDevices();
        // Points into devices, so nothing may be added to the paired list while it is in use; the
        // branch that does add runs only when it is null.
        Json *paired = findByField(devices["paired"], "deviceId", ask.deviceId);
        QString reason = QStringLiteral("not-paired");
        QStringList granted;
        QStringList wanted = ask.scopes;
        if (paired) {
            // A known device with the scopes it was granted goes on.
            granted = json::stringList(json::at(*paired, "scopes"));
            // Asking for no scopes at all is always covered. A different role is reported first,
            // even if the scopes are covered too.
            const bool covered = std::all_of(ask.scopes.begin(), ask.scopes.end(), [&](const QString &s) { return granted.contains(s); });
            if (json::textOr(json::at(*paired, "role")) != ask.role)
                reason = QStringLiteral("role-upgrade");
            else if (!covered)
                reason = QStringLiteral("scope-upgrade");
            else {
                (*paired)["lastSeenAtMs"] = m_clock.nowMs();
                m_state.writeDevices(devices);
                return;
            }
            // Asks for the old scopes together with the new ones: granted a,b and asked b,c gives
            // a,b,c, so an approval of the request does not lose what the device already had.
            wanted = unite(granted, ask.scopes);
        } else if (c.peer.isLoopback() && addressInRanges(c.peer, settings.autoApproveCidrs)) {
            // Reached only by an unknown device on a loopback address within the configured
            // ranges. A known device that wants more always needs approval, even from there. The
            // empty token list is filled by issueDeviceToken later in the same connect.
            Json record = deviceRecord(ask, ask.scopes);
            record["approvedBy"] = "autoApproveCidrs";
            record["pairedAtMs"] = m_clock.nowMs();
            record["lastSeenAtMs"] = m_clock.nowMs();
            record["tokens"] = Json::array();
            devices["paired"].push_back(record);
            m_state.writeDevices(devices);
            return;
        }
        // Anything else waits for approval.
        const QString requestId = keepPairingRequest(devices, c, ask, wanted, reason);
        // Written although the connect is refused, since the request has to be there when someone
        // comes to approve it.
        m_state.writeDevices(devices);
        // With a,b granted and a,b,c wanted this holds just c. It is empty when only the role
        // differs, and the message then names the role instead.
        QStringList missing;
        for (const QString &s : wanted) {
            if (!granted.contains(s))
                missing << s;
        }
        const QString message = reason == u"not-paired"
                                    ? QStringLiteral("pairing required: device is not paired yet (requestId: %1)").arg(requestId)
                                    : QStringLiteral("pairing required: scope upgrade to %1 needs approval (requestId: %2)")
                                          .arg(missing.isEmpty() ? ask.role : missing.join(u','), requestId);
        pairing = GatewayError(QStringLiteral("NOT_PAIRED"), message,
                               Json{{"reason", reason},
                                    {"requestId", requestId},
                                    {"deviceId", ask.deviceId},
                                    {"requestedScopes", toJsonList(wanted)},
                                    {"missingScopes", toJsonList(missing)}});
    });
    return pairing;
}

// Rebuilds the pending list so that the device has exactly one request in it, and returns that
// request's id. Only devices in memory is changed; the caller must hold the state lock and write
// it afterwards.
QString GatewayServer::keepPairingRequest(Json &devices, const Connection &c, const ConnectAsk &ask, const QStringList &wanted,
                                          const QString &reason)
{
    // Reuse a pending request that already covers what is asked; the device's other requests go.
    QString requestId;
    Json kept = Json::array();
    for (const auto &p : devices["pending"]) {
        const bool mine = json::textOr(json::at(p, "deviceId")) == ask.deviceId;
        if (mine && requestId.isEmpty() && json::textOr(json::at(p, "role")) == ask.role) {
            const QStringList have = json::stringList(json::at(p, "scopes"));
            // A request for a,b also serves a retry that wants only a, and the client gets the
            // same id again. A request for a does not serve a,b; it is dropped and replaced by a
            // new one.
            if (std::all_of(wanted.begin(), wanted.end(), [&](const QString &s) { return have.contains(s); })) {
                requestId = json::textOr(json::at(p, "requestId"));
                kept.push_back(p);
                continue;
            }
        }
        if (!mine)
            kept.push_back(p);
    }
    if (requestId.isEmpty()) {
        requestId = newUuid();
        Json record = deviceRecord(ask, wanted);
        record["requestId"] = requestId;
        record["reason"] = reason;
        record["remoteAddress"] = c.peer.toString();
        record["createdAtMs"] = m_clock.nowMs();
        kept.push_back(record);
    }
    // The oldest other requests give way when there are too many.
    for (auto it = kept.begin(); qsizetype(kept.size()) > kMaxPendingRequests && it != kept.end();) {
        // New requests are appended, so erasing from the front removes the oldest. The current
        // request is skipped by its id because a reused one may stand anywhere in the list.
        if (json::textOr(json::at(*it, "requestId")) != requestId)
            it = kept.erase(it);
        else
            ++it;
    }
    devices["pending"] = kept;
    return requestId;
}

// Checks, pairs, issues a token and only then marks the connection as connected. Exceptions from
// reading or writing the state are caught in onText, which leaves the connection unconnected.
void GatewayServer::handleConnect(Connection &c, const Json &id, const Json &params)
{
    if (c.connected) {
        respondError(c, id, invalid(QStringLiteral("already connected")));
        return;
    }
    const ConnectAsk ask = readConnectAsk(params);
    // One copy serves the whole connect, so that checks, pairing and the hello agree with each
    // other.
    const GatewaySettings settings = m_state.settings();
    std::optional<GatewayError> refusal = checkConnect(c, params, ask, settings);
    if (!refusal)
        refusal = pairDevice(c, ask, settings);
    if (refusal) {
        vlog::line(kTag, QStringLiteral("connect rejected %1: %2").arg(refusal->code(), refusal->message()));
        // Must come before the close below, because send drops frames once the connection is
        // closing.
        respondError(c, id, *refusal);
        // The same connection may try again (after an approval, say), but not forever.
        if (++c.failedConnects >= kMaxFailedConnects)
            c.socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many failed connects"));
        return;
    }

    QStringList sessionScopes = ask.scopes;
    // Added to this connection only. The paired record and the new device token keep the scopes
    // that were asked for.
    if (settings.grantApprovalsScope && ask.role == u"operator" && !sessionScopes.contains(QStringLiteral("operator.approvals")))
        sessionScopes << QStringLiteral("operator.approvals");
    // Needs the paired record, so it has to follow pairDevice. Every successful connect issues a
    // new token.
    const QString deviceToken = issueDeviceToken(ask.deviceId, ask.role, ask.scopes);
    // From here on onText accepts other methods from this connection and emitEvent includes it.
    c.connected = true;
    c.deviceId = ask.deviceId;
    c.role = ask.role;
    c.scopes = sessionScopes;
    c.handshakeTimer.cancel();
    vlog::line(kTag, QStringLiteral("connect ok device=%1 role=%2 scopes=%3")
                         .arg(redact::deviceId(ask.deviceId), ask.role, sessionScopes.join(u',')));
    respond(c, id, helloFor(c, deviceToken, settings.streamChatEvents));
}

// Reads role and scopes from the connection, so handleConnect must have set them before. The
// method list is sent twice, under features and at the top level.
Json GatewayServer::helloFor(Connection &c, const QString &deviceToken, bool streamChat)
{
    const Json methods = toJsonList(methodNames());
    return Json{{"type", "hello-ok"},
                {"protocol", 3},
                {"server", Json{{"version", kVersion}, {"host", QSysInfo::machineHostName()}, {"connId", c.id}}},
                {"features", Json{{"methods", methods}, {"events", toJsonList(eventNames(streamChat))}}},
                {"methods", methods},
                {"snapshot", Json{{"sessionDefaults", Json{{"mainSessionKey", kMainSessionKey}, {"defaultAgentId", "main"}}}}},
                {"auth", Json{{"role", c.role},
                              {"scopes", toJsonList(c.scopes)},
                              {"deviceToken", deviceToken},
                              {"deviceTokens", Json::array({Json{{"deviceToken", deviceToken},
                                                                  {"role", c.role},
                                                                  {"scopes", toJsonList(c.scopes)}}})}}},
                {"policy", Json{{"maxPayload", kMaxMessageBytes}}}};
}

// Returns the token in plain form, the only time it is available, and adds its hash to the
// device's record under the state lock.
QString GatewayServer::issueDeviceToken(const QString &deviceId, const QString &role, const QStringList &scopes)
{
    const QString token = randomToken(QStringLiteral("dt_"));
    // Only a hash of the token is kept.
    m_state.withLock([&] {
        Json devices = m_state.readDevices();
        Json *paired = findByField(devices["paired"], "deviceId", deviceId);
        if (!paired)
            return;
        Json tokens = Json::array();
        int sameRole = 0;
        const Json old = json::at(*paired, "tokens").is_array() ? (*paired)["tokens"] : Json::array();
        // Walks from newest to oldest and inserts at the front, which keeps the original order.
        // With t1 to t5 of this role, t5 to t2 stay, t1 is dropped and the new token makes five
        // again. Tokens of other roles are not counted and all stay.
        for (auto it = old.rbegin(); it != old.rend(); ++it) {
            if (json::textOr(json::at(*it, "role")) == role && ++sameRole >= kDeviceTokensKept)
                continue;
            tokens.insert(tokens.begin(), *it);
        }
        tokens.push_back(Json{{"role", role},
                              {"scopes", toJsonList(scopes)},
                              {"sha256", sha256Hex(token.toUtf8())},
                              {"issuedAtMs", m_clock.nowMs()}});
        (*paired)["tokens"] = tokens;
        m_state.writeDevices(devices);
    });
    return token;
}

// Hashes the presented token and compares it with the stored hashes, as the tokens themselves are
// not stored.
bool GatewayServer::deviceTokenValid(const QString &deviceId, const QString &role, const QString &token) const
{
    const Json devices = m_state.readDevices();
    const QString hash = sha256Hex(token.toUtf8());
    for (const auto &p : devices["paired"]) {
        if (json::textOr(json::at(p, "deviceId")) != deviceId)
            continue;
        const Json &tokens = json::at(p, "tokens");
        // The first record with this device id decides; later ones are not searched.
        if (!tokens.is_array())
            return false;
        for (const auto &t : tokens) {
            if (json::textOr(json::at(t, "role")) == role && secretEquals(json::textOr(json::at(t, "sha256")), hash))
                return true;
        }
    }
    return false;
}

} // namespace standin
