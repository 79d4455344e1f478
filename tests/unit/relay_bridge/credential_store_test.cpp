/*
 * Checks how relay bridge credentials are loaded, saved and cleared. A load tries the secure item
 * first, then the debug file, then a record rebuilt from bridge.env, and its result goes into a
 * cache that all store objects of the process share. The first tests cover the pure parts, which
 * are the env line rules, the JSON form and the rebuilding; the fixture tests then run the store
 * against a home folder of their own and an in-memory secure store. Because the cache outlives a
 * store object, it has to be reset wherever a test needs a new read.
 */
#include "core/async.h"
#include "core/errors.h"
#include "core/host_info.h"
#include "relay_bridge/credential_store.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "support/scoped_home.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testing_support::LogCapture;
using testing_support::runTask;
using testing_support::startTask;

// GoogleTest finds this printer by argument-dependent lookup, so it stays outside the unnamed
// namespace. It prints the whole record, tokens included.
void PrintTo(const RelayBridgeCredentials &c, std::ostream *os)
{
    *os << json::dump(c.toJson()).toStdString();
}

namespace {

// The token values, and the URL that repeats the bridge token, contain "SECRET", so a test can
// search the log for that one word. The user name ada and tunnel t-1 do appear in log lines.
RelayBridgeCredentials sample()
{
    return {"https://relay.test", "ada", "sess-SECRET", "t-1", "bridge-SECRET", "wss://relay.test/bridge?bridgeToken=bridge-SECRET",
            "gw-SECRET", "Ada's Mac"};
}

// A secure store whose reads wait until the test opens the gate.
class GatedSecureStore : public MemorySecureStore
{
public:
    // The flag is looked at once, when the read starts. Clearing it later lets new reads straight
    // through but does not release one already waiting; only completing the gate does that. The
    // base class read runs after the wait.
    QCoro::Task<std::optional<QString>> read(QString service, QString account) override
    {
        if (gated)
            co_await gate.wait();
        co_return co_await MemorySecureStore::read(service, account);
    }
    bool gated = true;
    Completer<Done> gate;
};

class CredentialStoreTest : public ::testing::Test
{
protected:
    // The cache belongs to the process and not to the fixture, so it is emptied on both sides of a
    // test. Otherwise one test's record, or its cached "no record", would answer the next test's
    // load.
    void SetUp() override { RelayBridgeCredentialStore::resetProcessCache(); }
    void TearDown() override { RelayBridgeCredentialStore::resetProcessCache(); }
    // Creates the parent folders first, as a new home has none of them. A failed ASSERT leaves
    // only this helper: the failure is recorded and the calling test goes on.
    static void write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    void writeSecureItem(const QString &text)
    {
        runTask(secure.write(RelayBridgeCredentialStore::kSecureService, RelayBridgeCredentialStore::kSecureAccount, text));
    }

    testing_support::ScopedHome m_home;
    // Declared before the store that is built on it, so it is constructed earlier and destroyed
    // later. Tests change this object to steer what the store sees.
    MemorySecureStore secure;
    RelayBridgeCredentialStore store{secure};
};

TEST(CredentialStoreEnvLines, LineAndValueRules)
{
    const QString text = "# comment\n"
                         "=novalue\n"
                         "noequals\n"
                         "   KEY1 =  value one  \r\n"
                         "Q1='single quoted'\n"
                         "Q2=\"double quoted\"\n"
                         "Q3='\n"
                         "Q4=''\n"
                         "MIX='a\"\n"
                         "DUP=first\n"
                         "ESC=a\\ b\\=c\\\\d\\?e\\&f\\x\n"
                         "QESC='with\\ space'\n"
                         "DUP=second\n"
                         "TRAIL=abc\\\n";
    const envfile::Entries own = RelayBridgeCredentialStore::parseEnv(text);
    QStringList keys;
    for (const auto &[key, value] : own.items())
        keys << key;
    // The comment, the line without a name and the line without "=" give no entry. DUP is listed
    // once, at its first position, although its value is that of the later line.
    EXPECT_EQ(keys, QStringList({"KEY1", "Q1", "Q2", "Q3", "Q4", "MIX", "DUP", "ESC", "QESC", "TRAIL"}));
    struct Case
    {
        const char *key;
        QString ownValue;
        QString controllerValue;
    };
    // This store unescapes every backslash; the service controller's bridge reader only the
    // installer's escapes.
    const Case cases[] = {
        {"KEY1", "value one", "value one"},
        {"Q1", "single quoted", "single quoted"},
        {"Q2", "double quoted", "double quoted"},
        {"Q3", "'", "'"},
        {"Q4", "", ""},
        {"MIX", "'a\"", "'a\""},
        {"DUP", "second", "second"},
        {"ESC", "a b=c\\d?e&fx", "a b=c\\d?e&f\\x"},
        {"QESC", "with space", "with space"},
        {"TRAIL", "abc\\", "abc\\"},
    };
    const envfile::Entries controller = envfile::parse(text, envfile::unescapeBridgeEnvValue);
    for (const Case &c : cases) {
        EXPECT_EQ(own.value(c.key), c.ownValue) << c.key;
        EXPECT_EQ(controller.value(c.key), c.controllerValue) << c.key;
    }
    // More than the outer pair comes off here: removing just one pair would leave two quotes.
    EXPECT_EQ(envfile::unescapeBridgeEnvValue("''''"), "");
}

TEST(CredentialStoreRecord, JsonFormNeedsAllEightValues)
{
    const RelayBridgeCredentials c = sample();
    const Json j = c.toJson();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    // This compares order as well as names, so Json has to keep insertion order; sorted keys would
    // start with bridgeToken.
    EXPECT_EQ(keys, (std::vector<std::string>{"relayBaseUrl", "username", "sessionToken", "tunnelId", "bridgeToken",
                                              "relayWsUrl", "gravloToken", "label"}));
    EXPECT_EQ(RelayBridgeCredentials::fromJson(j), c);

    Json numeric = j;
    // A number is accepted and becomes its text, so 42 reads back as "42".
    numeric["tunnelId"] = 42;
    EXPECT_EQ(RelayBridgeCredentials::fromJson(numeric)->tunnelId, "42");
    // A key that is absent, empty or null makes the whole record invalid; no default is filled in.
    for (const char *key : {"sessionToken", "label"}) {
        Json missing = j;
        missing.erase(key);
        EXPECT_FALSE(RelayBridgeCredentials::fromJson(missing)) << key;
        Json empty = j;
        empty[key] = "";
        EXPECT_FALSE(RelayBridgeCredentials::fromJson(empty)) << key;
        Json null = j;
        null[key] = nullptr;
        EXPECT_FALSE(RelayBridgeCredentials::fromJson(null)) << key;
    }
    EXPECT_FALSE(RelayBridgeCredentials::fromJson(Json::array()));
}

TEST(CredentialStoreBridgeEnv, RebuildsAPartialRecord)
{
    auto env = [](const QString &text) { return RelayBridgeCredentialStore::parseEnv(text); };
    const QString host = "studio-mac";

    // The installer's escaped form of a wss URL with a port and the bridge token.
    auto only = RelayBridgeCredentialStore::fromBridgeEnv(
        env("RELAY_URL=wss://relay.example.test:8443/bridge\\?bridgeToken\\=bt-1\\&x\\=y\n"), {}, host);
    ASSERT_TRUE(only);
    // The base URL is the relay URL with wss turned into https, keeping host and port 8443 and
    // dropping path and query. The bridge token comes from the query, here bt-1. With no account
    // fields the user name becomes "local", and the host name serves as both tunnel id and label.
    EXPECT_EQ(*only, (RelayBridgeCredentials{"https://relay.example.test:8443", "local", "", "studio-mac", "bt-1",
                                             "wss://relay.example.test:8443/bridge?bridgeToken=bt-1&x=y", "", "studio-mac"}));

    struct Case
    {
        const char *name;
        QString bridgeEnv;
        QString controller;
        std::optional<QString> baseUrl; // none = no record
        // Left empty, this skips the checks of label, user name and tunnel id.
        QString label = {};
        QString username = {};
        QString tunnelId = {};
        QString bridgeToken = {};
    };
    // A key that is present but empty still wins: "RELAY_WS_URL=" gives no record despite a good
    // RELAY_URL, and "RELAY_BASE_URL=" gives an empty base URL. A blank tunnel id falls back to
    // the label before the host name, which is why the account case ends with "Ada's Mac" twice.
    const Case cases[] = {
        {"plain ws without port", "RELAY_URL=ws://relay.test/b\n", "", "http://relay.test", host, "local", host, ""},
        {"ws url key wins", "RELAY_URL=wss://old.test\nRELAY_WS_URL=wss://new.test/b\n", "", "https://new.test"},
        {"empty ws url key does not fall back", "RELAY_WS_URL=\nRELAY_URL=wss://old.test\n", "", std::nullopt},
        {"blank url", "RELAY_URL='  '\n", "", std::nullopt},
        {"no url", "BRIDGE_LABEL=x\n", "", std::nullopt},
        {"controller base url wins, even empty", "RELAY_URL=wss://relay.test\n", "RELAY_BASE_URL=\n", ""},
        {"controller base url", "RELAY_URL=wss://relay.test\n", "RELAY_BASE_URL='https://api.relay.test/'\n",
         "https://api.relay.test/"},
        {"account fields", "RELAY_URL=wss://r.test\nBRIDGE_LABEL='Ada\\'s Mac'\nVELTRIO_ACCOUNT_USERNAME= ada \nVELTRIO_TUNNEL_ID=  \n",
         "", "https://r.test", "Ada's Mac", "ada", "Ada's Mac"},
        {"tunnel id", "RELAY_URL=wss://r.test\nVELTRIO_TUNNEL_ID=t-9\nVELTRIO_ACCOUNT_USERNAME=\n", "", "https://r.test",
         host, "local", "t-9"},
        {"ipv6 host", "RELAY_URL=wss://[::1]:9000/b\n", "", "https://[::1]:9000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = RelayBridgeCredentialStore::fromBridgeEnv(env(c.bridgeEnv), env(c.controller), host);
        ASSERT_EQ(r.has_value(), c.baseUrl.has_value());
        if (!r)
            continue;
        EXPECT_EQ(r->relayBaseUrl, *c.baseUrl);
        if (!c.label.isEmpty()) {
            EXPECT_EQ(r->label, c.label);
            EXPECT_EQ(r->username, c.username);
            EXPECT_EQ(r->tunnelId, c.tunnelId);
        }
        // A rebuilt record never has these two tokens. It can be used as it is, but its JSON form
        // would be refused by fromJson, which needs a session token.
        EXPECT_EQ(r->sessionToken, "");
        EXPECT_EQ(r->gravloToken, "");
    }
}

TEST_F(CredentialStoreTest, SecureItemComesFirst)
{
    LogCapture logs;
    writeSecureItem(json::dump(sample().toJson()));
    // Names another relay, so a record taken from here could not pass for the sample.
    write(RelayBridgeCredentialStore::bridgeEnvPath(), "RELAY_URL=wss://other.test\n");
    EXPECT_EQ(runTask(store.load()), sample());
    EXPECT_TRUE(logs.contains("[Security] relayBridge keychain load ok user=ada tunnel=t-1")) << logs.all().toStdString();
    EXPECT_FALSE(logs.contains("SECRET"));
}

TEST_F(CredentialStoreTest, DamagedSourcesFallThroughInOrder)
{
    struct Case
    {
        const char *name;
        std::optional<QString> secureItem;
        std::optional<QByteArray> debugFile; // "<dir>" = a folder in its place (unreadable)
        std::optional<QByteArray> bridgeEnv;
        bool expectRecord;
        QString expectFrom; // "secure", "file", "env"
        // Empty means the exact lines are not compared; the test then looks only for a "load
        // failed" line with whatever error text follows.
        QStringList expectedLogs;
    };
    Json noSession = sample().toJson();
    // One empty value is enough for fromJson to refuse a record that is otherwise complete.
    noSession["sessionToken"] = "";
    const QByteArray valid = json::dumpBytes(sample().toJson());
    const QByteArray env = "RELAY_URL=wss://relay.env.test\nBRIDGE_LABEL=env-mac\n";
    // A source that is damaged is logged and passed over, not raised as an error. The broken JSON
    // is 28 bytes long, so its error is reported at byte 29, just past the end. A list is valid
    // JSON but no record, and is logged as a plain miss. In the exact lists the miss line stands
    // only where bridge.env gives nothing either.
    const Case cases[] = {
        {"empty session token in the file: env next", std::nullopt, json::dumpBytes(noSession), env, true, "env",
         {"[Security] relayBridge debug file invalid payload",
          "[Security] relayBridge bridge.env fallback load ok label=env-mac"}},
        {"damaged secure item, valid file", QString("{not json sess-SECRET"), valid, env, true, "file",
         {"[Security] relayBridge keychain invalid payload",
          "[Security] relayBridge debug file load ok user=ada tunnel=t-1"}},
        {"broken file JSON", std::nullopt, QByteArray("{\"sessionToken\":\"sess-SECRET"), std::nullopt, false, "",
         {"[Security] relayBridge debug file load failed error=invalid JSON at byte 29",
          "[Security] relayBridge debug file load miss"}},
        {"unreadable file", std::nullopt, QByteArray("<dir>"), env, true, "env", {}},
        {"file holds a list", std::nullopt, QByteArray("[1,2]"), std::nullopt, false, "",
         {"[Security] relayBridge debug file load miss"}},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, false, "", {"[Security] relayBridge debug file load miss"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the second case would get the first case's record from the cache and read
        // nothing.
        RelayBridgeCredentialStore::resetProcessCache();
        // The cases share one home folder, so what an earlier case wrote is removed first.
        QDir(m_home.path() + "/Library").removeRecursively();
        QDir(m_home.path() + "/.config").removeRecursively();
        // A new secure store for each case, so no item is carried over from the case before.
        MemorySecureStore fresh;
        if (c.secureItem)
            runTask(fresh.write(RelayBridgeCredentialStore::kSecureService, RelayBridgeCredentialStore::kSecureAccount,
                                *c.secureItem));
        if (c.debugFile && *c.debugFile == "<dir>")
            QDir().mkpath(RelayBridgeCredentialStore::debugFilePath());
        else if (c.debugFile)
            write(RelayBridgeCredentialStore::debugFilePath(), *c.debugFile);
        if (c.bridgeEnv)
            write(RelayBridgeCredentialStore::bridgeEnvPath(), *c.bridgeEnv);

        // Starts after the files are in place, so the exact comparison below sees only the load's
        // own lines.
        LogCapture logs;
        const auto r = runTask(RelayBridgeCredentialStore(fresh).load());
        ASSERT_EQ(r.has_value(), c.expectRecord);
        if (c.expectFrom == "env") {
            EXPECT_EQ(r->relayBaseUrl, "https://relay.env.test");
        } else if (c.expectFrom == "file") {
            EXPECT_EQ(*r, sample());
        }
        if (c.expectedLogs.isEmpty())
            EXPECT_TRUE(logs.contains("relayBridge debug file load failed error=")) << logs.all().toStdString();
        else
            EXPECT_EQ(logs.lines(), c.expectedLogs);
        EXPECT_FALSE(logs.contains("SECRET")) << logs.all().toStdString();
    }
}

TEST_F(CredentialStoreTest, FailedLoadIsNotCachedAndIsRetried)
{
    // A folder where the environment file should be cannot be read.
    QDir().mkpath(RelayBridgeCredentialStore::bridgeEnvPath());
    EXPECT_THROW(runTask(store.load()), VeltrioError);
    QDir(RelayBridgeCredentialStore::bridgeEnvPath()).removeRecursively();
    write(RelayBridgeCredentialStore::bridgeEnvPath(), "RELAY_URL=wss://relay.test\n");
    // The earlier exception was not remembered: the same store object reads again and now
    // succeeds.
    EXPECT_TRUE(runTask(store.load()));

    // The load above succeeded and is cached, so the cache has to go before the locked keychain
    // can be noticed.
    RelayBridgeCredentialStore::resetProcessCache();
    secure.setFailure("keychain locked");
    // A keychain that fails is an error and does not fall through to bridge.env, although a
    // readable one exists at this point. That differs from a damaged item, which is passed over.
    EXPECT_THROW(runTask(store.load()), VeltrioError);
    secure.setFailure(std::nullopt);
    writeSecureItem(json::dump(sample().toJson()));
    EXPECT_EQ(runTask(store.load()), sample());
}

TEST_F(CredentialStoreTest, OneCacheAndOneReadForEveryStoreObject)
{
    GatedSecureStore gated;
    RelayBridgeCredentialStore first(gated), second(gated);
    auto a = startTask(first.load());
    auto b = startTask(second.load());
    // Lets both loads run as far as they can, which is up to the gate.
    testing_support::drainEvents();
    EXPECT_FALSE(a->done);
    // Written while the loads wait. They still find it, because bridge.env is read only after the
    // secure store has answered with nothing.
    write(RelayBridgeCredentialStore::bridgeEnvPath(), "RELAY_URL=wss://relay.test\nBRIDGE_LABEL=mac\n");
    gated.gate.complete(Done{});
    ASSERT_TRUE(testing_support::waitUntil([&] { return a->done && b->done; }));
    // The second load joined the one already under way instead of starting its own read.
    EXPECT_EQ(gated.readCount(), 1);
    // There are two layers here: the task's result, and the optional record inside it.
    ASSERT_TRUE(a->value && *a->value);
    EXPECT_EQ(**a->value, **b->value);

    // Later changes on disk are not seen by this process; nothing is read again.
    QFile::remove(RelayBridgeCredentialStore::bridgeEnvPath());
    EXPECT_EQ(runTask(RelayBridgeCredentialStore(gated).load())->label, "mac");
    EXPECT_EQ(gated.readCount(), 1);
}

TEST_F(CredentialStoreTest, SaveWritesTheItemAndFailedSaveKeepsTheCache)
{
    LogCapture logs;
    // This load caches "no record", which the save below has to replace.
    EXPECT_EQ(runTask(store.load()), std::nullopt);
    runTask(store.save(sample()));
    EXPECT_EQ(secure.peek(RelayBridgeCredentialStore::kSecureService, RelayBridgeCredentialStore::kSecureAccount),
              json::dump(sample().toJson()));
    // Counted after the save, so the check at the end proves that both later loads came from the
    // cache.
    const int reads = secure.readCount();
    EXPECT_EQ(runTask(RelayBridgeCredentialStore(secure).load()), sample());

    RelayBridgeCredentials other = sample();
    other.username = "bob";
    secure.setFailure("keychain locked");
    EXPECT_THROW(runTask(store.save(other)), VeltrioError);
    // The failed save must not leave bob in the cache, or this process would use a record that was
    // never stored.
    EXPECT_EQ(runTask(store.load()), sample());
    EXPECT_EQ(secure.readCount(), reads);
    EXPECT_FALSE(logs.contains("SECRET")) << logs.all().toStdString();
}

TEST_F(CredentialStoreTest, AfterClearLoadReadsNothing)
{
    writeSecureItem(json::dump(sample().toJson()));
    // With all three sources filled, the checks below can tell which of them the clear removes.
    write(RelayBridgeCredentialStore::debugFilePath(), json::dumpBytes(sample().toJson()));
    write(RelayBridgeCredentialStore::bridgeEnvPath(), "RELAY_URL=wss://relay.test\n");
    EXPECT_EQ(runTask(store.load()), sample());

    LogCapture logs;
    runTask(store.clear());
    EXPECT_EQ(logs.lines(), QStringList({"[Security] relayBridge clear begin", "[Security] relayBridge clear ok"}));
    EXPECT_EQ(secure.size(), 0);
    EXPECT_FALSE(QFile::exists(RelayBridgeCredentialStore::debugFilePath()));
    // Clearing removes the secure item and the debug file but leaves bridge.env where it is.
    EXPECT_TRUE(QFile::exists(RelayBridgeCredentialStore::bridgeEnvPath()));

    const int reads = secure.readCount();
    // Since bridge.env is still there, a new read would rebuild a record from it. The clear
    // therefore has to leave "no record" in the cache, and a new store object has to honour it.
    EXPECT_EQ(runTask(RelayBridgeCredentialStore(secure).load()), std::nullopt);
    EXPECT_EQ(secure.readCount(), reads);
    // A save ends the cleared state, and loads return a record again.
    runTask(store.save(sample()));
    EXPECT_EQ(runTask(store.load()), sample());
}

TEST_F(CredentialStoreTest, ClearDuringALoadWins)
{
    // Gives the waiting load something to find, so an empty result can only come from the clear.
    write(RelayBridgeCredentialStore::bridgeEnvPath(), "RELAY_URL=wss://relay.test\n");
    GatedSecureStore gated;
    RelayBridgeCredentialStore gatedStore(gated);
    auto loading = startTask(gatedStore.load());
    // Lets reads started from now on pass without waiting; the load above stays at the gate.
    gated.gated = false;
    runTask(gatedStore.clear());
    // Opened only after the clear has finished, so the older load resumes last and could bring the
    // record back.
    gated.gate.complete(Done{});
    ASSERT_TRUE(testing_support::waitUntil([&] { return loading->done; }));
    ASSERT_TRUE(loading->value);
    EXPECT_EQ(*loading->value, std::nullopt);
    // The late load must not have put its record into the cache either.
    EXPECT_EQ(runTask(gatedStore.load()), std::nullopt);
}

} // namespace
