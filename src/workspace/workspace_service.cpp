/*
 * Keeps the workspace of the current session in m_current and brings the language servers in line
 * with it. A load or a folder choice raises m_generation, awaits the loader, stores the profile
 * and then runs configureLanguageServices, which binds the front, prepares it for the folder and
 * starts the installed servers. Two checks follow the waits: the lifetime token tells whether this
 * object still exists and must be tested before any member is touched, while isLatest tells
 * whether a newer run has taken over. Observers learn of new state through changed().
 */
#include "workspace/workspace_service.h"

WorkspaceService::WorkspaceService(PreferenceStore &preferences, std::unique_ptr<WorkspaceLspFront> front,
                                   ProcessRunner &runner, Clock &clock, std::unique_ptr<GravloWorkspaceLoader> loader,
                                   QObject *parent)
    : QObject(parent), m_store(preferences, clock),
      m_loader(loader ? std::move(loader) : std::make_unique<GravloWorkspaceLoader>()), m_front(std::move(front)),
      m_runner(runner), m_clock(clock)
{
    // The callback captures `this`, so it has to be withdrawn before the object goes away; the
    // destructor does that.
    m_front->setContextSource([this] { return agentContextBundle(); });
}

WorkspaceService::~WorkspaceService()
{
    // m_front is declared before m_current and is therefore destroyed after it. With the callback
    // still set, a request during teardown would read a profile that is already gone.
    m_front->setContextSource({});
}

QString WorkspaceService::runningDetail() const
{
    return QStringLiteral("Running on port %1").arg(m_bridgePort ? QString::number(*m_bridgePort) : QStringLiteral("?"));
}

QCoro::Task<void> WorkspaceService::load(QString sessionKey)
{
    const auto token = m_guard.token();
    // The key and the generation change before the first wait, so a second activateSession with
    // the same key returns at once instead of starting another load.
    m_sessionKey = WorkspaceStore::normalizeSessionKey(sessionKey);
    const quint64 g = ++m_generation;
    m_loading = true;
    notify();
    try {
        auto recent = m_store.loadRecent();
        const auto path = m_store.loadPathForSession(m_sessionKey);
        // notify() runs directly connected slots immediately, and one of them may have begun a
        // newer load, so the check is needed even though nothing was awaited yet.
        if (!isLatest(g))
            co_return;
        m_recent = std::move(recent);
        if (path)
            co_await selectWorkspaceForActiveSession(*path, g, false);
        else
            co_await clearCurrentWorkspace(g);
    } catch (...) {
    }
    // A superseded run must leave the flag alone. If load holds generation 1 and selectWorkspace
    // takes 2, the first to finish with 1 skips this, and m_loading stays true until run 2 ends.
    if (LifetimeGuard::alive(token) && isLatest(g)) {
        m_loading = false;
        notify();
    }
}

QCoro::Task<void> WorkspaceService::activateSession(QString sessionKey)
{
    if (WorkspaceStore::normalizeSessionKey(sessionKey) != m_sessionKey)
        co_await load(sessionKey);
}

QCoro::Task<void> WorkspaceService::selectWorkspaceForActiveSession(QString path, quint64 g, bool save)
{
    const auto token = m_guard.token();
    WorkspaceProfile profile = co_await m_loader->load(path);
    // A profile that arrives too late is dropped here, before it can replace m_current or reach
    // the store.
    if (!LifetimeGuard::alive(token) || !isLatest(g))
        co_return;
    m_current = profile;
    if (save) {
        // m_sessionKey still belongs to this run: only load() changes it, and load() raises the
        // generation too, which would have failed the check above.
        m_store.saveCurrentForSession(m_sessionKey, profile);
        m_recent = m_store.loadRecent();
    }
    if (isLatest(g))
        co_await configureLanguageServices(g);
}

QCoro::Task<void> WorkspaceService::clearCurrentWorkspace(quint64 g)
{
    const auto token = m_guard.token();
    co_await m_front->stopServers();
    if (!LifetimeGuard::alive(token) || !isLatest(g))
        co_return;
    m_current.reset();
    // The port belongs to the workspace just cleared; until the next start, runningDetail would
    // show "?".
    m_bridgePort.reset();
}

QCoro::Task<void> WorkspaceService::selectWorkspace(QString path)
{
    const auto token = m_guard.token();
    const quint64 g = ++m_generation;
    m_loading = true;
    notify();
    try {
        co_await selectWorkspaceForActiveSession(path, g, true);
    } catch (...) {
    }
    if (LifetimeGuard::alive(token) && isLatest(g)) {
        m_loading = false;
        notify();
    }
}

QCoro::Task<void> WorkspaceService::reload()
{
    // Goes through selectWorkspace, so a reload also saves the session's path again and refreshes
    // the recent list.
    if (m_current)
        co_await selectWorkspace(m_current->path);
}

QCoro::Task<void> WorkspaceService::createDefaultConfig()
{
    if (!m_current)
        co_return;
    const auto token = m_guard.token();
    try {
        co_await m_loader->createDefaultGravloConfig(m_current->path);
    } catch (const std::exception &e) {
        vlog::line(vlog::kLspError, QStringLiteral("creating the default workspace configuration failed: ") + errorText(e));
    }
    // Runs after a failure as well, so the profile reflects whatever is now on disk.
    if (LifetimeGuard::alive(token))
        co_await reload();
}

// Works on copies of the path and the service list and publishes the outcome in a single
// assignment at the end. Observers therefore see no intermediate status of single servers during
// the loop.
QCoro::Task<void> WorkspaceService::configureLanguageServices(quint64 g)
{
    if (!m_current || !isLatest(g))
        co_return;
    const auto token = m_guard.token();
    // Taken before the first wait: a newer load may replace or clear the workspace meanwhile.
    const QString path = m_current->path;
    const auto services = m_current->languageServices;
    notify();
    try {
        const quint16 port = co_await m_front->start();
        if (!LifetimeGuard::alive(token) || !isLatest(g))
            co_return;
        m_bridgePort = port;
        // Must come before any startServer call, because it stops all running servers and
        // initialises the front for this path.
        co_await m_front->configureWorkspace(path);
        if (!LifetimeGuard::alive(token))
            co_return;

        std::vector<WorkspaceLanguageService> next;
        for (WorkspaceLanguageService s : services) {
            // Leaving early makes `next` incomplete, which does no harm: generations only grow, so
            // a stale run stays stale and the check after the loop discards the list.
            if (!isLatest(g))
                break;
            const LspServerDefinition *row = findLspServer(s.serverId);
            if (!s.enabled) {
                s.status = WorkspaceLspStatus::disabled;
                next.push_back(std::move(s));
                continue;
            }
            bool installed = false;
            // An id without a table row is never probed and ends as notInstalled, without an
            // install hint.
            if (row)
                installed = co_await isLspServerInstalled(m_runner, *row);
            if (!LifetimeGuard::alive(token))
                co_return;
            if (installed) {
                // The inner try confines a failure to its own service: that one gets the error
                // text as its detail, and the loop goes on to the next.
                try {
                    co_await m_front->startServer(s.serverId, path);
                    if (!LifetimeGuard::alive(token))
                        co_return;
                    s.status = WorkspaceLspStatus::running;
                    s.detail = runningDetail();
                    s.running = true;
                } catch (const std::exception &e) {
                    if (!LifetimeGuard::alive(token))
                        co_return;
                    s.status = WorkspaceLspStatus::error;
                    s.detail = errorText(e);
                    s.running = false;
                }
            } else {
                s.status = WorkspaceLspStatus::notInstalled;
                if (row)
                    s.detail = row->installHint;
                s.running = false;
            }
            next.push_back(std::move(s));
        }
        if (isLatest(g) && m_current)
            m_current = m_current->copyWith(std::move(next));
    } catch (const std::exception &e) {
        if (!LifetimeGuard::alive(token))
            co_return;
        vlog::line(vlog::kLspError, QStringLiteral("configuring language services failed: ") + errorText(e));
    }
    // Also reached after a logged failure; the services then keep the status they had before this
    // run.
    if (LifetimeGuard::alive(token) && isLatest(g))
        notify();
}

// Without a new detail the old text stays, except when the server stops. An unknown id, or no
// workspace, changes nothing and emits no signal.
void WorkspaceService::setLanguageServiceStatus(const QString &serverId, WorkspaceLspStatus status,
                                                std::optional<QString> detail)
{
    if (!m_current)
        return;
    auto services = m_current->languageServices;
    bool found = false;
    for (auto &s : services) {
        if (s.serverId != serverId)
            continue;
        found = true;
        s.status = status;
        if (detail)
            s.detail = detail;
        else if (status == WorkspaceLspStatus::stopped)
            // "Running on port N" would outlive the server it describes.
            s.detail.reset();
        s.running = status == WorkspaceLspStatus::running;
    }
    if (!found)
        return;
    m_current = m_current->copyWith(std::move(services));
    notify();
}

QCoro::Task<void> WorkspaceService::startLanguageService(QString serverId)
{
    if (!m_current)
        co_return;
    const auto token = m_guard.token();
    const QString path = m_current->path;
    setLanguageServiceStatus(serverId, WorkspaceLspStatus::starting);
    try {
        const quint16 port = co_await m_front->start();
        if (!LifetimeGuard::alive(token))
            co_return;
        // Stored before runningDetail() reads it below, so that port 4000 gives "Running on port
        // 4000" and not "?".
        m_bridgePort = port;
        co_await m_front->configureWorkspace(path);
        if (!LifetimeGuard::alive(token))
            co_return;
        co_await m_front->startServer(serverId, path);
        if (!LifetimeGuard::alive(token))
            co_return;
        setLanguageServiceStatus(serverId, WorkspaceLspStatus::running, runningDetail());
    } catch (const std::exception &e) {
        if (LifetimeGuard::alive(token))
            setLanguageServiceStatus(serverId, WorkspaceLspStatus::error, errorText(e));
    }
}

QCoro::Task<void> WorkspaceService::stopLanguageService(QString serverId)
{
    const auto token = m_guard.token();
    try {
        co_await m_front->stopServer(serverId);
        if (LifetimeGuard::alive(token))
            setLanguageServiceStatus(serverId, WorkspaceLspStatus::stopped);
    } catch (const std::exception &e) {
        if (LifetimeGuard::alive(token))
            setLanguageServiceStatus(serverId, WorkspaceLspStatus::error, errorText(e));
    }
}

// stopLanguageService turns its failures into an error status and does not throw them, so the
// start is attempted even when stopping failed.
QCoro::Task<void> WorkspaceService::restartLanguageService(QString serverId)
{
    const auto token = m_guard.token();
    co_await stopLanguageService(serverId);
    if (LifetimeGuard::alive(token))
        co_await startLanguageService(serverId);
}

// Built afresh from m_current on each call and answers without waiting. Readers should test "ok"
// first, since the failure form carries only the session key and an error text.
Json WorkspaceService::agentContextBundle() const
{
    if (!m_current)
        return Json{{"ok", false}, {"sessionKey", m_sessionKey}, {"error", kNoWorkspaceText}};
    const WorkspaceProfile &p = *m_current;
    Json languages = Json::array();
    for (const auto &l : p.languages)
        languages.push_back(l);
    Json workspace = Json::object();
    workspace["name"] = p.name;
    workspace["path"] = p.path;
    workspace["displayPath"] = p.displayPath();
    workspace["languages"] = languages;
    workspace["configStatus"] = workspaceConfigStatusName(p.configStatus);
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
        // "detail" is left out when unset, whereas "agentInstructions" is always present and is an
        // empty string when there are none.
        if (s.detail)
            o["detail"] = *s.detail;
        services.push_back(o);
    }
    Json out = Json::object();
    out["ok"] = true;
    out["sessionKey"] = m_sessionKey;
    out["workspace"] = workspace;
    out["agentInstructions"] = p.agentInstructions.value_or(QString());
    out["skills"] = skills;
    out["languageServices"] = services;
    return out;
}

QCoro::Task<void> WorkspaceService::dispose()
{
    if (m_disposed)
        co_return;
    m_disposed = true;
    // Both changes come before the wait, so loads still in flight fail isLatest as soon as they
    // resume. A second dispose() returns at once, without waiting for the first to finish stopping
    // the front.
    ++m_generation;
    co_await m_front->stop();
}
