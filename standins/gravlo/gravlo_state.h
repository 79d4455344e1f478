#pragma once
// The stand-in gateway's state directory, shared by the daemon and the `gravlo` tool:
//   config.json   the configuration (dotted paths, see ConfigPath)
//   devices.json  paired devices and pending pairing requests
//   sessions.json chat sessions with their history (written by the daemon only)
//   skills/       one folder per skill with a SKILL.md
//   gateway.pid   the running daemon ({pid, host, port}); logs/gateway.log its output
// Every read goes to the file, so a change made by the tool is seen by a running daemon at once.
// Writes are atomic and the files are readable by their owner only.
#include "core/json.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace standin {

inline constexpr auto kRedacted = "__GRAVLO_REDACTED__";
inline constexpr quint16 kDefaultPort = 18789;
inline constexpr auto kDefaultHost = "127.0.0.1";
inline constexpr auto kMainSessionKey = "agent:main:main";
inline constexpr auto kVersion = "0.9.0-standin";

namespace ConfigPath {
// The segments of a dotted path; throws ArgumentError for an empty path or segment.
QStringList split(const QString &path);
// The value at `path`, or nullptr.
const Json *find(const Json &root, const QString &path);
// Sets the value, creating objects on the way; throws VeltrioError when a step is not an object.
void set(Json &root, const QString &path, Json value);
// Removes the value; false when it was not there.
bool unset(Json &root, const QString &path);
// A secret kept as an environment reference is written "${NAME}"; the name, or none.
std::optional<QString> envReference(const Json &value);
// The value with every environment reference replaced by kRedacted.
Json redacted(const Json &value);
// The text of a value (a string, or a number's text form), an environment reference resolved from
// this process's environment; none when it is empty or the variable is unset or empty.
std::optional<QString> resolveSecret(const Json &value);
} // namespace ConfigPath

// Settings the daemon reads at each use, with their defaults.
struct GatewaySettings
{
    std::optional<QString> token;          // gateway.auth.token, resolved
    // A token is configured (even when its environment variable is unset: then nobody gets in).
    bool tokenConfigured = false;
    QStringList autoApproveCidrs;          // gateway.nodes.pairing.autoApproveCidrs
    bool grantApprovalsScope = true;       // gateway.auth.grantApprovalsScope
    qint64 maxSignatureAgeMs = 5 * 60'000; // gateway.auth.maxSignatureAgeMs
    int chunkDelayMs = 15;                 // assistant.chunkDelayMs
    int chunkChars = 24;                   // assistant.chunkChars
    int slowFactor = 10;                   // assistant.slowFactor (the !slow directive)
    bool streamChatEvents = true;          // assistant.streamChatEvents
    QString defaultModel;                  // agents.defaults.model (text or {primary})
    QString imageModel;                    // agents.defaults.imageModel
    double timeScale = 1.0;                // scheduler.timeScale (1 .. 10000): how fast the scheduler's clock runs
    qint64 approvalTimeoutMs = 10 * 60'000; // approvals.timeoutMs: an approval not answered by then expires

    static GatewaySettings from(const Json &config);
};

class StateDir
{
public:
    explicit StateDir(QString root);
    // --state-dir when given, else GRAVLO_HOME, else HOME + "/.gravlo".
    static QString resolveRoot(const std::optional<QString> &flag);

    const QString &root() const { return m_root; }
    QString file(const QString &name) const { return m_root + u'/' + name; }

    // Creates the folder (owner only) with a default configuration and demo skills on first use.
    void ensure() const;

    Json readConfig() const;
    void writeConfig(const Json &config) const;
    GatewaySettings settings() const { return GatewaySettings::from(readConfig()); }

    // {"paired": [...], "pending": [...]}
    Json readDevices() const;
    void writeDevices(const Json &devices) const;

    Json readSessions() const;
    void writeSessions(const Json &sessions) const;

    // Runs `fn` holding the lock that daemon and tool share for read-modify-write of the files.
    void withLock(const std::function<void()> &fn) const;

private:
    Json readJsonFile(const QString &name, Json fallback) const;
    void writeJsonFile(const QString &name, const Json &value) const;

    QString m_root;
};

// A device id is the lower-case hex SHA-256 of the raw public key.
QString sha256Hex(const QByteArray &bytes);
QByteArray base64UrlDecode(const QString &text, bool *ok = nullptr);
QString base64UrlEncode(const QByteArray &bytes);
// `prefix` + `bytes` random bytes in base64url without padding.
QString randomToken(const QString &prefix, int bytes = 32);
// Constant-time comparison of two secrets.
bool secretEquals(const QString &a, const QString &b);

} // namespace standin
