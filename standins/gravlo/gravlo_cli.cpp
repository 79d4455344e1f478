/*
 * Runs the command line of the gateway tool: runTool() parses the arguments, picks the state
 * folder and hands over to one function per command, turning exceptions into exit codes. The
 * gateway itself runs in the foreground in gatewayRun(); daemonStart() launches that same command
 * as a detached process and waits until its health URL answers. Start, stop and status find the
 * process through gateway.pid in the state folder, which the gateway writes once it listens. The
 * config and devices commands work on the files of the state folder and need no running gateway.
 */
#include "gravlo/gravlo_cli.h"

#include "gravlo/gateway_helpers.h"
#include "gravlo/gateway_server.h"
#include "gravlo/gravlo_state.h"
#include "gravlo/tool_common.h"

#include "core/app_paths.h"
#include "core/errors.h"
#include "core/log.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin {

using namespace tool;

namespace {

constexpr auto kUsage =
    "usage: gravlo COMMAND [--state-dir DIR]\n"
    "  gateway run [--listen HOST:PORT]          serve the gateway in the foreground\n"
    "  daemon start|stop|restart|status [--listen HOST:PORT]\n"
    "  config get PATH [--json]                   print a configuration value (dotted path)\n"
    "  config set PATH VALUE [--strict-json]      set a value (JSON when it parses, else text)\n"
    "  config unset PATH\n"
    "  devices list [--json]\n"
    "  devices approve [--json] REQUEST_ID [--token TOKEN]\n"
    "  devices reject REQUEST_ID [--token TOKEN]\n"
    "  status [--json]\n"
    "  models status [--json]\n"
    "  models set-image MODEL\n"
    "  skills list [--json]\n"
    "  skills check [--json]\n"
    "  cron list [--json]\n"
    "  cron add [--json] --message TEXT (--every 10m | --cron 'MIN HOUR DOM MON DOW' | --at TIME|+10m)\n"
    "           [--name NAME] [--description TEXT] [--tz ZONE] [--agent ID] [--session-key KEY]\n"
    "           [--no-deliver] [--best-effort-deliver] [--disabled]\n"
    "  cron enable|disable|run JOB_ID\n"
    "  cron rm JOB_ID [--json]\n"
    "  cron runs JOB_ID [--limit N] [--json]\n"
    "  cron commands take --token TOKEN (or $GRAVLO_TOKEN) when a gateway token is set.\n"
    "The state directory is --state-dir, else $GRAVLO_HOME, else ~/.gravlo.\n";

// The host is kept without brackets and gets them only when a URL or HOST:PORT text is built, so
// an IPv6 host "::1" appears as "[::1]" there.
struct Endpoint
{
    QString host;
    quint16 port = kDefaultPort;
    QString hostForUrl() const { return host.contains(u':') ? u'[' + host + u']' : host; }
    QString wsUrl() const { return QStringLiteral("ws://%1:%2").arg(hostForUrl(), QString::number(port)); }
    QString healthUrl() const { return QStringLiteral("http://%1:%2/health").arg(hostForUrl(), QString::number(port)); }
};

Endpoint parseListen(const QString &text)
{
    const QString t = text.trimmed();
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives port 8080 and host
    // "[::1]", whose brackets are then removed. With no colon, or one at the very start as in
    // ":8080", ok stays false and the text is refused.
    const qsizetype colon = t.lastIndexOf(u':');
    bool ok = false;
    const uint port = colon > 0 ? t.mid(colon + 1).toUInt(&ok) : 0;
    if (!ok || port == 0 || port > 65535)
        throw UsageError(QStringLiteral("--listen must be HOST:PORT, got ") + t);
    QString host = t.left(colon);
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    return Endpoint{host, quint16(port)};
}

Endpoint configuredEndpoint(const StateDir &state, const Args &args)
{
    // --listen replaces both host and port, and the configuration is then not read at all.
    // Otherwise gateway.bind and gateway.port are taken separately, and a missing or unusable one,
    // such as port 70000, leaves its default in place.
    if (auto listen = args.value("listen"))
        return parseListen(*listen);
    const Json config = state.readConfig();
    Endpoint e{QString::fromLatin1(kDefaultHost), kDefaultPort};
    if (const Json *bind = ConfigPath::find(config, QStringLiteral("gateway.bind")); bind && json::nonEmptyText(*bind))
        e.host = *json::nonEmptyText(*bind);
    if (const Json *port = ConfigPath::find(config, QStringLiteral("gateway.port"))) {
        if (auto n = json::readInt(*port); n && *n > 0 && *n <= 65535)
            e.port = quint16(*n);
    }
    return e;
}

// The pid the gateway on the endpoint reports, 0 when it does not answer (or reports none).
std::optional<qint64> healthPid(const Endpoint &e, int timeoutMs)
{
    // An empty result means that no HTTP 200 came back. A 200 whose body holds no readable pid
    // gives 0, so callers must tell "nobody answers" from "somebody without a pid answers".
    QNetworkAccessManager nam;
    QNetworkRequest request{QUrl(e.healthUrl())};
    request.setTransferTimeout(timeoutMs);
    QNetworkReply *reply = nam.get(request);
    // The local event loop makes the asynchronous request look like a plain call. The transfer
    // timeout is what ends it when the other side accepts but stays silent: the reply is aborted,
    // finished fires and the loop quits.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    std::optional<qint64> pid;
    if (reply->error() == QNetworkReply::NoError && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
        const auto body = json::tryParse(reply->readAll());
        pid = body && body->is_object() ? json::readInt(json::at(*body, "pid")).value_or(0) : 0;
    }
    reply->deleteLater();
    return pid;
}

bool probeHealth(const Endpoint &e, int timeoutMs)
{
    // A pid of 0 counts as reachable too, so this says that something answers, not that it is the
    // gateway of this state folder.
    return healthPid(e, timeoutMs).has_value();
}

// ---- Pid file and processes ------------------------------------------------------------------

// Start, stop and restart hold this lock for their whole run, so two of them against one state
// folder never interleave (a stop would otherwise remove the pid file a concurrent start wrote).
class LifecycleLock
{
public:
    explicit LifecycleLock(const StateDir &state)
    {
        // The state folder must exist by now, because O_CREAT makes the file but not its
        // directory; runTool() calls ensure() first.
        const QByteArray path = QFile::encodeName(state.file(QStringLiteral("gateway.lock")));
        // Close-on-exec: the detached gateway must not inherit (and so keep holding) the lock.
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_fd < 0)
            throw VeltrioError(QStringLiteral("cannot open the gateway lock file: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
        // The wait has no time limit: a second start blocks here until the first command is done.
        // A signal can interrupt flock() with EINTR, which only means trying again.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(m_fd);
                // The descriptor is closed by hand before this throw, because the destructor does
                // not run for an object whose constructor failed.
                throw VeltrioError(QStringLiteral("cannot lock the gateway lock file"));
            }
        }
    }
    // Closing the descriptor releases the lock. The lock file itself stays in place, so later
    // commands lock the same file.
    ~LifecycleLock() { ::close(m_fd); }
    // A copy would close the same descriptor a second time and end the lock early.
    LifecycleLock(const LifecycleLock &) = delete;
    LifecycleLock &operator=(const LifecycleLock &) = delete;

private:
    int m_fd = -1;
};

// Removes the pid file only while it still names `pid`: a newer gateway's record stays.
void removePidFileNaming(const StateDir &state, qint64 pid)
{
    // A file without a readable pid counts as naming 0, so a call with pid 0 clears such a record.
    if (auto pidFile = readPidFile(state); pidFile && json::readInt(json::at(*pidFile, "pid")).value_or(0) == pid)
        QFile::remove(state.file(QStringLiteral("gateway.pid")));
}

// Whether `pid` is a gateway run of this tool serving the state folder `state`.
bool servesStateDir(qint64 pid, const StateDir &state)
{
    if (!isGatewayProcess(pid))
        return false;
    // Arguments in /proc/PID/cmdline are separated by NUL bytes, so the folder is the element
    // after "--state-dir". daemonStart() always passes that option; a gateway started without it
    // yields false here. Canonical paths are compared, so a symlink to the state folder matches
    // too.
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> argv = cmdline.readAll().split('\0');
    const qsizetype at = argv.indexOf("--state-dir");
    return at >= 0 && at + 1 < argv.size()
           && QFileInfo(QFile::decodeName(argv[at + 1])).canonicalFilePath() == QFileInfo(state.root()).canonicalFilePath();
}


// ---- gateway run -----------------------------------------------------------------------------

int g_signalPipe[2] = {-1, -1};

void onTerminate(int)
{
    // A signal handler may only call async-signal-safe functions, which write() is and
    // QCoreApplication::quit() is not. The byte wakes the notifier in gatewayRun(), and the quit
    // happens there in the normal event loop.
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &byte, 1);
}

int gatewayRun(const StateDir &state, const Args &args)
{
    state.ensure();
    const Endpoint e = configuredEndpoint(state, args);
    // QHostAddress parses literal addresses and looks up no names, so "localhost" is translated by
    // hand. Any other host name gives a null address and is refused below together with
    // non-loopback addresses.
    const QHostAddress address(e.host == u"localhost" ? QStringLiteral("127.0.0.1") : e.host);
    if (address.isNull() || !address.isLoopback())
        throw VeltrioError(QStringLiteral("the gateway listens on loopback addresses only, not ") + e.host);
    GatewayServer server(state, Clock::system());
    const quint16 port = server.listenOn(address, e.port);
    if (port == 0)
        throw VeltrioError(QStringLiteral("cannot listen on %1:%2 (address in use?)").arg(e.host, QString::number(e.port)));

    // The pid file is written only after listening has succeeded, so a run that fails because the
    // port is taken does not overwrite the record of the gateway already there.
    const QString pidPath = state.file(QStringLiteral("gateway.pid"));
    const qint64 pid = QCoreApplication::applicationPid();
    AppPaths::writeFileAtomic(pidPath, json::dumpBytes(Json{{"pid", pid},
                                                            {"host", e.host},
                                                            {"port", port},
                                                            {"startedAtMs", QDateTime::currentMSecsSinceEpoch()}}));
    // The handlers are installed only once the socket pair exists, so onTerminate() never writes
    // to an invalid descriptor. Without the pair, SIGTERM and SIGINT keep their former action.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        std::signal(SIGTERM, onTerminate);
        std::signal(SIGINT, onTerminate);
        // The server is the parent, so the notifier is deleted with it when this function returns.
        auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &server);
        QObject::connect(notifier, &QSocketNotifier::activated, [] { QCoreApplication::quit(); });
    }
    out(QStringLiteral("gravlo gateway listening on ws://%1:%2 (state %3)")
            .arg(Endpoint{e.host, port}.hostForUrl(), QString::number(port), state.root()));
    const int code = QCoreApplication::exec();
    // Reached when the event loop ends, for example after SIGTERM. A process killed with SIGKILL
    // never gets here, which is why daemonStop() removes the record as well.
    removePidFileNaming(state, pid);
    return code;
}

// ---- daemon ----------------------------------------------------------------------------------

int daemonStop(const StateDir &state)
{
    auto pidFile = readPidFile(state);
    const qint64 pid = pidFile ? json::readInt(json::at(*pidFile, "pid")).value_or(0) : 0;
    // The recorded pid may be stale and belong to an unrelated process by now, so no signal is
    // sent unless it is a gateway. A leftover file is cleared, and the result is still 0, which
    // lets restart go on to the start.
    if (!isGatewayProcess(pid)) {
        if (pidFile)
            removePidFileNaming(state, pid);
        out(QStringLiteral("Gateway is not running"));
        return 0;
    }
    ::kill(pid_t(pid), SIGTERM);
    // The gateway gets 5 seconds to leave its event loop after SIGTERM, then SIGKILL and 2 more
    // seconds, so a stubborn process holds the command for about 7 seconds before it fails.
    QDeadlineTimer deadline(5000);
    while (processAlive(pid) && !deadline.hasExpired())
        QThread::msleep(50);
    if (processAlive(pid)) {
        ::kill(pid_t(pid), SIGKILL);
        QDeadlineTimer killDeadline(2000);
        while (processAlive(pid) && !killDeadline.hasExpired())
            QThread::msleep(50);
    }
    if (processAlive(pid))
        throw VeltrioError(QStringLiteral("gateway (pid %1) did not stop").arg(pid));
    // This finds nothing to do when the gateway has already removed its own record on the way out.
    removePidFileNaming(state, pid);
    out(QStringLiteral("Gateway stopped (pid %1)").arg(pid));
    return 0;
}

int daemonStart(const StateDir &state, const Args &args)
{
    state.ensure();
    const Endpoint e = configuredEndpoint(state, args);
    // A live pid alone is not enough: the endpoint must answer as well. With a recorded process
    // that stays silent, control goes on to the second probe and then to a new launch.
    if (const qint64 pid = runningPid(state); pid && probeHealth(e, 1000)) {
        out(QStringLiteral("Gateway already running (pid %1) on %2").arg(QString::number(pid), e.wsUrl()));
        return 0;
    }
    // Something already answers although the pid file led nowhere. A reported pid of 0 cannot be
    // checked against the state folder, so it ends in the error below like a foreign process.
    if (const auto answering = healthPid(e, 1000)) {
        // A gateway of this state folder that lost its pid file is adopted, not started twice.
        if (*answering > 0 && servesStateDir(*answering, state)) {
            AppPaths::writeFileAtomic(state.file(QStringLiteral("gateway.pid")),
                                      json::dumpBytes(Json{{"pid", *answering}, {"host", e.host}, {"port", e.port}}));
            out(QStringLiteral("Gateway already running (pid %1) on %2").arg(QString::number(*answering), e.wsUrl()));
            return 0;
        }
        throw VeltrioError(QStringLiteral("another process already answers on %1").arg(e.healthUrl()));
    }

    const QString log = state.file(QStringLiteral("logs/gateway.log"));
    // The log folder has to exist before the process starts, since opening the log file for
    // appending does not create directories.
    QDir().mkpath(QFileInfo(log).absolutePath());
    QProcess process;
    process.setProgram(QCoreApplication::applicationFilePath());
    // The endpoint and the state folder are passed in full, so the new process listens where this
    // command will probe. The host is bracketed where needed, so parseListen() can read
    // "[::1]:PORT" back, and --state-dir is also what servesStateDir() looks for later.
    process.setArguments({QStringLiteral("gateway"), QStringLiteral("run"), QStringLiteral("--listen"),
                          QStringLiteral("%1:%2").arg(e.hostForUrl(), QString::number(e.port)), QStringLiteral("--state-dir"), state.root()});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(log, QIODevice::Append);
    process.setStandardErrorFile(log, QIODevice::Append);
    qint64 pid = 0;
    // A successful launch only means that the process exists. Whether it could read its state and
    // listen shows up in the polling below.
    if (!process.startDetached(&pid))
        throw VeltrioError(QStringLiteral("cannot start the gateway: ") + process.errorString());

    // The loop ends in one of three ways: the gateway answers, the process dies, which stops the
    // wait early, or 15 seconds pass. Each probe comes before the check for a live process.
    QDeadlineTimer deadline(15'000);
    while (!deadline.hasExpired()) {
        if (probeHealth(e, 500)) {
            out(QStringLiteral("Gateway started (pid %1) on %2").arg(QString::number(pid), e.wsUrl()));
            return 0;
        }
        if (!processAlive(pid))
            break;
        QThread::msleep(100);
    }
    // The last 600 bytes of the log go into the error text, because the detached process has no
    // terminal to report to. The log is opened for appending, so they can include lines of earlier
    // runs.
    QString tail;
    if (auto bytes = AppPaths::readFile(log))
        tail = QString::fromUtf8(bytes->right(600)).trimmed();
    // A process that is alive but silent is told to stop, so a command that reports failure does
    // not leave a gateway coming up behind it.
    if (processAlive(pid))
        ::kill(pid_t(pid), SIGTERM);
    throw VeltrioError(QStringLiteral("gateway did not answer %1 in time%2")
                           .arg(e.healthUrl(), tail.isEmpty() ? QString() : QStringLiteral("; log: ") + tail));
}

// ---- config ----------------------------------------------------------------------------------

int configCommand(const StateDir &state, const Args &args)
{
    const QString sub = args.arg(1, "config subcommand (get, set, unset)");
    const QString path = args.arg(2, "config path");
    // The result is dropped; the call stands here so that a path it refuses ends the command
    // before the configuration is read or changed.
    ConfigPath::split(path);
    if (sub == u"get") {
        const Json config = state.readConfig();
        const Json *value = ConfigPath::find(config, path);
        if (!value)
            throw VeltrioError(QStringLiteral("Config path \"%1\" is undefined").arg(path));
        // Both output forms print the redacted value, not the stored one. Text is shown bare,
        // without JSON quotes, unless --json is given.
        const Json shown = ConfigPath::redacted(*value);
        if (!args.flag("json") && shown.is_string())
            out(shown.get<QString>());
        else
            printJson(shown);
        return 0;
    }
    if (sub == u"set") {
        if (args.positional.size() < 4)
            throw UsageError(QStringLiteral("missing value"));
        // Positions 0 to 2 hold "config", "set" and the path, so the value is everything from
        // position 3, joined with blanks: two words "hello world" need no shell quotes.
        const QString text = args.positional.mid(3).join(u' ');
        Json value;
        // JSON is tried first, so 8080 is stored as a number and true as a flag, while hello does
        // not parse and is stored as text. With --strict-json the last case is an error instead.
        if (auto parsed = json::tryParse(text.toUtf8()))
            value = *parsed;
        else if (args.flag("strict-json"))
            throw VeltrioError(QStringLiteral("Invalid JSON value for %1").arg(path));
        else
            value = text;
        // Reading, changing and writing happen under one lock, so two commands setting different
        // paths do not overwrite each other's change.
        state.withLock([&] {
            Json config = state.readConfig();
            ConfigPath::set(config, path, value);
            state.writeConfig(config);
        });
        out(QStringLiteral("Updated ") + path);
        return 0;
    }
    if (sub == u"unset") {
        bool removed = false;
        state.withLock([&] {
            Json config = state.readConfig();
            // The file is rewritten only when something was removed. Finding nothing at the path
            // is not an error; the exit code is 0 in both cases.
            removed = ConfigPath::unset(config, path);
            if (removed)
                state.writeConfig(config);
        });
        out(removed ? QStringLiteral("Removed ") + path : QStringLiteral("Nothing at ") + path);
        return 0;
    }
    throw UsageError(QStringLiteral("unknown config subcommand: ") + sub);
}

// ---- devices ---------------------------------------------------------------------------------

Json publicDevice(const Json &d, bool pending)
{
    // Fields are copied by an explicit list, so the publicKey and tokens of a paired record stay
    // out of the output, and a new field stays hidden until it is added here.
    Json out = Json::object();
    const std::vector<const char *> keys = pending
        ? std::vector<const char *>{"requestId", "deviceId", "displayName", "role", "scopes", "clientId", "platform", "reason",
                                    "remoteAddress", "createdAtMs"}
        : std::vector<const char *>{"deviceId", "displayName", "role", "scopes", "clientId", "platform", "approvedBy",
                                    "pairedAtMs", "lastSeenAtMs"};
    for (const char *k : keys)
        out[k] = json::at(d, k);
    return out;
}

// The device the tool itself connects with (made by the first command that needs one), or none.
std::optional<QString> toolDeviceId(const StateDir &state)
{
    // A missing file, a text that is not JSON and a document without a deviceId all give no value,
    // and devicesList() then simply leaves "self" out.
    const auto bytes = AppPaths::readFile(state.file(QStringLiteral("cli-device.json")));
    const auto doc = bytes ? json::tryParse(*bytes) : std::nullopt;
    return doc ? json::nonEmptyText(json::at(*doc, "deviceId")) : std::nullopt;
}

int devicesList(const StateDir &state, const Args &args)
{
    const Json devices = state.readDevices();
    Json result = {{"pending", Json::array()}, {"paired", Json::array()}};
    for (const auto &p : devices["pending"])
        result["pending"].push_back(publicDevice(p, true));
    for (const auto &p : devices["paired"])
        result["paired"].push_back(publicDevice(p, false));
    // So a caller can tell the tool's own requests from those of devices that connected.
    if (const auto self = toolDeviceId(state))
        result["self"] = Json{{"deviceId", *self}};
    if (args.flag("json")) {
        printJson(result);
        return 0;
    }
    // The text form shortens device ids through redact::deviceId(), while --json prints them as
    // stored. The plain lookups by key below rely on publicDevice() having set every listed key,
    // even where the value is null.
    out(QStringLiteral("Pending (%1):").arg(result["pending"].size()));
    for (const auto &p : result["pending"])
        out(QStringLiteral("  %1  %2  %3  [%4]")
                .arg(json::textOr(p["requestId"]), redact::deviceId(json::textOr(p["deviceId"])), json::textOr(p["displayName"]),
                     json::stringList(p["scopes"]).join(u',')));
    out(QStringLiteral("Paired (%1):").arg(result["paired"].size()));
    for (const auto &p : result["paired"])
        out(QStringLiteral("  %1  %2  [%3]")
                .arg(redact::deviceId(json::textOr(p["deviceId"])), json::textOr(p["displayName"]), json::stringList(p["scopes"]).join(u',')));
    return 0;
}

// Takes the pending request `requestId` out of `devices`; throws when there is none.
Json takePendingRequest(Json &devices, const QString &requestId)
{
    // A null value marks "not found yet", so only the first entry with the id is taken and any
    // other stays in the list. The error is thrown before `devices` is changed.
    Json pending = Json();
    Json kept = Json::array();
    for (const auto &p : devices["pending"]) {
        if (pending.is_null() && json::textOr(json::at(p, "requestId")) == requestId)
            pending = p;
        else
            kept.push_back(p);
    }
    if (pending.is_null())
        throw VeltrioError(QStringLiteral("unknown requestId: ") + requestId);
    devices["pending"] = kept;
    return pending;
}

// Pairs the device of an approved request, or adds the request's scopes to the device already
// paired; the paired record.
Json &pairRequestedDevice(Json &devices, const Json &pending)
{
    const QString deviceId = json::textOr(json::at(pending, "deviceId"));
    // The pointer refers to an element of the paired list and is set only after a possible
    // push_back, which could move the elements. The returned reference is likewise good only until
    // the list grows again.
    Json *paired = nullptr;
    for (auto &p : devices["paired"]) {
        if (json::textOr(json::at(p, "deviceId")) == deviceId)
            paired = &p;
    }
    // The result starts with the requested scopes and adds the old ones not among them: a request
    // for a, b on a device holding b, c gives a, b, c. Approving never takes a scope away, but the
    // role is replaced by the requested one.
    QStringList scopes = json::stringList(json::at(pending, "scopes"));
    if (!paired) {
        devices["paired"].push_back(Json{{"deviceId", deviceId},
                                         {"publicKey", json::at(pending, "publicKey")},
                                         {"displayName", json::at(pending, "displayName")},
                                         {"clientId", json::at(pending, "clientId")},
                                         {"platform", json::at(pending, "platform")},
                                         {"deviceFamily", json::at(pending, "deviceFamily")},
                                         {"role", json::at(pending, "role")},
                                         {"scopes", Json::array()},
                                         {"approvedBy", "devices approve"},
                                         {"pairedAtMs", QDateTime::currentMSecsSinceEpoch()},
                                         {"tokens", Json::array()}});
        paired = &devices["paired"].back();
    }
    for (const QString &s : json::stringList(json::at(*paired, "scopes"))) {
        if (!scopes.contains(s))
            scopes << s;
    }
    Json scopeList = Json::array();
    for (const QString &s : scopes)
        scopeList.push_back(s);
    (*paired)["scopes"] = scopeList;
    (*paired)["role"] = json::at(pending, "role");
    (*paired)["approvedAtMs"] = QDateTime::currentMSecsSinceEpoch();
    return *paired;
}

// `devices approve` and `devices reject`.
int devicesDecide(const StateDir &state, const Args &args, bool approve)
{
    const QString requestId = args.arg(2, "request id").trimmed();
    // The token check comes before the lock and any change, so a refused caller leaves the request
    // pending.
    checkAdminToken(state, args);
    Json result;
    // Finding the request and writing the list share one lock, so two decisions on the same
    // request cannot both take it. An unknown id throws before any write.
    state.withLock([&] {
        Json devices = state.readDevices();
        const Json pending = takePendingRequest(devices, requestId);
        // takePendingRequest() has already removed the request from the list, so writing it back
        // is all a rejection needs.
        if (!approve) {
            state.writeDevices(devices);
            result = Json{{"ok", true}, {"requestId", requestId}, {"rejected", true}};
            return;
        }
        const Json device = publicDevice(pairRequestedDevice(devices, pending), false);
        state.writeDevices(devices);
        result = Json{{"ok", true}, {"requestId", requestId}, {"device", device}};
    });
    if (args.flag("json"))
        printJson(result);
    else
        out(QStringLiteral("%1 %2").arg(approve ? QStringLiteral("Approved") : QStringLiteral("Rejected"), requestId));
    return 0;
}

int devicesCommand(const StateDir &state, const Args &args)
{
    const QString sub = args.arg(1, "devices subcommand (list, approve, reject)");
    if (sub == u"list")
        return devicesList(state, args);
    if (sub == u"approve" || sub == u"reject")
        return devicesDecide(state, args, sub == u"approve");
    throw UsageError(QStringLiteral("unknown devices subcommand: ") + sub);
}

// ---- status --------------------------------------------------------------------------------

int statusCommand(const StateDir &state, const Args &args)
{
    state.ensure();
    const Endpoint e = configuredEndpoint(state, args);
    const qint64 pid = runningPid(state);
    // The command works without a running gateway: only this value comes from the network, while
    // the rest is read from the state folder or built in. An unreachable gateway still gives exit
    // code 0, unlike `daemon status`.
    const bool reachable = probeHealth(e, 1500);
    const GatewaySettings settings = state.settings();
    const QString workspace = state.file(QStringLiteral("workspace"));
    Json result = {{"gateway", Json{{"reachable", reachable},
                                    {"url", e.wsUrl()},
                                    {"healthUrl", e.healthUrl()},
                                    {"pid", pid ? Json(pid) : Json()},
                                    {"authTokenConfigured", settings.tokenConfigured}}},
                   {"agents", Json{{"defaultId", "main"},
                                   {"agents", Json::array({Json{{"id", "main"},
                                                                {"name", "Main"},
                                                                {"workspaceDir", workspace},
                                                                {"model", settings.defaultModel}}})}}},
                   {"stateDir", state.root()},
                   {"version", kVersion}};
    if (args.flag("json")) {
        printJson(result);
    } else {
        out(QStringLiteral("Gateway: %1 (%2)").arg(reachable ? QStringLiteral("reachable") : QStringLiteral("not reachable"), e.wsUrl()));
        out(QStringLiteral("State: ") + state.root());
    }
    return 0;
}

} // namespace

int runTool(const QStringList &rawArgs)
{
    // Exit codes are 0 for success, 1 for a failure, 2 for wrong usage and, from `daemon status`
    // only among the commands handled here, 3 when no gateway runs.
    try {
        const Args args = Args::parse(rawArgs);
        // Asking for help prints the usage to standard output with code 0. Calling the tool with
        // no command is a mistake, so the same text goes to standard error with code 2.
        if (args.positional.isEmpty() || args.flag("help") || args.positional.first() == u"help") {
            std::fputs(kUsage, args.positional.isEmpty() && !args.flag("help") ? stderr : stdout);
            return args.positional.isEmpty() && !args.flag("help") ? 2 : 0;
        }
        const StateDir state(StateDir::resolveRoot(args.value("state-dir")));
        state.ensure();
        const QString command = args.positional.first();
        // The cron command is handled before refuseCronOptions(), which stands in front of all
        // other commands, so options meant for cron are not turned away there.
        if (command == u"cron")
            return cronCommand(state, args);
        args.refuseCronOptions();
        if (command == u"--version" || command == u"version") {
            out(QString::fromLatin1(kVersion));
            return 0;
        }
        if (command == u"gateway") {
            if (args.arg(1, "gateway subcommand (run)") != u"run")
                throw UsageError(QStringLiteral("unknown gateway subcommand: ") + args.positional[1]);
            return gatewayRun(state, args);
        }
        if (command == u"daemon") {
            const QString sub = args.arg(1, "daemon subcommand (start, stop, restart, status)");
            // The lock is declared outside the `if` so that it lives until the daemon branch
            // returns. A restart therefore holds it across both the stop and the start, and
            // `daemon status` does not wait for a start in progress.
            std::optional<LifecycleLock> lock;
            if (sub == u"start" || sub == u"stop" || sub == u"restart") {
                state.ensure();
                lock.emplace(state);
            }
            if (sub == u"start")
                return daemonStart(state, args);
            if (sub == u"stop")
                return daemonStop(state);
            if (sub == u"restart") {
                // A gateway that will not stop makes this call throw, so the start is not reached
                // while the old process is alive.
                daemonStop(state);
                return daemonStart(state, args);
            }
            if (sub == u"status") {
                const qint64 pid = runningPid(state);
                out(pid ? QStringLiteral("Gateway running (pid %1)").arg(pid) : QStringLiteral("Gateway is not running"));
                return pid ? 0 : 3;
            }
            throw UsageError(QStringLiteral("unknown daemon subcommand: ") + sub);
        }
        if (command == u"config")
            return configCommand(state, args);
        if (command == u"devices")
            return devicesCommand(state, args);
        if (command == u"status")
            return statusCommand(state, args);
        if (command == u"models")
            return modelsCommand(state, args);
        if (command == u"skills")
            return skillsCommand(state, args);
        throw UsageError(QStringLiteral("unknown command: ") + command);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "gravlo: %s\n%s", e.text().toUtf8().constData(), kUsage);
        return 2;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "gravlo: %s\n", errorText(e).toUtf8().constData());
        return 1;
    }
}

} // namespace standin
