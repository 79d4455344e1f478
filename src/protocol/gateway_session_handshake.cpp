// The gateway session's handshake: which credential to offer, the connect parameters, the
// challenge, the signed connect request and what the hello brings (the device token kept for the
// gateway that issued it).
#include "protocol/gateway_session.h"

#include "core/log.h"

namespace {

Json stringArray(const QStringList &items)
{
    Json list = Json::array();
    for (const auto &s : items)
        list.push_back(s);
    return list;
}

// The string items of a list, as they are (not trimmed).
QStringList rawStrings(const Json &value)
{
    // Any value that is not an array gives an empty list, so callers can pass a looked-up field
    // without checking its type first. Items of other types are skipped, so [1, "a"] gives just
    // "a".
    QStringList out;
    if (!value.is_array())
        return out;
    for (const auto &item : value) {
        if (item.is_string())
            out << item.get<QString>();
    }
    return out;
}

// Thrown when a wait ends and the session object no longer exists. It is a free function that
// reads no member, which is what makes it usable at that point.
GatewayError destroyedError()
{
    return GatewayError(QStringLiteral("CLOSED"), QStringLiteral("gateway session closed before response"));
}

} // namespace

GatewayConnectAuth GatewaySession::chooseConnectAuth(const QString &gatewayToken, const std::optional<DeviceAuthEntry> &stored,
                                                     const GatewayEndpoint &endpoint)
{
    // Trimming comes before the emptiness test, so a gateway token of blanks counts as none and
    // the stored device token gets its turn.
    const QString trimmedGatewayToken = gatewayToken.trimmed();
    if (!trimmedGatewayToken.isEmpty())
        return {QStringLiteral("gatewayToken"), trimmedGatewayToken};
    // A device token is offered only to the gateway that issued it.
    if (stored && stored->issuedBy(endpoint) && !stored->token.trimmed().isEmpty())
        return {QStringLiteral("storedDeviceToken"), stored->token.trimmed()};
    // The default value has kind "none" and no token, which makes connectParams leave out "auth"
    // altogether.
    return {};
}

// The signed fields travel again here as plain values. Client id, mode, platform, device family,
// role, scopes, token, nonce and signing time must equal what connect put into
// DeviceAuthPayload::Fields, or the signature no longer covers what is sent. Both sides read the
// same options, auth and proof; a change to one has to be made to the other.
Json GatewaySession::connectParams(const GatewayConnectOptions &options, const GatewayConnectAuth &auth,
                                   const GatewayConnectProof &proof)
{
    Json params = Json::object();
    params["minProtocol"] = options.minProtocol;
    params["maxProtocol"] = options.maxProtocol;
    Json client = Json::object();
    client["id"] = options.client.id;
    client["displayName"] = options.client.displayName;
    client["version"] = options.client.version;
    client["platform"] = options.client.platform;
    client["mode"] = options.client.mode;
    client["deviceFamily"] = options.client.deviceFamily;
    params["client"] = std::move(client);
    params["role"] = options.role;
    params["scopes"] = stringArray(options.scopes);
    if (options.permissions.is_object() && !options.permissions.empty())
        params["permissions"] = options.permissions;
    if (auth.token)
        params["auth"] = Json{{"token", *auth.token}};
    Json device = Json::object();
    device["id"] = proof.deviceId;
    device["publicKey"] = proof.publicKey;
    device["signature"] = proof.signature;
    device["signedAt"] = proof.signedAtMs;
    device["nonce"] = proof.nonce;
    params["device"] = std::move(device);
    params["locale"] = "en-US";
    params["userAgent"] = options.userAgent;
    return params;
}

QCoro::Task<GatewayHelloOk> GatewaySession::connect(GatewayEndpoint endpoint, QString gatewayToken,
                                                    GatewayConnectOptions options)
{
    if (m_connectCalled || m_socket)
        throw StateError(QStringLiteral("GatewaySession.connect can only be called once"));
    // Set before the first wait, so a second call made while the identity is still loading is
    // refused as well.
    m_connectCalled = true;
    // The token is kept in the coroutine's own frame and tested by a static function. After each
    // co_await that test must come before any member is used, because the owner may have destroyed
    // the session in the meantime.
    const auto alive = m_guard.token();

    const DeviceIdentity identity = co_await m_identityStore.loadOrCreate();
    if (!LifetimeGuard::alive(alive))
        throw destroyedError();
    // The identity has to be loaded first, since stored tokens are looked up by its device id.
    const std::optional<DeviceAuthEntry> storedEntry = co_await m_authStore.loadEntry(identity.deviceId);
    if (!LifetimeGuard::alive(alive))
        throw destroyedError();
    const GatewayConnectAuth auth = chooseConnectAuth(gatewayToken, storedEntry, endpoint);

    sessionLog(QStringLiteral("connect url=") + endpoint.safeLabel() + QStringLiteral(" client=") + options.client.id
               + u'/' + options.client.mode + QStringLiteral(" role=") + options.role + QStringLiteral(" auth=")
               + auth.kind);
    // The session may have been closed, though not destroyed, during the two loads above. Without
    // this test a closed session would still open a socket.
    if (m_closed)
        throw GatewayError(QStringLiteral("CLOSED"), QStringLiteral("session not open"));
    openSocket(endpoint.wsUrl());

    auto challenge = waitForChallenge();
    const QString nonce = co_await challenge;
    if (!LifetimeGuard::alive(alive))
        throw destroyedError();

    // The clock is read once, after the nonce has arrived, and the same signedAtMs goes into both
    // the signed fields and the request. A second reading could put a time in the request that
    // differs from the signed one. The signature stays empty until signPayload returns.
    GatewayConnectProof proof{identity.deviceId, identity.publicKeyBase64Url(), QString(), m_clock.nowMs(), nonce};
    DeviceAuthPayload::Fields fields;
    fields.deviceId = identity.deviceId;
    fields.clientId = options.client.id;
    fields.clientMode = options.client.mode;
    fields.role = options.role;
    fields.scopes = options.scopes;
    fields.signedAtMs = proof.signedAtMs;
    fields.token = auth.token;
    fields.nonce = nonce;
    fields.platform = options.client.platform;
    fields.deviceFamily = options.client.deviceFamily;
    proof.signature = co_await m_identityStore.signPayload(DeviceAuthPayload::buildV3(fields), identity);
    if (!LifetimeGuard::alive(alive))
        throw destroyedError();

    sessionLog(QStringLiteral("sending connect request protocol=") + QString::number(options.minProtocol) + u'-'
               + QString::number(options.maxProtocol) + QStringLiteral(" caps=") + shortList(options.caps)
               + QStringLiteral(" client=") + options.client.id + u'/' + options.client.platform + u'/'
               + options.client.mode);
    // The device id and endpoint go along so that a token in the hello is saved for this device
    // and tied to the gateway that was dialled.
    auto handshake = sendConnect(connectParams(options, auth, proof), identity.deviceId, endpoint);
    GatewayHelloOk hello = co_await handshake;
    co_return hello;
}

// Waits on m_challenge for up to kChallengeTimeout (8000 ms). Only the timeout is turned into a
// GatewayError here; any other exception from the wait reaches connect's caller unchanged.
QCoro::Task<QString> GatewaySession::waitForChallenge()
{
    const auto alive = m_guard.token();
    QString nonce;
    bool timedOut = false;
    try {
        nonce = co_await m_challenge.wait(m_clock, kChallengeTimeout, QStringLiteral("connect.challenge timeout"));
    } catch (const TimeoutError &) {
        // Just a flag, because closeNow works on the session and may run only after the lifetime
        // check below.
        timedOut = true;
    }
    if (!LifetimeGuard::alive(alive))
        throw destroyedError();
    if (timedOut) {
        sessionLog(QStringLiteral("connect.challenge timeout"));
        closeNow();
        throw GatewayError(QStringLiteral("CONNECT_CHALLENGE_TIMEOUT"), QStringLiteral("Gateway never sent connect.challenge"));
    }
    sessionLog(QStringLiteral("received connect.challenge"));
    co_return nonce;
}

QCoro::Task<GatewayHelloOk> GatewaySession::sendConnect(Json params, QString deviceId, GatewayEndpoint endpoint)
{
    const auto alive = m_guard.token();
    // Whatever ends the handshake early also ends the connection: a half-open session is of no use.
    GatewayHelloOk hello;
    // The failure is held until the lifetime check has passed, because closeNow needs a living
    // session. Rethrowing the stored pointer keeps the original exception type and error code for
    // the caller.
    std::exception_ptr failure;
    try {
        const RpcResponse response = co_await request(QStringLiteral("connect"), params, kConnectTimeout);
        if (!LifetimeGuard::alive(alive))
            throw destroyedError();
        // A refusal arrives as a normal response with ok false, not as an exception. Throwing it
        // here sends it down the same closing path as a timeout or a failed token save.
        if (!response.ok) {
            const GatewayError error = response.error.value_or(GatewayError(
                QStringLiteral("UNAVAILABLE"), QStringLiteral("connect failed without error payload")));
            sessionLog(QStringLiteral("connect rejected ") + error.code() + QStringLiteral(": ") + error.message());
            throw error;
        }
        hello = co_await handleConnectSuccess(response.payload, deviceId, endpoint);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!LifetimeGuard::alive(alive))
        throw destroyedError();
    if (failure) {
        closeNow();
        std::rethrow_exception(failure);
    }
    // The socket may have ended while the device token was being saved.
    if (m_closed)
        throw m_endError.value_or(destroyedError());
    // Set only after the hello has been read, its tokens saved and the socket found still open, so
    // connected() stays false throughout the handshake.
    m_connected = true;
    // A QSet has no fixed order; sorting keeps the logged list the same from run to run.
    QStringList caps = hello.capabilities.values();
    caps.sort();
    sessionLog(QStringLiteral("connect ok role=") + hello.role + QStringLiteral(" protocol=")
               + QString::number(hello.protocol) + QStringLiteral(" capabilities=") + shortList(caps));
    co_return hello;
}

// The parameters are taken by value so that they live in the coroutine's frame. The references
// into payload and auth below therefore stay valid across the token saves.
QCoro::Task<GatewayHelloOk> GatewaySession::handleConnectSuccess(Json payload, QString deviceId, GatewayEndpoint issuer)
{
    if (payload.is_null())
        throw GatewayError(QStringLiteral("PROTOCOL"), QStringLiteral("connect ok but missing payload"));
    const auto alive = m_guard.token();
    // A missing or malformed "auth" is read as an empty object: the role becomes "operator", the
    // scopes are empty and no token is saved.
    const Json auth = json::at(payload, "auth").is_object() ? json::at(payload, "auth") : Json::object();

    GatewayHelloOk hello;
    const auto protocol = json::at(payload, "protocol");
    // Only a JSON integer counts: 4 is kept, while "4" as a string or a missing field gives 3.
    hello.protocol = protocol.is_number_integer() ? protocol.get<int>() : 3;
    const auto role = json::at(auth, "role");
    hello.role = role.is_string() ? role.get<QString>().trimmed() : QString();
    // The role must be settled before the save below, which files the device token under it.
    if (hello.role.isEmpty())
        hello.role = QStringLiteral("operator");
    hello.scopes = rawStrings(json::at(auth, "scopes"));
    const Json &mainKey = json::at(json::at(json::at(payload, "snapshot"), "sessionDefaults"), "mainSessionKey");
    if (mainKey.is_string())
        hello.mainSessionKey = mainKey.get<QString>();
    hello.raw = payload;

    const Json &deviceToken = json::at(auth, "deviceToken");
    // A blank token is ignored, so it never replaces one saved earlier. The issuer stored with the
    // token is what chooseConnectAuth later compares with the endpoint. If saving throws,
    // sendConnect closes the session.
    if (deviceToken.is_string() && !deviceToken.get<QString>().trimmed().isEmpty()) {
        co_await m_authStore.saveToken(deviceId, hello.role, hello.scopes,
                                       deviceToken.get<QString>().trimmed(), issuer);
        if (!LifetimeGuard::alive(alive))
            throw destroyedError();
    }
    const Json &deviceTokens = json::at(auth, "deviceTokens");
    if (deviceTokens.is_array()) {
        // Each entry is saved under its own role and scopes. One without a usable token or role is
        // skipped and the rest still count. The lifetime check is repeated after every save, as
        // each one is a new wait.
        for (const Json &item : deviceTokens) {
            if (!item.is_object())
                continue;
            const Json &t = json::at(item, "deviceToken");
            const Json &r = json::at(item, "role");
            if (!t.is_string() || !r.is_string())
                continue;
            const QString token = t.get<QString>().trimmed();
            const QString itemRole = r.get<QString>().trimmed();
            if (token.isEmpty() || itemRole.isEmpty())
                continue;
            co_await m_authStore.saveToken(deviceId, itemRole, rawStrings(json::at(item, "scopes")), token, issuer);
            if (!LifetimeGuard::alive(alive))
                throw destroyedError();
        }
    }

    const QStringList caps = rawStrings(json::at(payload, "caps"));
    const QStringList capabilities = rawStrings(json::at(payload, "capabilities"));
    const QStringList events = rawStrings(json::at(json::at(payload, "features"), "events"));
    // Names are lower-cased so that lookups need not care about case, and the set merges
    // duplicates. With caps ["Canvas"] and events ["Chat", "presence"] it holds "canvas",
    // "event:chat", "chat.delta" and "event:presence", and supportsMessageDelta() is true.
    for (const auto &c : caps + capabilities)
        hello.capabilities.insert(c.toLower());
    for (const auto &e : events) {
        hello.capabilities.insert(QStringLiteral("event:") + e.toLower());
        if (e.toLower() == u"chat")
            hello.capabilities.insert(QStringLiteral("chat.delta"));
    }

    // Logs what the gateway sent, not the defaults: a missing protocol shows as "n/a" although
    // hello.protocol is 3.
    sessionLog(QStringLiteral("hello protocol=")
               + (protocol.is_number_integer() ? QString::number(protocol.get<int>()) : QStringLiteral("n/a"))
               + QStringLiteral(" caps=") + shortList(caps) + QStringLiteral(" capabilities=") + shortList(capabilities)
               + QStringLiteral(" events=") + shortList(events));
    co_return hello;
}

QCoro::Task<GatewayHelloOk> GatewaySession::connect(GatewayEndpoint endpoint, QString gatewayToken)
{
    GatewayConnectOptions options;
    // Not a coroutine itself: the options are moved into the other overload's by-value parameter,
    // so they outlive this function.
    return connect(std::move(endpoint), std::move(gatewayToken), std::move(options));
}
