/*
 * Keeps the gateway's configuration, devices and sessions as JSON files under one root directory
 * and turns the configuration into typed settings. Dotted paths are walked through the JSON tree
 * by ConfigPath, which GatewaySettings::from uses to look up each setting. StateDir caches
 * nothing: a change means reading a whole document, editing the copy and writing it back. The read
 * and write methods take no lock themselves, so a caller that changes a file wraps all three steps
 * in withLock. The hashing, base64url and token helpers at the end do not depend on the state
 * directory.
 */
#include "gravlo/gravlo_state.h"

#include "core/app_paths.h"
#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QRegularExpression>
#include <cmath>
#include <sodium.h>

namespace standin {

namespace ConfigPath {

// Only the path as a whole is trimmed. Splitting keeps empty parts, which is how "a..b" and "a."
// are caught below. A dot has no escape, so a key containing one cannot be addressed.
QStringList split(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        throw ArgumentError(QStringLiteral("config path must not be empty"));
    const QStringList parts = trimmed.split(u'.');
    for (const QString &p : parts) {
        if (p.isEmpty())
            throw ArgumentError(QStringLiteral("config path has an empty segment: ") + trimmed);
    }
    return parts;
}

// The result points into `root`, so it is good only while that document lives and stays unchanged.
// A malformed path throws instead of giving nullptr.
const Json *find(const Json &root, const QString &path)
{
    const Json *node = &root;
    for (const QString &part : split(path)) {
        node = json::field(*node, part.toStdString());
        if (!node)
            return nullptr;
    }
    return node;
}

// A root that is not an object is replaced by an empty one. With {"a": 5}, setting "a.b" throws,
// and the document is then still as it was: once one step has been created, all later steps are
// missing too and get created.
void set(Json &root, const QString &path, Json value)
{
    const QStringList parts = split(path);
    if (!root.is_object())
        root = Json::object();
    Json *node = &root;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const std::string key = parts[i].toStdString();
        // A null step counts as missing and becomes an object; any other non-object is kept and
        // leads to the throw below.
        if (!node->contains(key) || (*node)[key].is_null())
            (*node)[key] = Json::object();
        node = &(*node)[key];
        if (!node->is_object())
            throw VeltrioError(QStringLiteral("Cannot set %1: %2 is not an object")
                                   .arg(path, parts.mid(0, i + 1).join(u'.')));
    }
    (*node)[parts.last().toStdString()] = std::move(value);
}

// Parents left empty by the removal stay in place.
bool unset(Json &root, const QString &path)
{
    const QStringList parts = split(path);
    Json *node = &root;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        // This test must come before operator[], which would insert a null for a missing key and
        // so change the document during a failed removal.
        if (!node->is_object() || !node->contains(parts[i].toStdString()))
            return false;
        node = &(*node)[parts[i].toStdString()];
    }
    return node->is_object() && node->erase(parts.last().toStdString()) > 0;
}

// The whole trimmed text must be the reference: "${HOME}" gives HOME, while "x${HOME}" gives none.
std::optional<QString> envReference(const Json &value)
{
    static const QRegularExpression re(QStringLiteral("^\\$\\{([A-Za-z_][A-Za-z0-9_]*)\\}$"));
    if (!value.is_string())
        return std::nullopt;
    const auto m = re.match(value.get<QString>().trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1);
}

// Recurses through objects and arrays, keeping keys and order of items. The test is on the form of
// a value, not on its key, so anything but a reference is copied as it stands.
Json redacted(const Json &value)
{
    if (envReference(value))
        return kRedacted;
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[it.key()] = redacted(it.value());
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto &item : value)
            out.push_back(redacted(item));
        return out;
    }
    return value;
}

// Booleans, null, objects and arrays leave the text empty and so give none. The variable's content
// is final: if it looks like a reference itself, it is not resolved again.
std::optional<QString> resolveSecret(const Json &value)
{
    QString text;
    if (auto name = envReference(value))
        text = qEnvironmentVariable(name->toUtf8().constData()).trimmed();
    else if (value.is_string() || value.is_number())
        text = json::textOr(value).trimmed();
    if (text.isEmpty())
        return std::nullopt;
    return text;
}

} // namespace ConfigPath

namespace {

// Accepts a model as plain text or as an object; an object with none of the listed keys gives
// empty text.
QString modelText(const Json &value)
{
    if (value.is_object())
        return json::firstText(value, {"primary", "model", "id"}).value_or(QString()).trimmed();
    return json::textOr(value).trimmed();
}

// A missing or unreadable number gives the fallback, but one out of range is moved to the nearest
// bound: for chunkChars, 0 becomes 1 and 250000 becomes 100000. Clamping happens in 64 bits before
// the cast, so a huge number cannot wrap. `lo` must not exceed `hi`.
int intSetting(const Json &config, const char *path, int fallback, int lo, int hi)
{
    const Json *v = ConfigPath::find(config, QString::fromLatin1(path));
    if (!v)
        return fallback;
    auto n = json::readInt(*v);
    if (!n)
        return fallback;
    return int(std::clamp<qint64>(*n, lo, hi));
}

bool flagSetting(const Json &config, const char *path, bool fallback)
{
    const Json *v = ConfigPath::find(config, QString::fromLatin1(path));
    if (!v || v->is_null())
        return fallback;
    return json::readFlag(*v);
}

// Pairs of folder name and SKILL.md text, which ensure() writes out together with the first
// config.json.
const char *kDefaultSkills[][2] = {
    {"summarize", "---\nname: summarize\ndescription: Summarise a file, a folder or the conversation so far.\n"
                  "user-invocable: true\n---\n\nRead the material and answer with a short summary.\n"},
    {"weather", "---\nname: weather\ndescription: Look up the weather forecast for a place.\nuser-invocable: true\n"
                "requires-bins: weather-cli\nrequires-env: WEATHER_API_KEY\n---\n\nAsk the weather service.\n"},
};

} // namespace

GatewaySettings GatewaySettings::from(const Json &config)
{
    GatewaySettings s;
    if (const Json *t = ConfigPath::find(config, QStringLiteral("gateway.auth.token"))) {
        s.token = ConfigPath::resolveSecret(*t);
        // The second test matters when the reference's variable is unset: the token is then none,
        // yet it must not look as if no token had been asked for.
        s.tokenConfigured = s.token.has_value() || ConfigPath::envReference(*t).has_value();
    }
    if (const Json *c = ConfigPath::find(config, QStringLiteral("gateway.nodes.pairing.autoApproveCidrs"))) {
        // The list may be a JSON array or one comma-separated text, where empty pieces are
        // dropped, so a trailing comma adds no entry.
        if (c->is_array())
            s.autoApproveCidrs = json::stringList(*c);
        else if (auto text = json::nonEmptyText(*c))
            s.autoApproveCidrs = text->split(u',', Qt::SkipEmptyParts);
    }
    s.grantApprovalsScope = flagSetting(config, "gateway.auth.grantApprovalsScope", true);
    if (const Json *v = ConfigPath::find(config, QStringLiteral("gateway.auth.maxSignatureAgeMs"))) {
        // Zero and negative numbers are ignored here, not clamped, so the default of five minutes
        // stays.
        if (auto n = json::readInt(*v); n && *n > 0)
            s.maxSignatureAgeMs = *n;
    }
    s.chunkDelayMs = intSetting(config, "assistant.chunkDelayMs", s.chunkDelayMs, 0, 600'000);
    s.chunkChars = intSetting(config, "assistant.chunkChars", s.chunkChars, 1, 100'000);
    s.slowFactor = intSetting(config, "assistant.slowFactor", s.slowFactor, 1, 1000);
    s.streamChatEvents = flagSetting(config, "assistant.streamChatEvents", true);
    if (const Json *m = ConfigPath::find(config, QStringLiteral("agents.defaults.model")))
        s.defaultModel = modelText(*m);
    if (const Json *m = ConfigPath::find(config, QStringLiteral("agents.defaults.imageModel")))
        s.imageModel = modelText(*m);
    if (const Json *v = ConfigPath::find(config, QStringLiteral("scheduler.timeScale"))) {
        // Text that is no number converts to 0 and is then rejected by the lower bound.
        double scale = v->is_number() ? v->get<double>() : json::textOr(*v).toDouble();
        // Without the finite test, an infinite value would pass and be cut to 10000. A scale of
        // 0.5 is dropped and leaves 1.0, while 50000 becomes 10000.
        if (std::isfinite(scale) && scale >= 1.0)
            s.timeScale = std::min(scale, 10'000.0);
    }
    if (const Json *v = ConfigPath::find(config, QStringLiteral("approvals.timeoutMs"))) {
        // The cap is seven days, 604,800,000 ms.
        if (auto n = json::readInt(*v); n && *n > 0)
            s.approvalTimeoutMs = std::min<qint64>(*n, 7LL * 24 * 3600 * 1000);
    }
    return s;
}

StateDir::StateDir(QString root) : m_root(QDir::cleanPath(std::move(root))) {}

// A blank flag or variable counts as not given. Relative paths are fixed against the current
// directory here, so a later change of directory does not move the state.
QString StateDir::resolveRoot(const std::optional<QString> &flag)
{
    if (flag && !flag->trimmed().isEmpty())
        return QDir(flag->trimmed()).absolutePath();
    const QString env = qEnvironmentVariable("GRAVLO_HOME").trimmed();
    if (!env.isEmpty())
        return QDir(env).absolutePath();
    return AppPaths::home() + QStringLiteral("/.gravlo");
}

// The existence of config.json marks first use. While it exists, a deleted demo skill is not
// brought back.
void StateDir::ensure() const
{
    QDir dir(m_root);
    if (!dir.exists() && !QDir().mkpath(m_root))
        throw VeltrioError(QStringLiteral("Cannot create state directory ") + m_root);
    QFile::setPermissions(m_root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The existence check runs under the lock, so two processes starting together cannot both
    // write the defaults.
    withLock([&] {
        if (!QFile::exists(file(QStringLiteral("config.json")))) {
            Json config = Json::object();
            ConfigPath::set(config, QStringLiteral("gateway.bind"), kDefaultHost);
            ConfigPath::set(config, QStringLiteral("gateway.port"), kDefaultPort);
            // The part before the slash matches the provider key set below, and the rest matches
            // the id in its model list; change them together.
            ConfigPath::set(config, QStringLiteral("agents.defaults.model"), "gravlo/scripted-1");
            Json provider = {{"baseUrl", "builtin:scripted"},
                             {"api", "scripted"},
                             {"models", Json::array({Json{{"id", "scripted-1"},
                                                          {"name", "Scripted assistant"},
                                                          {"input", Json::array({"text"})}}})}};
            ConfigPath::set(config, QStringLiteral("models.providers.gravlo"), provider);
            writeJsonFile(QStringLiteral("config.json"), config);
            for (const auto &skill : kDefaultSkills) {
                const QString path = file(QStringLiteral("skills/%1/SKILL.md").arg(QLatin1String(skill[0])));
                AppPaths::writeFileAtomic(path, QByteArray(skill[1]));
            }
        }
    });
}

// Missing or blank content gives the fallback, but damaged JSON throws, so a caller cannot mistake
// it for an empty document and write over it.
Json StateDir::readJsonFile(const QString &name, Json fallback) const
{
    auto bytes = AppPaths::readFile(file(name));
    if (!bytes || bytes->trimmed().isEmpty())
        return fallback;
    auto value = json::tryParse(*bytes);
    if (!value || !value->is_object())
        throw VeltrioError(QStringLiteral("%1 is not a JSON object").arg(file(name)));
    return *value;
}

void StateDir::writeJsonFile(const QString &name, const Json &value) const
{
    const QString path = file(name);
    QString error;
    if (!AppPaths::writeFileAtomic(path, json::dumpBytes(value, 2) + '\n', &error))
        throw VeltrioError(QStringLiteral("Cannot write %1: %2").arg(path, error));
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

Json StateDir::readConfig() const { return readJsonFile(QStringLiteral("config.json"), Json::object()); }
void StateDir::writeConfig(const Json &config) const { writeJsonFile(QStringLiteral("config.json"), config); }

// Both lists are arrays in the result, so callers can use them unchecked: {} comes back with empty
// "paired" and "pending". The repair is in the returned copy; the file changes only through
// writeDevices.
Json StateDir::readDevices() const
{
    Json d = readJsonFile(QStringLiteral("devices.json"), Json::object());
    if (!d.contains("paired") || !d["paired"].is_array())
        d["paired"] = Json::array();
    if (!d.contains("pending") || !d["pending"].is_array())
        d["pending"] = Json::array();
    return d;
}
void StateDir::writeDevices(const Json &devices) const { writeJsonFile(QStringLiteral("devices.json"), devices); }

Json StateDir::readSessions() const
{
    Json s = readJsonFile(QStringLiteral("sessions.json"), Json::object());
    if (!s.contains("sessions") || !s["sessions"].is_array())
        s["sessions"] = Json::array();
    return s;
}
void StateDir::writeSessions(const Json &sessions) const { writeJsonFile(QStringLiteral("sessions.json"), sessions); }

// The lock is released when `lock` goes out of scope, also if `fn` throws. `fn` must not call
// withLock or ensure() on the same directory, as the second lock would wait for the first.
void StateDir::withLock(const std::function<void()> &fn) const
{
    QDir().mkpath(m_root);
    QLockFile lock(file(QStringLiteral(".lock")));
    // A lock older than ten seconds may be taken for stale by another process, so `fn` has to be
    // short.
    lock.setStaleLockTime(10'000);
    if (!lock.tryLock(10'000))
        throw VeltrioError(QStringLiteral("State directory is locked: ") + m_root);
    fn();
}

QString sha256Hex(const QByteArray &bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(bytes.constData()), quint64(bytes.size()));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex());
}

// Empty bytes can mean failure or empty input; only `ok` tells them apart. Without the abort flag,
// invalid characters would be skipped silently.
QByteArray base64UrlDecode(const QString &text, bool *ok)
{
    auto result = QByteArray::fromBase64Encoding(text.trimmed().toLatin1(),
                                                 QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (ok)
        *ok = bool(result);
    return result ? *result : QByteArray();
}

QString base64UrlEncode(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Unpadded base64url carries 6 bits per character, so the default 32 bytes add 43 characters to
// the prefix.
QString randomToken(const QString &prefix, int bytes)
{
    QByteArray buf(bytes, Qt::Uninitialized);
    randombytes_buf(buf.data(), size_t(buf.size()));
    return prefix + base64UrlEncode(buf);
}

bool secretEquals(const QString &a, const QString &b)
{
    const QByteArray x = a.toUtf8();
    const QByteArray y = b.toUtf8();
    // sodium_memcmp reads the same number of bytes from both buffers, so the lengths must be equal
    // first. They are UTF-8 byte counts, not characters.
    if (x.size() != y.size())
        return false;
    return sodium_memcmp(x.constData(), y.constData(), size_t(x.size())) == 0;
}

} // namespace standin
