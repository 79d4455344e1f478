/*
 * Turns JSON sent by a language server into LSP value records. The readers for diagnostics and
 * locations build on the range reader, which builds on the position reader, so one bad coordinate
 * makes the whole record fail with VeltrioError.
 */
#include "lsp/lsp_models.h"

#include <limits>

namespace {
// The number as an int; none when it does not fit one (a server may send anything).
std::optional<int> intValue(const Json &v)
{
    // Checked before the cast: 2147483648, one above the largest 32-bit int, gives none instead of
    // a wrapped number.
    const auto n = json::readInt(v);
    if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(*n);
}

int requiredInt(const Json &obj, std::string_view key, const char *what)
{
    const Json &v = json::at(obj, key);
    // A string_view need not end in a null byte, so its length is passed along.
    const QString name = QLatin1String(key.data(), key.size());
    // A missing field and one of the wrong type get the same message: {"line": "3"} fails with
    // "Invalid position: line is required".
    if (!v.is_number())
        throw VeltrioError(QStringLiteral("Invalid %1: %2 is required").arg(QLatin1String(what), name));
    const auto n = intValue(v);
    if (!n)
        throw VeltrioError(QStringLiteral("Invalid %1: %2 is out of range").arg(QLatin1String(what), name));
    return *n;
}

std::optional<QString> optionalText(const Json &obj, std::string_view key)
{
    const Json &v = json::at(obj, key);
    return v.is_null() ? std::nullopt : json::textOf(v);
}
} // namespace

LspPosition LspPosition::fromJson(const Json &value)
{
    return LspPosition{requiredInt(value, "line", "position"), requiredInt(value, "character", "position")};
}

LspRange LspRange::fromJson(const Json &value)
{
    // Both keys are checked first because the [] lookups below rely on them being there.
    if (!value.is_object() || !json::field(value, "start") || !json::field(value, "end"))
        throw VeltrioError(QStringLiteral("Invalid range: start and end are required"));
    return LspRange{LspPosition::fromJson(value["start"]), LspPosition::fromJson(value["end"])};
}

LspLocation LspLocation::fromJson(const Json &value)
{
    const Json &uri = json::at(value, "uri");
    if (!uri.is_string())
        throw VeltrioError(QStringLiteral("Invalid location: uri is required"));
    return LspLocation{uri.get<QString>(), LspRange::fromJson(json::at(value, "range"))};
}

LspDiagnostic LspDiagnostic::fromJson(const Json &value)
{
    LspDiagnostic d;
    d.range = LspRange::fromJson(json::at(value, "range"));
    d.message = optionalText(value, "message");
    // A severity that is not a number or does not fit an int is left empty, and the diagnostic is
    // kept.
    const Json &severity = json::at(value, "severity");
    if (severity.is_number())
        d.severity = intValue(severity);
    d.source = optionalText(value, "source");
    return d;
}

LspCompletionItem LspCompletionItem::fromJson(const Json &value)
{
    const Json &label = json::at(value, "label");
    if (label.is_null())
        throw VeltrioError(QStringLiteral("Invalid completion item: label is required"));
    return LspCompletionItem{json::textOr(label), optionalText(value, "detail"), optionalText(value, "insertText")};
}
