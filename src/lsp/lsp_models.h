#pragma once
// LSP value records (field names as in the Language Server Protocol) and the RPC error.
#include "core/errors.h"
#include "core/json.h"

#include <optional>
#include <vector>

struct LspPosition
{
    int line = 0;
    int character = 0;
    Json toJson() const { return Json{{"line", line}, {"character", character}}; }
    // Throws VeltrioError when a field is missing or not a number.
    static LspPosition fromJson(const Json &value);
};

struct LspRange
{
    LspPosition start;
    LspPosition end;
    Json toJson() const { return Json{{"start", start.toJson()}, {"end", end.toJson()}}; }
    static LspRange fromJson(const Json &value);
};

struct LspLocation
{
    QString uri;
    LspRange range;
    Json toJson() const { return Json{{"uri", uri}, {"range", range.toJson()}}; }
    static LspLocation fromJson(const Json &value);
};

struct LspDiagnostic
{
    LspRange range;
    std::optional<QString> message;
    std::optional<int> severity;
    std::optional<QString> source;
    static LspDiagnostic fromJson(const Json &value);
};

struct LspHover
{
    std::optional<QString> contents;
    std::optional<LspRange> range;
};

struct LspCompletionItem
{
    QString label;
    std::optional<QString> detail;
    std::optional<QString> insertText;
    static LspCompletionItem fromJson(const Json &value);
};

struct LspServerCapabilities
{
    bool hover = false;
    bool definition = false;
    bool references = false;
    bool completion = false;
};

struct LspNotification
{
    QString method;
    Json params;
};

// An error answer of a language server. Text form: "LSP RPC error [" + code + "] " + message.
class LspRpcError : public VeltrioError
{
public:
    LspRpcError(qint64 code, const QString &message)
        : VeltrioError(QStringLiteral("LSP RPC error [") + QString::number(code) + QStringLiteral("] ") + message),
          m_code(code), m_message(message) {}
    qint64 code() const { return m_code; }
    QString message() const { return m_message; }

private:
    qint64 m_code;
    QString m_message;
};
