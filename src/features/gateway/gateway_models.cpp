/*
 * Reads chat messages from two kinds of JSON, the app's own stored form and the gateway's looser
 * payloads, and writes the stored form. The fromJson and toJson methods are a pair for storage. In
 * chat_payload, messageFromGravloChatPayload and messageFromSessionEvent find the message inside
 * an event and pass it to messageFromPayload, which gets its parts from messageParts and its time
 * from messageCreatedAtFromPayload. Content blocks go through partFromContentBlock, with
 * contentText flattening nested values to text. Messages with nothing to show come back as none.
 */
#include "features/gateway/gateway_models.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <array>

namespace {
// Serves both directions, partKindName and partKindFromName. The names are written to stored
// messages, so changing one makes older entries read back as text parts.
constexpr std::array<std::pair<MobileChatPartKind, const char *>, 5> kKindNames{{
    {MobileChatPartKind::text, "text"},
    {MobileChatPartKind::thinking, "thinking"},
    {MobileChatPartKind::toolCall, "toolCall"},
    {MobileChatPartKind::toolResult, "toolResult"},
    {MobileChatPartKind::unknown, "unknown"},
}};

bool isBlank(const std::optional<QString> &text) { return !text || text->trimmed().isEmpty(); }
// Leaves the key out when there is no value, instead of writing null.
void putIf(Json &obj, const char *key, const std::optional<QString> &value)
{
    if (value)
        obj[key] = *value;
}
} // namespace

QString partKindName(MobileChatPartKind kind)
{
    for (const auto &[k, name] : kKindNames)
        if (k == kind)
            return QString::fromLatin1(name);
    return QStringLiteral("text");
}

QString partKindText(MobileChatPartKind kind) { return QStringLiteral("MobileChatPartKind.") + partKindName(kind); }

std::optional<MobileChatPartKind> partKindFromName(const QString &name)
{
    for (const auto &[k, n] : kKindNames)
        if (name == QLatin1String(n))
            return k;
    return std::nullopt;
}

Json MobileChatPart::toJson() const
{
    Json out = Json::object();
    out["kind"] = partKindName(kind);
    out["text"] = text;
    putIf(out, "title", title);
    putIf(out, "rawType", rawType);
    putIf(out, "name", name);
    putIf(out, "toolUseId", toolUseId);
    if (isError)
        out["isError"] = true;
    putIf(out, "summary", summary);
    return out;
}

std::optional<MobileChatPart> MobileChatPart::fromJson(const Json &value)
{
    if (!value.is_object())
        return std::nullopt;
    MobileChatPart part;
    // An unknown or missing kind name does not lose the part; it is kept as text.
    part.kind = partKindFromName(json::textOr(json::at(value, "kind"))).value_or(MobileChatPartKind::text);
    part.text = json::textOr(json::at(value, "text"));
    part.title = json::textOf(json::at(value, "title"));
    part.name = json::textOf(json::at(value, "name"));
    part.summary = json::textOf(json::at(value, "summary"));
    part.rawType = json::textOf(json::at(value, "rawType"));
    part.toolUseId = json::textOf(json::at(value, "toolUseId"));
    part.isError = json::readFlag(json::at(value, "isError"));
    // A part needs something to show: a tool call with only a name or a summary is kept, one with
    // only a toolUseId or rawType is dropped.
    if (part.text.trimmed().isEmpty() && isBlank(part.title) && isBlank(part.name) && isBlank(part.summary))
        return std::nullopt;
    return part;
}

QString MobileChatMessage::text() const
{
    QStringList texts;
    texts.reserve(parts.size());
    for (const auto &p : parts)
        texts << p.text;
    return texts.join(u'\n').trimmed();
}

// An unset change keeps the present value, so optional fields such as finishReason can be replaced
// here but not cleared.
MobileChatMessage MobileChatMessage::copyWith(const Changes &c) const
{
    MobileChatMessage m = *this;
    if (c.id)
        m.id = c.id;
    if (c.idempotencyKey)
        m.idempotencyKey = c.idempotencyKey;
    if (c.isStreaming)
        m.isStreaming = *c.isStreaming;
    if (c.seq)
        m.seq = c.seq;
    if (c.finishReason)
        m.finishReason = c.finishReason;
    if (c.parts)
        m.parts = *c.parts;
    if (c.createdAt)
        m.createdAt = *c.createdAt;
    return m;
}

// The suffix carries the zone: "Z" for UTC, the offset for times with a fixed offset. Other times
// get no suffix, which parseIso reads back as local time.
QString isoText(const QDateTime &value)
{
    if (value.timeSpec() == Qt::UTC)
        return value.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
    if (value.timeSpec() == Qt::OffsetFromUTC)
        return value.toString(Qt::ISODateWithMs);
    return value.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QDateTime parseIso(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {};
    // Tries the strict forms first and loosens step by step; the result is invalid when none fits,
    // so callers have to test isValid().
    QDateTime dt = QDateTime::fromString(t, Qt::ISODateWithMs);
    if (!dt.isValid())
        dt = QDateTime::fromString(t, Qt::ISODate);
    if (!dt.isValid()) {
        // Fractions longer than milliseconds ("...05.123456Z") and a blank instead of "T".
        QString s = t;
        // Index 10 is the place right after "yyyy-MM-dd", so only the blank between date and time
        // is replaced.
        if (s.size() > 10 && s[10] == u' ')
            s[10] = u'T';
        // Keeps three digits and drops the rest without rounding: ".123456Z" becomes ".123Z".
        static const QRegularExpression frac(QStringLiteral("(\\.\\d{3})\\d+"));
        s.replace(frac, QStringLiteral("\\1"));
        dt = QDateTime::fromString(s, Qt::ISODateWithMs);
    }
    if (!dt.isValid()) {
        // A date that can be read on its own stands for the start of that day in local time.
        const QDate d = QDate::fromString(t, Qt::ISODate);
        if (d.isValid())
            dt = d.startOfDay();
    }
    return dt;
}

Json MobileChatMessage::toJson() const
{
    Json out = Json::object();
    putIf(out, "id", id);
    putIf(out, "idempotencyKey", idempotencyKey);
    out["role"] = role;
    Json list = Json::array();
    for (const auto &p : parts)
        list.push_back(p.toJson());
    out["parts"] = std::move(list);
    out["createdAt"] = isoText(createdAt);
    // Streaming is a passing state and is not stored; fromJson sets it to false as well, whatever
    // the object holds.
    out["isStreaming"] = false;
    if (seq)
        out["seq"] = *seq;
    putIf(out, "finishReason", finishReason);
    return out;
}

std::optional<MobileChatMessage> MobileChatMessage::fromJson(const Json &value, const QDateTime &now)
{
    if (!value.is_object())
        return std::nullopt;
    MobileChatMessage m;
    const Json &parts = json::at(value, "parts");
    if (parts.is_array()) {
        for (const auto &p : parts)
            if (auto part = MobileChatPart::fromJson(p))
                m.parts << *part;
    }
    // Checked before the other fields are read: a message whose parts were all missing or unusable
    // is not restored.
    if (m.parts.isEmpty())
        return std::nullopt;
    m.id = json::textOf(json::at(value, "id"));
    m.idempotencyKey = json::textOf(json::at(value, "idempotencyKey"));
    m.finishReason = json::textOf(json::at(value, "finishReason"));
    m.role = json::textOr(json::at(value, "role"), QStringLiteral("unknown"));
    const QDateTime created = parseIso(json::textOr(json::at(value, "createdAt")));
    // An unreadable time does not drop the message; it takes the caller's `now`.
    m.createdAt = created.isValid() ? created : now;
    const Json &seq = json::at(value, "seq");
    if (seq.is_number_integer())
        m.seq = seq.get<qint64>();
    m.isStreaming = false;
    return m;
}

namespace chat_payload {

// Flattens a value to text by calling itself for list items and joining the non-empty ones with
// line breaks: ["a", {"text": "b"}] gives "a\nb".
QString contentText(const Json &value)
{
    if (value.is_null())
        return {};
    if (value.is_string())
        return value.get<QString>();
    if (value.is_array()) {
        QStringList texts;
        for (const auto &item : value) {
            QString t = contentText(item);
            if (!t.isEmpty())
                texts << t;
        }
        return texts.join(u'\n');
    }
    if (value.is_object()) {
        // The first of these keys that is present and not null decides. When it holds no string
        // the search stops, and the whole object is shown as indented JSON, so {"content": ["x"]}
        // is dumped and not reduced to "x".
        for (const char *key : {"text", "content", "message"}) {
            const Json *f = json::field(value, key);
            if (f && !f->is_null()) {
                if (f->is_string())
                    return f->get<QString>();
                break;
            }
        }
        return json::dump(value, 2);
    }
    return json::textOr(value);
}

QString firstBlockText(const Json &map, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys) {
        // Blank texts are passed over in favour of the next key, but the text that is found is
        // returned untrimmed, with its indentation.
        QString t = contentText(json::at(map, key));
        if (!t.trimmed().isEmpty())
            return t;
    }
    return {};
}

QString shortJson(const Json &value) { return json::shortJson(value); }

std::optional<qint64> readInt(const Json &value)
{
    // Text must be a decimal integer as a whole: "42" gives 42, "42a" gives none.
    if (value.is_string()) {
        bool ok = false;
        const qint64 n = value.get<QString>().toLongLong(&ok);
        return ok ? std::optional<qint64>(n) : std::nullopt;
    }
    if (value.is_number())
        return json::readInt(value);
    return std::nullopt;
}

QString toolTitle(const Json &map, const QString &fallback)
{
    if (auto t = json::firstText(map, {"name", "toolName", "tool_name"}))
        return *t;
    return fallback;
}

QString toolDetail(const Json &map)
{
    // The order of keys matters: a call shows its arguments before any result or output in the
    // same block. When none has text, the short JSON of the block is shown, so there is still
    // something to see.
    QString t = firstBlockText(map, {"arguments", "input", "partialJson", "text", "content", "result", "output"});
    return t.isEmpty() ? shortJson(map) : t;
}

bool isToolCallType(const QString &type)
{
    const QString t = type.trimmed().toLower();
    return t == u"toolcall" || t == u"tool_call" || t == u"tooluse" || t == u"tool_use";
}

bool isToolResultType(const QString &type)
{
    const QString t = type.trimmed().toLower();
    return t == u"toolresult" || t == u"tool_result";
}

// A tool result the gateway marks as failed: `isError` (or `is_error`) set on the result.
static bool toolResultFailed(const Json &result)
{
    return json::readFlag(json::at(result, "isError")) || json::readFlag(json::at(result, "is_error"));
}

MobileChatPart partFromContentBlock(const Json &block)
{
    const std::optional<QString> type = json::textOf(json::at(block, "type"));
    const QString T = type ? type->trimmed().toLower() : QString();
    MobileChatPart part;
    part.rawType = type;
    // The order of these tests is the rule. A `thinking` field makes a block thinking whatever its
    // type says, and the tool types come before the test for a `text` field, since tool blocks may
    // carry one too.
    if (T == u"thinking" || json::field(block, "thinking")) {
        part.kind = MobileChatPartKind::thinking;
        part.text = firstBlockText(block, {"thinking", "text", "content"});
        part.title = QStringLiteral("Thinking");
    } else if (isToolCallType(T)) {
        part.kind = MobileChatPartKind::toolCall;
        part.text = toolDetail(block);
        part.title = toolTitle(block, QStringLiteral("Tool call"));
    } else if (isToolResultType(T)) {
        part.kind = MobileChatPartKind::toolResult;
        part.text = toolDetail(block);
        part.title = toolTitle(block, QStringLiteral("Tool result"));
        part.isError = toolResultFailed(block);
    } else if (T == u"text" || json::field(block, "text")) {
        part.kind = MobileChatPartKind::text;
        part.text = firstBlockText(block, {"text", "content"});
    } else {
        part.kind = MobileChatPartKind::unknown;
        // For types not known here the raw JSON replaces missing text and the type itself becomes
        // the title, so the block stays visible.
        const QString t = firstBlockText(block, {"content", "message", "partialJson"});
        part.text = t.trimmed().isEmpty() ? shortJson(block) : t;
        part.title = (type && !type->isEmpty()) ? *type : QStringLiteral("Message block");
    }
    return part;
}

std::optional<Json> normaliseContentBlock(const Json &value)
{
    // Objects pass through unchanged; other values become a text block, so partFromContentBlock
    // has only one shape to handle. A blank value gives none and is skipped.
    if (value.is_object())
        return value;
    const QString t = contentText(value).trimmed();
    if (t.isEmpty())
        return std::nullopt;
    return Json{{"type", "text"}, {"text", t}};
}

// Goes from the most specific reading to the least: a tool message, a list of blocks, a single
// block, plain content, then other text fields, and at last the raw JSON. Each step that finds
// text returns at once, and the list is never empty.
QList<MobileChatPart> messageParts(const Json &map)
{
    const QString role = json::firstText(map, {"role", "author"}).value_or(QString()).toLower();
    const Json &content = json::at(map, "content");
    // The role decides before the content is looked at, so the whole content of a tool message
    // becomes one result part and is not split into blocks. Name and error flag are taken from the
    // message itself.
    if (role == u"tool" || role == u"toolresult" || role == u"tool_result") {
        MobileChatPart part;
        part.kind = MobileChatPartKind::toolResult;
        part.text = contentText(content).trimmed();
        if (part.text.isEmpty())
            part.text = shortJson(map);
        part.title = toolTitle(map, QStringLiteral("Tool result"));
        part.isError = toolResultFailed(map);
        return {part};
    }
    if (content.is_array()) {
        QList<MobileChatPart> parts;
        for (const auto &item : content) {
            auto block = normaliseContentBlock(item);
            if (!block)
                continue;
            MobileChatPart part = partFromContentBlock(*block);
            // Blocks without visible text are dropped. If that leaves none, the steps below get
            // their turn instead of an empty list being returned.
            if (!part.text.trimmed().isEmpty())
                parts << part;
        }
        if (!parts.isEmpty())
            return parts;
    }
    if (content.is_object()) {
        MobileChatPart part = partFromContentBlock(content);
        if (!part.text.trimmed().isEmpty())
            return {part};
    }
    const QString plain = contentText(content).trimmed();
    if (!plain.isEmpty()) {
        MobileChatPart part;
        part.text = plain;
        return {part};
    }
    for (const char *key : {"text", "message", "thinking"}) {
        const QString t = contentText(json::at(map, key)).trimmed();
        if (t.isEmpty())
            continue;
        MobileChatPart part;
        part.text = t;
        // `key` is a character pointer, so == would compare addresses and not the text.
        if (qstrcmp(key, "thinking") == 0) {
            part.kind = MobileChatPartKind::thinking;
            part.title = QStringLiteral("Thinking");
        }
        return {part};
    }
    MobileChatPart raw;
    raw.kind = MobileChatPartKind::unknown;
    raw.text = shortJson(map);
    raw.title = QStringLiteral("Raw message");
    return {raw};
}

std::optional<QDateTime> messageCreatedAtFromPayload(const Json &map)
{
    // Millisecond fields win over text fields, and within each group creation time comes before
    // general time stamps and update times, so an edited message keeps its original time when both
    // are given.
    for (const char *key : {"createdAtMs", "created_at_ms", "timestampMs", "timestamp_ms", "timeMs", "time_ms",
                            "updatedAtMs", "updated_at_ms"}) {
        const Json &v = json::at(map, key);
        std::optional<qint64> ms;
        if (v.is_number_integer() || v.is_number_unsigned()) {
            ms = json::readInt(v);
        } else if (auto t = json::textOf(v)) {
            bool ok = false;
            const qint64 n = t->toLongLong(&ok);
            if (ok)
                ms = n;
        }
        // Zero and negative values count as not set, and the next key is tried.
        if (ms && *ms > 0)
            return QDateTime::fromMSecsSinceEpoch(*ms).toLocalTime();
    }
    for (const char *key : {"createdAt", "created_at", "timestamp", "time", "updatedAt", "updated_at"}) {
        if (auto t = json::textOf(json::at(map, key))) {
            const QDateTime dt = parseIso(*t);
            if (dt.isValid())
                return dt;
        }
    }
    return std::nullopt;
}

namespace {
// An empty id counts as no id; otherwise unrelated messages would appear to share the id "".
std::optional<QString> nonEmpty(std::optional<QString> t)
{
    if (t && t->isEmpty())
        return std::nullopt;
    return t;
}
} // namespace

std::optional<MobileChatMessage> messageFromPayload(const Json &map, const QDateTime &now, bool useNowWhenMissingTimestamp)
{
    if (!map.is_object())
        return std::nullopt;
    MobileChatMessage m;
    m.id = nonEmpty(json::firstText(map, {"id", "messageId", "message_id", "uuid"}));
    m.idempotencyKey = nonEmpty(json::firstText(map, {"idempotencyKey", "idempotency_key", "clientMessageId", "client_message_id"}));
    m.role = json::firstText(map, {"role", "author"}).value_or(QStringLiteral("unknown"));
    m.parts = messageParts(map);
    bool any = false;
    for (const auto &p : m.parts)
        any = any || !p.text.trimmed().isEmpty();
    if (!any)
        return std::nullopt;
    // Without a time the message gets either `now` or the epoch. The epoch makes a missing time
    // recognisable and sorts the message before those with real times.
    if (auto created = messageCreatedAtFromPayload(map))
        m.createdAt = *created;
    else
        m.createdAt = useNowWhenMissingTimestamp ? now : QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    return m;
}

std::optional<MobileChatMessage> messageFromGravloChatPayload(const Json &payload, const QDateTime &now, bool isStreaming)
{
    const Json &message = json::at(payload, "message");
    if (!message.is_object())
        return std::nullopt;
    const QString runId = json::textOr(json::at(payload, "runId"));
    const std::optional<QString> stopReason = json::textOf(json::at(payload, "stopReason"));
    auto parsed = messageFromPayload(message, now);
    if (!parsed)
        return std::nullopt;
    MobileChatMessage m = *parsed;
    // The run id replaces the message's own id, so the partial and final events of one run give
    // messages with the same id and can be matched.
    if (!runId.isEmpty())
        m.id = runId;
    if (auto seq = readInt(json::at(payload, "seq")))
        m.seq = seq;
    m.isStreaming = isStreaming;
    // Only a finished message has a finish reason; "stop" is assumed when the payload gives none.
    // While streaming, a given stopReason is ignored.
    if (!isStreaming)
        m.finishReason = stopReason ? *stopReason : QStringLiteral("stop");
    return m;
}

bool hasMessageBody(const Json &map)
{
    // An object as content counts as a body even without a text field, because contentText then
    // returns its JSON.
    if (!contentText(json::at(map, "content")).trimmed().isEmpty())
        return true;
    if (!contentText(json::at(map, "text")).trimmed().isEmpty())
        return true;
    const Json &message = json::at(map, "message");
    if (message.is_string())
        return !message.get<QString>().trimmed().isEmpty();
    // The wrapped message is judged by the same rules, so nesting is followed as deep as it goes.
    if (message.is_object())
        return hasMessageBody(message);
    return false;
}

std::optional<MobileChatMessage> messageFromSessionEvent(const Json &payload, const QDateTime &now)
{
    if (payload.is_null())
        return std::nullopt;
    // The first key that holds an object settles the result: when that object gives no message,
    // the later keys and the payload itself are not tried.
    for (const char *key : {"message", "chatMessage", "entry", "item"}) {
        const Json &v = json::at(payload, key);
        if (v.is_object())
            return messageFromPayload(v, now);
    }
    if (!payload.is_object())
        return std::nullopt;
    Json copy = payload;
    // Routing data, not part of the message: left in, it would show up wherever the JSON of the
    // whole map is used as text.
    copy.erase("sessionKey");
    // Needed because messageParts turns any object into at least a "Raw message" part; without
    // this test, events that carry no message would appear in the chat as JSON.
    if (!hasMessageBody(copy))
        return std::nullopt;
    return messageFromPayload(copy, now);
}

} // namespace chat_payload
