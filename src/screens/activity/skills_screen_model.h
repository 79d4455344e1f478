#pragma once
// The skills page's view model (`Screens.skills`): the gateway's skills as the configuration
// service loads them, searched and filtered, and "Use this skill", which starts a chat prompt that
// names the skill.
#include "app/gravlo_config_service.h"
#include "app/mac_strings.h"
#include "core/async.h"
#include "screens/activity/keyed_list_model.h"

#include <QObject>
#include <QPointer>

class MacControllerScreen;
class MacGatewayController;
class MacI18n;
class ScreenTexts;

enum class SkillFilter { all, eligible, missing, userInvocable };

// The skills shown for a query (matched, trimmed and lower-cased, against the lower-cased name and
// description) and a filter, in the loaded order.
QList<MacSkillInfo> filterSkills(const QList<MacSkillInfo> &skills, const QString &query, SkillFilter filter);

struct SkillRow
{
    QString key;
    QString name;
    QString description;
    QString source;
    bool eligible = false;
    // "Available" or "Needs setup".
    QString statusText;
    // "Missing dependencies: a, b", empty when nothing is missing.
    QString missingText;
    // What to do about the missing dependencies, one sentence per line; empty when nothing is missing.
    QString setupText;
    bool operator==(const SkillRow &) const = default;
};

class SkillListModel : public KeyedListModel<SkillRow>
{
    Q_OBJECT
public:
    enum Role { NameRole = Qt::UserRole + 1, DescriptionRole, SourceRole, EligibleRole, StatusTextRole, MissingTextRole, SetupTextRole };
    using KeyedListModel::KeyedListModel;
    QHash<int, QByteArray> roleNames() const override;

protected:
    QVariant roleData(const SkillRow &row, int role) const override;
};

class SkillsScreenModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *texts READ texts CONSTANT)
    Q_PROPERTY(QAbstractItemModel *skills READ skills CONSTANT)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(int filter READ filterIndex WRITE setFilterIndex NOTIFY changed)
    Q_PROPERTY(QStringList filterLabels READ filterLabels NOTIFY changed)
    // "loading", "failed", "empty" or "list".
    Q_PROPERTY(QString view READ view NOTIFY changed)
    // A failed load in words, and the error's own text for the "Details" disclosure.
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString errorDetail READ errorDetail NOTIFY changed)

public:
    SkillsScreenModel(GravloConfigService *config, MacControllerScreen *screen, MacGatewayController *controller, MacI18n *i18n,
                      QObject *parent = nullptr);
    ~SkillsScreenModel() override;

    QObject *texts() const;
    SkillListModel *skills() const { return m_list; }
    QString query() const { return m_query; }
    void setQuery(const QString &query);
    SkillFilter filter() const { return m_filter; }
    void setFilter(SkillFilter filter);
    int filterIndex() const { return int(m_filter); }
    void setFilterIndex(int index);
    // The four segments in order: All, Available, Missing dependencies, User callable.
    QStringList filterLabels() const;
    QString view() const;
    QString errorText() const;
    QString errorDetail() const;

    // Shows a load's outcome (what load() calls when it ends).
    void showLoading();
    void showSnapshot(const MacSkillsSnapshot &snapshot);
    void showFailure(const QString &error);
    const QList<MacSkillInfo> &loadedSkills() const { return m_all; }

    // The page was opened: the skills are loaded (a held snapshot is shown at once).
    Q_INVOKABLE void opened();
    // The page was left: the search and the filter start over when it opens again.
    Q_INVOKABLE void left();
    // Loads them again from the gateway tool, with a spinner meanwhile.
    Q_INVOKABLE void refresh();
    // Puts "Use the NAME skill to " into the chat composer and shows the chat.
    Q_INVOKABLE void useSkill(const QString &name);

signals:
    void changed();

private:
    void load(bool force);
    void reload();
    MacLanguage language() const;

    GravloConfigService *m_config;
    QPointer<MacControllerScreen> m_screen;
    QPointer<MacGatewayController> m_controller;
    QPointer<MacI18n> m_i18n;
    ScreenTexts *m_texts;
    SkillListModel *m_list;
    QList<MacSkillInfo> m_all;
    QString m_query;
    SkillFilter m_filter = SkillFilter::all;
    bool m_loading = false;
    bool m_loaded = false;
    std::optional<QString> m_error;
    // Only the latest load shows its outcome.
    quint64 m_loadSeq = 0;
    LifetimeGuard m_guard;
};
