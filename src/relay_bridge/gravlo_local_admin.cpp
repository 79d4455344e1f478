/*
 * Administers the local gateway by running its command-line tool: it settles which access token is
 * in force, makes sure the loopback range is in the auto-approve setting, and finds and approves
 * pending device requests. The coroutines share one tool runner and a clock for retry waits.
 * Approval depends on the token, so approveDeviceRequest calls ensureGatewayToken when it is given
 * none, and that may write settings and restart the gateway. The parsing helpers work on text
 * alone and treat an unreadable answer as an empty one.
 */
#include "relay_bridge/gravlo_local_admin.h"

#include "core/errors.h"
#include "core/serial_queue.h"
#include "core/json.h"

#include <sodium.h>

using namespace std::chrono_literals;

namespace {
constexpr auto kTokenKey = "gateway.auth.token";
constexpr auto kCidrsKey = "gateway.nodes.pairing.autoApproveCidrs";
constexpr char kBase64UrlAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_";
constexpr int kRandomTokenLength = 48;
// Tied to the delay table below: three attempts have two gaps between them, so raising this number
// needs another delay as well.
constexpr int kApproveAttempts = 3;
// Wait after the first and after the second failed approval.
constexpr Millis kApproveRetryDelays[] = {500ms, 1000ms};
// Argument lists are built outside the coroutines (braced lists of literals inside a coroutine
// body trip this compiler).
QStringList getTokenArgs() { return {"config", "get", kTokenKey}; }
QStringList setTokenArgs(const QString &token) { return {"config", "set", kTokenKey, token}; }
QStringList restartArgs() { return {"daemon", "restart"}; }
QStringList getCidrsArgs() { return {"config", "get", kCidrsKey}; }
QStringList setCidrsArgs(const QString &list) { return {"config", "set", kCidrsKey, list}; }
QStringList devicesListArgs() { return {"devices", "list", "--json"}; }
QString loopbackListText()
{
    Json list = Json::array();
    list.push_back(GravloLocalAdmin::kLoopbackCidr);
    return json::dump(list);
}
// Local to this file. cron_compat_args.h declares a function with the same name and parameters, so
// including that header here would make the call ambiguous.
QStringList approveArgs(const QString &id, const QString &token)
{
    return {"devices", "approve", "--json", id, "--token", token};
}
// A pending request must ask for all three before pendingRequestIdIn picks it.
const QStringList kOperatorScopes = {QStringLiteral("operator.read"), QStringLiteral("operator.write"),
                                     QStringLiteral("operator.admin")};
} // namespace

GravloLocalAdmin::GravloLocalAdmin(ProcessRunner &runner, Clock &clock)
    : m_tool(runner, GravloToolProfile::localAdmin()), m_clock(clock)
{
}

// The value is expected last, after any notices the tool prints. "note", "abc" and a blank line
// give "abc"; trimming also removes a carriage return. An answer of blank lines gives an empty
// text.
QString GravloLocalAdmin::lastLine(const QString &answer)
{
    const QStringList lines = answer.split(u'\n');
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        const QString line = lines[i].trimmed();
        if (!line.isEmpty())
            return line;
    }
    return answer.trimmed();
}

// Recognises answers that stand for a secret without showing it: the redaction placeholder or a
// reference to a value kept elsewhere. Such a line means a token is configured, but it can't be
// used as one.
bool GravloLocalAdmin::isConfiguredSecret(const QString &line)
{
    return line == QLatin1String(kRedactedPlaceholder) || line.startsWith(u"__env__:")
           || line.startsWith(u"secretref-env:");
}

bool GravloLocalAdmin::isUsablePlainToken(const QString &line)
{
    // "undefined" is refused anywhere in the line, not only as the whole line, so a preferred
    // token containing that word is not used either.
    return !line.isEmpty() && !line.contains(u"undefined") && !isConfiguredSecret(line);
}

QString GravloLocalAdmin::randomToken()
{
    // Must run before the first random draw. Repeated calls are fine: libsodium returns 1 when it
    // is already initialised, and only a negative result is a failure.
    if (sodium_init() < 0)
        throw VeltrioError(QStringLiteral("The secure random source is not available"));
    // The array also holds a terminating zero, hence the minus one. The draw below yields 0 to 63,
    // so a shorter alphabet would let the zero or memory past the end into a token.
    static_assert(sizeof(kBase64UrlAlphabet) - 1 == 64);
    QString token = QStringLiteral("ot_");
    token.reserve(3 + kRandomTokenLength);
    // 48 characters of 6 bits each make 288 random bits; with the prefix the token is 51
    // characters long.
    for (int i = 0; i < kRandomTokenLength; ++i)
        token += QLatin1Char(kBase64UrlAlphabet[randombytes_uniform(64)]);
    return token;
}

QCoro::Task<QString> GravloLocalAdmin::runGravlo(QStringList args, bool allowFailure)
{
    co_return co_await m_tool.output(std::move(args), allowFailure);
}

QCoro::Task<void> GravloLocalAdmin::restartGateway()
{
    // The turn has to stay in a named variable: a discarded one would be destroyed before the
    // restart command begins, and other work in the lifecycle queue could overlap with it.
    const SerialQueue::Turn turn = co_await gatewayLifecycleQueue().turn();
    co_await runGravlo(restartArgs());
}

QCoro::Task<QString> GravloLocalAdmin::readSetting(QStringList args)
{
    // A failed read prints an error text, which must never be taken for a token or a range.
    const GravloRun run = co_await m_tool.run(std::move(args));
    // A failed read and an unset value look the same to callers: both are empty.
    co_return run.ok() ? run.output() : QString();
}

// Returns the token clients should use, changing the gateway only when needed. A forced usable
// preferred token comes first, then the gateway's own readable token, then a preferred token
// standing in for a hidden secret, and last a newly written one. The loopback range is ensured on
// every path, but only the paths that write a token restart the gateway.
QCoro::Task<QString> GravloLocalAdmin::ensureGatewayToken(GravloEnsureTokenOptions options)
{
    const QString current = (co_await readSetting(getTokenArgs())).trimmed();
    const QString currentLine = lastLine(current);
    const std::optional<QString> preferred =
        options.preferredToken ? std::optional<QString>(options.preferredToken->trimmed()) : std::nullopt;
    const bool preferredUsable = preferred && isUsablePlainToken(*preferred);

    // Force has no effect when the preferred token is blank or a placeholder; the normal choice
    // below then applies. When it does apply, the token is written and the gateway restarted even
    // if the value was already set.
    if (options.forcePreferredToken && preferredUsable) {
        co_await runGravlo(setTokenArgs(*preferred));
        co_await ensureLoopbackAutoApprove();
        co_await restartGateway();
        co_return *preferred;
    }
    if (isUsablePlainToken(currentLine)) {
        // The gateway's own token wins over a different preferred one.
        co_await ensureLoopbackAutoApprove();
        co_return currentLine;
    }
    if (isConfiguredSecret(currentLine) && preferredUsable) {
        // The gateway holds a secret it will not print; the preferred token is taken to be it.
        co_await ensureLoopbackAutoApprove();
        co_return *preferred;
    }
    // Reached when the setting is empty or contains "undefined", or when it holds a hidden secret
    // and no usable preferred token was given.
    const QString token = preferredUsable ? *preferred : randomToken();
    co_await runGravlo(setTokenArgs(token));
    // Done between the token write and the restart, so that one restart follows both settings.
    co_await ensureLoopbackAutoApprove();
    co_await restartGateway();
    co_return token;
}

bool GravloLocalAdmin::loopbackPresent(const QString &answer)
{
    const auto parsed = json::tryParse(answer.trimmed().toUtf8());
    if (parsed && parsed->is_array()) {
        // In a list only an exact entry counts, apart from surrounding spaces. The plain text
        // search further down is for answers that aren't a JSON array, such as a list with other
        // lines around it.
        for (const Json &entry : *parsed) {
            const auto text = json::textOf(entry);
            if (text && text->trimmed() == QLatin1String(kLoopbackCidr))
                return true;
        }
        return false;
    }
    return answer.contains(QLatin1String(kLoopbackCidr));
}

QCoro::Task<void> GravloLocalAdmin::ensureLoopbackAutoApprove()
{
    const QString answer = co_await readSetting(getCidrsArgs());
    if (loopbackPresent(answer))
        co_return;
    co_await runGravlo(setCidrsArgs(loopbackListText()), true);
}

// Keeps what it can read: an answer that isn't an object gives an empty list, a missing "pending"
// still leaves the own device id, and a malformed entry is skipped without losing the rest.
GravloDeviceList GravloDeviceList::parse(const QString &answer)
{
    GravloDeviceList list;
    const auto parsed = json::tryParse(answer.trimmed().toUtf8());
    if (!parsed || !parsed->is_object())
        return list;
    const QString self = json::textOr(json::at(json::at(*parsed, "self"), "deviceId")).trimmed();
    if (!self.isEmpty())
        list.selfDeviceId = self;
    const Json &pending = json::at(*parsed, "pending");
    if (!pending.is_array())
        return list;
    for (const Json &entry : pending) {
        if (!entry.is_object())
            continue;
        Pending p;
        p.requestId = json::textOr(json::at(entry, "requestId")).trimmed();
        // An entry without a request id could not be approved, so it is left out. The other fields
        // may be empty, which is why the lookups below refuse an empty device id.
        if (p.requestId.isEmpty())
            continue;
        p.deviceId = json::textOr(json::at(entry, "deviceId")).trimmed();
        p.reason = json::textOr(json::at(entry, "reason")).trimmed();
        const Json &scopes = json::at(entry, "scopes");
        if (scopes.is_array()) {
            for (const Json &scope : scopes) {
                const auto text = json::nonEmptyText(scope);
                if (text)
                    p.scopes << *text;
            }
        }
        list.pending << std::move(p);
    }
    return list;
}

// Returns the first match in the tool's order. Unlike pendingRequestIdIn it goes by the stated
// reason and doesn't look at the scopes.
std::optional<QString> GravloDeviceList::scopeUpgradeRequestFor(const QString &deviceId) const
{
    const QString wanted = deviceId.trimmed();
    if (wanted.isEmpty())
        return std::nullopt;
    for (const Pending &p : pending) {
        if (p.deviceId == wanted && p.reason == QLatin1String(kScopeUpgradeReason))
            return p.requestId;
    }
    return std::nullopt;
}

std::optional<QString> GravloLocalAdmin::pendingRequestIdIn(const QString &answer, const QString &deviceId)
{
    const QString wanted = deviceId.trimmed();
    // Pending entries with no device id hold an empty text, so an empty search would match a
    // request of unknown origin.
    if (wanted.isEmpty())
        return std::nullopt;
    for (const GravloDeviceList::Pending &p : GravloDeviceList::parse(answer).pending) {
        // Only this device's own request: a display name is chosen by the device itself and
        // proves nothing about who asks.
        if (p.deviceId != wanted)
            continue;
        // Further scopes do no harm, but one missing rules the request out: read and write without
        // admin is passed over, and the search goes on to the device's next request.
        bool all = true;
        for (const QString &needed : kOperatorScopes)
            all = all && p.scopes.contains(needed);
        if (all)
            return p.requestId;
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> GravloLocalAdmin::pendingDeviceRequestIdFor(QString deviceId)
{
    const QString answer = co_await runGravlo(devicesListArgs(), true);
    // The tool's text is parsed whatever it holds; an error message isn't a JSON object and so
    // gives none.
    co_return pendingRequestIdIn(answer, deviceId);
}

QCoro::Task<void> GravloLocalAdmin::approveDeviceRequest(QString requestId, std::optional<QString> token)
{
    const QString id = requestId.trimmed();
    if (id.isEmpty())
        throw ArgumentError(QStringLiteral("requestId: must not be empty"));
    // A blank token counts as not given.
    QString useToken = token ? token->trimmed() : QString();
    if (useToken.isEmpty())
        useToken = co_await ensureGatewayToken();

    const QStringList args = approveArgs(id, useToken);
    QString lastError;
    // The attempts run at once, after 500 ms and after another 1000 ms, with no wait after the
    // last failure. The wait sits at the start of the next round because co_await is not allowed
    // inside a catch block.
    for (int attempt = 0; attempt < kApproveAttempts; ++attempt) {
        if (attempt > 0)
            co_await m_clock.sleepFor(kApproveRetryDelays[attempt - 1]);
        try {
            co_await runGravlo(args);
            co_return;
        } catch (...) {
            // Each failure overwrites the one before, so the final exception carries only the last
            // attempt's error.
            lastError = errorText(std::current_exception());
        }
    }
    throw VeltrioError(QStringLiteral("gravlo devices approve failed: ") + lastError);
}
