/*
 * Drives the device token store against an in-memory secure store and checks the places an entry
 * can come from: the store's own cache, the secure store under a device and role key, and an
 * earlier JSON file. A load tries them in that order, while a save or a clear changes the secure
 * store and leaves the cache for its key up to date. Building a second store over the same secure
 * store is how a test gets past the cache. The read count shows whether the cache answered, and
 * captured log lines show which path a load took.
 */
#include "core/app_paths.h"
#include "protocol/device_auth_store.h"
#include "support/scoped_home.h"
#include "support/log_capture.h"
#include "support/run_task.h"

#include <QFile>
#include "support/qt_printers.h"

#include <gtest/gtest.h>

using testing_support::LogCapture;
using testing_support::runTask;
using testing_support::ScopedHome;
using testing_support::startTask;
using testing_support::waitUntil;

namespace {

const QString kService = QString::fromLatin1(DeviceAuthStore::kSecureService);
// Already lower case, so it stands unchanged in the keys below. Logs show its first 12 characters,
// 0123456789ab, followed by three dots.
const QString kDevice = QStringLiteral("0123456789abcdef0123456789abcdef");

// A secure store whose reads wait until released, so loads overlap.
class GatedSecureStore : public MemorySecureStore
{
public:
    // The base read runs to its end before the wait, so the value is fixed while the gate is still
    // closed. A save made during the wait cannot change what this read hands back, which is how a
    // load comes to hold a stale value.
    QCoro::Task<std::optional<QString>> read(QString service, QString account) override
    {
        // The value is taken when the read starts and handed out when the gate opens.
        auto value = co_await MemorySecureStore::read(service, account);
        // The local copy of the shared pointer keeps the completer alive while this coroutine is
        // suspended on it, even if the store object goes away first.
        auto gate = m_gate;
        co_await gate->wait();
        co_return value;
    }
    void release() { m_gate->complete(Done{}); }

private:
    std::shared_ptr<Completer<Done>> m_gate = std::make_shared<Completer<Done>>();
};

TEST(DeviceAuthStore, NormalisesKeysAndSanitisesFileNames)
{
    ScopedHome home;
    struct Case
    {
        QString device, role, cacheKey, fileName;
    };
    // Keys are trimmed and lower-cased but otherwise keep their characters. File names go further:
    // in the second case both slashes and the colon become underscores while the dots stay, so
    // dev/../x:1 turns into the single path component dev_.._x_1. In the third, the umlaut gives
    // one underscore although it takes two bytes in UTF-8, and the space gives another, hence __b.
    const Case cases[] = {
        {"ABCdef", "Operator ", "abcdef::operator", "abcdef.operator.json"},
        {" Dev/../X:1 ", "operator", "dev/../x:1::operator", "dev_.._x_1.operator.json"},
        {"ä b", "Node Host", "ä b::node host", "__b.node_host.json"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(DeviceAuthStore::cacheKey(c.device, c.role), c.cacheKey);
        EXPECT_EQ(DeviceAuthStore::debugFilePath(c.device, c.role),
                  AppPaths::controllerDir() + "/device-auth.debug/" + c.fileName);
    }
}

TEST(DeviceAuthStore, SavesCleanedEntryUnderTheNormalisedRole)
{
    ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    DeviceAuthStore store(secure, clock);
    LogCapture logs;
    // Each argument needs cleaning: the role loses its trailing space and capital, the token its
    // outer spaces. Of the four scopes, the empty one and the repeated "a" are dropped and the
    // rest are trimmed and sorted, leaving a and b.
    runTask(store.saveToken(kDevice, QStringLiteral("Operator "),
                            {QStringLiteral(" b"), QStringLiteral("a"), QStringLiteral("a"), QString()},
                            QStringLiteral("  dev-token-1 ")));

    const auto item = secure.peek(kService, kDevice + "::operator");
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, QStringLiteral(R"({"token":"dev-token-1","role":"operator","scopes":["a","b"],"updatedAtMs":%1})")
                         .arg(clock.nowMs()));
    // Served from the cache, without another read.
    const auto entry = runTask(store.loadEntry(kDevice.toUpper()));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->token, QStringLiteral("dev-token-1"));
    EXPECT_EQ(entry->scopes, (QStringList{"a", "b"}));
    // The peek above does not count as a read, so zero proves that the load with the upper-case id
    // and no role reached the entry saved under the lower-case operator key.
    EXPECT_EQ(secure.readCount(), 0);
    // A new store reads it back from the secure store.
    DeviceAuthStore fresh(secure, clock);
    EXPECT_EQ(runTask(fresh.loadToken(kDevice)), QStringLiteral("dev-token-1"));
    EXPECT_EQ(secure.readCount(), 1);
    // The scope count is taken after cleaning, 2 and not the 4 passed in.
    EXPECT_TRUE(logs.contains(QStringLiteral("[Security] deviceAuth keychain save ok device=0123456789ab... role=operator scopes=2")));
    EXPECT_FALSE(logs.contains(QStringLiteral("dev-token-1")));
}

TEST(DeviceAuthStore, TokensRememberTheGatewayThatIssuedThem)
{
    ScopedHome home;
    ManualClock clock;
    MemorySecureStore secure;
    const auto local = *parseGatewayEndpoint(QStringLiteral("ws://127.0.0.1:18789"));
    const auto remote = *parseGatewayEndpoint(QStringLiteral("wss://gw.example.test/path?x=1"));
    {
        // This store lives only for the save, so the endpoint checked below must have travelled
        // through the stored JSON and not through a cache.
        DeviceAuthStore store(secure, clock);
        runTask(store.saveToken(kDevice, QStringLiteral("operator"), {}, QStringLiteral("t"), remote));
    }
    DeviceAuthStore fresh(secure, clock);
    const auto entry = runTask(fresh.loadEntry(kDevice));
    ASSERT_TRUE(entry);
    // Only scheme, host and port are kept: the path and query are dropped and the default wss port
    // 443 is filled in. That is why a URL with an upper-case host, an explicit 443 and another
    // path still counts as the same issuer.
    EXPECT_EQ(entry->endpoint, QStringLiteral("wss://gw.example.test:443"));
    EXPECT_TRUE(entry->issuedBy(*parseGatewayEndpoint(QStringLiteral("wss://GW.example.test:443/other"))));
    EXPECT_FALSE(entry->issuedBy(local));

    // Entries stored before tokens were bound name no gateway: they belong to the local one only.
    const auto legacy = DeviceAuthEntry::fromJson(json::parse(R"({"token":"t","role":"operator"})"));
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->issuedBy(local));
    EXPECT_TRUE(legacy->issuedBy(*parseGatewayEndpoint(QStringLiteral("ws://localhost:18789"))));
    EXPECT_FALSE(legacy->issuedBy(remote));
    // Writing such an entry back adds the default scopes and time but no endpoint key, so it still
    // names no gateway afterwards.
    EXPECT_EQ(json::dump(legacy->toJson()), QStringLiteral(R"({"token":"t","role":"operator","scopes":[],"updatedAtMs":0})"));
}

TEST(DeviceAuthStore, ReadsEarlierTokenFilesLeniently)
{
    struct Case
    {
        const char *name;
        QByteArray content;
        std::optional<QString> token;
        qint64 updatedAtMs;
        const char *log;
    };
    // A numeric token is taken as its text, and a missing time becomes 0. Of the scopes " x ", ""
    // and 7, one survives. A blank token makes the whole entry invalid, and content that is not an
    // object or does not parse also yields nothing instead of an error to the caller.
    const Case cases[] = {
        {"number token, no time", R"({"token":12345,"role":"Operator","scopes":[" x ","",7]})", "12345", 0,
         "deviceAuth debug file load ok device=dev:1:abcdef... role=operator scopes=1"},
        {"full entry", R"({"token":"t","role":"operator","scopes":[],"updatedAtMs":99})", "t", 99,
         "deviceAuth debug file load ok device=dev:1:abcdef... role=operator scopes=0"},
        {"blank token", R"({"token":"  ","role":"operator"})", std::nullopt, 0,
         "deviceAuth debug file invalid payload device=dev:1:abcdef... role=operator"},
        {"not an object", R"(["t"])", std::nullopt, 0, "deviceAuth debug file load begin device=dev:1:abcdef... role=operator"},
        {"broken json", R"({"token":)", std::nullopt, 0, "deviceAuth debug file load failed device=dev:1:abcdef... role=operator error="},
    };
    // A device id with characters outside the file name set maps to "_" in the file name only.
    const QString device = QStringLiteral("Dev:1:ABCDEFGHIJ");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        ASSERT_TRUE(AppPaths::writeFileAtomic(AppPaths::controllerDir() + "/device-auth.debug/dev_1_abcdefghij.operator.json",
                                              c.content));
        // Starts empty, so each load misses here first and only then turns to the file.
        MemorySecureStore secure;
        DeviceAuthStore store(secure);
        LogCapture logs;
        const auto entry = runTask(store.loadEntry(device));
        EXPECT_EQ(entry ? std::optional(entry->token) : std::nullopt, c.token);
        if (entry) {
            EXPECT_EQ(entry->updatedAtMs, c.updatedAtMs);
            EXPECT_EQ(entry->role, QStringLiteral("operator"));
        }
        // The log keeps the colons that the file name replaces, and dev:1:abcdef is exactly the
        // first 12 characters of the normalised id.
        EXPECT_TRUE(logs.contains(QString::fromLatin1(c.log))) << logs.all().toStdString();
        EXPECT_TRUE(logs.contains(QStringLiteral("deviceAuth keychain miss device=dev:1:abcdef... role=operator")));
    }
}

TEST(DeviceAuthStore, CachesAMissUntilSaveOrClearTouchesTheKey)
{
    ScopedHome home;
    MemorySecureStore secure;
    DeviceAuthStore store(secure);
    EXPECT_EQ(runTask(store.loadToken(kDevice)), std::nullopt);
    EXPECT_EQ(runTask(store.loadToken(kDevice)), std::nullopt);
    // The second load is answered by the remembered miss; without it, every call for an unpaired
    // device would go to the secure store again.
    EXPECT_EQ(secure.readCount(), 1);

    // Another role does not touch the operator entry.
    runTask(store.saveToken(kDevice, QStringLiteral("node"), {}, QStringLiteral("n")));
    EXPECT_EQ(runTask(store.loadToken(kDevice)), std::nullopt);

    runTask(store.saveToken(kDevice, QStringLiteral("operator"), {}, QStringLiteral("t2")));
    EXPECT_EQ(runTask(store.loadToken(kDevice)), QStringLiteral("t2"));

    // Clearing removes the item and the earlier file, and caches the miss.
    const QString file = DeviceAuthStore::debugFilePath(kDevice, QStringLiteral("operator"));
    // Planted after the miss was cached, so the store has not seen it. If clearing left it behind,
    // a later store would miss in the secure store, fall back to this file and bring the old token
    // back.
    ASSERT_TRUE(AppPaths::writeFileAtomic(file, R"({"token":"old","role":"operator"})"));
    LogCapture logs;
    runTask(store.clearToken(kDevice));
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(secure.peek(kService, kDevice + "::operator"), std::nullopt);
    EXPECT_TRUE(secure.peek(kService, kDevice + "::node").has_value());
    EXPECT_EQ(runTask(store.loadToken(kDevice)), std::nullopt);
    // Still the single read from the start: the save and the clear both settled the cached value
    // themselves.
    EXPECT_EQ(secure.readCount(), 1);
    // The exact match also shows that the load just before, answered from the cache, logs nothing.
    EXPECT_EQ(logs.lines(), (QStringList{"[Security] deviceAuth clear begin device=0123456789ab... role=operator",
                                         "[Security] deviceAuth clear ok device=0123456789ab... role=operator"}));
}

TEST(DeviceAuthStore, OverlappingLoadsShareOneReadAndYieldToASaveMadeMeanwhile)
{
    ScopedHome home;
    GatedSecureStore secure;
    runTask(secure.MemorySecureStore::write(kService, kDevice + "::operator",
                                            QStringLiteral(R"({"token":"stale","role":"operator"})")));
    DeviceAuthStore store(secure);
    auto a = startTask(store.loadToken(kDevice));
    auto b = startTask(store.loadToken(kDevice));
    // Lets both loads run until they are held at the gate, so the save that follows really falls
    // between the start and the end of the read.
    testing_support::drainEvents();
    EXPECT_FALSE(a->done);
    // The gate holds back reads only, so this save completes while the loads wait. When the gate
    // opens they receive the "stale" JSON and have to prefer the newer entry.
    runTask(store.saveToken(kDevice, QStringLiteral("operator"), {}, QStringLiteral("fresh")));
    secure.release();
    ASSERT_TRUE(waitUntil([&] { return a->done && b->done; }));
    EXPECT_EQ(secure.readCount(), 1);
    // The read that began before the save neither wins nor overwrites the cache.
    EXPECT_EQ(a->value, QStringLiteral("fresh"));
    EXPECT_EQ(b->value, QStringLiteral("fresh"));
    EXPECT_EQ(runTask(store.loadToken(kDevice)), QStringLiteral("fresh"));
}

TEST(DeviceAuthStore, WriteFailuresReachTheCaller)
{
    ScopedHome home;
    MemorySecureStore secure;
    DeviceAuthStore store(secure);
    // A failed save or clear must not look like success, so both throw. A load is different: it
    // reports no token, and the caller carries on as if the device had none.
    secure.setFailure(QStringLiteral("keyring locked"));
    EXPECT_THROW(runTask(store.saveToken(kDevice, QStringLiteral("operator"), {}, QStringLiteral("t"))), VeltrioError);
    EXPECT_THROW(runTask(store.clearToken(kDevice)), VeltrioError);
    // A read failure counts as nothing stored.
    EXPECT_EQ(runTask(store.loadToken(kDevice)), std::nullopt);
}

} // namespace
