#pragma once
// The one JSON type of the system and the lenient readers every payload parser uses.
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>
#include <string_view>

// QString converts to and from a JSON string (UTF-8), so texts go in and out of Json directly:
// Json{{"name", name}}, value.get<QString>(). Reading a non-string throws the type_error that
// get<std::string>() throws. Object keys stay std::string.
template <>
struct nlohmann::adl_serializer<QString> {
    template <typename BasicJson>
    static void to_json(BasicJson &j, const QString &text)
    {
        j = text.toStdString();
    }
    template <typename BasicJson>
    static void from_json(const BasicJson &j, QString &text)
    {
        if (const auto *s = j.template get_ptr<const typename BasicJson::string_t *>())
            text = QString::fromStdString(*s);
        else
            text = QString::fromStdString(j.template get<std::string>()); // throws: not a string
    }
};

using Json = nlohmann::ordered_json;

// Json == QString is true only for a JSON string holding that text. (Without this overload the
// comparison is ambiguous: both sides convert to the other's type.)
inline bool operator==(const Json &value, const QString &text)
{
    return value.is_string() && value.get_ref<const std::string &>() == text.toStdString();
}

namespace json {

// Documents nested deeper than this are malformed input: every reader and writer of the system
// recurses over nesting, and no format it speaks comes anywhere near this depth.
inline constexpr int kMaxDepth = 256;

// Whether the document opens more than `limit` arrays and objects inside each other. A linear scan
// that skips strings; says nothing else about validity.
bool nestedDeeperThan(QByteArrayView bytes, int limit = kMaxDepth);

// Parses a document; throws VeltrioError with the decoder's message on malformed input (a
// document nested deeper than kMaxDepth is malformed).
Json parse(QByteArrayView bytes);
// Parses a document; none on malformed input (including nesting deeper than kMaxDepth).
std::optional<Json> tryParse(QByteArrayView bytes);
// Compact JSON text (indent < 0) or indented text.
QString dump(const Json &value, int indent = -1);
QByteArray dumpBytes(const Json &value, int indent = -1);

// The member `key` of an object, or nullptr when `obj` is not an object or lacks it.
const Json *field(const Json &obj, std::string_view key);
// The member as a JSON value; null when absent.
const Json &at(const Json &obj, std::string_view key);

// Text form of any value: strings as they are, numbers and booleans as written in JSON,
// objects and lists as compact JSON. Null (and absence) has no text form.
std::optional<QString> textOf(const Json &value);
// textOf, or `fallback` when there is none.
QString textOr(const Json &value, const QString &fallback = {});
// The text form when it is non-empty after trimming (returned trimmed), else none.
std::optional<QString> nonEmptyText(const Json &value);
// The text form of the first of `keys` present (not null) in the object.
std::optional<QString> firstText(const Json &obj, std::initializer_list<std::string_view> keys);

// Integer reading: an integer as is, a number truncated, a text that parses as a decimal number.
// None when the result does not fit a qint64.
std::optional<qint64> readInt(const Json &value);
// Flag reading: a boolean as is; a number is true when non-zero; a text is true when, trimmed and
// lower-cased, it is "true", "1" or "yes"; anything else is false.
bool readFlag(const Json &value);
// The string items of a list, each trimmed, blanks dropped, order kept; anything else gives {}.
QStringList stringList(const Json &value);

// The value as JSON indented by two blanks, cut at 2000 characters followed by "...".
QString shortJson(const Json &value);

} // namespace json
