// The persistent bridge's installer and uninstaller scripts, run as service control runs them,
// with a fake systemctl first on PATH and a fresh HOME.
#include "app/controller_files.h"
#include "app/mac_control_service.h"
#include "relay_bridge/credential_store.h"
#include "support/fake_programs.h"
#include "support/qt_printers.h"
#include "support/scoped_home.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testing_support::FakePrograms;

namespace {

// The source directory macro is a string literal that joins "/packaging" at compile time, so the
// tests run the scripts from the source tree and need no install step.
const QString kPackaging = QStringLiteral(VELTRIO_SOURCE_DIR "/packaging");

// What one script run left behind. The exit code starts at -1, which none of the expectations here
// accept, so an unfilled result cannot pass for a success.
struct ScriptRun
{
    int code = -1;
    QString out;
    QString err;
};

// Qt reports what the current user may do (the User bits) next to what the file's owner may do.
// For a 0600 file of our own it returns read and write in both groups; dropping the User bits
// leaves ReadOwner | WriteOwner, which can be compared with an exact mode.
QFileDevice::Permissions modeOf(const QString &path)
{
    return QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

// A file that cannot be opened reads as an empty string, so a "does not contain" check on the
// result means something only next to a check that expects some text.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class BridgeScripts : public ::testing::Test
{
protected:
    // Both fakes succeed by default; a test that needs a failure adds its own version of the
    // program. The paths are worked out here, after the members are constructed, so the temporary
    // home is already in place.
    void SetUp() override
    {
        fakes.add("systemctl", "exit 0");
        fakes.add("veltrio-cli", "exit 0");
        envFile = controller_files::bridgeEnvPath();
        unitFile = home.path() + "/.config/systemd/user/veltrio-bridge.service";
    }

    // Runs one packaging script to its end and returns its exit code and both streams. The
    // environment starts empty, so variables set on the developer's machine or the build host do
    // not reach the script through it.
    ScriptRun script(const QString &name, const QMap<QString, QString> &values)
    {
        QProcessEnvironment env;
        env.insert("HOME", home.path());
        env.insert("PATH", fakes.dir() + ":/usr/bin:/bin");
        env.insert("VELTRIO_BRIDGE_ENV_FILE", envFile);
        env.insert("VELTRIO_CLI", fakes.path("veltrio-cli"));
        // The caller's values go in last and replace the defaults above; the missing-program test
        // relies on this to point VELTRIO_CLI elsewhere.
        for (auto it = values.begin(); it != values.end(); ++it)
            env.insert(it.key(), it.value());
        QProcess p;
        p.setProcessEnvironment(env);
        // As service control starts it: the quoted path through the login shell.
        p.start(MacControlService::loginShell(), {"-lc", controller_files::shellQuote(kPackaging + '/' + name)});
        if (!p.waitForFinished(30000))
            p.kill();
        return ScriptRun{p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    // The smallest set of values the install succeeds with. Tests change or remove one entry to
    // provoke a single refusal, and the uninstaller runs without either of them.
    static QMap<QString, QString> required()
    {
        return {{"RELAY_URL", "wss://relay.example/bridge?bridgeToken=vbt_secret_1"}, {"BRIDGE_LABEL", "Mac"}};
    }

    testing_support::ScopedHome home;
    FakePrograms fakes;
    // Handed to the scripts as VELTRIO_BRIDGE_ENV_FILE. It has to be the path the controller
    // itself uses, because the first test reads the file back through readBridgeEnv(), which takes
    // no path.
    QString envFile;
    QString unitFile;
};

TEST_F(BridgeScripts, InstallWritesAnOwnerOnlyEnvironmentThatEveryReaderReadsBack)
{
    // Each value carries characters that some reader could misread: an ampersand in a URL, an
    // apostrophe, a backslash with a space and an equals sign, then dollar, hash, backtick and
    // double quotes, and last a non-ASCII letter in UTF-8.
    const QMap<QString, QString> values{
        {"RELAY_URL", "wss://relay.example/bridge?bridgeToken=vbt_secret_1&v=2"},
        {"BRIDGE_LABEL", "Bob's Mac"},
        {"LOCAL_GATEWAY_URL", "ws://127.0.0.1:18789"},
        {"VELTRIO_BRIDGE_RUNTIME", "auto"},
        {"VELTRIO_ACCOUNT_USERNAME", "a b\\c=d"},
        {"VELTRIO_TUNNEL_ID", "tun $HOME #1 `x` \"q\""},
        {"GRAVLO_RELAY_BASE_URL", QString::fromUtf8("https://relay.example/z\xc3\xbcrich")},
    };
    const ScriptRun run = script("install_bridge.sh", values);
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "Installed and started the systemd user unit veltrio-bridge.service.\n");
    // The token is part of RELAY_URL, so neither stream may repeat that value, even on success.
    EXPECT_FALSE(run.out.contains("vbt_secret_1") || run.err.contains("vbt_secret_1"));

    // Exact modes, 0600 for the file and 0700 for its directory: one extra bit for group or others
    // fails the comparison.
    EXPECT_EQ(modeOf(envFile), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    EXPECT_EQ(modeOf(QFileInfo(envFile).absolutePath()), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    // Service control's reader, the credential store's reader, and a shell that sources the file
    // (as the launchd agent does) all get every value back unchanged.
    const auto controller = controller_files::readBridgeEnv();
    ASSERT_TRUE(controller);
    const envfile::Entries store = RelayBridgeCredentialStore::parseEnv(readAll(envFile));
    for (auto it = values.begin(); it != values.end(); ++it) {
        EXPECT_EQ(controller->value(it.key()), it.value()) << it.key().toStdString() << "\n" << readAll(envFile).toStdString();
        EXPECT_EQ(store.value(it.key()), it.value()) << it.key().toStdString();
        QProcess sh;
        // The words after the script become $0, $1 (the file) and $2 (the variable's name). For
        // RELAY_URL, eval receives printf '%s' "$RELAY_URL", which looks the variable up by name.
        // printf adds no newline, so the output can be compared as it is.
        sh.start("/bin/sh", {"-c", "set -a; . \"$1\"; eval \"printf '%s' \\\"\\$$2\\\"\"", "sh", envFile, it.key()});
        ASSERT_TRUE(sh.waitForFinished(5000));
        EXPECT_EQ(QString::fromUtf8(sh.readAllStandardOutput()), it.value()) << it.key().toStdString();
    }

    // The unit runs the bridge with that environment and restarts it when it fails.
    const QString unit = readAll(unitFile);
    // The newlines on both sides make this match a whole line, not a part of a longer one.
    EXPECT_TRUE(unit.contains("\nEnvironmentFile=" + envFile + '\n')) << unit.toStdString();
    // systemd expands ${NAME} to a single argument, so a label with a space such as "Bob's Mac"
    // stays one word after --label.
    EXPECT_TRUE(unit.contains("\nExecStart=\"" + fakes.path("veltrio-cli")
                              + "\" bridge run --label ${BRIDGE_LABEL} --gateway-url ${LOCAL_GATEWAY_URL}\n"))
        << unit.toStdString();
    EXPECT_FALSE(unit.contains("RELAY_URL")) << "the token-carrying URL stays off the command line";
    EXPECT_TRUE(unit.contains("\nRestart=on-failure\n"));
    EXPECT_TRUE(unit.contains("\nWantedBy=default.target\n"));
    // The fake's calls come back as one flat list of arguments. These ten words are four calls in
    // order: daemon-reload, daemon-reload, enable, restart.
    EXPECT_EQ(fakes.calls("systemctl"), (QStringList{"--user", "daemon-reload", "--user", "daemon-reload", "--user", "enable",
                                                      "veltrio-bridge.service", "--user", "restart", "veltrio-bridge.service"}));
}

TEST_F(BridgeScripts, ValuesThatCannotBeWrittenSafelyAreRefusedWithoutEchoingThem)
{
    // Starts from a known absence, so that a file found after a run can only come from that run.
    QFile::remove(envFile);
    // An apostrophe alone is accepted, as are dollar signs and backslashes without one (see the
    // install test). What is refused is a line break, or an apostrophe together with a dollar sign
    // or a backslash.
    for (const QString &label : {QString("two\nlines"), QString("it's $HOME"), QString("back\\slash 'q'")}) {
        QMap<QString, QString> values = required();
        values["BRIDGE_LABEL"] = label;
        const ScriptRun run = script("install_bridge.sh", values);
        EXPECT_EQ(run.code, 1) << label.toStdString();
        EXPECT_EQ(run.err, "install_bridge.sh: BRIDGE_LABEL holds characters that cannot be written safely\n");
        EXPECT_FALSE(QFile::exists(envFile)) << label.toStdString();
        // The refusal has to come before the first systemctl call, so a bad value leaves the
        // running service untouched.
        EXPECT_FALSE(fakes.wasCalled("systemctl"));
    }
    // Hidden files are listed too, so a half-written temporary file left beside the target would
    // show up.
    const QStringList left = QDir(QFileInfo(envFile).absolutePath()).entryList(QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();

    QMap<QString, QString> missing = required();
    missing.remove("RELAY_URL");
    EXPECT_EQ(script("install_bridge.sh", missing).err, "install_bridge.sh: RELAY_URL is not set\n");
}

TEST_F(BridgeScripts, WithoutAUserSessionTheInstallerSaysSoInOneLine)
{
    fakes.add("systemctl", "echo 'Failed to connect to bus: No medium found' >&2; exit 1");
    const ScriptRun run = script("install_bridge.sh", required());
    EXPECT_EQ(run.code, 1);
    // The script folds the text systemctl wrote to stderr into its own message, in parentheses, so
    // the cause is not lost.
    EXPECT_EQ(run.err, "install_bridge.sh: no systemd user session (Failed to connect to bus: No medium found); "
                       "the bridge service was not installed\n");
    EXPECT_FALSE(QFile::exists(unitFile));
    EXPECT_TRUE(QFile::exists(envFile)) << "kept for running the bridge by hand";

    // Only a call with "restart" among its arguments fails. The others match no pattern, and a
    // case without a match exits with 0, so the install gets as far as its last call.
    fakes.add("systemctl", "case \"$*\" in *restart*) echo 'Job failed' >&2; exit 1;; esac");
    const ScriptRun failing = script("install_bridge.sh", required());
    EXPECT_EQ(failing.code, 1);
    EXPECT_EQ(failing.err, "install_bridge.sh: systemctl --user restart veltrio-bridge.service failed (Job failed)\n");
}

TEST_F(BridgeScripts, UninstallRemovesTheServiceAndTheEnvironment)
{
    ASSERT_EQ(script("install_bridge.sh", required()).code, 0);
    ASSERT_TRUE(QFile::exists(unitFile) && QFile::exists(envFile));
    const ScriptRun run = script("uninstall_bridge.sh", {});
    EXPECT_EQ(run.code, 0) << run.err.toStdString();
    EXPECT_EQ(run.out, "Stopped and removed the systemd user unit veltrio-bridge.service.\nRemoved the bridge environment file.\n");
    EXPECT_FALSE(QFile::exists(unitFile));
    EXPECT_FALSE(QFile::exists(envFile));
    // The list still holds the install's calls, so only the last six words are compared: disable
    // --now, then daemon-reload.
    const QStringList calls = fakes.calls("systemctl");
    EXPECT_EQ(calls.mid(calls.size() - 6),
              (QStringList{"--user", "disable", "--now", "veltrio-bridge.service", "--user", "daemon-reload"}));

    // Nothing left to remove, and no user session: still a clean sign-out.
    fakes.add("systemctl", "exit 1");
    const ScriptRun again = script("uninstall_bridge.sh", {});
    EXPECT_EQ(again.code, 0);
    // The two messages are printed for things that were removed, so a second run has nothing to
    // say.
    EXPECT_EQ(again.out, "");
}

TEST_F(BridgeScripts, TheInstallerNeedsTheCommandLineProgram)
{
    QMap<QString, QString> values = required();
    // A path that does not exist under the temporary home replaces the fake program set by
    // script().
    values["VELTRIO_CLI"] = home.path() + "/missing/veltrio-cli";
    const ScriptRun run = script("install_bridge.sh", values);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "install_bridge.sh: veltrio-cli not found (set VELTRIO_CLI)\n");
}

} // namespace
