// veltrio-cli workspace ...: the workspace of a chat session as the app stores it, with its language
// services; choosing another folder for a session; and starting, stopping or restarting a language
// server in the LSP front that serves it (the app's, or `veltrio-cli lsp serve`).
#include "cli.h"
#include "running_app.h"

#include "core/http_client.h"
#include "core/log.h"
#include "core/preference_store.h"
#include "core/process_runner.h"
#include "lsp/lsp_http_server.h"
#include "workspace/gravlo_workspace_loader.h"
#include "workspace/workspace_store.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace {

// Used by the JSON report, the plain report and the server commands, so the three word this case
// alike.
const QString kNoWorkspace = QStringLiteral("No workspace selected for this session");

// Holds one of three outcomes. Nothing answered: reachable is false and error is empty. The front
// refused: reachable is true, ok is false and error has a text. It worked: ok is true and result
// holds the data. Look at reachable before printing error.
struct FrontAnswer
{
    // False when nothing answered on the port.
    bool reachable = false;
    bool ok = false;
    Json result;
    QString error;
};

// One command of the LSP front on 127.0.0.1:port ("lsp.list" goes to /lsp/list).
QCoro::Task<FrontAnswer> frontCall(quint16 port, QString command, Json params)
{
    FrontAnswer answer;
    HttpRequest request;
    request.method = "POST";
    // Dots become slashes, so "lsp.shutdown" is posted to /lsp/shutdown. The replace changes this
    // coroutine's own copy of the command.
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(port).arg(command.replace(u'.', u'/')));
    request.headers = {{"Content-Type", "application/json"}};
    request.body = json::dump(params).toUtf8();
    request.timeout = Millis(60000);
    HttpResponse response;
    try {
        HttpClient client;
        response = co_await client.send(std::move(request));
    } catch (...) {
        // Any exception while sending counts as "nobody answered". The error text stays empty on
        // purpose of the callers' check: they print frontMissing() for this case.
        co_return answer;
    }
    // From here on the front counts as reachable, even with an HTTP error status or an unreadable
    // body. Success is decided by the "ok" member alone; the status is used only in the fallback
    // texts.
    answer.reachable = true;
    const auto body = json::tryParse(response.body);
    if (!body) {
        answer.error = QStringLiteral("the LSP front answered %1 without JSON").arg(response.status);
        co_return answer;
    }
    answer.ok = json::at(*body, "ok") == Json(true);
    answer.result = json::at(*body, "result");
    answer.error = json::textOr(json::at(*body, "error"));
    // Gives every refusal a text, so callers can print error without testing it. A 500 with an
    // empty "error" becomes "the LSP front answered 500".
    if (!answer.ok && answer.error.isEmpty())
        answer.error = QStringLiteral("the LSP front answered %1").arg(response.status);
    co_return answer;
}

// Returns the text without a line end; the callers add it, some after a "server: " prefix.
QString frontMissing(quint16 port)
{
    return QStringLiteral("No LSP front listens on 127.0.0.1:%1. Open Veltrio with this session's workspace, or run "
                          "`veltrio-cli lsp serve --workspace PATH`.")
        .arg(port);
}

// Members are built in declaration order, and store is constructed from preferences, so
// preferences has to stay above it. The coroutines below take a plain pointer to a Setup, so the
// caller must keep it alive until their task has been awaited.
struct Setup
{
    SettingsPreferenceStore preferences;
    WorkspaceStore store{preferences};
    ProcessRunner runner;
    GravloWorkspaceLoader loader;
};

// An empty profile means the session has no stored workspace. The front is not asked in that case,
// so frontReachable being false then says nothing about it.
struct Shown
{
    QString sessionKey;
    std::optional<WorkspaceProfile> profile;
    // Whether an LSP front answered, and which servers it runs.
    bool frontReachable = false;
    // Ids of the servers the front reports as running. Empty both when none runs and when the
    // front gave no usable list; frontReachable tells the two apart.
    QStringList running;
};

// The workspace's services with what can be known from here: disabled, missing (with the install
// hint), running in the LSP front, or stopped.
QCoro::Task<std::vector<WorkspaceLanguageService>> servicesOf(Setup *setup, WorkspaceProfile profile, QStringList running)
{
    std::vector<WorkspaceLanguageService> out;
    for (WorkspaceLanguageService service : profile.languageServices) {
        // Null when the server id has no definition. Such a service ends up as notInstalled below,
        // without an install hint.
        const LspServerDefinition *row = findLspServer(service.serverId);
        bool installed = false;
        // The installation check is made only for services that are turned on and have a
        // definition, as the result would not be used for the others.
        if (service.enabled && row) {
            auto which = isLspServerInstalled(setup->runner, *row);
            installed = co_await which;
        }
        if (!service.enabled) {
            // Tested first, so a service that is turned off shows as disabled whether or not it is
            // installed or running.
            service.status = WorkspaceLspStatus::disabled;
        } else if (!installed) {
            service.status = WorkspaceLspStatus::notInstalled;
            if (row)
                service.detail = row->installHint;
        } else {
            // With no answer from the front the running list is empty, so an installed server is
            // given as stopped here. The reports add whether the front answered, so that a reader
            // can tell this from a known stop.
            service.running = running.contains(service.serverId);
            service.status = service.running ? WorkspaceLspStatus::running : WorkspaceLspStatus::stopped;
        }
        out.push_back(service);
    }
    co_return out;
}

// Builds the state that the commands report and check: normalize the key, find the stored folder,
// load its profile, ask the front for its servers, then merge both in servicesOf(). The setup must
// outlive the returned task.
QCoro::Task<Shown> look(Setup *setup, QString sessionKey, quint16 port)
{
    Shown shown;
    shown.sessionKey = WorkspaceStore::normalizeSessionKey(sessionKey);
    const auto path = setup->store.loadPathForSession(shown.sessionKey);
    // Without a stored folder there is nothing to load, so the result carries only the normalized
    // session key.
    if (!path)
        co_return shown;
    auto load = setup->loader.load(*path);
    WorkspaceProfile profile = co_await load;
    const FrontAnswer list = co_await frontCall(port, QStringLiteral("lsp.list"), Json::object());
    // Stricter than FrontAnswer::reachable: a front that answers lsp.list with a refusal counts as
    // not reachable here, because its list of servers cannot be used.
    shown.frontReachable = list.reachable && list.ok;
    for (const Json &server : json::at(list.result, "installed"))
        if (json::at(server, "running") == Json(true))
            shown.running << json::textOr(json::at(server, "id"));
    auto services = servicesOf(setup, profile, shown.running);
    // Replaces the services from the loader with copies that carry a status. The profile goes into
    // shown only after this, so a filled profile has its statuses set.
    profile.languageServices = co_await services;
    shown.profile = profile;
    co_return shown;
}

// Gives one of two shapes. Without a workspace: sessionKey, an empty workspace and error. With
// one: sessionKey, the workspace object and lspFrontRunning.
Json shownJson(const Shown &shown)
{
    Json out = Json::object();
    out["sessionKey"] = shown.sessionKey;
    if (!shown.profile) {
        out["workspace"] = Json();
        out["error"] = kNoWorkspace;
        return out;
    }
    const WorkspaceProfile &p = *shown.profile;
    Json languages = Json::array();
    for (const QString &l : p.languages)
        languages.push_back(l);
    Json skills = Json::array();
    for (const auto &s : p.skills)
        skills.push_back(s.toJson());
    Json services = Json::array();
    for (const auto &s : p.languageServices) {
        Json o = Json::object();
        o["serverId"] = s.serverId;
        o["displayName"] = s.displayName;
        o["status"] = workspaceLspStatusName(s.status);
        o["running"] = s.running;
        // The member is left out when there is no detail, so readers of the JSON must treat it as
        // optional.
        if (s.detail)
            o["detail"] = *s.detail;
        services.push_back(o);
    }
    Json workspace = Json::object();
    workspace["name"] = p.name;
    workspace["path"] = p.path;
    workspace["displayPath"] = p.displayPath();
    workspace["configStatus"] = workspaceConfigStatusName(p.configStatus);
    workspace["languages"] = languages;
    workspace["agentSummary"] = p.agentSummary();
    workspace["skills"] = skills;
    workspace["languageServices"] = services;
    out["workspace"] = workspace;
    // When this is false, a service status of "stopped" means only that the server is installed
    // and not known to run.
    out["lspFrontRunning"] = shown.frontReachable;
    return out;
}

// Plain text counterpart of shownJson(). The port is needed only for the closing note about a
// front that did not answer.
void printShown(const Shown &shown, quint16 port)
{
    cli::out(QStringLiteral("Session: %1\n").arg(shown.sessionKey));
    if (!shown.profile) {
        cli::out(kNoWorkspace + u'\n');
        return;
    }
    const WorkspaceProfile &p = *shown.profile;
    // Both values go into one arg() call, which fills the places in a single pass. With chained
    // calls, a workspace named "a%2" would have its own "%2" replaced by the path.
    cli::out(QStringLiteral("Workspace: %1 (%2)\n").arg(p.name, p.displayPath()));
    cli::out(QStringLiteral("Configuration: %1\n").arg(workspaceConfigStatusName(p.configStatus)));
    cli::out(QStringLiteral("Languages: %1\n").arg(p.languages.isEmpty() ? QStringLiteral("-") : p.languages.join(QStringLiteral(", "))));
    cli::out(QStringLiteral("Agent context: %1\n")
                 .arg(p.hasAgentContext() ? p.agentSummary() : QStringLiteral("none (no .gravlo/AGENTS.md)")));
    // The heading reads "Skills: none" for an empty list; otherwise it ends at the colon and the
    // indented entries follow. The language services below use the same pattern.
    cli::out(QStringLiteral("Skills:%1\n").arg(p.skills.empty() ? QStringLiteral(" none") : QString()));
    for (const auto &s : p.skills)
        cli::out(QStringLiteral("  %1%2\n").arg(s.name, s.description.isEmpty() ? QString() : QStringLiteral(" - ") + s.description));
    cli::out(QStringLiteral("Language services:%1\n").arg(p.languageServices.empty() ? QStringLiteral(" none") : QString()));
    for (const auto &s : p.languageServices) {
        QString line = QStringLiteral("  %1 (%2): %3").arg(s.serverId, s.displayName, workspaceLspStatusName(s.status));
        if (s.detail)
            line += QStringLiteral(" - ") + *s.detail;
        cli::out(line + u'\n');
    }
    if (!shown.frontReachable)
        cli::out(QStringLiteral("(No LSP front on 127.0.0.1:%1; running servers are not known.)\n").arg(port));
}

// Diagnostics go to standard error with --verbose, nowhere otherwise.
void routeLog(bool verbose)
{
    // The flag is captured by value because the sink stays installed after this function returns.
    // Callers set it before they create a Setup, so messages from building the stores already go
    // through it.
    vlog::setSink([verbose](const QString &line) {
        if (verbose)
            cli::err(line + u'\n');
    });
}

// An empty result means the message has already been printed; callers just leave with exit code 2.
// Without --port the default port of the LSP server is used.
std::optional<quint16> portOption(const cli::Options &options, const QString &command)
{
    const auto text = options.value(QStringLiteral("port"));
    if (!text)
        return LspHttpServer::kDefaultPort;
    bool ok = false;
    // Parsed as a wider number and narrowed only after the range check. Narrowing first would turn
    // 65537 into port 1; here it is rejected, as are 0 and "abc".
    const uint value = text->toUInt(&ok);
    if (!ok || value == 0 || value > 65535) {
        cli::err(QStringLiteral("%1: invalid port: %2\n").arg(command, *text));
        return std::nullopt;
    }
    return quint16(value);
}

// Exit code 2 means wrong arguments. A session without a workspace or a front that does not answer
// is part of the report, so the code is still 0.
QCoro::Task<int> workspaceShow(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("json"), QStringLiteral("verbose")}, {QStringLiteral("session"), QStringLiteral("port")}});
    if (options.reportError(QStringLiteral("workspace")))
        co_return 2;
    if (!options.positional().isEmpty()) {
        cli::err(QStringLiteral("workspace: unknown command ") + options.positional().first() + u'\n');
        co_return 2;
    }
    const auto port = portOption(options, QStringLiteral("workspace"));
    if (!port)
        co_return 2;
    routeLog(options.flag(QStringLiteral("verbose")));
    Setup setup;
    // A missing --session is passed on as an empty key; look() leaves it to normalizeSessionKey()
    // to turn that into the key the store uses.
    auto task = look(&setup, options.value(QStringLiteral("session")).value_or(QString()), *port);
    const Shown shown = co_await task;
    if (options.flag(QStringLiteral("json")))
        cli::out(json::dump(shownJson(shown), 2) + u'\n');
    else
        printShown(shown, *port);
    co_return 0;
}

// Checks the folder, loads its profile, saves it for the session and reads it back for the report.
// Exit code 2 stands for wrong arguments, 1 for a missing folder or a failed save.
QCoro::Task<int> workspaceSelect(QStringList args)
{
    const cli::Options options(args, {{QStringLiteral("json")}, {QStringLiteral("session"), QStringLiteral("port")}});
    if (options.reportError(QStringLiteral("workspace select")))
        co_return 2;
    // Trimming serves only to reject a blank argument. The folder is then used as typed, since
    // spaces can be part of its name.
    if (options.positional().size() != 1 || options.positional().first().trimmed().isEmpty()) {
        cli::err(QStringLiteral("workspace select: one folder is required\n"));
        co_return 2;
    }
    const auto port = portOption(options, QStringLiteral("workspace select"));
    if (!port)
        co_return 2;
    const QFileInfo folder(options.positional().first());
    if (!folder.isDir()) {
        cli::err(QStringLiteral("Workspace folder not found: %1\n").arg(options.positional().first()));
        co_return 1;
    }
    // The stored path must not depend on the current directory, as later commands may run
    // elsewhere. From /home/me, "../me/app/" becomes /home/me/app. Symbolic links are not
    // resolved.
    const QString path = QDir::cleanPath(folder.absoluteFilePath());
    const QString sessionKey = WorkspaceStore::normalizeSessionKey(options.value(QStringLiteral("session")).value_or(QString()));
    routeLog(false);
    Setup setup;
    auto load = setup.loader.load(path);
    const WorkspaceProfile profile = co_await load;
    setup.store.saveCurrentForSession(sessionKey, profile);
    // A failed write is learned from the preference store, so it is asked right after saving and
    // before anything is reported as selected.
    if (const QString error = setup.preferences.writeError(); !error.isEmpty()) {
        cli::err(QStringLiteral("workspace select: the workspace was not saved: ") + error + u'\n');
        co_return 1;
    }
    // Reads the workspace back through the store, so the report shows what was saved, together
    // with the state of its language services.
    auto task = look(&setup, sessionKey, *port);
    const Shown shown = co_await task;
    // A running app shows the session's new workspace (it reads the stored one itself).
    if (options.flag(QStringLiteral("json"))) {
        Json out = shownJson(shown);
        // The app is told before the JSON is written, because the outcome is one of its members.
        // The plain branch prints first and then updates the app.
        out["runningAppUpdated"] = cli::tellRunningApp();
        cli::out(json::dump(out, 2) + u'\n');
    } else {
        printShown(shown, *port);
        cli::updateRunningApp();
    }
    co_return 0;
}

// Whether the profile has the server and `action` may go to it; the reason is reported when not.
// Stopping needs only the server; starting also needs it turned on and installed.
bool serverActionAllowed(const WorkspaceProfile &profile, const QString &serverId, const QString &action)
{
    // Points into the caller's profile, so it is valid only as long as that profile is. If an id
    // occurs twice, the last entry is used.
    const WorkspaceLanguageService *service = nullptr;
    for (const auto &s : profile.languageServices)
        if (s.serverId == serverId)
            service = &s;
    if (!service) {
        QStringList known;
        for (const auto &s : profile.languageServices)
            known << s.serverId;
        cli::err(QStringLiteral("%1 has no language service %2 (it has: %3)\n")
                     .arg(profile.name, serverId, known.isEmpty() ? QStringLiteral("none") : known.join(QStringLiteral(", "))));
        return false;
    }
    // Decided before the status is looked at, so a server that was turned off or removed after it
    // started can still be stopped. A restart goes through the checks below, and so is refused
    // before its stop.
    if (action == u"stop")
        return true;
    // Relies on the status set by servicesOf(). A server that already runs passes, and the front
    // decides what a further start does.
    if (service->status == WorkspaceLspStatus::disabled) {
        cli::err(QStringLiteral("%1 is turned off in .gravlo/workspace.json\n").arg(serverId));
        return false;
    }
    if (service->status == WorkspaceLspStatus::notInstalled) {
        cli::err(QStringLiteral("%1 is not installed%2\n").arg(serverId, service->detail ? QStringLiteral(": ") + *service->detail : QString()));
        return false;
    }
    return true;
}

// Stops the server in the front; false (reported) when the front refused.
QCoro::Task<bool> stopServer(quint16 port, QString serverId)
{
    Json params = Json::object();
    params["serverId"] = serverId;
    auto stop = frontCall(port, QStringLiteral("lsp.shutdown"), params);
    const FrontAnswer stopped = co_await stop;
    if (!stopped.ok) {
        // The front may have gone away since look() asked it. In that case error is empty, and the
        // hint on how to start a front is printed instead.
        cli::err(QStringLiteral("%1: %2\n").arg(serverId, stopped.reachable ? stopped.error : frontMissing(port)));
        co_return false;
    }
    cli::out(serverId + QStringLiteral(": stopped\n"));
    co_return true;
}

// Starts the server in the front for the workspace; false (reported) when the front refused.
QCoro::Task<bool> startServer(quint16 port, QString serverId, QString workspacePath)
{
    Json params = Json::object();
    params["serverId"] = serverId;
    params["workspacePath"] = workspacePath;
    auto start = frontCall(port, QStringLiteral("lsp.start"), params);
    FrontAnswer started = co_await start;
    // Compares the whole error text with the front's wording, so both must stay the same for this
    // step to work.
    if (!started.ok && started.error == u"LSP not initialized") {
        // A front that never served a workspace is pointed at this one first.
        Json init = Json::object();
        init["workspacePath"] = workspacePath;
        auto initialize = frontCall(port, QStringLiteral("lsp.initialize"), init);
        // The answer is not examined: if the initialization failed, the second lsp.start fails too
        // and its error is the one reported. There is only this one retry.
        co_await initialize;
        auto again = frontCall(port, QStringLiteral("lsp.start"), params);
        started = co_await again;
    }
    if (!started.ok) {
        cli::err(QStringLiteral("%1: %2\n").arg(serverId, started.reachable ? started.error : frontMissing(port)));
        co_return false;
    }
    const QString version = json::textOr(json::at(started.result, "serverVersion"));
    // The port is that of the front, through which the server is reached. The version is added in
    // parentheses only when the front gave one.
    cli::out(QStringLiteral("%1: running on port %2%3\n").arg(serverId).arg(port).arg(version.isEmpty() ? QString() : QStringLiteral(" (") + version + u')'));
    co_return true;
}

// start, stop or restart one server of the session's workspace in the LSP front.
QCoro::Task<int> workspaceServer(QString action, QStringList args)
{
    // Prefix for the messages about wrong arguments, such as "workspace stop".
    const QString command = QStringLiteral("workspace ") + action;
    const cli::Options options(args, {{}, {QStringLiteral("session"), QStringLiteral("port")}});
    if (options.reportError(command))
        co_return 2;
    if (options.positional().size() != 1 || options.positional().first().trimmed().isEmpty()) {
        cli::err(command + QStringLiteral(": one language server id is required (for example pyright)\n"));
        co_return 2;
    }
    const auto port = portOption(options, command);
    if (!port)
        co_return 2;
    const QString serverId = options.positional().first().trimmed();
    routeLog(false);
    Setup setup;
    auto task = look(&setup, options.value(QStringLiteral("session")).value_or(QString()), *port);
    const Shown shown = co_await task;
    if (!shown.profile) {
        cli::err(kNoWorkspace + u'\n');
        co_return 1;
    }
    // Comes before the test for the front, so a mistyped or uninstalled server is named as the
    // cause even when no front is running.
    if (!serverActionAllowed(*shown.profile, serverId, action))
        co_return 1;
    if (!shown.frontReachable) {
        cli::err(frontMissing(*port) + u'\n');
        co_return 1;
    }
    // Both stop and restart pass through here. A restart whose stop was refused ends with code 1
    // and does not try the start.
    if (action != u"start") {
        auto stopping = stopServer(*port, serverId);
        if (!co_await stopping)
            co_return 1;
        if (action == u"stop")
            co_return 0;
    }
    auto starting = startServer(*port, serverId, shown.profile->path);
    const bool started = co_await starting;
    co_return started ? 0 : 1;
}

} // namespace

// The lambdas registered here capture nothing. A coroutine reads captures through the lambda
// object, which may be gone once the coroutine has been suspended; args is a parameter and lives
// in the coroutine itself.
VELTRIO_CLI_COMMAND({"workspace"},
                    "workspace [--session KEY] [--json] [--port N]   shows the session's workspace: configuration, languages, "
                    "agent context, skills and language services",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await workspaceShow(args); });
VELTRIO_CLI_COMMAND({"workspace", "select"},
                    "workspace select PATH [--session KEY] [--json]   makes the folder the session's workspace (and the "
                    "newest recent one)",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await workspaceSelect(args); });
// The three server commands differ only in the action word. workspaceServer() tests for "start"
// and "stop" and handles any other word as a restart, so the spelling matters.
VELTRIO_CLI_COMMAND({"workspace", "start"},
                    "workspace start SERVER [--session KEY] [--port N]   starts a language server of the session's "
                    "workspace in the running LSP front",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await workspaceServer(QStringLiteral("start"), args); });
VELTRIO_CLI_COMMAND({"workspace", "stop"},
                    "workspace stop SERVER [--session KEY] [--port N]   stops a language server in the running LSP front",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await workspaceServer(QStringLiteral("stop"), args); });
VELTRIO_CLI_COMMAND({"workspace", "restart"},
                    "workspace restart SERVER [--session KEY] [--port N]   stops, then starts a language server in the "
                    "running LSP front",
                    [](QStringList args) -> QCoro::Task<int> { co_return co_await workspaceServer(QStringLiteral("restart"), args); });
