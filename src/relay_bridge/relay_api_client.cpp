/*
 * Calls the relay's account endpoints with JSON over HTTP and turns the answers into plain result
 * structs. The relay calls go through the private json(), which sets the headers, throws on a
 * failed or non-object answer and returns an object, from which each method picks members with the
 * helpers below. uploadToSignedUrl goes its own way, since it sends raw bytes to the absolute URL
 * of a ticket obtained earlier from createAttachmentUploadTicket. Sign-in yields the session token
 * that the caller passes to later calls.
 */
#include "relay_bridge/relay_api_client.h"

#include "core/errors.h"
#include "core/http_client.h"

#include <cmath>
#include <limits>

namespace {

// Request paths begin with "/", so the base must not end with one: "host//" becomes "host". A text
// of slashes alone ends up empty, which also ends the loop.
QString withoutTrailingSlashes(QString url)
{
    while (url.endsWith(u'/'))
        url.chop(1);
    return url;
}

// Text of a member; empty when absent or null.
QString textAt(const Json &obj, std::string_view key)
{
    return json::textOr(json::at(obj, key));
}

// Text of a member; `fallback` when absent, null or blank.
QString textAtOr(const Json &obj, std::string_view key, const QString &fallback)
{
    const auto text = json::textOf(json::at(obj, key));
    // Trimming serves the blank test only; " x " is returned with its spaces.
    return text && !text->trimmed().isEmpty() ? *text : fallback;
}

// A JSON number as an integer, fractions cut off; `fallback` for anything that is not a number.
qint64 numberAt(const Json &obj, std::string_view key, qint64 fallback)
{
    const Json &v = json::at(obj, key);
    // Unsigned values above the qint64 maximum are capped, since a plain conversion would turn
    // 2^64-1 into -1.
    if (v.is_number_integer())
        return v.is_number_unsigned() ? qint64(std::min<quint64>(v.get<quint64>(), quint64(std::numeric_limits<qint64>::max())))
                                      : v.get<qint64>();
    if (v.is_number_float()) {
        // Cuts toward zero: 1200.9 gives 1200 and -1.5 gives -1.
        const double d = std::trunc(v.get<double>());
        if (!std::isfinite(d))
            return fallback;
        // Converting a double outside the qint64 range is undefined, so values are capped slightly
        // before the limit of about 9.22e18; 9.21e18 already gives the maximum.
        if (d >= 9.2e18)
            return std::numeric_limits<qint64>::max();
        if (d <= -9.2e18)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    return fallback;
}

// The detail of a failed call: error.message, else error, else the body text.
QString failureDetail(const Json &body, const QString &bodyText)
{
    if (!body.is_object())
        return bodyText;
    const Json &error = json::at(body, "error");
    // {"error":{"message":"bad"}} and {"error":"bad"} both give "bad"; an error object without a
    // message gives the text "null".
    if (error.is_object())
        return json::textOr(json::at(error, "message"), QStringLiteral("null"));
    return json::textOr(error, QStringLiteral("null"));
}

// Kept out of the coroutines: g++ 12 rejects some braced initialiser lists inside coroutine bodies.
std::optional<QString> userNameOf(const Json &user)
{
    return user.is_object() ? json::firstText(user, {"username", "email"}) : std::nullopt;
}

QString bridgeTokenOf(const Json &answer)
{
    return json::firstText(answer, {"bridgeToken", "token"}).value_or(QString());
}

Json credentialsBody(const QString &password, const QString &identifier)
{
    // The one identifier goes out under both names, so the caller need not know whether the user
    // typed an email address or a user name.
    return {{"email", identifier}, {"username", identifier}, {"password", password}};
}

} // namespace

// The clock is kept by address and must outlive the client.
RelayBridgeApiClient::RelayBridgeApiClient(QString baseUrl, Clock &clock)
    : m_baseUrl(withoutTrailingSlashes(std::move(baseUrl))), m_clock(&clock)
{
}

// The method shares its name with the namespace json. Before "::" the compiler looks only for
// namespaces and types, so json::parse still finds the namespace, while json(...) inside the class
// calls this method.
QCoro::Task<Json> RelayBridgeApiClient::json(QByteArray method, QString path, std::optional<QString> bearerToken,
                                             std::optional<Json> body) const
{
    HttpRequest request;
    request.method = method;
    request.url = QUrl(m_baseUrl + path);
    request.headers.append(std::pair<QByteArray, QByteArray>("accept", "application/json"));
    if (bearerToken)
        request.headers.append(std::pair<QByteArray, QByteArray>("authorization", "Bearer " + bearerToken->toUtf8()));
    // A call without a body, such as the handoff POST, sends no content-type either.
    if (body) {
        request.headers.append(std::pair<QByteArray, QByteArray>("content-type", "application/json"));
        request.body = json::dumpBytes(*body);
    }
    request.timeout = kRequestTimeout;
    const HttpClient http(*m_clock);

    const HttpResponse response = co_await http.send(std::move(request));
    const QString text = response.text();
    // Decoded before the status check because failureDetail reads the decoded body. An empty body
    // counts as an empty object, so a bare 401 is reported as "Relay HTTP 401: null".
    const Json decoded = text.isEmpty() ? Json::object() : json::parse(response.body);
    if (!response.isSuccess())
        throw StateError(QStringLiteral("Relay HTTP ") + QString::number(response.status) + QStringLiteral(": ")
                         + failureDetail(decoded, text));
    // From here on callers may read members without checking the type; a successful answer that is
    // an array or a plain text ends here.
    if (!decoded.is_object())
        throw StateError(QStringLiteral("Unexpected relay response: ") + text);
    co_return decoded;
}

QCoro::Task<RelayLoginResult> RelayBridgeApiClient::authenticate(QString path, QString password, QString identifier) const
{
    const Json answer = co_await json("POST", path, std::nullopt, credentialsBody(password, identifier));
    const QString token = textAt(answer, "token");
    // One test covers a token that is absent, null or empty, since textAt gives an empty text for
    // all three.
    if (token.isEmpty())
        throw StateError(QStringLiteral("Relay did not return a session token"));
    const Json &user = json::at(answer, "user");
    const auto username = user.is_object() ? json::textOf(json::at(user, "username")) : std::nullopt;
    // When the relay names no user, the identifier typed at sign-in serves as the user name.
    co_return RelayLoginResult{token, username ? *username : identifier};
}

QCoro::Task<RelayLoginResult> RelayBridgeApiClient::login(QString password, QString identifier) const
{
    // Not a coroutine itself: it hands on the task of authenticate, which holds the moved
    // arguments in its own frame.
    return authenticate(QStringLiteral("/api/auth/login"), std::move(password), std::move(identifier));
}

QCoro::Task<RelayLoginResult> RelayBridgeApiClient::registerAccount(QString password, QString identifier) const
{
    return authenticate(QStringLiteral("/api/auth/register"), std::move(password), std::move(identifier));
}

QCoro::Task<RelayHandoffResult> RelayBridgeApiClient::createHandoff(QString sessionToken) const
{
    // Copied before the await, so that nothing after it touches the client, which may be gone by
    // then.
    const QString base = m_baseUrl;
    const Json answer = co_await json("POST", QStringLiteral("/api/auth/handoff"), sessionToken, std::nullopt);
    const QString id = textAt(answer, "id");
    QString url = textAt(answer, "url");
    // The id is required as a sign of a complete answer, though only the link is returned.
    if (id.isEmpty() || url.isEmpty())
        throw StateError(QStringLiteral("Relay did not return a handoff link"));
    // A relative link such as "/h/1" is put behind the base URL; one that begins with "http" stays
    // as it is.
    if (!url.startsWith(QLatin1String("http")))
        url = base + url;
    co_return RelayHandoffResult{url};
}

QCoro::Task<RelayOAuthDeviceFlow> RelayBridgeApiClient::startOAuthDeviceFlow() const
{
    Json body = Json::object();
    body["source"] = "desktop";
    const Json answer = co_await json("POST", QStringLiteral("/api/auth/oauth/google/device"), std::nullopt, body);
    RelayOAuthDeviceFlow flow;
    flow.id = textAt(answer, "id");
    flow.authUrl = textAt(answer, "authUrl");
    if (flow.id.isEmpty() || flow.authUrl.isEmpty())
        throw StateError(QStringLiteral("Relay did not return an OAuth sign-in URL"));
    // Missing or non-numeric times do not fail the call; they fall back to the same 0 and 1200
    // that the struct starts with.
    flow.expiresAtMs = numberAt(answer, "expiresAtMs", 0);
    flow.pollIntervalMs = numberAt(answer, "pollIntervalMs", 1200);
    co_return flow;
}

QCoro::Task<RelayOAuthDeviceStatus> RelayBridgeApiClient::oauthDeviceStatus(QString flowId) const
{
    // The id is the relay's own and goes back to it as it came.
    const Json answer = co_await json("GET", QStringLiteral("/api/auth/oauth/device/") + flowId, std::nullopt, std::nullopt);
    RelayOAuthDeviceStatus status;
    // An answer without a status reads as "pending", so isComplete() stays false even if a token
    // came with it.
    status.status = json::textOr(json::at(answer, "status"), QStringLiteral("pending"));
    status.token = json::textOf(json::at(answer, "token"));
    status.error = json::textOf(json::at(answer, "error"));
    status.username = userNameOf(json::at(answer, "user"));
    co_return status;
}

QCoro::Task<RelaySelfRegisterResult> RelayBridgeApiClient::selfRegister(QString label, QString gravloToken, QString sessionToken,
                                                                        std::optional<QString> tunnelId) const
{
    Json body = Json::object();
    body["label"] = label;
    // An empty tunnel id is left out just like an absent one, so the relay never receives a blank
    // id.
    if (tunnelId && !tunnelId->isEmpty())
        body["tunnelId"] = *tunnelId;
    body["gravloToken"] = gravloToken;
    const Json answer = co_await json("POST", QStringLiteral("/api/bridge/self-register"), sessionToken, body);
    RelaySelfRegisterResult result;
    // Missing members become empty texts here instead of an error, so the caller has to check the
    // tunnel id and the bridge token before using them.
    result.tunnelId = textAt(answer, "tunnelId");
    result.bridgeToken = bridgeTokenOf(answer);
    result.relayWsUrl = textAt(answer, "relayWsUrl");
    result.label = json::textOr(json::at(answer, "label"), label);
    co_return result;
}

QCoro::Task<RelayManagedProviderToken> RelayBridgeApiClient::issueManagedProviderToken(QString label, QString sessionToken,
                                                                                       QString tunnelId) const
{
    Json body = Json::object();
    body["tunnelId"] = tunnelId;
    body["label"] = label;
    const Json answer = co_await json("POST", QStringLiteral("/api/models/provider-token"), sessionToken, body);
    const QString token = textAt(answer, "token");
    // The token id is checked but not returned; an answer without it is refused even when the
    // token is there.
    if (token.isEmpty() || textAt(answer, "tokenId").isEmpty())
        throw StateError(QStringLiteral("Relay did not return a managed provider token"));
    co_return RelayManagedProviderToken{token};
}

QCoro::Task<RelayManagedModelDefaults> RelayBridgeApiClient::getManagedModelDefaults(QString sessionToken) const
{
    // Copied before the await for the same reason as in createHandoff; the fallback for baseUrl
    // below needs it.
    const QString base = m_baseUrl;
    const Json answer = co_await json("GET", QStringLiteral("/api/models/defaults"), sessionToken, std::nullopt);
    RelayManagedModelDefaults defaults;
    const Json &models = json::at(answer, "models");
    // Anything but an array leaves the list empty, and entries that are not objects are dropped;
    // the rest keep the relay's order.
    if (models.is_array())
        for (const Json &m : models)
            if (m.is_object())
                defaults.models.append(m);
    // These fallbacks also replace blank texts, so the four settings are never blank.
    defaults.providerId = textAtOr(answer, "providerId", QStringLiteral("veltrio"));
    defaults.baseUrl = textAtOr(answer, "baseUrl", base + QStringLiteral("/api/models/openai-compatible/v1"));
    defaults.textModel = textAtOr(answer, "textModel", QStringLiteral("veltrio/deepseek"));
    defaults.imageModel = textAtOr(answer, "imageModel", QStringLiteral("veltrio/qwen3.6-plus"));
    co_return defaults;
}

QCoro::Task<RelayAttachmentUploadTicket> RelayBridgeApiClient::createAttachmentUploadTicket(QString mimeType, QString name,
                                                                                           QString sessionToken, qint64 sizeBytes) const
{
    Json body = Json::object();
    body["name"] = name;
    body["mimeType"] = mimeType;
    body["sizeBytes"] = sizeBytes;
    const Json answer = co_await json("POST", QStringLiteral("/api/attachments/upload-ticket"), sessionToken, body);
    RelayAttachmentUploadTicket ticket;
    ticket.objectKey = textAt(answer, "objectKey");
    ticket.uploadUrl = textAt(answer, "uploadUrl");
    ticket.readUrl = textAt(answer, "readUrl");
    // All three are needed: the upload goes to uploadUrl, while the other two identify and read
    // the stored object afterwards.
    if (ticket.objectKey.isEmpty() || ticket.uploadUrl.isEmpty() || ticket.readUrl.isEmpty())
        throw StateError(QStringLiteral("Relay did not return an OSS upload ticket"));
    const Json &headers = json::at(answer, "uploadHeaders");
    // The headers are optional; a member without a text value is skipped and does not fail the
    // ticket.
    if (headers.is_object())
        for (auto it = headers.begin(); it != headers.end(); ++it)
            if (auto value = json::textOf(it.value()))
                ticket.uploadHeaders.insert(QString::fromStdString(it.key()), *value);
    ticket.provider = textAtOr(answer, "provider", QStringLiteral("aliyun-oss"));
    co_return ticket;
}

QCoro::Task<void> RelayBridgeApiClient::uploadToSignedUrl(QByteArray bytes, RelayAttachmentUploadTicket ticket) const
{
    // No authorization header is set: a signed URL carries its own permission, and the session
    // token stays between the app and the relay.
    HttpRequest request;
    request.method = "PUT";
    request.url = QUrl(ticket.uploadUrl);
    // A content-length from the ticket is dropped in any letter case, because the real size is
    // added below and two such headers could conflict.
    for (auto it = ticket.uploadHeaders.cbegin(); it != ticket.uploadHeaders.cend(); ++it)
        if (it.key().compare(QLatin1String("content-length"), Qt::CaseInsensitive) != 0)
            request.headers.append(std::pair<QByteArray, QByteArray>(it.key().toUtf8(), it.value().toUtf8()));
    // The size must be read before the bytes are moved into the request.
    request.headers.append(std::pair<QByteArray, QByteArray>("content-length", QByteArray::number(bytes.size())));
    request.body = std::move(bytes);
    request.timeout = kUploadTimeout;
    const HttpClient http(*m_clock);

    const HttpResponse response = co_await http.send(std::move(request));
    if (!response.isSuccess())
        throw StateError(QStringLiteral("OSS upload HTTP ") + QString::number(response.status) + QStringLiteral(": ")
                         + QString::fromUtf8(response.body));
}
