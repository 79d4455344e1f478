/*
 * Takes a snapshot of the workspace service and the chat controller and turns it into worded rows
 * and properties for the page and the picker. A change in either source or in the shown language
 * runs collect(), which replaces the held state through apply(); reload() then rebuilds the four
 * list models and emits changed(). The getters read that held state, not the live sources. The
 * operations check it too, then start work on the service or controller without waiting, so their
 * effect shows once a source reports its next change.
 */
#include "screens/activity/workspace_screen_model.h"

#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "platform/url_opener.h"
#include "screens/activity/activity_texts.h"
#include "screens/screen_texts.h"
#include "screens/user_error.h"
#include "workspace/workspace_service.h"

#include <QProcess>
#include <QUrl>

namespace {
// What the page says about a language service that failed, besides the shared error texts.
const QList<ScreenText> &workspaceErrorTexts()
{
    // Built on the first call and kept for the life of the program, so returning a reference is
    // sound. The constructor also joins this table to the page's own texts.
    static const QList<ScreenText> table = {
        {"lspFailed", "The language server could not start or stopped with an error.", "语言服务器无法启动，或因错误而停止。"},
    };
    return table;
}
} // namespace

// Starts from the shared wording for the error and at most swaps the sentence; the detail from
// fromText() is passed on as it came, so the server's own words are not lost when the sentence
// becomes the language server one.
UserError languageServiceFailure(const QString &error, MacLanguage language)
{
    UserError out = user_error::fromText(error, language);
    // A failure the shared table has no words for is still a language server that failed.
    const user_error::Kind kind = user_error::read(error).kind;
    if (kind == user_error::Kind::generic || kind == user_error::Kind::none)
        out.sentence = ScreenTexts::text(workspaceErrorTexts(), QStringLiteral("lspFailed"), language);
    return out;
}

// Copies what the two sources hold at this moment. Either may be null: its fields then keep their
// defaults, which read as no workspace, no sessions and not connected.
WorkspaceScreenState WorkspaceScreenState::of(const WorkspaceService *service, const MacGatewayController *controller,
                                              MacLanguage language)
{
    WorkspaceScreenState s;
    if (service) {
        s.current = service->current();
        s.recent = service->recent();
        s.loading = service->loading();
    }
    if (controller) {
        // The session options are built for a given language, so a language change needs a new
        // snapshot and not just new rows.
        s.sessions = macSessionOptionsList(language, controller->sessionPresentation());
        s.selectedSessionKey = controller->selectedSessionKey();
        s.connected = controller->status() == MacGatewayStatus::connected;
    }
    return s;
}

// ---- list models ----

QHash<int, QByteArray> SessionOptionListModel::roleNames() const
{
    return {{KeyRole, "sessionKey"}, {TitleRole, "title"}};
}

// A role outside the enum yields an invalid QVariant, as in the other list models below.
QVariant SessionOptionListModel::roleData(const SessionOptionRow &row, int role) const
{
    switch (role) {
    case KeyRole:
        return row.key;
    case TitleRole:
        return row.title;
    }
    return {};
}

QHash<int, QByteArray> WorkspaceSkillListModel::roleNames() const
{
    return {{NameRole, "name"}, {DetailRole, "detail"}};
}

QVariant WorkspaceSkillListModel::roleData(const WorkspaceSkillRow &row, int role) const
{
    switch (role) {
    case NameRole:
        return row.name;
    case DetailRole:
        return row.detail;
    }
    return {};
}

QHash<int, QByteArray> LanguageServiceListModel::roleNames() const
{
    return {{ServerIdRole, "serverId"}, {DisplayNameRole, "displayName"}, {SubtitleRole, "subtitle"},  {RunningRole, "running"},
            {ActionTextRole, "actionText"}, {CanActRole, "canAct"},       {CanRestartRole, "canRestart"},
            {ErrorDetailRole, "errorDetail"}};
}

QVariant LanguageServiceListModel::roleData(const LanguageServiceRow &row, int role) const
{
    switch (role) {
    case ServerIdRole:
        return row.serverId;
    case DisplayNameRole:
        return row.displayName;
    case SubtitleRole:
        return row.subtitle;
    case RunningRole:
        return row.running;
    case ActionTextRole:
        return row.actionText;
    case CanActRole:
        return row.canAct;
    case CanRestartRole:
        return row.canRestart;
    case ErrorDetailRole:
        return row.errorDetail;
    }
    return {};
}

QHash<int, QByteArray> RecentWorkspaceListModel::roleNames() const
{
    return {{NameRole, "name"}, {DisplayPathRole, "displayPath"}, {CurrentRole, "current"}, {ValueRole, "value"}};
}

QVariant RecentWorkspaceListModel::roleData(const RecentWorkspaceRow &row, int role) const
{
    switch (role) {
    case NameRole:
        return row.name;
    case DisplayPathRole:
        return row.displayPath;
    case CurrentRole:
        return row.current;
    case ValueRole:
        return row.value;
    }
    return {};
}

// ---- the page's model ----

WorkspaceScreenModel::WorkspaceScreenModel(WorkspaceService *service, MacGatewayController *controller, MacControllerScreen *screen,
                                           MacI18n *i18n, QObject *parent)
    : QObject(parent),
      m_service(service),
      m_controller(controller),
      m_screen(screen),
      m_i18n(i18n),
      m_texts(new ScreenTexts(activity_texts::workspaceTable() + user_error::screenTexts() + workspaceErrorTexts(), i18n, this)),
      m_sessions(new SessionOptionListModel(this)),
      m_skills(new WorkspaceSkillListModel(this)),
      m_services(new LanguageServiceListModel(this)),
      m_recent(new RecentWorkspaceListModel(this)),
      m_openFolder([](const QString &path) {
          // The folder is this session's workspace; it goes to the opener as its one argument.
          QProcess::startDetached(platformOpenerProgram(), {path});
      })
{
    // Each source is optional, and connect() on a null sender would only log a warning. The
    // connections end with whichever object is destroyed first.
    if (service)
        connect(service, &WorkspaceService::changed, this, &WorkspaceScreenModel::collect);
    if (controller)
        connect(controller, &MacGatewayController::changed, this, &WorkspaceScreenModel::collect);
    if (i18n)
        connect(i18n, &MacI18n::changed, this, &WorkspaceScreenModel::collect);
    // The first fill: without it the lists would stay empty until a source happened to change.
    collect();
}

WorkspaceScreenModel::~WorkspaceScreenModel() = default;

QObject *WorkspaceScreenModel::texts() const
{
    return m_texts;
}

// English is the fallback when no i18n object was given or it has since been destroyed, which the
// QPointer reports as null.
MacLanguage WorkspaceScreenModel::language() const
{
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

// With neither source, the state last given to apply() is kept and only worded again, for example
// after a language change; taking a snapshot here would overwrite it with an empty one. With at
// least one source, the snapshot replaces whatever apply() was given before.
void WorkspaceScreenModel::collect()
{
    if (!m_service && !m_controller) {
        reload();
        return;
    }
    apply(WorkspaceScreenState::of(m_service, m_controller, language()));
}

void WorkspaceScreenModel::apply(WorkspaceScreenState state)
{
    m_state = std::move(state);
    reload();
}

// Searches the rows of the list model, not m_state.sessions, so the index fits what the page
// displays. With rows a, b, c, a selected key b gives 1, and a key that is not listed gives 0.
int WorkspaceScreenModel::sessionIndex() const
{
    const auto &rows = m_sessions->rows();
    if (rows.isEmpty())
        return -1;
    for (int i = 0; i < rows.size(); ++i)
        if (rows[i].key == m_state.selectedSessionKey)
            return i;
    return 0;
}

QString WorkspaceScreenModel::workspaceName() const
{
    return m_state.current ? m_state.current->name : MacStrings(language()).noWorkspaceSelected();
}

QString WorkspaceScreenModel::workspacePath() const
{
    return m_state.current ? activity_texts::displayPath(m_state.current->path) : MacStrings(language()).noWorkspaceSelected();
}

// Same path as workspacePath(); only the sentence shown without a workspace differs.
QString WorkspaceScreenModel::pickerHeaderPath() const
{
    return m_state.current ? activity_texts::displayPath(m_state.current->path) : MacStrings(language()).sessionWorkspaceNotSelected();
}

bool WorkspaceScreenModel::configReady() const
{
    return m_state.current && m_state.current->configStatus == WorkspaceConfigStatus::ready;
}

QStringList WorkspaceScreenModel::languages() const
{
    return m_state.current ? m_state.current->languages : QStringList();
}

bool WorkspaceScreenModel::hasAgentContext() const
{
    return m_state.current && !m_state.current->agentSummary().isEmpty();
}

QString WorkspaceScreenModel::agentText() const
{
    return hasAgentContext() ? m_state.current->agentSummary() : MacStrings(language()).noAgentContext();
}

// A running service counts as startable too, which is what lets restart use this same test.
// Disabled, not installed or already starting services are refused.
bool WorkspaceScreenModel::startable(const WorkspaceLanguageService &service)
{
    return service.enabled && service.status != WorkspaceLspStatus::notInstalled && service.status != WorkspaceLspStatus::starting;
}

// Rebuilds every row from m_state and hands the rows to the models. Without a workspace the skill
// and service lists are synced empty, which clears rows left from an earlier one.
void WorkspaceScreenModel::reload()
{
    const MacLanguage lang = language();
    const MacStrings strings(lang);

    QList<SessionOptionRow> sessions;
    for (const auto &option : m_state.sessions)
        sessions << SessionOptionRow{option.key, option.title};
    KeyedListModel<SessionOptionRow>::makeKeysUnique(sessions);
    m_sessions->sync(sessions);

    QList<WorkspaceSkillRow> skills;
    QList<LanguageServiceRow> services;
    if (m_state.current) {
        for (const auto &skill : m_state.current->skills)
            skills << WorkspaceSkillRow{skill.path, skill.name, skill.description.trimmed().isEmpty() ? skill.path : skill.description};
        for (const auto &service : m_state.current->languageServices) {
            LanguageServiceRow row;
            row.key = service.serverId;
            // The id is held apart from the key because makeKeysUnique() works on the keys below,
            // while the operations look a service up by its plain id.
            row.serverId = service.serverId;
            row.displayName = service.displayName;
            row.running = service.status == WorkspaceLspStatus::running;
            // The service keeps a server's old detail when it stops; a "Running on port" line then
            // no longer holds and the status speaks instead.
            const QString detail = service.detail.value_or(QString()).trimmed();
            const bool staleRunningDetail = !row.running && detail.startsWith(QStringLiteral("Running on port"));
            if (service.status == WorkspaceLspStatus::error && !detail.isEmpty()) {
                // The failure in words; what the server or the runner said is the row's detail.
                const UserError failure = languageServiceFailure(detail, lang);
                row.subtitle = failure.sentence;
                row.errorDetail = failure.detail;
            } else {
                // A service that is starting with the detail "Running on port 4000" shows its
                // status label; once it is running, the same detail is shown as it is.
                row.subtitle = detail.isEmpty() || staleRunningDetail ? activity_texts::lspStatusLabel(service.status, lang) : detail;
            }
            row.actionText = row.running ? strings.stop() : strings.start();
            // A running service that has been disabled can still be stopped, but it cannot be
            // restarted, since a restart would have to start it again.
            row.canAct = row.running || startable(service);
            row.canRestart = startable(service);
            services << row;
        }
    }
    KeyedListModel<WorkspaceSkillRow>::makeKeysUnique(skills);
    m_skills->sync(skills);
    KeyedListModel<LanguageServiceRow>::makeKeysUnique(services);
    m_services->sync(services);

    QList<RecentWorkspaceRow> recent;
    for (const auto &entry : m_state.recent) {
        // Tested before appending, so with nine entries the first six in the service's order are
        // listed.
        if (recent.size() >= kPickerRecentLimit)
            break;
        RecentWorkspaceRow row;
        row.key = entry.path;
        row.name = entry.name.trimmed().isEmpty() ? entry.path : entry.name;
        row.displayPath = activity_texts::displayPath(entry.path);
        // Compares the full stored paths exactly; the shortened display path plays no part.
        row.current = m_state.current && m_state.current->path == entry.path;
        // choosePickerEntry() takes this value apart again, so the prefix must stay the same in
        // both places.
        row.value = QStringLiteral("path:") + entry.path;
        recent << row;
    }
    KeyedListModel<RecentWorkspaceRow>::makeKeysUnique(recent);
    m_recent->sync(recent);
    // Comes after all four syncs because sessionIndex() and canChooseSession() read the session
    // model; emitted earlier, bindings would see the old rows. It is sent even when nothing
    // differs.
    emit changed();
}

// The pointer leads into m_state and is valid only until the next apply() replaces it, so callers
// use it at once and do not keep it. If ids repeat, the first match wins.
const WorkspaceLanguageService *WorkspaceScreenModel::findService(const QString &serverId) const
{
    if (!m_state.current)
        return nullptr;
    for (const auto &service : m_state.current->languageServices)
        if (service.serverId == serverId)
            return &service;
    return nullptr;
}

// ---- operations ----

void WorkspaceScreenModel::selectSession(const QString &key)
{
    // Choosing the session that is already selected starts nothing. The key is trimmed only for
    // the emptiness test and is passed on unchanged.
    if (!m_controller || key.trimmed().isEmpty() || key == m_state.selectedSessionKey)
        return;
    startDetached(m_controller->selectSession(key), "[Workspace]");
}

void WorkspaceScreenModel::refreshSessions()
{
    if (m_controller && canRefreshSessions())
        startDetached(m_controller->refreshSessions(), "[Workspace]");
}

void WorkspaceScreenModel::chooseWorkspace(const QString &pathOrUrl)
{
    QString path = pathOrUrl.trimmed();
    if (path.startsWith(QStringLiteral("file:")))
        path = QUrl(path).toLocalFile();
    if (path.isEmpty() || !m_service)
        return;
    startDetached(m_service->selectWorkspace(path), "[Workspace]");
}

void WorkspaceScreenModel::rescan()
{
    if (m_service && hasWorkspace())
        startDetached(m_service->reload(), "[Workspace]");
}

void WorkspaceScreenModel::openInFinder()
{
    // Passes on the full path, since the shortened one from workspacePath() is meant for display.
    if (m_state.current && m_openFolder)
        m_openFolder(m_state.current->path);
}

void WorkspaceScreenModel::createConfig()
{
    if (m_service && hasWorkspace())
        startDetached(m_service->createDefaultConfig(), "[Workspace]");
}

// Decides by the status in the held snapshot; an unknown id does nothing. The start branch still
// passes through startable(), so toggling a service that is not installed has no effect.
void WorkspaceScreenModel::toggleService(const QString &serverId)
{
    const auto *service = findService(serverId);
    if (!service)
        return;
    if (service->status == WorkspaceLspStatus::running)
        stopService(serverId);
    else
        startService(serverId);
}

void WorkspaceScreenModel::startService(const QString &serverId)
{
    const auto *service = findService(serverId);
    if (m_service && service && startable(*service))
        startDetached(m_service->startLanguageService(serverId), "[Workspace]");
}

void WorkspaceScreenModel::stopService(const QString &serverId)
{
    // Only asks that the service is known, not that it is startable, so a disabled or still
    // starting one can be stopped.
    if (m_service && findService(serverId))
        startDetached(m_service->stopLanguageService(serverId), "[Workspace]");
}

void WorkspaceScreenModel::restartService(const QString &serverId)
{
    const auto *service = findService(serverId);
    if (m_service && service && startable(*service))
        startDetached(m_service->restartLanguageService(serverId), "[Workspace]");
}

void WorkspaceScreenModel::choosePickerEntry(const QString &value)
{
    if (value.startsWith(QStringLiteral("path:"))) {
        // Drops the five characters of "path:", so "path:/src/app" selects "/src/app".
        chooseWorkspace(value.mid(5));
    } else if (value == kChooseValue) {
        emit chooseFolderRequested();
    } else if (value == kSettingsValue) {
        // Navigation needs the screen object, but the signal below is emitted with or without it,
        // so a listener can react in either case.
        if (m_screen)
            m_screen->navigateToSection(MacSection::workspace);
        emit workspaceSettingsRequested();
    }
}
