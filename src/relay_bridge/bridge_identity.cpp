// The bridge's identity: the persistent owner id of this machine (kept in a small owner-only file
// next to the app's other support files), the id of each start, and the short forms of ids that
// log lines show.
#include "relay_bridge/bridge_runtime.h"

#include "core/app_paths.h"
#include "core/errors.h"
#include "core/host_info.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <sodium.h>

namespace {

constexpr auto kIdentityFileName = "bridge_identity.json";

// Writes the owner id file, owner-only. The app's support folder is made owner-only too; the
// system's temporary folder is only used, never changed.
bool writeIdentityFile(const QString &path, const QByteArray &bytes, QString *error)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (QDir(dir) != QDir(HostInfo::tempDir()))
        return AppPaths::writeFileAtomic(path, bytes, error);
    // QSaveFile writes beside the target and renames on commit, so a failure on the way leaves an
    // earlier identity file as it was.
    QSaveFile file(path);
    // The permissions are narrowed before the bytes go in, so the id is not written to a file that
    // others may read. A short write counts as a failure, and without the commit the new content
    // is dropped.
    if (!file.open(QIODevice::WriteOnly) || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

// Without a known home folder the file lives in the temporary folder, which writeIdentityFile
// recognises by comparing folders.
QString RelayBridgeRuntime::identityFile()
{
    if (AppPaths::home().isEmpty())
        return HostInfo::tempDir() + u'/' + QLatin1String(kIdentityFileName);
    return AppPaths::supportDir(QStringLiteral("Veltrio")) + u'/' + QLatin1String(kIdentityFileName);
}

// Builds prefix, time in microseconds, process id and 12 random bytes as 16 base64 characters,
// such as "owner-1700000000000000-4321-" plus the random part for nowMs 1700000000000. The
// URL-safe alphabet contains "-" itself, so an id can't be split reliably at its dashes.
QString RelayBridgeRuntime::newRandomId(const QString &prefix, qint64 nowMs)
{
    // A repeated call returns 1, so only a negative result is a failure.
    if (sodium_init() < 0)
        throw VeltrioError(QStringLiteral("libsodium init failed"));
    unsigned char bytes[12];
    randombytes_buf(bytes, sizeof bytes);
    // The length includes the terminating null that fromLatin1 relies on: 17 for 12 bytes.
    char encoded[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(encoded, sizeof encoded, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return prefix + u'-' + QString::number(nowMs * 1000) + u'-' + QString::number(HostInfo::processId()) + u'-'
           + QString::fromLatin1(encoded);
}

QString RelayBridgeRuntime::newBridgeInstanceId() const
{
    return newRandomId(QStringLiteral("instance"), m_clock.nowMs());
}

// An unreadable, malformed or empty stored id is replaced by a new one. If that can't be written,
// it still serves this start, but the next start will make another.
QString RelayBridgeRuntime::loadOrCreateBridgeOwnerId()
{
    const QString path = identityFile();
    QFile file(path);
    if (file.exists()) {
        try {
            if (!file.open(QIODevice::ReadOnly))
                throw VeltrioError(file.errorString());
            const Json content = json::parse(file.readAll());
            if (const auto id = json::nonEmptyText(json::at(content, "bridgeOwnerId"));
                id && json::at(content, "bridgeOwnerId").is_string())
                return *id;
        } catch (...) {
            log(QStringLiteral("bridge owner id read failed: ") + errorText(std::current_exception()));
        }
    }

    const QString id = newRandomId(QStringLiteral("owner"), m_clock.nowMs());
    Json content = Json::object();
    content["bridgeOwnerId"] = id;
    QString error;
    if (!writeIdentityFile(path, json::dumpBytes(content, 2), &error))
        log(QStringLiteral("bridge owner id persist failed: ") + error);
    return id;
}

QString RelayBridgeRuntime::shortId(const QString &id)
{
    return id.size() > 8 ? id.left(8) : id;
}

// Ids under 15 characters stay whole, because the short form is itself 8 + 3 + 4 = 15 long. An
// instance id shows as "instance..." and its last four random characters.
QString RelayBridgeRuntime::shortLogId(const std::optional<QString> &id)
{
    if (!id || id->isEmpty())
        return QStringLiteral("none");
    if (id->size() < 15)
        return *id;
    return id->left(8) + QStringLiteral("...") + id->right(4);
}
