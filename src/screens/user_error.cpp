/*
 * Turns raw error texts, gateway codes and exceptions into a sentence in the user's language with
 * an optional detail. read() and kindOfGatewayCode() sort the input into a Kind, cleanDetail()
 * takes log prefixes and ids out of the text, and worded() joins that detail to the table's
 * sentence for the kind. The rules in read() are tried in order and the first match decides, so
 * narrow forms must stay ahead of broad ones such as the plain timeout test at the end.
 */
#include "screens/user_error.h"

#include "core/errors.h"

#include <QRegularExpression>
#include <QUrl>

namespace user_error {

namespace {

// One kind's wording in both languages. sentence() takes the first row with a matching kind, so a
// second row for the same kind would never be shown.
struct Sentence
{
    Kind kind;
    const char *en;
    const char *zh; // UTF-8
};

// One sentence per kind. "This computer" is the machine the app runs on; the local AI service is
// the gateway.
const QList<Sentence> &sentences()
{
    static const QList<Sentence> table = {
        {Kind::gatewayUnauthorized, "The local AI service refused the connection: its access token is missing or does not match.",
         "本地 AI 服务拒绝了连接：访问令牌缺失或不匹配。"},
        {Kind::gatewayNotPaired, "This device is not paired with the local AI service yet. Approve the pairing, then try again.",
         "这台设备尚未与本地 AI 服务配对。请先批准配对，然后重试。"},
        {Kind::gatewayForbidden, "The local AI service does not allow this device to do that.",
         "本地 AI 服务不允许这台设备执行此操作。"},
        {Kind::gatewayInvalid, "The local AI service did not accept this request.", "本地 AI 服务没有接受这个请求。"},
        {Kind::gatewayUnavailable, "The local AI service could not do this right now. Try again in a moment.",
         "本地 AI 服务暂时无法完成此操作，请稍后重试。"},
        {Kind::gatewayConnection, "The connection to the local AI service was lost.", "与本地 AI 服务的连接已断开。"},
        {Kind::gatewayTimeout, "The local AI service did not answer in time.", "本地 AI 服务没有及时响应。"},
        {Kind::gatewayProtocol, "The local AI service answered in a way this app does not understand. Its version may not match.",
         "本地 AI 服务的响应无法识别，它的版本可能与本应用不匹配。"},
        {Kind::gatewayDeviceRejected, "The local AI service rejected this device. Pair it again.",
         "本地 AI 服务拒绝了这台设备，请重新配对。"},
        {Kind::sessionExpired, "Your sign-in has expired. Sign in again.", "登录已过期，请重新登录。"},
        {Kind::remoteUnavailable, "Remote access is not available right now. Try again in a moment.",
         "远程访问暂时不可用，请稍后重试。"},
        {Kind::tooLarge, "The message was too large to send.", "消息太大，无法发送。"},
        {Kind::gatewayOther, "The local AI service reported an error.", "本地 AI 服务报告了一个错误。"},
        {Kind::gatewayNotRunning, "The local AI service is not running or does not answer.", "本地 AI 服务没有运行或没有响应。"},
        {Kind::serverUnreachable, "The server could not be reached. Check the network connection and the server address.",
         "无法连接服务器。请检查网络连接和服务器地址。"},
        {Kind::serverTimeout, "The server did not answer in time. Try again in a moment.", "服务器没有及时响应，请稍后重试。"},
        {Kind::accountRejected, "The account server did not accept the sign-in. Check the e-mail, user name and password, or sign in again.",
         "账号服务器没有接受登录。请检查邮箱、用户名和密码，或重新登录。"},
        {Kind::accountExists, "An account with this e-mail or user name already exists. Sign in instead.",
         "使用这个邮箱或用户名的账号已存在，请直接登录。"},
        {Kind::tooManyRequests, "Too many attempts. Wait a moment, then try again.", "尝试次数过多，请稍等后重试。"},
        {Kind::serverRefused, "The account server did not accept the request.", "账号服务器没有接受这个请求。"},
        {Kind::serverFailed, "The account server has a problem. Try again later.", "账号服务器出现问题，请稍后重试。"},
        {Kind::programMissing, "A required program could not be started. Check that it is installed.",
         "无法启动所需的程序，请检查它是否已安装。"},
        {Kind::toolMissing, "The Gravlo program could not be started. Check that it is installed.",
         "无法启动 Gravlo 程序，请检查它是否已安装。"},
        {Kind::toolTimeout, "The Gravlo program did not finish in time.", "Gravlo 程序没有及时完成。"},
        {Kind::toolFailed, "The Gravlo program reported an error.", "Gravlo 程序报告了一个错误。"},
        {Kind::keyring, "The system keyring could not be used. Check that it is unlocked.", "无法使用系统钥匙环，请检查它是否已解锁。"},
        {Kind::accountRequired, "This needs your Veltrio account. Sign in first, then try again.",
         "这需要你的 Veltrio 账号，请先登录后再试。"},
        {Kind::unreadable, "An answer could not be read.", "无法读取收到的响应。"},
        {Kind::timeout, "This took too long and was stopped.", "操作超时，已停止。"},
        {Kind::generic, "Something went wrong.", "出现了问题。"},
    };
    return table;
}

struct CodeKind
{
    const char *code;
    Kind kind;
};

// Codes are written in upper case because the input is upper-cased before the comparison. Several
// codes may lead to one kind.
const CodeKind kCodes[] = {
    {"UNAUTHORIZED", Kind::gatewayUnauthorized},
    {"NOT_PAIRED", Kind::gatewayNotPaired},
    {"FORBIDDEN", Kind::gatewayForbidden},
    {"INVALID_REQUEST", Kind::gatewayInvalid},
    {"UNAVAILABLE", Kind::gatewayUnavailable},
    {"CLOSED", Kind::gatewayConnection},
    {"SOCKET_CLOSED", Kind::gatewayConnection},
    {"SOCKET_ERROR", Kind::gatewayConnection},
    {"BRIDGE_DISCONNECTED", Kind::gatewayConnection},
    {"TIMEOUT", Kind::gatewayTimeout},
    {"CONNECT_CHALLENGE_TIMEOUT", Kind::gatewayTimeout},
    {"PROTOCOL", Kind::gatewayProtocol},
    {"PROTOCOL_MISMATCH", Kind::gatewayProtocol},
    {"DEVICE_AUTH_REJECTED", Kind::gatewayDeviceRejected},
    {"DEVICE_AUTH_INVALID", Kind::gatewayDeviceRejected},
    {"AUTH_EXPIRED", Kind::sessionExpired},
    {"BRIDGE_UNAVAILABLE", Kind::remoteUnavailable},
    {"FRAME_TOO_LARGE", Kind::tooLarge},
};

// Prefixes that logs and controllers put before an error's own text.
const QRegularExpression &leadingPrefix()
{
    // Matches one prefix at the start of the text: a bracketed tag of up to 40 characters, one of
    // the fixed words, or a dotted call name as in "chat.send failed: ". The dotted name needs at
    // least one dot, so "gravlo failed: " is kept.
    static const QRegularExpression re(QStringLiteral(
        R"(^\s*(?:\[[^\]\n]{1,40}\]\s*|ERROR:\s*|Error:\s*|Bad state:\s*|Invalid argument\(s\):\s*|Connect failed:\s*|Gateway closed:\s*)"
        R"(|chat error [^\s:]*:\s*|[a-z][A-Za-z]*(?:\.[A-Za-z]+)+ failed:\s*))"));
    return re;
}

const QRegularExpression &gatewayForm()
{
    // Not tied to the start, so the form is also found inside a longer text. Group 1 is the code,
    // and the match ends where the error's own message begins.
    static const QRegularExpression re(QStringLiteral(R"(GatewayError\(([A-Za-z0-9_]+)\):\s*)"));
    return re;
}

QString stripPrefixes(QString text)
{
    // Prefixes can be stacked, so they come off one at a time: "[chat] ERROR: Error: no route"
    // ends as "no route". A match of no length would never shorten the text and stops the loop as
    // well.
    for (;;) {
        const QRegularExpressionMatch m = leadingPrefix().match(text);
        if (!m.hasMatch() || m.capturedLength() == 0)
            break;
        text = text.mid(m.capturedLength());
    }
    return text.trimmed();
}

bool isLoopbackGatewayUrl(const QString &url)
{
    const QUrl parsed(url.contains(QStringLiteral("://")) ? url : QStringLiteral("http://") + url);
    const QString host = parsed.host();
    const bool loopback = host == QLatin1String("127.0.0.1") || host == QLatin1String("localhost") || host == QLatin1String("::1");
    // port() is -1 when the address names no port, so a loopback address without one counts as an
    // ordinary server.
    return loopback && parsed.port() == 18789;
}

// The exact codes are tested first, then 500 and above counts as the server's own failure; what
// remains, such as 403 or 404, is a refusal.
Kind relayStatusKind(int status)
{
    if (status == 401)
        return Kind::accountRejected;
    if (status == 409)
        return Kind::accountExists;
    if (status == 429)
        return Kind::tooManyRequests;
    if (status >= 500)
        return Kind::serverFailed;
    return Kind::serverRefused;
}

} // namespace

// Case and outer blanks do not matter: " not_paired " gives gatewayNotPaired. An empty or unlisted
// code becomes gatewayOther.
Kind kindOfGatewayCode(const QString &code)
{
    const QString upper = code.trimmed().toUpper();
    for (const CodeKind &entry : kCodes) {
        if (upper == QLatin1String(entry.code))
            return entry.kind;
    }
    return Kind::gatewayOther;
}

// Example: "ERROR: GatewayError(UNAVAILABLE): Send failed (request id: abc12345)." loses the
// prefix, then the gateway form, then the id with its brackets and the blank before them, and ends
// as "Send failed."
QString cleanDetail(const QString &text)
{
    QString out = stripPrefixes(text);
    // Everything before a gateway error's own message is how it travelled, not what it says.
    const QRegularExpressionMatch gateway = gatewayForm().match(out);
    if (gateway.hasMatch())
        out = out.mid(gateway.capturedEnd());
    // Cutting off the gateway form can bring another prefix to the front, as in
    // "GatewayError(UNAVAILABLE): Error: busy".
    out = stripPrefixes(out);
    // The value after the name must have at least six characters, so "run id is empty" stays as it
    // is.
    static const QRegularExpression namedId(QStringLiteral(
        R"(\s*[(\[]?\b(?:request[ _-]?id|pairRequestId|run[ _-]?id)\b\s*[:=]?\s*[0-9A-Za-z_-]{6,}[)\]]?)"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression uuid(QStringLiteral(
        R"(\s*[(\[]?\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b[)\]]?)"));
    // Named ids go first: removing a bare UUID before them would leave its label behind without a
    // value.
    out.replace(namedId, QString());
    out.replace(uuid, QString());
    // Only punctuation that ends a word ("failed ." after an id went), never the start of a path or
    // an option in a command ("rm -rf ./build").
    static const QRegularExpression spaceBeforePunct(QStringLiteral(R"(\s+([,.;:)])(?=\s|$))"));
    out.replace(spaceBeforePunct, QStringLiteral("\\1"));
    static const QRegularExpression emptyParens(QStringLiteral(R"(\(\s*\))"));
    out.replace(emptyParens, QString());
    // Two ids in one pair of brackets leave their comma: "Send failed (request id: abc123, run id:
    // def456)" is down to "Send failed," here.
    static const QRegularExpression danglingSeparator(QStringLiteral(R"([\s:;,]+$)"));
    out.replace(danglingSeparator, QString());
    return out.trimmed();
}

Reading read(const QString &raw)
{
    Reading r;
    const QString text = raw.trimmed();
    // Blank text returns the default Reading without a detail; each rule below sets a kind before
    // it returns.
    if (text.isEmpty())
        return r;
    // Only the detail is cleaned. The rules below look at the uncleaned text, because cleaning
    // removes the very forms and codes some of them search for.
    r.detail = cleanDetail(text);

    const QRegularExpressionMatch gateway = gatewayForm().match(text);
    if (gateway.hasMatch()) {
        r.code = gateway.captured(1);
        r.kind = kindOfGatewayCode(r.code);
        // A gateway error without a message still has something to show: "GatewayError(TIMEOUT):"
        // gets the detail "TIMEOUT".
        if (r.detail.isEmpty())
            r.detail = r.code;
        return r;
    }

    // Here a three-digit status follows HTTP, while the next rule expects a method and an address.
    // "Relay HTTP 409" becomes accountExists.
    static const QRegularExpression relayHttp(QStringLiteral(R"(\b(?:Relay|OSS upload) HTTP (\d{3})\b)"));
    if (const auto m = relayHttp.match(text); m.hasMatch()) {
        r.kind = relayStatusKind(m.captured(1).toInt());
        return r;
    }
    static const QRegularExpression httpCall(QStringLiteral(R"(\bHTTP [A-Z]+ (\S+) (failed|timed out)\b)"));
    if (const auto m = httpCall.match(text); m.hasMatch()) {
        const bool timedOut = m.captured(2) == QLatin1String("timed out");
        if (isLoopbackGatewayUrl(m.captured(1)))
            r.kind = timedOut ? Kind::gatewayTimeout : Kind::gatewayNotRunning;
        else
            r.kind = timedOut ? Kind::serverTimeout : Kind::serverUnreachable;
        return r;
    }
    static const QRegularExpression closedForm(QStringLiteral(R"(^(?:Gateway closed:|gateway closed \(|gateway session closed|session not open))"),
                                               QRegularExpression::CaseInsensitiveOption);
    // Two tests are needed: a prefix such as "ERROR:" must come off before the anchored pattern
    // can match, but stripping also removes "Gateway closed:" itself, which is therefore looked
    // for in the unstripped text.
    if (closedForm.match(stripPrefixes(text)).hasMatch() || text.startsWith(QLatin1String("Gateway closed:"))) {
        r.kind = Kind::gatewayConnection;
        return r;
    }
    static const QRegularExpression relayExpired(QStringLiteral(R"(\brelay session expired\b)"), QRegularExpression::CaseInsensitiveOption);
    if (relayExpired.match(text).hasMatch()) {
        r.kind = Kind::sessionExpired;
        return r;
    }
    // The runner could not start it, or a shell did not find it.
    static const QList<QRegularExpression> programForms = {
        QRegularExpression(QStringLiteral(R"(\bFailed to start (\S+?):?(?:\s|$))")),
        QRegularExpression(QStringLiteral(R"(\bcommand not found: (\S+))")),       // zsh
        QRegularExpression(QStringLiteral(R"(([^\s:]+): command not found\b)")), // bash, sh
    };
    // The order of the forms matters: "zsh: command not found: rg" also fits the bash form, which
    // would take zsh for the missing program, so the zsh form is tried first.
    for (const QRegularExpression &form : programForms) {
        const QRegularExpressionMatch m = form.match(text);
        if (!m.hasMatch())
            continue;
        const QString program = m.captured(1);
        // Accepts the bare name or a path ending in it: "/usr/bin/gravlo" is the tool,
        // "gravlo-helper" an ordinary program.
        const bool tool = program == QLatin1String("gravlo") || program.endsWith(QLatin1String("/gravlo"));
        r.kind = tool ? Kind::toolMissing : Kind::programMissing;
        return r;
    }
    // Tested before the failure form, so "gravlo run failed: timed out" counts as a timeout. The
    // name must stand at the start or after a blank or slash.
    static const QRegularExpression toolTimedOut(QStringLiteral(R"((?:^|[\s/])gravlo\b.* timed out\b)"));
    if (toolTimedOut.match(text).hasMatch()) {
        r.kind = Kind::toolTimeout;
        return r;
    }
    static const QRegularExpression toolFailed(QStringLiteral(R"((?:^|[\s/])gravlo\b[^\n]* failed\b)"));
    if (toolFailed.match(text).hasMatch()) {
        r.kind = Kind::toolFailed;
        return r;
    }
    if (text.contains(QLatin1String("Keychain "), Qt::CaseInsensitive) || text.contains(QLatin1String("Secret Service"))) {
        r.kind = Kind::keyring;
        return r;
    }
    // The app's own refusals when no relay account is signed in.
    if (text.contains(QLatin1String("Relay account is required"))) {
        r.kind = Kind::accountRequired;
        return r;
    }
    if (text.contains(QLatin1String("FormatException"))) {
        r.kind = Kind::unreadable;
        // leadingPrefix() does not list this name, so cleanDetail() has left it in the detail.
        r.detail.remove(QRegularExpression(QStringLiteral(R"(FormatException:\s*)")));
        return r;
    }
    // Comes last because texts of the gateway, server and tool timeouts above also say "timed
    // out". Whatever fits no rule at all ends as generic.
    static const QRegularExpression timedOut(QStringLiteral(R"(\btimed out\b|\btime-?out\b)"), QRegularExpression::CaseInsensitiveOption);
    r.kind = timedOut.match(text).hasMatch() ? Kind::timeout : Kind::generic;
    return r;
}

QString sentence(Kind kind, MacLanguage language)
{
    for (const Sentence &s : sentences()) {
        if (s.kind == kind)
            return QString::fromUtf8(language == MacLanguage::zh ? s.zh : s.en);
    }
    // A kind without a row gives an empty sentence. Kind::none has no row, which is why
    // fromException() replaces it with generic before wording.
    return {};
}

namespace {
UserError worded(const Reading &reading, MacLanguage language)
{
    UserError out;
    out.sentence = sentence(reading.kind, language);
    out.detail = reading.detail;
    // A detail that says no more than the sentence is left out.
    if (out.detail.compare(out.sentence, Qt::CaseInsensitive) == 0)
        out.detail.clear();
    return out;
}
} // namespace

UserError fromText(const QString &text, MacLanguage language)
{
    return worded(read(text), language);
}

// Code and message arrive apart, so the text rules of read() are not used and the code alone
// decides the kind, whatever the message says. An empty message is replaced by the code as given.
UserError fromGateway(const QString &code, const QString &message, const std::optional<Json> &details, MacLanguage language)
{
    Q_UNUSED(details);
    Reading r;
    r.kind = kindOfGatewayCode(code);
    r.code = code;
    r.detail = cleanDetail(message);
    if (r.detail.isEmpty())
        r.detail = code;
    return worded(r, language);
}

UserError fromException(const std::exception &error, MacLanguage language)
{
    // A GatewayError carries its code as a field, so it is handled before the text rules and does
    // not depend on how the error prints itself.
    if (auto gateway = dynamic_cast<const GatewayError *>(&error))
        return fromGateway(gateway->code(), gateway->message(), gateway->details(), language);
    Reading r = read(errorText(error));
    // The exception's type fills in where the text says too little: a TimeoutError whose words fit
    // no rule becomes timeout, while a more exact kind found in the text, such as serverTimeout,
    // is kept.
    if (dynamic_cast<const TimeoutError *>(&error) && (r.kind == Kind::generic || r.kind == Kind::none))
        r.kind = Kind::timeout;
    // Even an exception with blank text must get a sentence to show.
    if (r.kind == Kind::none)
        r.kind = Kind::generic;
    return worded(r, language);
}

// Rethrows to reach the exception object and hands a std::exception to the overload above. A null
// pointer, or a thrown value of another type, falls through to the generic sentence without a
// detail.
UserError fromException(std::exception_ptr error, MacLanguage language)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return fromException(e, language);
    } catch (...) {
    }
    return UserError{sentence(Kind::generic, language), QString()};
}

const QList<ScreenText> &screenTexts()
{
    static const QList<ScreenText> table = {
        {"errorDetails", "Details", "详细信息"},
        {"errorHideDetails", "Hide details", "收起详细信息"},
        {"errorLabel", "Error", "错误"},
    };
    return table;
}

} // namespace user_error
