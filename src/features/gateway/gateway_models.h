#pragma once
// Chat records shared by the chat controller, the message cache and the transcript, with their JSON
// form and the tolerant readers that turn the gateway's message payloads into them.
#include "core/json.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

enum class MobileChatPartKind { text, thinking, toolCall, toolResult, unknown };

// "text", "thinking", ...
QString partKindName(MobileChatPartKind kind);
// "MobileChatPartKind." + name.
QString partKindText(MobileChatPartKind kind);
std::optional<MobileChatPartKind> partKindFromName(const QString &name);

struct MobileChatPart
{
    MobileChatPartKind kind = MobileChatPartKind::text;
    QString text;
    std::optional<QString> title{};
    std::optional<QString> rawType{};
    std::optional<QString> name{};
    std::optional<QString> toolUseId{};
    std::optional<QString> summary{};
    // The local error message of a failed send, and a tool result the gateway marked as failed
    // (`isError`, for example a command the operator denied).
    bool isError = false;

    Json toJson() const;
    static std::optional<MobileChatPart> fromJson(const Json &value);
    bool operator==(const MobileChatPart &) const = default;
};

struct MobileChatMessage
{
    std::optional<QString> id{};
    std::optional<QString> idempotencyKey{};
    bool isStreaming = false;
    std::optional<qint64> seq{};
    std::optional<QString> finishReason{};
    QString role = QStringLiteral("unknown");
    QList<MobileChatPart> parts;
    QDateTime createdAt;

    // The texts of all parts joined with "\n", then trimmed.
    QString text() const;

    // Changes made by copying: an argument left empty keeps the old value; the role never changes.
    struct Changes
    {
        std::optional<QString> id{};
        std::optional<QString> idempotencyKey{};
        std::optional<bool> isStreaming{};
        std::optional<qint64> seq{};
        std::optional<QString> finishReason{};
        std::optional<QList<MobileChatPart>> parts{};
        std::optional<QDateTime> createdAt{};
    };
    MobileChatMessage copyWith(const Changes &changes) const;

    Json toJson() const;
    // `now` stands in for a missing or unreadable `createdAt`.
    static std::optional<MobileChatMessage> fromJson(const Json &value, const QDateTime &now);
    bool operator==(const MobileChatMessage &) const = default;
};

// ISO-8601 text of a date-time as held (local without offset, UTC with "Z"), with milliseconds.
QString isoText(const QDateTime &value);
// Parses ISO-8601 date or date-time text; an invalid QDateTime when it does not parse.
QDateTime parseIso(const QString &text);

// Readers of the gateway's message payloads. Pure functions; `now` is the current local time.
namespace chat_payload {

QString contentText(const Json &value);
QString firstBlockText(const Json &map, std::initializer_list<std::string_view> keys);
QString toolTitle(const Json &map, const QString &fallback);
QString toolDetail(const Json &map);
bool isToolCallType(const QString &type);
bool isToolResultType(const QString &type);
bool hasMessageBody(const Json &map);
MobileChatPart partFromContentBlock(const Json &block);
std::optional<Json> normaliseContentBlock(const Json &value);
QList<MobileChatPart> messageParts(const Json &map);
std::optional<QDateTime> messageCreatedAtFromPayload(const Json &map);
std::optional<qint64> readInt(const Json &value);
QString shortJson(const Json &value);

std::optional<MobileChatMessage> messageFromPayload(const Json &map, const QDateTime &now, bool useNowWhenMissingTimestamp = true);
std::optional<MobileChatMessage> messageFromGravloChatPayload(const Json &payload, const QDateTime &now, bool isStreaming = true);
std::optional<MobileChatMessage> messageFromSessionEvent(const Json &payload, const QDateTime &now);

} // namespace chat_payload
