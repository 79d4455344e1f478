/*
 * Parses and prints JSON through nlohmann::ordered_json and reads loosely typed values without
 * throwing on a type mismatch. Both parse functions scan the raw bytes for depth first, so the
 * library only sees documents within the limit. For reading, field does the lookup behind at and
 * firstText, and textOf the conversion behind textOr, nonEmptyText and firstText. The readers take
 * a value, not a key, so callers usually pass them the result of at, which stands in a null for a
 * missing member.
 */
#include "core/json.h"

#include "core/errors.h"

#include <cmath>
#include <limits>

namespace json {

// Brackets are counted without checking that they match. For text the parser would accept the
// count is exact; a stray closer can take it below zero, but the parser rejects such a document
// itself.
bool nestedDeeperThan(QByteArrayView bytes, int limit)
{
    int depth = 0;
    bool inString = false;
    const qsizetype size = bytes.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char c = bytes[i];
        if (inString) {
            if (c == '\\')
                ++i; // the escaped character cannot end the string
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // Counted before the comparison: with a limit of 2, "[[" passes and the third "[" in
            // "[[[" ends the scan.
            if (++depth > limit)
                return true;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

Json parse(QByteArrayView bytes)
{
    if (nestedDeeperThan(bytes))
        throw VeltrioError(QStringLiteral("FormatException: JSON nested deeper than %1 levels").arg(kMaxDepth));
    // Library exceptions are turned into VeltrioError here, so callers need to catch only that
    // type for bad input.
    try {
        return Json::parse(bytes.begin(), bytes.end());
    } catch (const Json::exception &e) {
        throw VeltrioError(QStringLiteral("FormatException: ") + QString::fromUtf8(e.what()));
    }
}

std::optional<Json> tryParse(QByteArrayView bytes)
{
    if (nestedDeeperThan(bytes))
        return std::nullopt;
    // The last argument turns exceptions off; a syntax error then comes back as a discarded value.
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

QString dump(const Json &value, int indent)
{
    // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler
    // would throw. The false before it leaves non-ASCII characters unescaped.
    return QString::fromStdString(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

QByteArray dumpBytes(const Json &value, int indent)
{
    return QByteArray::fromStdString(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

const Json *field(const Json &obj, std::string_view key)
{
    if (!obj.is_object())
        return nullptr;
    auto it = obj.find(key);
    // The pointer leads into obj itself, so it lasts only while obj lives and is not changed.
    return it == obj.end() ? nullptr : &*it;
}

const Json &at(const Json &obj, std::string_view key)
{
    // One shared null serves every miss, so the returned reference never dangles on absence.
    // Lookups can be nested: at(at(x, "a"), "b") gives null when "a" is missing, because null is
    // not an object either.
    static const Json null;
    const Json *f = field(obj, key);
    return f ? *f : null;
}

std::optional<QString> textOf(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
        return std::nullopt;
    case Json::value_t::string:
        return value.get<QString>();
    default:
        return dump(value);
    }
}

// An empty string counts as text and is returned as it is; only null brings in the fallback.
QString textOr(const Json &value, const QString &fallback)
{
    auto t = textOf(value);
    return t ? *t : fallback;
}

std::optional<QString> nonEmptyText(const Json &value)
{
    auto t = textOf(value);
    if (!t)
        return std::nullopt;
    QString trimmed = t->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

std::optional<QString> firstText(const Json &obj, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys) {
        const Json *f = field(obj, key);
        // The first member that is not null decides, even with empty text: for {"a": null, "b":
        // ""} and the keys a, b the result is "".
        if (f && !f->is_null())
            return textOf(*f);
    }
    return std::nullopt;
}

namespace {
// The number truncated, when the result fits a qint64 (converting one that does not is undefined).
std::optional<qint64> truncatedInt(double d)
{
    if (!std::isfinite(d))
        return std::nullopt;
    const double t = std::trunc(d);
    // -2^63 is representable; 2^63 is the first value that is not.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0)
        return std::nullopt;
    return static_cast<qint64>(t);
}
} // namespace

std::optional<qint64> readInt(const Json &value)
{
    // Must come before the is_number_integer test, which also holds for unsigned numbers:
    // 9223372036854775808 would otherwise be converted to a negative value.
    if (value.is_number_unsigned()) {
        const quint64 n = value.get<quint64>();
        if (n > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(n);
    }
    if (value.is_number_integer())
        return value.get<qint64>();
    if (value.is_number_float())
        return truncatedInt(value.get<double>());
    if (value.is_string()) {
        QString text = value.get<QString>().trimmed();
        bool ok = false;
        qint64 n = text.toLongLong(&ok);
        if (ok)
            return n;
        double d = text.toDouble(&ok);
        if (ok)
            return truncatedInt(d);
    }
    return std::nullopt;
}

bool readFlag(const Json &value)
{
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number())
        return value.get<double>() != 0.0;
    if (value.is_string()) {
        QString t = value.get<QString>().trimmed().toLower();
        return t == u"true" || t == u"1" || t == u"yes";
    }
    return false;
}

QStringList stringList(const Json &value)
{
    QStringList out;
    if (!value.is_array())
        return out;
    for (const auto &item : value) {
        // Other item types are skipped, not converted: [" a ", 1, ""] gives just "a".
        if (!item.is_string())
            continue;
        QString t = item.get<QString>().trimmed();
        if (!t.isEmpty())
            out << t;
    }
    return out;
}

QString shortJson(const Json &value)
{
    QString text = dump(value, 2);
    // Counts UTF-16 units, without the dots, so the result has at most 2003. Text that was cut is
    // for reading and no longer parses.
    constexpr qsizetype kLimit = 2000;
    if (text.size() > kLimit)
        return text.left(kLimit) + QStringLiteral("...");
    return text;
}

} // namespace json
