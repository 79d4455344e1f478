/*
 * Turns a loaded list of skills into the rows, view name and texts that a page binds to. The show
 * functions store a load's outcome in shared fields, and reload() rebuilds the rows from those
 * fields with the current query, filter and language, syncs the list and emits changed(). load()
 * numbers each request, awaits the configuration service in a detached coroutine and hands over
 * the outcome only if no later request has begun. Searching and filtering work on the skills
 * already held and start no load.
 */
#include "screens/activity/skills_screen_model.h"

#include "app/mac_controller_screen.h"
#include "app/mac_gateway_controller.h"
#include "app/mac_i18n.h"
#include "screens/activity/activity_texts.h"
#include "screens/screen_texts.h"
#include "screens/user_error.h"

QList<MacSkillInfo> filterSkills(const QList<MacSkillInfo> &skills, const QString &query, SkillFilter filter)
{
    const QString q = query.trimmed().toLower();
    QList<MacSkillInfo> out;
    for (const MacSkillInfo &skill : skills) {
        // A blank query trims to nothing and lets every skill through to the filter. Otherwise a
        // hit in either text is enough: " Git " becomes "git" and finds "GitHub".
        if (!q.isEmpty() && !skill.name.toLower().contains(q) && !skill.description.toLower().contains(q))
            continue;
        bool keep = true;
        switch (filter) {
        case SkillFilter::all:
            break;
        case SkillFilter::eligible:
            keep = skill.eligible;
            break;
        case SkillFilter::missing:
            // Goes by the missing list and not by the eligible flag, so a skill that is not
            // eligible but lists nothing missing appears in neither this segment nor the eligible
            // one.
            keep = !skill.missing.isEmpty();
            break;
        case SkillFilter::userInvocable:
            keep = skill.userInvocable;
            break;
        }
        if (keep)
            out << skill;
    }
    return out;
}

QHash<int, QByteArray> SkillListModel::roleNames() const
{
    return {{NameRole, "name"},           {DescriptionRole, "description"}, {SourceRole, "source"},
            {EligibleRole, "eligible"},   {StatusTextRole, "statusText"},   {MissingTextRole, "missingText"},
            {SetupTextRole, "setupText"}};
}

QVariant SkillListModel::roleData(const SkillRow &row, int role) const
{
    switch (role) {
    case NameRole:
        return row.name;
    case DescriptionRole:
        return row.description;
    case SourceRole:
        return row.source;
    case EligibleRole:
        return row.eligible;
    case StatusTextRole:
        return row.statusText;
    case MissingTextRole:
        return row.missingText;
    case SetupTextRole:
        return row.setupText;
    }
    return {};
}

SkillsScreenModel::SkillsScreenModel(GravloConfigService *config, MacControllerScreen *screen, MacGatewayController *controller,
                                     MacI18n *i18n, QObject *parent)
    : QObject(parent),
      m_config(config),
      m_screen(screen),
      m_controller(controller),
      m_i18n(i18n),
      m_texts(new ScreenTexts(activity_texts::skillsTable() + user_error::screenTexts(), i18n, this)),
      m_list(new SkillListModel(this))
{
    // The rows hold texts that are already translated, so a language change has to rebuild them.
    if (i18n)
        connect(i18n, &MacI18n::changed, this, &SkillsScreenModel::reload);
    reload();
}

SkillsScreenModel::~SkillsScreenModel() = default;

QObject *SkillsScreenModel::texts() const
{
    return m_texts;
}

MacLanguage SkillsScreenModel::language() const
{
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

void SkillsScreenModel::setQuery(const QString &query)
{
    if (query == m_query)
        return;
    m_query = query;
    reload();
}

void SkillsScreenModel::setFilter(SkillFilter filter)
{
    if (filter == m_filter)
        return;
    m_filter = filter;
    reload();
}

void SkillsScreenModel::left()
{
    if (m_query.isEmpty() && m_filter == SkillFilter::all)
        return;
    // Both fields are reset before the one reload(), so the page sees a single change.
    m_query.clear();
    m_filter = SkillFilter::all;
    reload();
}

void SkillsScreenModel::setFilterIndex(int index)
{
    // The index is the enum's value, so the enum, this range check and the order of filterLabels()
    // must change together. An index outside 0 to 3 is ignored.
    if (index >= int(SkillFilter::all) && index <= int(SkillFilter::userInvocable))
        setFilter(SkillFilter(index));
}

QStringList SkillsScreenModel::filterLabels() const
{
    const MacStrings s(language());
    return {s.allSkills(), s.available(), s.missingDependencySkills(), s.userInvocableSkills()};
}

QString SkillsScreenModel::errorText() const
{
    return m_error ? user_error::fromText(*m_error, language()).sentence : QString();
}

QString SkillsScreenModel::errorDetail() const
{
    return m_error ? user_error::fromText(*m_error, language()).detail : QString();
}

QString SkillsScreenModel::view() const
{
    // The order of the tests matters: a running load hides the old rows and the old error, which
    // showLoading() keeps, and an error wins over m_loaded, which stays set after an earlier
    // success. "empty" also covers a search that matches nothing.
    if (m_loading || (!m_loaded && !m_error))
        return QStringLiteral("loading");
    if (m_error)
        return QStringLiteral("failed");
    return m_list->count() == 0 ? QStringLiteral("empty") : QStringLiteral("list");
}

void SkillsScreenModel::showLoading()
{
    m_loading = true;
    reload();
}

void SkillsScreenModel::showSnapshot(const MacSkillsSnapshot &snapshot)
{
    m_loading = false;
    m_loaded = true;
    m_error.reset();
    m_all = snapshot.skills;
    reload();
}

void SkillsScreenModel::showFailure(const QString &error)
{
    m_loading = false;
    // The raw text is kept and put into words when read, so it follows a language change.
    m_error = error;
    m_all.clear();
    reload();
}

void SkillsScreenModel::reload()
{
    const MacStrings s(language());
    QList<SkillRow> rows;
    for (const MacSkillInfo &skill : filterSkills(m_all, m_query, m_filter)) {
        SkillRow row;
        row.key = skill.name;
        row.name = skill.name;
        row.description = skill.description.trimmed();
        row.source = skill.source.trimmed();
        row.eligible = skill.eligible;
        row.statusText = skill.eligible ? s.available() : s.needsSetup();
        if (!skill.missing.isEmpty())
            row.missingText = s.missingDependencies() + QStringLiteral(": ") + skill.missing.join(QStringLiteral(", "));
        row.setupText = activity_texts::skillSetupSteps(skill.missing, language()).join(u'\n');
        rows << row;
    }
    // Row keys come from skill names, and two skills may share one; the keys must differ before
    // the sync.
    KeyedListModel<SkillRow>::makeKeysUnique(rows);
    m_list->sync(rows);
    emit changed();
}

void SkillsScreenModel::opened()
{
    // Showing the held snapshot sets m_loaded, so the load below runs without replacing the list
    // with the spinner.
    if (m_config && m_config->skillsSnapshot())
        showSnapshot(*m_config->skillsSnapshot());
    load(false);
}

void SkillsScreenModel::refresh()
{
    load(true);
}

void SkillsScreenModel::load(bool force)
{
    if (!m_config)
        return;
    const quint64 seq = ++m_loadSeq;
    if (force || !m_loaded)
        showLoading();
    // The lambda captures nothing: parameters are copied into the coroutine's frame, while
    // captures would die with the lambda object at the first suspension.
    auto run = [](GravloConfigService *config, bool force, quint64 seq, QPointer<SkillsScreenModel> self) -> QCoro::Task<void> {
        std::optional<MacSkillsSnapshot> snapshot;
        QString failure;
        try {
            auto load = config->loadSkills(GravloLoadSkillsOptions{force});
            snapshot = co_await load;
        } catch (...) {
            failure = ::errorText(std::current_exception());
        }
        // The model may be gone after the wait, or a newer load may have started: if load 2 begins
        // while load 1 runs, load 1's outcome is dropped and load 2 ends the spinner.
        if (!self || seq != self->m_loadSeq)
            co_return;
        if (snapshot)
            self->showSnapshot(*snapshot);
        else
            self->showFailure(failure.trimmed().isEmpty() ? QStringLiteral("Unknown error") : failure);
    };
    startDetached(run(m_config, force, seq, QPointer<SkillsScreenModel>(this)), "[Skills]");
}

void SkillsScreenModel::useSkill(const QString &name)
{
    // The screen is preferred; the controller is used only when there is no screen, and with
    // neither the call does nothing.
    if (m_screen)
        m_screen->useSkill(name);
    else if (m_controller)
        m_controller->useSkill(name);
}
