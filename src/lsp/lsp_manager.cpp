#include "lsp/lsp_manager.h"

#include <QDir>
#include <QUrl>

LspManager::LspManager(ProcessRunner &runner, Clock &clock) : m_runner(runner), m_clock(clock) {}

LspManager::~LspManager() = default;

QCoro::Task<std::vector<LspServerDefinition>> LspManager::detectInstalled()
{
    std::vector<LspServerDefinition> out;
    for (const auto &row : lspServerTable())
        if (co_await isLspServerInstalled(m_runner, row))
            out.push_back(row);
    co_return out;
}

std::optional<QString> LspManager::detectServerForExtension(const QString &path)
{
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

QCoro::Task<std::shared_ptr<LspProtocolClient>> LspManager::startServer(QString serverId, QString workspacePath)
{
    if (auto existing = client(serverId))
        co_return existing;
    if (auto it = m_starting.find(serverId); it != m_starting.end()) {
        Completer<std::shared_ptr<LspProtocolClient>> inFlight = it->second;
        co_return co_await inFlight.wait();
    }
    Completer<std::shared_ptr<LspProtocolClient>> completer;
    m_starting.emplace(serverId, completer);
    const auto token = m_guard.token();
    try {
        auto started = co_await launch(serverId, workspacePath);
        if (LifetimeGuard::alive(token))
            m_starting.erase(serverId);
        completer.complete(started);
        co_return started;
    } catch (...) {
        if (LifetimeGuard::alive(token))
            m_starting.erase(serverId);
        completer.fail(std::current_exception());
        throw;
    }
}

QCoro::Task<std::shared_ptr<LspProtocolClient>> LspManager::launch(QString serverId, QString workspacePath)
{
    const LspServerDefinition *row = findLspServer(serverId);
    if (!row)
        throw VeltrioError(QStringLiteral("Unknown server: ") + serverId);
    const LspServerDefinition definition = *row;
    const auto token = m_guard.token();
    const quint64 epoch = m_stopEpoch[serverId] + m_allStopEpoch;
    if (!co_await isLspServerInstalled(m_runner, definition))
        throw VeltrioError(serverId + QStringLiteral(" is not installed. ") + definition.installHint);
    if (!LifetimeGuard::alive(token))
        throw VeltrioError(QStringLiteral("LSP server %1 shut down").arg(serverId));

    auto client = std::make_shared<LspProtocolClient>(serverId, m_clock);
    const QString folder = QDir(workspacePath).absolutePath();
    client->start(definition.args, definition.command, folder);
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
    if (!LifetimeGuard::alive(token) || m_stopEpoch[serverId] + m_allStopEpoch != epoch) {
        // Stopped while it was starting (for example by a switch to another workspace).
        co_await client->stop();
        throw VeltrioError(QStringLiteral("LSP server %1 shut down").arg(serverId));
    }
    registerClient(serverId, client);
    co_return client;
}

void LspManager::registerClient(const QString &serverId, std::shared_ptr<LspProtocolClient> client)
{
    const auto token = m_guard.token();
    client->addNotificationListener([this, serverId, token](const LspNotification &n) {
        if (LifetimeGuard::alive(token))
            handleNotification(serverId, n);
    });
    m_clients.emplace_back(serverId, std::move(client));
}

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
    m_diagnostics[serverId][json::qs(uri.get<std::string>())] = std::move(diagnostics);
}

QCoro::Task<void> LspManager::stopServer(QString serverId)
{
    ++m_stopEpoch[serverId];
    std::shared_ptr<LspProtocolClient> found;
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->first == serverId) {
            found = it->second;
            m_clients.erase(it);
            break;
        }
    }
    m_diagnostics.remove(serverId);
    if (found)
        co_await found->stop();
}

QCoro::Task<void> LspManager::stopAll()
{
    ++m_allStopEpoch;
    const auto token = m_guard.token();
    const QStringList ids = runningServers();
    for (const auto &id : ids) {
        if (!LifetimeGuard::alive(token))
            co_return;
        co_await stopServer(id);
    }
}

LspManager::DiagnosticsByUri LspManager::diagnosticsForServer(const QString &serverId) const
{
    return m_diagnostics.value(serverId);
}

std::vector<LspDiagnostic> LspManager::diagnosticsFor(const QString &serverId, const QString &uri) const
{
    return m_diagnostics.value(serverId).value(uri);
}
