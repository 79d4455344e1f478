/*
 * Runs a named command by parsing its JSON parameters, carrying it out against the language
 * servers held by m_manager, and wrapping the outcome in an ok/result/error object. Control passes
 * from handleCommand to dispatch, and for position queries on to query, which finds or starts a
 * server, syncs the file and then asks. m_workspacePath and m_versions are shared by the commands
 * and may change while one of them is suspended, so code resuming after a co_await checks a
 * lifetime token before it touches members again. Commands other than initialize, list and
 * shutdown need the bridge to be initialised.
 */
#include "lsp/lsp_bridge.h"

#include "core/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {

QString severityLabel(std::optional<int> severity)
{
    switch (severity.value_or(0)) {
    case 1: return QStringLiteral("error");
    case 2: return QStringLiteral("warning");
    case 3: return QStringLiteral("info");
    case 4: return QStringLiteral("hint");
    default: return QStringLiteral("unknown");
    }
}

Json textOrNull(const std::optional<QString> &text)
{
    return text ? Json(*text) : Json(nullptr);
}

std::optional<QString> nonEmpty(const Json &params, std::string_view key)
{
    auto text = json::textOf(json::at(params, key));
    if (!text || text->isEmpty())
        return std::nullopt;
    return text;
}

// Counted over one whole resolvePath walk, not per link chain, so links that point at each other
// cannot keep it looping.
constexpr int kMaxLinkDepth = 40;

// Fails a command whose bridge went away while it waited.
void requireAlive(const LifetimeGuard::Token &token)
{
    if (!LifetimeGuard::alive(token))
        throw VeltrioError(QStringLiteral("LSP bridge shut down"));
}

} // namespace

Json LspInvokeResult::toJson() const
{
    Json out = Json::object();
    out["ok"] = ok;
    if (result)
        out["result"] = *result;
    if (error)
        out["error"] = *error;
    return out;
}

LspBridge::LspBridge(ProcessRunner &runner, Clock &clock) : m_manager(runner, clock) {}

// Walks the path on a stack of pending segments, so ".." applies to where a link led and not to
// the link's own name. With /w/l linking to /data/x, the path /w/l/../f becomes /data/x, then
// /data, then /data/f; cleaning the text first would have given /w/f.
QString LspBridge::resolvePath(const QString &path)
{
    QStringList pending = QDir::current().absoluteFilePath(path).split(u'/', Qt::SkipEmptyParts);
    // Reversed so that takeLast() yields the leftmost segment and a link's target can be pushed on
    // top of what remains.
    std::reverse(pending.begin(), pending.end());
    QString resolved = QStringLiteral("/");
    int links = 0;
    auto append = [](const QString &base, const QString &segment) {
        return base == u"/" ? u'/' + segment : base + u'/' + segment;
    };
    while (!pending.isEmpty()) {
        const QString segment = pending.takeLast();
        if (segment == u".")
            continue;
        if (segment == u"..") {
            resolved = resolved == u"/" ? resolved : QFileInfo(resolved).path();
            continue;
        }
        const QString candidate = append(resolved, segment);
        QFileInfo info(candidate);
        if (info.isSymLink() && links < kMaxLinkDepth) {
            ++links;
            // Follow the link: its target's segments replace this one.
            QString target = info.symLinkTarget();
            QStringList parts = target.split(u'/', Qt::SkipEmptyParts);
            for (auto it = parts.rbegin(); it != parts.rend(); ++it)
                pending.append(*it);
            // symLinkTarget() is absolute even for a relative link, so the walk restarts at the
            // root and looks for links within the target too.
            resolved = QStringLiteral("/");
            continue;
        }
        resolved = candidate;
    }
    return resolved;
}

// Tidies the path as text and leaves links in place, unlike resolvePath. m_versions is keyed by
// this string, so a URI built another way would look like a different document.
QString LspBridge::fileUri(const QString &path)
{
    return QUrl::fromLocalFile(QDir::cleanPath(QDir::current().absoluteFilePath(path))).toString(QUrl::FullyEncoded);
}

// The file name matters only for the typescript server, which also handles JavaScript: a.jsx gives
// "javascript", a.tsx "typescript". A server id not listed here serves as its own language id.
QString LspBridge::languageIdFor(const QString &file, const QString &serverId)
{
    if (serverId == u"dart")
        return QStringLiteral("dart");
    if (serverId == u"typescript")
        return file.endsWith(QStringLiteral(".js")) || file.endsWith(QStringLiteral(".jsx")) ? QStringLiteral("javascript")
                                                                                              : QStringLiteral("typescript");
    if (serverId == u"pyright")
        return QStringLiteral("python");
    if (serverId == u"gopls")
        return QStringLiteral("go");
    if (serverId == u"rust-analyzer")
        return QStringLiteral("rust");
    return serverId;
}

Json LspBridge::diagnosticJson(const LspDiagnostic &d)
{
    Json out = Json::object();
    out["range"] = d.range.toJson();
    out["message"] = textOrNull(d.message);
    out["severity"] = d.severity ? Json(*d.severity) : Json(nullptr);
    out["severityLabel"] = severityLabel(d.severity);
    out["source"] = textOrNull(d.source);
    return out;
}

// Applies once a workspace is set. Both paths are resolved before comparing, so with /w/l linking
// to /data the file /w/l/a counts as /data/a and is refused for the root /w.
void LspBridge::assertInsideWorkspace(const QString &file) const
{
    if (!m_workspacePath)
        return;
    const QString root = resolvePath(*m_workspacePath);
    const QString target = resolvePath(file);
    if (!AppPaths::isSameOrInside(root, target))
        throw VeltrioError(QStringLiteral("File is outside current workspace: ") + file);
}

// A file without an entry is announced with didOpen at its next sync, so entries must go when
// their server stops. An empty id, the default, forgets the files of all servers.
void LspBridge::forgetVersions(const QString &serverId)
{
    if (serverId.isEmpty()) {
        m_versions.clear();
        return;
    }
    std::erase_if(m_versions, [&](const auto &entry) { return entry.first.first == serverId; });
}

// Sends the file's whole text from disk, whether or not it changed. The workspace is checked again
// because another command may have set a new one while the query waited for its server.
void LspBridge::syncFile(LspProtocolClient &client, const QString &file)
{
    assertInsideWorkspace(file);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw VeltrioError(QStringLiteral("Cannot read %1: %2").arg(file, f.errorString()));
    const QString text = QString::fromUtf8(f.readAll());
    const QString uri = fileUri(file);
    // A new key starts at 0, which marks a document this server has not been sent. The first sync
    // stores 1 and opens it, the second sends a change numbered 2, so versions keep rising as the
    // protocol requires.
    int &version = m_versions[{client.serverId(), uri}];
    const int previous = version;
    version = previous + 1;
    if (previous == 0)
        client.didOpen(languageIdFor(file, client.serverId()), text, uri);
    else
        client.didChange(text, uri, previous + 1);
}

// The flag is set before detection is awaited, so commands arriving meanwhile are already
// accepted, and it stays set if detection fails.
QCoro::Task<std::vector<LspServerDefinition>> LspBridge::initialize()
{
    m_initialized = true;
    co_return co_await m_manager.detectInstalled();
}

QCoro::Task<void> LspBridge::dispose()
{
    co_await m_manager.stopAll();
}

QCoro::Task<Json> LspBridge::handleCommand(QString command, std::optional<QString> parameters)
{
    static const QStringList kOpenCommands{QStringLiteral("lsp.initialize"), QStringLiteral("lsp.list"),
                                           QStringLiteral("lsp.shutdown")};
    // lsp.shutdown must pass before initialisation because LspHttpServer::configureWorkspace sends
    // it ahead of lsp.initialize.
    if (!m_initialized && !kOpenCommands.contains(command))
        co_return LspInvokeResult::failure(QStringLiteral("LSP not initialized")).toJson();
    std::exception_ptr failure;
    try {
        Json params = Json::object();
        // Missing or blank parameters act as {}; valid JSON of another kind, such as [1], is
        // refused.
        if (parameters && !parameters->trimmed().isEmpty()) {
            params = json::parse(parameters->toUtf8());
            if (!params.is_object())
                throw VeltrioError(QStringLiteral("Parameters must be a JSON object"));
        }
        co_return LspInvokeResult::success(co_await dispatch(command, std::move(params))).toJson();
    } catch (...) {
        failure = std::current_exception();
    }
    co_return LspInvokeResult::failure(errorText(failure)).toJson();
}

QCoro::Task<Json> LspBridge::dispatch(QString command, Json params)
{
    // Taken before the first suspension, since the bridge may be destroyed during one and the
    // local token can still be tested afterwards.
    const auto token = m_guard.token();
    if (command == u"lsp.initialize") {
        if (auto path = nonEmpty(params, "workspacePath"))
            m_workspacePath = *path;
        forgetVersions();
        const auto installed = co_await initialize();
        requireAlive(token);
        Json servers = Json::array();
        for (const auto &row : installed)
            servers.push_back(row.id);
        co_return Json{{"servers", servers},
                       {"workspacePath", m_workspacePath ? Json(*m_workspacePath) : Json(nullptr)}};
    }
    if (command == u"lsp.list") {
        const auto installed = co_await m_manager.detectInstalled();
        requireAlive(token);
        Json list = Json::array();
        for (const auto &row : installed) {
            // A server that exited on its own stays registered until it is stopped, but is not running.
            const auto client = m_manager.client(row.id);
            list.push_back(Json{{"id", row.id}, {"displayName", row.displayName},
                                {"installed", true}, {"running", client && client->isRunning()}});
        }
        co_return Json{{"installed", list}};
    }
    if (command == u"lsp.start") {
        const auto serverId = nonEmpty(params, "serverId");
        if (!serverId)
            throw VeltrioError(QStringLiteral("serverId is required"));
        // A path given here applies to this start alone; m_workspacePath, which confines file
        // access, is left unchanged.
        auto path = nonEmpty(params, "workspacePath");
        if (!path)
            path = m_workspacePath;
        if (!path || path->isEmpty())
            throw VeltrioError(QStringLiteral("workspacePath is required"));
        auto client = co_await m_manager.startServer(*serverId, *path);
        const auto version = client->serverVersion();
        co_return Json{{"serverId", *serverId}, {"serverVersion", textOrNull(version)}};
    }
    if (command == u"lsp.hover" || command == u"lsp.definition" || command == u"lsp.references"
        || command == u"lsp.completion")
        co_return co_await query(command, std::move(params));
    // Reads stored diagnostics without starting a server or syncing a file. serverId with file
    // gives one list, serverId alone a map by URI, and anything else, a file alone included, just
    // the note.
    if (command == u"lsp.diagnostics") {
        const auto serverId = nonEmpty(params, "serverId");
        const auto file = nonEmpty(params, "file");
        if (serverId && file) {
            assertInsideWorkspace(*file);
            const QString uri = fileUri(*file);
            Json list = Json::array();
            for (const auto &d : m_manager.diagnosticsFor(*serverId, uri))
                list.push_back(diagnosticJson(d));
            co_return Json{{"uri", uri}, {"diagnostics", list}};
        }
        if (serverId) {
            Json byUri = Json::object();
            const auto all = m_manager.diagnosticsForServer(*serverId);
            for (auto it = all.cbegin(); it != all.cend(); ++it) {
                Json list = Json::array();
                for (const auto &d : it.value())
                    list.push_back(diagnosticJson(d));
                byUri[it.key().toStdString()] = list;
            }
            co_return Json{{"serverId", *serverId}, {"diagnosticsByUri", byUri}};
        }
        co_return Json{{"note", "Pass serverId, or serverId and file, to query cached diagnostics."}};
    }
    if (command == u"lsp.shutdown") {
        if (auto serverId = nonEmpty(params, "serverId")) {
            co_await m_manager.stopServer(*serverId);
            // The servers have been stopped by now, so a vanished bridge only skips the
            // bookkeeping and the command still succeeds.
            if (LifetimeGuard::alive(token))
                forgetVersions(*serverId);
        } else {
            co_await m_manager.stopAll();
            if (LifetimeGuard::alive(token))
                forgetVersions();
        }
        co_return Json{{"stopped", true}};
    }
    throw VeltrioError(QStringLiteral("unknown command: ") + command);
}

// An explicit serverId wins over the one derived from the file's extension. A client the manager
// already holds is reused; otherwise a server starts in the workspace, or in the process's current
// directory when none is set.
QCoro::Task<std::shared_ptr<LspProtocolClient>> LspBridge::ensureServer(std::optional<QString> serverId, QString file)
{
    if (!serverId)
        serverId = LspManager::detectServerForExtension(file);
    if (!serverId)
        throw VeltrioError(QStringLiteral("No LSP server found for file: ") + file);
    if (auto running = m_manager.client(*serverId))
        co_return running;
    co_return co_await m_manager.startServer(*serverId, m_workspacePath.value_or(QDir::currentPath()));
}

QCoro::Task<Json> LspBridge::query(QString command, Json params)
{
    const auto file = nonEmpty(params, "file");
    const Json &line = json::at(params, "line");
    const Json &character = json::at(params, "character");
    if (!file || !line.is_number() || !character.is_number())
        throw VeltrioError(QStringLiteral("file, line, and character are required"));
    const int lineValue = static_cast<int>(*json::readInt(line));
    const int characterValue = static_cast<int>(*json::readInt(character));
    // Refuse paths outside the workspace before any server is started for them.
    assertInsideWorkspace(*file);
    const auto token = m_guard.token();
    auto client = co_await ensureServer(nonEmpty(params, "serverId"), *file);
    requireAlive(token);
    // Syncing comes right before the request, so the position is looked up in the text now on disk
    // rather than in what an earlier query sent.
    syncFile(*client, *file);
    const QString uri = fileUri(*file);

    if (command == u"lsp.hover") {
        const auto hover = co_await client->hover(characterValue, lineValue, uri);
        Json out = Json::object();
        out["contents"] = hover ? textOrNull(hover->contents) : Json(nullptr);
        if (hover && hover->range)
            out["range"] = hover->range->toJson();
        co_return out;
    }
    if (command == u"lsp.definition" || command == u"lsp.references") {
        std::vector<LspLocation> locations;
        if (command == u"lsp.definition")
            locations = co_await client->definition(characterValue, lineValue, uri);
        else
            locations = co_await client->references(characterValue, lineValue, uri);
        Json list = Json::array();
        for (const auto &l : locations)
            list.push_back(l.toJson());
        co_return Json{{"locations", list}};
    }
    // Only lsp.completion gets this far, as dispatch passes on just four commands and the other
    // three have returned.
    const auto items = co_await client->completion(characterValue, lineValue, uri);
    Json list = Json::array();
    for (const auto &item : items) {
        Json o = Json{{"label", item.label}};
        if (item.detail)
            o["detail"] = *item.detail;
        if (item.insertText)
            o["insertText"] = *item.insertText;
        list.push_back(o);
    }
    co_return Json{{"items", list}};
}
