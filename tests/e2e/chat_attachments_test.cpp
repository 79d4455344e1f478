// Sending a text file, a folder and an image against the stand-in gateway and the stand-in relay,
// both started by the test on a fresh HOME: through the chat controller in this process (what the
// chat page shows) and through veltrio-cli (chat send --new --attach ..., chat sessions --json).
#include "app/mac_gateway_controller.h"
#include "core/http_client.h"
#include "core/preference_store.h"
#include "core/secure_store.h"
#include "integration/relay/relay_process.h"
#include "protocol/device_auth_store.h"
#include "protocol/device_identity.h"
#include "relay_bridge/credential_store.h"
#include "relay_bridge/relay_api_client.h"
#include "support/fake_local_gateway_access.h"
#include "support/program_run.h"
#include "support/qt_printers.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using testing_support::runTask;
using testing_support::waitUntil;

namespace {

const QString &kGravlo = testing_support::kGravloBinary;
const QString &kCli = testing_support::kCliBinary;
const QString kGatewayToken = QStringLiteral("e2e-attachments-token-5f3a9c");
// Just the PNG signature and 200 filler bytes, 208 in all. It is not a picture that can be
// decoded; the tests only need the same bytes to come back from the relay.
const QByteArray kImage = QByteArray("\x89PNG\r\n\x1a\n") + QByteArray(200, '\x42');

using Outcome = testing_support::ProgramOutcome;

Outcome run(const QString &program, const QStringList &args, const QProcessEnvironment &env, const QString &cwd = {})
{
    return testing_support::runProgram(program, args, env, {{}, cwd, 90000});
}

// Port 0 lets the system choose a free port. The server closes when the function returns, which
// releases the number for the gateway to bind.
quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Creates missing parent folders first. ASSERT needs a function returning void and leaves only
// this helper, so the caller goes on after a failure.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The stored user turn of a session, as the stand-in gateway recorded it.
Json recordedUserTurn(const QString &stateDir, const QString &label)
{
    QFile f(QDir(stateDir).filePath("sessions.json"));
    // A file that can't be opened, invalid JSON, an unknown label and a session without a user
    // message all give a null Json, which the callers check before using the turn.
    if (!f.open(QIODevice::ReadOnly))
        return Json();
    const auto doc = json::tryParse(f.readAll());
    if (!doc)
        return Json();
    for (const Json &s : json::at(*doc, "sessions"))
        if (json::textOr(json::at(s, "label")) == label)
            for (const Json &m : json::at(s, "messages"))
                if (json::textOr(json::at(m, "role")) == u"user")
                    return m;
    return Json();
}

// A file whose name is the given bytes, which need not be UTF-8.
void writeRawName(const QString &dir, const QByteArray &name, const QByteArray &bytes)
{
    QDir().mkpath(dir);
    const QByteArray path = QFile::encodeName(dir) + '/' + name;
    // The name goes to open() as raw bytes: a QString path could not carry a byte such as 0xE9
    // that is not valid UTF-8.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
    ::close(fd);
}

// Takes the rest of the line after the first marker, so text following the URL on later lines is
// left out. Without a marker the result is empty, and the prefix check in expectHostedOnTheRelay()
// then fails.
QString hostedUrlIn(const QString &text)
{
    const QString marker = QStringLiteral("Hosted image URL: ");
    const qsizetype at = text.indexOf(marker);
    return at < 0 ? QString() : text.mid(at + marker.size()).section(u'\n', 0, 0).trimmed();
}

// Gives each test its own HOME, a gateway daemon configured through the gravlo tool, a relay with
// one registered account, and three things to attach. Both tests send the same attachments and
// then check what the gateway recorded and what the relay serves.
class ChatAttachmentsE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "no D-Bus session: run through scripts/with-keyring";
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
        env.insert("GRAVLO_HOME", gravloHome());
        env.insert("GRAVLO_BIN", kGravlo);
        // A token inherited from the developer's shell must not stand in for the one configured
        // below.
        env.remove("GRAVLO_TOKEN");
        port = freePort();
        // The order matters: port, token, pairing and image model are set before the last command
        // starts the daemon. The first command that fails ends the setup.
        for (const QStringList &args : {QStringList{"config", "set", "gateway.port", QString::number(port)},
                                        QStringList{"config", "set", "gateway.auth.token", kGatewayToken},
                                        QStringList{"config", "set", "gateway.nodes.pairing.autoApproveCidrs", R"(["127.0.0.1/32"])"},
                                        QStringList{"config", "set", "assistant.chunkDelayMs", "0"},
                                        QStringList{"models", "set-image", "vision-test"}, QStringList{"daemon", "start"}}) {
            const Outcome r = run(kGravlo, args, env);
            ASSERT_EQ(r.code, 0) << args.join(' ').toStdString() << ": " << r.err.toStdString();
        }
        // Set only once every command has succeeded, the daemon start included, so TearDown() does
        // not stop a daemon that was never started.
        gravloStarted = true;
        ASSERT_TRUE(relay.started()) << relay.errors().toStdString();
        // Uploading an image needs a relay session. The controller test passes this token through
        // its fake access object, the command line test through the keyring.
        sessionToken = runTask(RelayBridgeApiClient(relay.url()).registerAccount("pass word", "ann@example.com")).token;

        writeFile(home.filePath("notes.md"), "# Notes\nremember the milk\n");
        writeFile(home.filePath("proj/src/a.ts"), "export const a = 1;\n");
        writeFile(home.filePath("shot.png"), kImage);
    }

    // Runs even when SetUp() skipped or failed, hence the flag. The daemon is stopped here, before
    // the members are destroyed, while its state folder in the temporary HOME still exists.
    void TearDown() override
    {
        if (gravloStarted)
            run(kGravlo, {"daemon", "stop"}, env);
    }

    QString gravloHome() const { return home.filePath(".gravlo"); }
    QString gatewayUrl() const { return QStringLiteral("ws://127.0.0.1:%1").arg(port); }

    // Downloads the URL named in the message and compares the bytes, so an upload that merely
    // returned a plausible address does not pass. A failed ASSERT leaves only this helper, not the
    // test.
    void expectHostedOnTheRelay(const QString &text)
    {
        const QString url = hostedUrlIn(text);
        ASSERT_TRUE(url.startsWith(relay.url() + QStringLiteral("/objects/"))) << text.toStdString();
        const HttpResponse fetched = runTask(HttpClient().get(QUrl(url)));
        EXPECT_EQ(fetched.status, 200);
        EXPECT_EQ(fetched.body, kImage) << "the relay serves the uploaded bytes at the hosted URL";
    }

    QTemporaryDir home;
    QProcessEnvironment env;
    quint16 port = 0;
    bool gravloStarted = false;
    relay_testing::RelayProcess relay;
    QString sessionToken;
};

TEST_F(ChatAttachmentsE2E, ThroughTheChatController)
{
    testing_support::FakeLocalGatewayAccess access;
    access.gatewayToken = kGatewayToken;
    // The saved credentials lead the controller to the test's relay and its account; the gateway
    // token is the one the daemon was configured with.
    access.credentials = LocalGatewayAccess::SavedCredentials{"ann", "t-1", kGatewayToken, relay.url(), sessionToken};
    MemorySecureStore secure;
    MemoryPreferenceStore prefs;
    DeviceIdentityStore identity{secure, Clock::system()};
    DeviceAuthStore auth{secure, Clock::system()};
    // Built after the stores, identity and access object it is given, so it is destroyed before
    // them.
    MacGatewayController c(identity, auth, access, prefs, Clock::system(), MacGatewayController::Options{gatewayUrl()});
    runTask(c.connect(), 30000);
    ASSERT_EQ(c.status(), MacGatewayStatus::connected);
    // The new chat starts as a draft. It leaves the draft list only after the first message has
    // named it, which is checked further down.
    runTask(c.createSession(), 30000);
    const QString draft = c.selectedSessionKey();
    ASSERT_TRUE(c.draftSessionKeys().contains(draft));

    QList<MacChatAttachment> attachments;
    for (const char *path : {"notes.md", "proj", "shot.png"})
        attachments << runTask(MacChatAttachment::fromPath(home.filePath(path)));
    QString firstShown;
    // Keeps only the first text shown. Later changes bring the reply and the gateway's history, so
    // reading messages() after the send could miss what the user saw at first.
    QObject::connect(&c, &MacGatewayController::changed, &c, [&] {
        if (firstShown.isEmpty() && !c.messages().isEmpty())
            firstShown = c.messages().first().text();
    });
    runTask(c.sendMessage("look", attachments), 30000);
    const QString markers = QStringLiteral("look\n[Text attached: notes.md]\n[Folder attached: proj]\n[Image attached: shot.png]");
    EXPECT_EQ(firstShown, markers) << "the optimistic message: one marker line per attachment";
    // The end of sendMessage() is not the end of the reply, so both flags must clear before the
    // last message is read.
    ASSERT_TRUE(waitUntil([&] { return !c.isResponding() && !c.awaitingResponse(); }, 30000));
    EXPECT_TRUE(c.messages().last().text().startsWith(QStringLiteral("You said: \"look\"")));

    // The draft took the text as its title on the gateway (a list refresh already under way when
    // the title was sent is followed by another one).
    const auto label = [&] {
        // The row is looked up anew on each call, since a refresh can replace the list. A missing
        // row gives an empty label, so the wait simply goes on.
        const Json *row = MacSessionPresentationPolicy::sessionRowFor(c.sessions(), draft);
        return row ? json::textOr(json::at(*row, "label")) : QString();
    };
    EXPECT_TRUE(waitUntil([&] { return label() == u"look"; }, 10000)) << label().toStdString();
    EXPECT_FALSE(c.draftSessionKeys().contains(draft));

    // The gateway received the agent text with the hosted URL of the image.
    const Json turn = recordedUserTurn(gravloHome(), "look");
    // The turn is found by the label "look", so this step depends on the wait above for the title
    // to reach the gateway.
    ASSERT_FALSE(turn.is_null());
    // Only the image is listed as an attachment. The text file and the folder travel inside the
    // message text, as the next checks show.
    EXPECT_EQ(json::at(turn, "attachments"), Json::array({"shot.png"}));
    const QString sent = chat_payload::contentText(json::at(turn, "content"));
    EXPECT_TRUE(sent.startsWith(QStringLiteral("look\n\nAttached context:\n- Text: notes.md ("))) << sent.toStdString();
    EXPECT_TRUE(sent.contains(QStringLiteral("Folder tree for proj:\ndir  src\nfile src/a.ts")));
    expectHostedOnTheRelay(sent);

    // After the history refresh the local message keeps its marker lines.
    runTask(c.refreshHistory(), 30000);
    // A user turn and a reply at least; the first must still show the short markers, although the
    // gateway stored the long text with the attached context.
    ASSERT_GE(c.messages().size(), 2);
    EXPECT_EQ(c.messages().first().text(), markers);
    EXPECT_EQ(c.messages().first().id, json::textOf(json::at(turn, "id"))) << "with the gateway's id";
    c.dispose();
}

TEST_F(ChatAttachmentsE2E, ThroughTheCommandLine)
{
    // The CLI reads the relay account from the keyring, as the app does.
    KeychainSecureStore keychain;
    RelayBridgeCredentialStore credentials(keychain);
    RelayBridgeCredentials saved{relay.url(), "ann", sessionToken, "t-1", "bridge-1", relay.url().replace("http", "ws") + "/bridge",
                                 kGatewayToken, "e2e"};
    runTask(credentials.save(saved), 30000);
    // The keyring is not part of the temporary HOME, so the account has to be removed explicitly.
    // The destructor does this on every way out, a failed ASSERT included, and runs before the
    // store it refers to is destroyed.
    struct Forget
    {
        RelayBridgeCredentialStore &store;
        ~Forget() { runTask(store.clear(), 30000); }
    } forget{credentials};

    // Names that are not UTF-8 (given as bytes on the command line, and inside the folder) are
    // attached like any other; their odd bytes, and those of the Latin-1 text, show as U+FFFD.
    writeRawName(home.filePath("proj"), "r\xe9sum\xe9.md", "caf\xe9 cr\xe8me");
    writeRawName(home.path(), "caf\xe9.md", "# caf\xe9\n");
    // A QString argument can't hold the lone byte 0xE9, so the shell makes it with printf (octal
    // 351). With sh -c, the first word after the script is $0, here the CLI, and the next is $1,
    // the gateway URL. exec replaces the shell, so the exit code is the CLI's own.
    const QString script = QStringLiteral("exec \"$0\" chat send --new --attach notes.md --attach proj/ --attach shot.png "
                                          "--attach \"$(printf 'caf\\351.md')\" --url \"$1\" compare these");
    // The attachment paths in the script are relative and resolve against the working directory
    // given here.
    const Outcome sent = run("/bin/sh", {"-c", script, kCli, gatewayUrl()}, env, home.path());
    EXPECT_EQ(sent.code, 0) << sent.err.toStdString();
    EXPECT_TRUE(sent.out.contains(QStringLiteral("You said: \"compare these\""))) << sent.out.toStdString();
    EXPECT_FALSE(sent.err.contains(sessionToken)) << "no session token reaches the terminal";

    const Json turn = recordedUserTurn(gravloHome(), "compare these");
    ASSERT_FALSE(turn.is_null()) << "the new chat is named after its first message";
    const QString content = chat_payload::contentText(json::at(turn, "content"));
    expectHostedOnTheRelay(content);
    EXPECT_TRUE(content.contains(QStringLiteral("file r\uFFFDsum\uFFFD.md\n"))) << content.toStdString();
    EXPECT_TRUE(content.contains(QStringLiteral("### r\uFFFDsum\uFFFD.md\ncaf\uFFFD cr\uFFFDme")));
    // The size counts the bytes on disk: "# caf", the byte 0xE9 and the newline make 5 + 1 + 1 =
    // 7. Counting the shown text instead would give 9, because U+FFFD takes three bytes in UTF-8.
    EXPECT_TRUE(content.contains(QStringLiteral("- Text: caf\uFFFD.md (7 B)\n  Path: ") + home.filePath(QStringLiteral("caf\uFFFD.md"))
                                 + QStringLiteral("\n\n```text\n# caf\uFFFD\n```")));
    // Qt cannot remove these names with the temporary folder.
    ::unlink(QFile::encodeName(home.filePath("proj")).append("/r\xe9sum\xe9.md").constData());
    ::unlink(QFile::encodeName(home.path()).append("/caf\xe9.md").constData());

    // The listing is a new process, so the title has to come from what was stored and not from the
    // memory of the sending command.
    const Outcome listed = run(kCli, {"chat", "sessions", "--json", "--url", gatewayUrl()}, env);
    ASSERT_EQ(listed.code, 0) << listed.err.toStdString();
    const Json out = json::parse(listed.out.toUtf8());
    bool found = false;
    for (const Json &chat : json::at(out, "chats")) {
        if (json::textOr(json::at(chat, "title")) != u"compare these")
            continue;
        found = true;
        EXPECT_EQ(json::at(chat, "isNewChat"), Json(false));
        EXPECT_EQ(json::at(chat, "relativeTime"), Json("now"));
    }
    // Without this flag the loop would pass when no chat has the title.
    EXPECT_TRUE(found) << listed.out.toStdString();

    const Outcome text = run(kCli, {"chat", "sessions", "--url", gatewayUrl()}, env);
    EXPECT_EQ(text.code, 0);
    EXPECT_TRUE(text.out.contains(QStringLiteral("compare these  now  ["))) << text.out.toStdString();
}

} // namespace
