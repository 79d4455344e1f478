/*
 * Copies the state of the controller screen, the gateway and the workspace service into plain
 * members and derives from them what the home page shows. Their status, busy and change signals
 * run a read function that refreshes the copies, then recompute(), which passes them to the rule
 * functions and emits changed() when a result differs. The setters write the same copies, so fed
 * and live data take one path. The command failure and the details toggle stay outside recompute()
 * and emit changed() themselves. Actions check the controller pointer, and where needed a flag of
 * the last computed view, before they forward.
 */
#include "screens/home/home_page_model.h"

#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "screens/screen_texts.h"
#include "screens/user_error.h"
#include "workspace/workspace_service.h"

namespace {
// The row maps in recompute() use these same names as keys, so a role added or renamed here has to
// change there as well.
const QStringList kStepRoles{QStringLiteral("number"),           QStringLiteral("icon"),
                             QStringLiteral("title"),            QStringLiteral("description"),
                             QStringLiteral("value"),            QStringLiteral("state"),
                             QStringLiteral("trackConnectorDone"), QStringLiteral("trackConnectorFlowing"),
                             QStringLiteral("rowConnectorDone"), QStringLiteral("rowConnectorFlowing"),
                             QStringLiteral("last")};
const QStringList kChipRoles{QStringLiteral("title"), QStringLiteral("caption")};
} // namespace

HomePageModel::HomePageModel(MacControllerScreen *controller, MacGatewayController *gateway, WorkspaceService *workspace,
                             MacI18n *i18n, QObject *parent)
    : QObject(parent), m_controller(controller), m_gateway(gateway), m_workspace(workspace), m_i18n(i18n)
{
    // A part passed in explicitly wins; a missing one is taken from the controller. This has to
    // come before the texts and the connections below, which use the resolved pointers.
    if (!m_i18n && controller)
        m_i18n = controller->i18n();
    if (!m_gateway && controller)
        m_gateway = controller->gateway();
    if (!m_workspace && controller)
        m_workspace = controller->workspace();

    m_texts = new ScreenTexts(homeTexts() + user_error::screenTexts(), m_i18n, this);
    m_steps = new RowListModel(kStepRoles, this);
    m_activityChips = new RowListModel(kChipRoles, this);

    if (m_i18n)
        connect(m_i18n, &MacI18n::changed, this, [this] {
            recompute();
            // The command error is worded when read: it follows the language too.
            if (m_commandFailure)
                emit changed();
        });
    if (m_controller) {
        connect(m_controller, &MacControllerScreen::statusChanged, this, [this] {
            readController();
            recompute();
        });
        connect(m_controller, &MacControllerScreen::busyChanged, this, [this] {
            readController();
            recompute();
        });
        // setCommandFailure() drops an unchanged value, so log traffic that leaves the failure as
        // it was emits nothing.
        connect(m_controller, &MacControllerScreen::logsChanged, this, [this] { setCommandFailure(m_controller->lastCommandFailure()); });
        // Leaving the home section folds the details again (the page is built afresh on return).
        connect(m_controller, &MacControllerScreen::navigationChanged, this, [this] {
            if (m_controller->section() != MacSection::home && m_detailsExpanded) {
                m_detailsExpanded = false;
                emit changed();
            }
        });
        // Signals report later changes only, so the state the controller already holds is fetched
        // here. The three initial reads just copy.
        readController();
    }
    if (m_gateway) {
        connect(m_gateway, &MacGatewayController::changed, this, [this] {
            readGateway();
            recompute();
        });
        readGateway();
    }
    if (m_workspace) {
        connect(m_workspace, &WorkspaceService::changed, this, [this] {
            readWorkspace();
            recompute();
        });
        readWorkspace();
    }
    // A single computation after all the reads, so the first view rests on every source together.
    recompute();
}

HomePageModel::~HomePageModel() = default;

QObject *HomePageModel::texts() const
{
    return m_texts;
}

MacLanguage HomePageModel::language() const
{
    // English is the fallback, also once the MacI18n object has been destroyed and the QPointer
    // has turned null.
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

bool HomePageModel::actionsAvailable() const
{
    // A value from setActionsAvailable() wins over the presence of a controller: false keeps the
    // actions off even with one. Without such a value the answer turns false by itself when the
    // controller is destroyed.
    return m_actionsAvailable.value_or(!m_controller.isNull());
}

void HomePageModel::readController()
{
    if (!m_controller)
        return;
    m_status = m_controller->status();
    m_busy = m_controller->busy();
    m_commandFailure = m_controller->lastCommandFailure();
}

void HomePageModel::readGateway()
{
    if (!m_gateway)
        return;
    m_chat.connected = m_gateway->status() == MacGatewayStatus::connected;
    m_chat.connecting = m_gateway->isConnecting();
    m_chat.reconnectScheduled = m_gateway->reconnectScheduled();
    m_scheduled = m_gateway->scheduledTasks();
    const MacSessionPresentation presentation = m_gateway->sessionPresentation();
    m_cronSessions = presentation.cronSessions;
    // Counted anew at each read and summed over all parents: parents with 2, 0 and 3 children give
    // 5.
    m_childCount = 0;
    for (const QList<MacChildSessionSummary> &children : presentation.childrenByParent)
        m_childCount += int(children.size());
    m_backgroundTasks = m_gateway->tasks();
}

void HomePageModel::readWorkspace()
{
    if (m_workspace)
        m_workspaceProfile = m_workspace->current();
}

// Like the other feeding functions, this writes the member that a read function fills, so with a
// live source the next signal from it replaces the fed value.
void HomePageModel::setStatus(const MacControlStatus &status)
{
    m_status = status;
    recompute();
}

void HomePageModel::setBusy(bool busy)
{
    m_busy = busy;
    recompute();
}

void HomePageModel::setChatState(const HomeChatState &chat)
{
    m_chat = chat;
    recompute();
}

void HomePageModel::setWorkspace(const std::optional<WorkspaceProfile> &workspace)
{
    m_workspaceProfile = workspace;
    recompute();
}

void HomePageModel::setActivity(const QList<MobileScheduledTask> &scheduled, const QList<MacCronSessionSummary> &cronSessions,
                                int childCount, const QList<MobileTaskCard> &backgroundTasks)
{
    m_scheduled = scheduled;
    m_cronSessions = cronSessions;
    m_childCount = childCount;
    m_backgroundTasks = backgroundTasks;
    recompute();
}

void HomePageModel::setActionsAvailable(bool available)
{
    m_actionsAvailable = available;
    // openWebEnabled() and navigationEnabled() ask actionsAvailable() directly and are not part of
    // the compared view. In the allReady situation the view comes out equal whatever the
    // availability is, so the comparison is switched off for one pass to make changed() go out.
    m_computed = false;
    recompute();
}

void HomePageModel::setCommandFailure(const std::optional<QString> &failure)
{
    // An empty optional means that no command failed; it is not equal to an optional that holds an
    // empty string.
    if (failure == m_commandFailure)
        return;
    m_commandFailure = failure;
    emit changed();
}

QString HomePageModel::commandError() const
{
    return m_commandFailure ? user_error::fromText(*m_commandFailure, language()).sentence : QString();
}

QString HomePageModel::commandErrorDetail() const
{
    return m_commandFailure ? user_error::fromText(*m_commandFailure, language()).detail : QString();
}

QString HomePageModel::detailsToggleLabel() const
{
    return m_texts->text(detailsShown() ? QStringLiteral("hideDetails") : QStringLiteral("showDetails"));
}

void HomePageModel::recompute()
{
    const MacLanguage lang = language();
    HomeInputs inputs{m_status, m_chat, m_busy, actionsAvailable()};
    HomeView view = homeViewOf(inputs, lang);
    QString workspaceText = homeWorkspaceDescription(m_workspaceProfile, lang);
    HomeActivitySummary activity = homeActivitySummary(m_scheduled, m_cronSessions, m_childCount, m_backgroundTasks, lang);

    // Compared before the moves below overwrite the old values. m_computed makes the first pass
    // count as a change even if the results equal the default members.
    const bool same = m_computed && view == m_view && workspaceText == m_workspaceText && activity == m_activitySummary;
    m_view = std::move(view);
    m_workspaceText = std::move(workspaceText);
    m_activitySummary = std::move(activity);
    m_computed = true;

    QList<QVariantMap> rows;
    // Runs by index because the connector functions need the whole list and a position: they also
    // look at the following step.
    for (int i = 0; i < m_view.steps.size(); ++i) {
        const SetupStep &s = m_view.steps.at(i);
        rows.append(QVariantMap{{QStringLiteral("number"), s.number},
                                {QStringLiteral("icon"), s.icon},
                                {QStringLiteral("title"), s.title},
                                {QStringLiteral("description"), s.description},
                                {QStringLiteral("value"), s.value},
                                {QStringLiteral("state"), setupStepStateName(s.state)},
                                {QStringLiteral("trackConnectorDone"), trackConnectorDone(m_view.steps, i)},
                                {QStringLiteral("trackConnectorFlowing"), trackConnectorFlowing(m_view.steps, i)},
                                {QStringLiteral("rowConnectorDone"), rowConnectorDone(m_view.steps, i)},
                                {QStringLiteral("rowConnectorFlowing"), rowConnectorFlowing(m_view.steps, i)},
                                {QStringLiteral("last"), i + 1 == m_view.steps.size()}});
    }
    // The rows are handed over on every pass, also when nothing differs; just the signal depends
    // on the comparison.
    m_steps->setRows(rows);
    QList<QVariantMap> chips;
    for (const HomeActivityChip &chip : m_activitySummary.chips)
        chips.append(QVariantMap{{QStringLiteral("title"), chip.title}, {QStringLiteral("caption"), chip.caption}});
    m_activityChips->setRows(chips);

    // Emitted last, when the members and both row models hold the new state, so a handler that
    // reads them back gets one consistent picture.
    if (!same)
        emit changed();
}

void HomePageModel::activatePrimary()
{
    // The view can be enabled by fed data alone, so the controller needs its own check. The none
    // action never gets past this line, since homeViewOf() leaves it disabled.
    if (!m_view.primaryEnabled || !m_controller)
        return;
    switch (m_view.primaryAction) {
    case HomePrimaryAction::none:
        break;
    case HomePrimaryAction::connect:
        // Signing in passes false; createAccount() opens the same setup with true.
        m_controller->openRelaySetup(false);
        break;
    case HomePrimaryAction::goToChat:
        m_controller->navigateToSection(MacSection::chat);
        break;
    case HomePrimaryAction::startLocalAi:
        m_controller->startLocalAi();
        break;
    }
}

void HomePageModel::createAccount()
{
    if (m_view.createAccountEnabled && m_controller)
        m_controller->openRelaySetup(true);
}

void HomePageModel::showGuide()
{
    if (m_controller)
        m_controller->navigateToSection(MacSection::guide);
}

void HomePageModel::openWorkspaceSettings()
{
    if (m_controller)
        m_controller->navigateToSection(MacSection::workspace);
}

void HomePageModel::openWeb()
{
    // setActionsAvailable(true) can enable this without a controller, hence the second test.
    if (openWebEnabled() && m_controller)
        m_controller->openWeb();
}

void HomePageModel::toggleDetails()
{
    // Outside the allReady situation the details are shown regardless. Flipping the flag there
    // would go unseen and then surprise the user once everything is ready.
    if (!m_view.detailsToggleable)
        return;
    m_detailsExpanded = !m_detailsExpanded;
    emit changed();
}
