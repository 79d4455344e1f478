#pragma once
// Diagnostics: one line per event with the bracketed tag of its area, and the one place that owns
// every redaction rule. No token, seed or signature may reach a log line or an error text.
#include <QString>
#include <QStringList>
#include <functional>

namespace vlog {

// Area tags, used as prefixes of every line.
inline constexpr auto kGatewaySession = "[GatewaySession] ";
inline constexpr auto kSecurity = "[Security] ";
inline constexpr auto kMacGateway = "[MacGateway] ";
inline constexpr auto kMacChat = "[MacChat] ";
inline constexpr auto kMacConfig = "[MacConfig] ";
inline constexpr auto kRelayBridge = "[RelayBridge] ";
inline constexpr auto kBridgeAutoRecover = "[BridgeAutoRecover] ";
inline constexpr auto kLspError = "[LSP error] ";

// Writes one line: tag + text. `token=` values are masked on the way out as a last line of defence,
// and control characters are escaped, so text from a peer can neither hide in nor forge a line.
void line(const char *tag, const QString &text);
// Writes one line that already carries its tag (or needs none).
void raw(const QString &text);

// Where lines go: the debug console by default. Tests install a sink to read them; the returned
// function restores the previous sink.
using Sink = std::function<void(const QString &)>;
void setSink(Sink sink);
Sink currentSink();

} // namespace vlog

namespace redact {

// Every case-insensitive `token=` value (up to '&' or white space) becomes "token=***".
QString tokens(const QString &text);
// Line breaks, tabs and other control characters written as "\n", "\r", "\t" and "\xHH".
QString controlCharacters(const QString &text);
// The argument after every "--token" becomes "***".
QStringList arguments(const QStringList &args);
// An endpoint label without its query string (everything from the first '?').
QString endpointLabel(const QString &url);
// A device id shortened to its first 12 characters + "..." (ids of 12 or fewer stay whole).
QString deviceId(const QString &id);

} // namespace redact
