// Service control's pure parts: the controller config and bridge environment files, the status
// snapshot, the relay health URL, the tunnel test, the bridge environment match and the installer
// environment.
#include "app/controller_files.h"
#include "app/mac_control_service.h"
#include "app/mac_control_status.h"
#include "core/app_paths.h"
#include "core/errors.h"
#include "support/qt_printers.h"
#include "support/scoped_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

using testing_support::ScopedHome;

namespace {

// Checks the exact text read from and written to the two settings files, then runs the status and
// service helpers on tables of inputs. Tests that touch files create a ScopedHome first and ask
// controller_files for the paths afterwards, so path and home belong together. They prepare input
// with writeText and compare the saved file as raw text, which also catches changes in order or
// quoting. The helper tests need no running service; the quoting test starts a real shell, and the
// command path test changes the process environment for a moment.
void writeText(const QString &path, const QByteArray &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // On failure this leaves the helper, not the test that called it, so the test goes on and its
    // later checks fail too.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

QByteArray readText(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened reads as empty, the same as an empty one, so this is of use
    // only where some text is expected.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Permission bits only (QFile reports the "user" bits too).
QFileDevice::Permissions modeOf(const QString &path)
{
    return QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

QString configKey()
{
    // The sample files below spell the key out as RELAY_BASE_URL, so changing the constant makes
    // the reading tests fail.
    return QString::fromLatin1(controller_files::kRelayBaseUrlKey);
}

// ---- controller config file ----

TEST(ControllerConfigFile, ReadsLinesByTheSharedRulesAndUnquotesOnly)
{
    ScopedHome home;
    // The first five lines give no entry: a comment, a line with no key before the equals sign,
    // one with no equals sign, an indented comment that does contain one, and a blank line.
    writeText(controller_files::controllerConfigPath(), "# Veltrio Desktop config (managed by app)\n"
                                                        "=orphan\n"
                                                        "NOEQUALS\n"
                                                        "  # indented comment = yes\n"
                                                        "\n"
                                                        "  RELAY_BASE_URL =  'https://relay.example//'  \n"
                                                        "DOUBLE=\"two words\"\n"
                                                        "ESCAPED=a\\ b\n"
                                                        "EQ=a=b\n"
                                                        "LATER=first\n"
                                                        "LATER=second\n");
    const envfile::Entries entries = controller_files::loadControllerConfig();
    QStringList keys;
    for (const auto &[key, value] : entries.items())
        keys << key;
    // Keys come back in file order, and LATER is listed once although it is set twice.
    EXPECT_EQ(keys, (QStringList{"RELAY_BASE_URL", "DOUBLE", "ESCAPED", "EQ", "LATER"}));
    // Spaces around the key and the value are trimmed before the quotes are removed. The slashes
    // at the end are kept, so the reader does not tidy up addresses.
    EXPECT_EQ(entries.value(configKey()), "https://relay.example//");
    EXPECT_EQ(entries.value("DOUBLE"), "two words");
    // No backslash decoding in this file: values are written raw.
    EXPECT_EQ(entries.value("ESCAPED"), "a\\ b");
    // The line is split at its first equals sign; later ones belong to the value.
    EXPECT_EQ(entries.value("EQ"), "a=b");
    EXPECT_EQ(entries.value("LATER"), "second");
}

TEST(ControllerConfigFile, LegacyFileIsReadUntilTheFirstSaveCreatesTheCurrentOne)
{
    ScopedHome home;
    const QString legacy = controller_files::legacyControllerConfigPath();
    writeText(legacy, "RELAY_BASE_URL=https://old.example\nOTHER='kept'\n");
    // Makes sure that the next read really takes the fallback and does not find a current file.
    ASSERT_FALSE(QFileInfo::exists(controller_files::controllerConfigPath()));
    EXPECT_EQ(controller_files::loadControllerConfig().value(configKey()), "https://old.example");

    controller_files::saveControllerConfig({{configKey(), "https://new.example"}, {"ADDED", "x y"}});
    // Saving starts from what was loaded, here the legacy entries. A known key gets its new value
    // in its old place, OTHER is carried over without its quotes, and the new key goes to the end.
    // Values with spaces are written without quotes, as the reader takes the whole rest of the
    // line.
    EXPECT_EQ(readText(controller_files::controllerConfigPath()),
              "# Veltrio Desktop config (managed by app)\n"
              "RELAY_BASE_URL=https://new.example\n"
              "OTHER=kept\n"
              "ADDED=x y\n");
    // The legacy file is left as it was, and no longer read.
    EXPECT_EQ(readText(legacy), "RELAY_BASE_URL=https://old.example\nOTHER='kept'\n");
    // Changes the legacy file after the save, so that reading it by mistake would give a different
    // address.
    writeText(legacy, "RELAY_BASE_URL=https://changed.example\n");
    EXPECT_EQ(controller_files::loadControllerConfig().value(configKey()), "https://new.example");

    const QString written = controller_files::controllerConfigPath();
    // The file may be read and written by its owner alone, and its folder entered by that owner
    // alone.
    EXPECT_EQ(modeOf(written), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(modeOf(QFileInfo(written).absolutePath()), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

TEST(ControllerConfigFile, AValueWithALineBreakCannotForgeAnotherEntry)
{
    ScopedHome home;
    // Puts a good file in place first, so the checks at the end can show that the two refused
    // saves left it untouched.
    controller_files::saveControllerConfig({{configKey(), "https://a.example"}});
    EXPECT_THROW(controller_files::saveControllerConfig({{configKey(), "https://b.example\nINJECTED=1"}}), ArgumentError);
    // Keys are checked as values are, and a carriage return is refused just like a newline.
    EXPECT_THROW(controller_files::saveControllerConfig({{"A\rB", "x"}}), ArgumentError);
    const envfile::Entries entries = controller_files::loadControllerConfig();
    EXPECT_EQ(entries.value(configKey()), "https://a.example");
    EXPECT_FALSE(entries.contains("INJECTED"));
}

// ---- bridge environment file ----

TEST(BridgeEnvFile, UnquotesFirstThenUndoesTheInstallerEscapes)
{
    ScopedHome home;
    // A missing file gives no value at all, which callers can tell apart from a file without
    // entries.
    EXPECT_FALSE(controller_files::readBridgeEnv().has_value());
    // Each backslash is doubled for C++: the file itself contains bridge\?bridgeToken\=t and, for
    // BACKSLASH, two backslashes.
    writeText(controller_files::bridgeEnvPath(), "# written by the installer\n"
                                                 "RELAY_URL=wss://r.example/bridge\\?bridgeToken\\=t\\&x\\=1\n"
                                                 "BRIDGE_LABEL='My\\ Mac'\n"
                                                 "VELTRIO_TUNNEL_ID=''''\n"
                                                 "BACKSLASH=a\\\\b\n"
                                                 "OTHER=\\x\n");
    const auto env = controller_files::readBridgeEnv();
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(controller_files::bridgeRelayWsUrl(*env), "wss://r.example/bridge?bridgeToken=t&x=1");
    // The quotes come off first and the escaped space inside them is decoded afterwards, unlike in
    // a shell, where single quotes would keep the backslash.
    EXPECT_EQ(env->value("BRIDGE_LABEL"), "My Mac");
    // Four single quotes must come out as an empty value, not as a pair of quotes.
    EXPECT_EQ(env->value("VELTRIO_TUNNEL_ID"), "");
    EXPECT_EQ(env->value("BACKSLASH"), "a\\b");
    // A backslash before a character that is not among the undone escapes stays where it is.
    EXPECT_EQ(env->value("OTHER"), "\\x");
}

TEST(BridgeEnvFile, RelayWsUrlTakesPrecedenceOverRelayUrl)
{
    envfile::Entries both;
    // RELAY_URL is set first, so the result cannot be explained by taking the first entry found.
    both.set("RELAY_URL", "ws://b");
    both.set("RELAY_WS_URL", "ws://a");
    EXPECT_EQ(controller_files::bridgeRelayWsUrl(both), "ws://a");
    envfile::Entries none;
    none.set("BRIDGE_LABEL", "x");
    EXPECT_FALSE(controller_files::bridgeRelayWsUrl(none).has_value());
}

TEST(ShellQuote, EveryTextComesBackWhole)
{
    // The third text would run commands, expand a variable-like form or match file names if any
    // part of it escaped the quotes.
    for (const QString &text : {QString("plain"), QString("it's"), QString("$(touch nope); `x` \"q\" \\ *"), QString(""),
                               QString("''")}) {
        QProcess sh;
        // Lets a real shell undo the quoting. The fixed '%s' format makes printf print its
        // argument as it is, so percent signs and backslashes in the text are not interpreted.
        sh.start("/bin/sh", {"-c", "printf '%s' " + controller_files::shellQuote(text)});
        ASSERT_TRUE(sh.waitForFinished(5000));
        EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), text);
    }
    // A single quote cannot stand inside single quotes, so the quoted part is closed, the quote is
    // added inside double quotes, and a new single-quoted part begins.
    EXPECT_EQ(controller_files::shellQuote("it's"), "'it'\"'\"'s'");
}

// ---- status snapshot and command result ----

TEST(MacControlStatusTest, InitialSnapshotAndCopyWithKeepsTheRest)
{
    MacControlStatus initial;
    EXPECT_TRUE(initial.initializing);
    EXPECT_FALSE(initial.gravloOnline || initial.gravloChecking || initial.bridgeOnline || initial.bridgeConfigured
                 || initial.relayOnline);
    EXPECT_EQ(initial.gravloDetail, "Not checked yet.");
    EXPECT_FALSE(initial.username.has_value());
    EXPECT_FALSE(initial.relayBaseUrl.has_value());

    MacControlStatus full = initial;
    // Gives the fields that are not patched values other than their defaults, so a copy that reset
    // them would be noticed.
    full.bridgeOnline = full.bridgeConfigured = full.relayOnline = true;
    full.username = "ada";
    full.relayBaseUrl = "https://relay.example";
    // Fields left out of the argument keep the values of the original, including the flags and
    // texts set just above.
    const MacControlStatus copy = full.copyWith({.initializing = false, .gravloOnline = true, .gravloDetail = QString("up")});
    MacControlStatus expected = full;
    expected.initializing = false;
    expected.gravloOnline = true;
    expected.gravloDetail = "up";
    EXPECT_EQ(copy, expected);
    EXPECT_EQ(full.copyWith({}), full);
}

TEST(MacControlStatusTest, SignatureChangesWithEveryField)
{
    const MacControlStatus base;
    // Each entry changes one field of a default snapshot. For username and relayBaseUrl the new
    // value is an empty string, so a text that is set but empty must sign differently from one
    // that is absent. The last entry puts a quote and a comma into the detail to imitate the start
    // of the next field.
    const std::function<void(MacControlStatus &)> changes[] = {
        [](MacControlStatus &s) { s.initializing = false; },
        [](MacControlStatus &s) { s.gravloOnline = true; },
        [](MacControlStatus &s) { s.gravloChecking = true; },
        [](MacControlStatus &s) { s.gravloDetail = "other"; },
        [](MacControlStatus &s) { s.bridgeOnline = true; },
        [](MacControlStatus &s) { s.bridgeConfigured = true; },
        [](MacControlStatus &s) { s.username = QString(); },
        [](MacControlStatus &s) { s.relayOnline = true; },
        [](MacControlStatus &s) { s.relayBaseUrl = QString(); },
        // Texts cannot bleed into their neighbours.
        [](MacControlStatus &s) { s.gravloDetail = "Not checked yet.\",false"; },
    };
    // Collects the signatures as it goes, so each one must differ from those of the earlier
    // changes as well as from the base. Two fields that signed alike would be caught.
    QStringList seen{base.signature()};
    for (const auto &change : changes) {
        MacControlStatus changed = base;
        change(changed);
        EXPECT_FALSE(seen.contains(changed.signature())) << changed.signature().toStdString();
        seen << changed.signature();
    }
    EXPECT_EQ(MacControlStatus{}.signature(), base.signature());
}

TEST(CommandResultTest, Summary)
{
    // The command's output is not part of the summary; the exit code decides it.
    EXPECT_EQ((CommandResult{0, "x"}).summary(), "OK");
    EXPECT_EQ((CommandResult{3, ""}).summary(), "FAILED (3)");
    EXPECT_EQ((CommandResult{-1, ""}).summary(), "FAILED (-1)");
}

// ---- service control helpers ----

TEST(MacControlHelpers, RelayHealthUrl)
{
    EXPECT_EQ(MacControlService::relayHealthUrl(QString("https://relay.example")), "https://relay.example/health");
    // Trailing slashes are removed however many there are, so the joined address has a single one
    // before health. A path such as /base stays in front of it.
    EXPECT_EQ(MacControlService::relayHealthUrl(QString("https://relay.example///")), "https://relay.example/health");
    EXPECT_EQ(MacControlService::relayHealthUrl(QString("http://h:8787/base/")), "http://h:8787/base/health");
    // An empty address is treated like an absent one, so no request address is made from it.
    EXPECT_FALSE(MacControlService::relayHealthUrl(QString()).has_value());
    EXPECT_FALSE(MacControlService::relayHealthUrl(std::nullopt).has_value());
}

RelayBridgeCredentials credentials(const QString &tunnelId, const QString &label)
{
    RelayBridgeCredentials c;
    c.tunnelId = tunnelId;
    c.label = label;
    return c;
}

TEST(MacControlHelpers, TunnelIsVisibleOnlyWhenConnectedAndOurs)
{
    struct Case
    {
        const char *name;
        QString body;
        RelayBridgeCredentials creds;
        bool visible;
    };
    const RelayBridgeCredentials own = credentials("tun_1", "Mac");
    // Here the tunnel id equals the label, the one situation in which a matching label is
    // accepted. The same answer listing tun_9 with the label Mac is refused for own and accepted
    // for these.
    const RelayBridgeCredentials fromEnv = credentials("Mac", "Mac");
    // The connected value must be a JSON true, not the text "true". Entries that are not objects
    // are passed over without losing the ones after them, and an answer that cannot be read counts
    // as not visible instead of throwing.
    const Case cases[] = {
        {"by id", R"({"tunnels":[{"id":"tun_1","label":"Other","connected":true}]})", own, true},
        {"not connected", R"({"tunnels":[{"id":"tun_1","connected":false}]})", own, false},
        {"connected as text", R"({"tunnels":[{"id":"tun_1","connected":"true"}]})", own, false},
        {"label alone with own tunnel id", R"({"tunnels":[{"id":"tun_9","label":"Mac","connected":true}]})", own, false},
        {"label when the tunnel id is the label", R"({"tunnels":[{"id":"tun_9","label":"Mac","connected":true}]})", fromEnv, true},
        {"junk entries skipped", R"({"tunnels":["x",null,{"id":"tun_1","connected":true}]})", own, true},
        {"tunnels not a list", R"({"tunnels":{"id":"tun_1","connected":true}})", own, false},
        {"not an object", R"([{"id":"tun_1","connected":true}])", own, false},
        {"broken JSON", R"({"tunnels":[)", own, false},
        {"empty body", "", own, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MacControlService::relayShowsTunnelOnline(c.body, c.creds), c.visible) << c.name;
}

TEST(MacControlHelpers, BridgeEnvMatchesThisAccountsBridge)
{
    const auto env = [](std::initializer_list<std::pair<const char *, const char *>> items) {
        envfile::Entries e;
        for (const auto &[k, v] : items)
            e.set(k, v);
        return e;
    };
    struct Case
    {
        const char *name;
        envfile::Entries bridgeEnv;
        QString tunnelId;
        bool matches;
    };
    const Case cases[] = {
        {"all equal", env({{"RELAY_URL", "wss://r"}, {"BRIDGE_LABEL", "Mac"}, {"VELTRIO_TUNNEL_ID", "t1"}}), "t1", true},
        {"another label", env({{"RELAY_URL", "wss://r"}, {"BRIDGE_LABEL", "Other"}}), "t1", false},
        {"another relay URL", env({{"RELAY_URL", "wss://x"}, {"BRIDGE_LABEL", "Mac"}}), "t1", false},
        {"RELAY_WS_URL wins", env({{"RELAY_WS_URL", "wss://x"}, {"RELAY_URL", "wss://r"}, {"BRIDGE_LABEL", "Mac"}}), "", false},
        {"no label", env({{"RELAY_URL", "wss://r"}}), "", false},
        {"tunnel missing in file", env({{"RELAY_URL", "wss://r"}, {"BRIDGE_LABEL", "Mac"}}), "t1", true},
        {"tunnel empty in file", env({{"RELAY_URL", "wss://r"}, {"BRIDGE_LABEL", "Mac"}, {"VELTRIO_TUNNEL_ID", ""}}), "t1", true},
        {"blank tunnel asked", env({{"RELAY_URL", "wss://r"}, {"BRIDGE_LABEL", "Mac"}, {"VELTRIO_TUNNEL_ID", "t2"}}), "  ", true},
        {"another tunnel", env({{"RELAY_URL", "wss://r"}, {"BRIDGE_LABEL", "Mac"}, {"VELTRIO_TUNNEL_ID", "t2"}}), " t1 ", false},
        {"trimmed tunnel", env({{"RELAY_URL", "wss://r"}, {"BRIDGE_LABEL", "Mac"}, {"VELTRIO_TUNNEL_ID", "t1"}}), " t1 ", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MacControlService::bridgeEnvMatches(c.bridgeEnv, "Mac", "wss://r", c.tunnelId), c.matches) << c.name;
}

TEST(MacControlHelpers, InstallerEnvironmentInOrderWithOptionalValuesOnlyWhenSet)
{
    // Joins each pair into KEY=value, so one list comparison covers names, values and order.
    const auto keys = [](const QList<QPair<QString, QString>> &env) {
        QStringList out;
        for (const auto &[k, v] : env)
            out << k + u'=' + v;
        return out;
    };
    // The spaces around the user name and the tunnel id are trimmed before they are written.
    EXPECT_EQ(keys(MacControlService::installerEnvironment(" ada ", "Mac", "https://r", "wss://r/bridge?bridgeToken=t", " tun ",
                                                           "ws://127.0.0.1:18789")),
              (QStringList{"RELAY_URL=wss://r/bridge?bridgeToken=t", "BRIDGE_LABEL=Mac", "LOCAL_GATEWAY_URL=ws://127.0.0.1:18789",
                           "VELTRIO_BRIDGE_RUNTIME=auto", "VELTRIO_ACCOUNT_USERNAME=ada", "VELTRIO_TUNNEL_ID=tun",
                           "GRAVLO_RELAY_BASE_URL=https://r"}));
    // A blank user name and an empty tunnel id leave their entries out altogether instead of
    // passing empty values; the others keep their order.
    EXPECT_EQ(keys(MacControlService::installerEnvironment("  ", "Mac", "https://r", "wss://r", "", "ws://g")),
              (QStringList{"RELAY_URL=wss://r", "BRIDGE_LABEL=Mac", "LOCAL_GATEWAY_URL=ws://g", "VELTRIO_BRIDGE_RUNTIME=auto",
                           "GRAVLO_RELAY_BASE_URL=https://r"}));
}

TEST(MacControlHelpers, RedactedTokenForms)
{
    for (const QString &t : {QString("__GRAVLO_REDACTED__"), QString("__env__:GW"), QString("secretref-env:GW")})
        EXPECT_TRUE(MacControlService::looksLikeRedactedToken(t)) << t.toStdString();
    // The marker has to stand at the start: "x__env__:" contains one further in and counts as an
    // ordinary token, as does an empty text.
    for (const QString &t : {QString("ot_abc"), QString(""), QString("x__env__:")})
        EXPECT_FALSE(MacControlService::looksLikeRedactedToken(t)) << t.toStdString();
}

TEST(MacControlHelpers, CommandPathKeepsTheSessionPathFirstAndAddsTheSystemFolders)
{
    // The variable belongs to the whole process, so the old value is saved and put back straight
    // after the call, before the result is checked.
    const QByteArray previous = qgetenv("PATH");
    qputenv("PATH", "/home/u/.local/bin:/usr/bin:/opt/tools");
    const QString path = MacControlService::commandPath();
    qputenv("PATH", previous);
    // /usr/bin is already in the session's path and is not added again; the four folders that are
    // missing follow at the end, so the session's own tools are found first.
    EXPECT_EQ(path, "/home/u/.local/bin:/usr/bin:/opt/tools:/usr/local/bin:/bin:/usr/sbin:/sbin");
}

} // namespace
