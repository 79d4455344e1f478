/*
 * Starts, shares and stops language server clients by server id. A start waits in m_starting,
 * where overlapping callers share one completer, and its client moves to m_clients once the
 * initialize handshake has succeeded. Diagnostics flow the other way, from a client's notification
 * listener into m_diagnostics, keyed by server id and then by document URI. Stops can run while a
 * start is suspended, so a start compares the stop epoch from before its waits with the current
 * one, and coroutines check the lifetime token before they touch members again.
 */
#include "lsp/lsp_manager.h"

#include <QDir>
#include <QUrl>

LspManager::LspManager(ProcessRunner &runner, Clock &clock) : m_runner(runner), m_clock(clock) {}

LspManager::~LspManager()
{
    // Work still holding a client (a query waiting for its answer, a start) ends now instead of
    // waiting for servers nobody stops any more.
    for (auto &[id, c] : m_clients)
        c->abort();
    // These clients are not in m_clients yet. The pointer is null while launch() is still checking
    // the installation.
    for (auto &[id, starting] : m_starting)
        if (starting.client)
            starting.client->abort();
}

namespace {
QString shutDownText(const QString &serverId)
{
    return QStringLiteral("LSP server ") + serverId + QStringLiteral(" shut down");
}
} // namespace

QCoro::Task<std::vector<LspServerDefinition>> LspManager::detectInstalled()
{
    // Taken before the first suspension, because m_guard itself may be gone when the coroutine
    // resumes.
    const auto token = m_guard.token();
    ProcessRunner &runner = m_runner;
    std::vector<LspServerDefinition> out;
    for (const auto &row : lspServerTable()) {
        const bool installed = co_await isLspServerInstalled(runner, row);
        if (!LifetimeGuard::alive(token))
            throw VeltrioError(QStringLiteral("LSP manager shut down"));
        if (installed)
            out.push_back(row);
    }
    co_return out;
}

std::optional<QString> LspManager::detectServerForExtension(const QString &path)
{
    // "src/Main.CPP" gives "cpp", which matches a table entry ".cpp" once its first character is
    // dropped. Without a dot lastIndexOf() returns -1, so mid(0) compares the whole path. The
    // first matching row wins.
    const QString ext = path.mid(path.lastIndexOf(u'.') + 1).toLower();
    for (const auto &row : lspServerTable())
        for (const auto &e : row.extensions)
            if (e.mid(1) == ext)
                return row.id;
    return std::nullopt;
}

std::shared_ptr<LspProtocolClient> LspManager::client(const QString &serverId) const
{
    for (const auto &[id, c] : m_clients)
        if (id == serverId)
            return c;
    return nullptr;
}

QStringList LspManager::runningServers() const
{
    QStringList ids;
    for (const auto &[id, c] : m_clients)
        ids << id;
    return ids;
}

// workspacePath counts only for a start that really launches: a running client, or a start already
// in progress, is shared whatever folder it was given.
QCoro::Task<std::shared_ptr<LspProtocolClient>> LspManager::startServer(QString serverId, QString workspacePath)
{
    if (auto existing = client(serverId))
        co_return existing;
    if (auto it = m_starting.find(serverId); it != m_starting.end()) {
        // Copied, because forgetStart() or a stop can erase the map entry during the wait.
        Completer<std::shared_ptr<LspProtocolClient>> inFlight = it->second.completer;
        co_return co_await inFlight.wait();
    }
    Starting starting;
    // The serial tells successive starts of one id apart. If a stop drops start 1 and start 2
    // takes the entry, start 1 ends with a serial that no longer matches and leaves the entry
    // alone.
    starting.serial = ++m_nextStart;
    const quint64 serial = starting.serial;
    Completer<std::shared_ptr<LspProtocolClient>> completer = starting.completer;
    m_starting.emplace(serverId, std::move(starting));
    const auto token = m_guard.token();
    try {
        auto started = co_await launch(serverId, workspacePath, serial);
        // The entry goes before the completer fires, so a caller that retries after a failure
        // begins a new start instead of joining a finished one.
        if (LifetimeGuard::alive(token))
            forgetStart(serverId, serial);
        completer.complete(started);
        co_return started;
    } catch (...) {
        if (LifetimeGuard::alive(token))
            forgetStart(serverId, serial);
        completer.fail(std::current_exception());
        throw;
    }
}

void LspManager::forgetStart(const QString &serverId, quint64 serial)
{
    // A stop may have dropped this start already, and a later start taken its place.
    if (auto it = m_starting.find(serverId); it != m_starting.end() && it->second.serial == serial)
        m_starting.erase(it);
}

// Both counters only grow, so a stop of either kind changes the sum: two stopServer() calls for an
// id and one stopAll() while it is not running give 2 + 1 = 3.
quint64 LspManager::stopEpoch(const QString &serverId) const
{
    const auto it = m_stopEpoch.find(serverId);
    return (it == m_stopEpoch.end() ? 0 : it->second) + m_allStopEpoch;
}

QCoro::Task<std::shared_ptr<LspProtocolClient>> LspManager::launch(QString serverId, QString workspacePath, quint64 serial)
{
    const LspServerDefinition *row = findLspServer(serverId);
    if (!row)
        throw VeltrioError(QStringLiteral("Unknown server: ") + serverId);
    const LspServerDefinition definition = *row;
    const auto token = m_guard.token();
    // Read before the first wait, so a stop during the installation check is noticed too.
    const quint64 epoch = stopEpoch(serverId);
    const bool installed = co_await isLspServerInstalled(m_runner, definition);
    if (!LifetimeGuard::alive(token))
        throw VeltrioError(shutDownText(serverId));
    if (!installed)
        throw VeltrioError(serverId + QStringLiteral(" is not installed. ") + definition.installHint);
    // No process exists yet, so throwing is enough to cancel.
    if (stopEpoch(serverId) != epoch)
        throw VeltrioError(shutDownText(serverId));

    auto client = std::make_shared<LspProtocolClient>(serverId, m_clock);
    // Made absolute because the same folder serves as working directory and as the root URI sent
    // to the server.
    const QString folder = QDir(workspacePath).absolutePath();
    client->start(definition.args, definition.command, folder);
    if (auto it = m_starting.find(serverId); it != m_starting.end() && it->second.serial == serial)
        it->second.client = client;
    // A catch block cannot contain co_await, so the exception is carried out of it before the
    // client is stopped.
    std::exception_ptr failure;
    try {
        co_await client->initialize(QUrl::fromLocalFile(folder).toString(QUrl::FullyEncoded));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A server that cannot initialise is not kept.
        co_await client->stop();
        std::rethrow_exception(failure);
    }
    // The token is tested first, since stopEpoch() reads members.
    if (!LifetimeGuard::alive(token) || stopEpoch(serverId) != epoch) {
        // Stopped while it was starting (for example by a switch to another workspace).
        co_await client->stop();
        throw VeltrioError(shutDownText(serverId));
    }
    registerClient(serverId, client);
    co_return client;
}

void LspManager::registerClient(const QString &serverId, std::shared_ptr<LspProtocolClient> client)
{
    // Clients are shared and can outlive the manager, so the listener checks the token before it
    // uses `this`.
    const auto token = m_guard.token();
    client->addNotificationListener([this, serverId, token](const LspNotification &n) {
        if (LifetimeGuard::alive(token))
            handleNotification(serverId, n);
    });
    m_clients.emplace_back(serverId, std::move(client));
}

// A published list replaces the earlier one for its URI, and an empty array leaves an empty list.
// If one diagnostic cannot be read, the whole update is dropped and the earlier list stays.
void LspManager::handleNotification(const QString &serverId, const LspNotification &n)
{
    if (n.method != u"textDocument/publishDiagnostics")
        return;
    const Json &uri = json::at(n.params, "uri");
    const Json &list = json::at(n.params, "diagnostics");
    if (!uri.is_string() || !list.is_array())
        return;
    std::vector<LspDiagnostic> diagnostics;
    try {
        for (const auto &item : list)
            if (item.is_object())
                diagnostics.push_back(LspDiagnostic::fromJson(item));
    } catch (const std::exception &) {
        return;
    }
    m_diagnostics[serverId][uri.get<QString>()] = std::move(diagnostics);
}

QCoro::Task<void> LspManager::stopServer(QString serverId)
{
    // All bookkeeping is done before the first co_await, so a start requested while the server is
    // shutting down finds neither the old client nor the old entry.
    ++m_stopEpoch[serverId];
    std::shared_ptr<LspProtocolClient> found;
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->first == serverId) {
            found = it->second;
            m_clients.erase(it);
            break;
        }
    }
    // A start in progress is cancelled and forgotten: a start from now on begins afresh.
    std::shared_ptr<LspProtocolClient> starting;
    if (auto it = m_starting.find(serverId); it != m_starting.end()) {
        starting = it->second.client;
        m_starting.erase(it);
    }
    m_diagnostics.remove(serverId);
    if (found)
        co_await found->stop();
    if (starting)
        co_await starting->stop();
}

QCoro::Task<void> LspManager::stopAll()
{
    // This also cancels starts that have no client yet: they see the changed epoch at their next
    // check.
    ++m_allStopEpoch;
    const auto token = m_guard.token();
    const QStringList ids = runningServers();
    std::vector<std::shared_ptr<LspProtocolClient>> starting;
    for (auto &[id, s] : m_starting)
        if (s.client)
            starting.push_back(s.client);
    m_starting.clear();
    for (const auto &id : ids) {
        // stopServer() needs a living manager. The loop after this one uses only local pointers,
        // so it runs even if the manager has gone.
        if (!LifetimeGuard::alive(token))
            break;
        co_await stopServer(id);
    }
    for (const auto &client : starting)
        co_await client->stop();
}

LspManager::DiagnosticsByUri LspManager::diagnosticsForServer(const QString &serverId) const
{
    return m_diagnostics.value(serverId);
}

std::vector<LspDiagnostic> LspManager::diagnosticsFor(const QString &serverId, const QString &uri) const
{
    return m_diagnostics.value(serverId).value(uri);
}
