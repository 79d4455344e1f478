/*
 * Supplies the guide page with three cards for web chat, mobile devices and the Mac. guideCards
 * derives them from the status alone, without side effects; GuidePageModel holds the inputs, taken
 * from the controller's signals or from setters, and rebuilds all cards whenever one changes. The
 * rows go to a list model for display, while m_list keeps the same cards for activate to look up
 * by index.
 */
#include "screens/home/guide_page_model.h"

#include "app/mac_controller_screen.h"
#include "app/mac_i18n.h"

// Readiness and button state are separate. With the bridge configured but offline, not busy and
// canConnect true, the web card shows the waiting text yet its button is enabled, and the Mac card
// has no button.
QList<GuideCard> guideCards(const MacControlStatus &status, bool busy, bool canConnect, MacLanguage language)
{
    const MacStrings t(language);
    auto stateOf = [&](bool ready) { return ready ? t.ready() : t.waiting(); };
    GuideCard web{1, QStringLiteral("globe"), t.webChat(), t.guideWebDescription(), status.bridgeOnline, stateOf(status.bridgeOnline),
                  QStringLiteral("filled"), t.openWebChat(), status.bridgeConfigured && !busy && canConnect, QStringLiteral("openWeb")};
    GuideCard mobile{2, QStringLiteral("phone"), t.mobileAndTablet(), t.guideMobileDescription(), status.bridgeOnline,
                     stateOf(status.bridgeOnline), QStringLiteral("none"), {}, false, {}};
    GuideCard mac{3, QStringLiteral("laptop"), t.keepMacRunning(), t.guideMacDescription(), status.gravloOnline,
                  stateOf(status.gravloOnline), QStringLiteral("outlined"), t.signIn(), !busy && canConnect,
                  QStringLiteral("signIn")};
    // Signed in, there is nothing to sign in to: the card has no button.
    if (status.bridgeConfigured) {
        mac.buttonStyle = QStringLiteral("none");
        mac.buttonLabel.clear();
        mac.buttonEnabled = false;
        mac.action.clear();
    }
    return {web, mobile, mac};
}

namespace {
// These names must match the keys of the maps built in recompute.
const QStringList kCardRoles{QStringLiteral("number"),      QStringLiteral("icon"),        QStringLiteral("title"),
                             QStringLiteral("description"), QStringLiteral("ready"),       QStringLiteral("stateText"),
                             QStringLiteral("buttonStyle"), QStringLiteral("buttonLabel"), QStringLiteral("buttonEnabled"),
                             QStringLiteral("action")};
} // namespace

GuidePageModel::GuidePageModel(MacControllerScreen *controller, MacI18n *i18n, QObject *parent)
    : QObject(parent), m_controller(controller), m_i18n(i18n)
{
    // An i18n object passed in wins over the controller's.
    if (!m_i18n && controller)
        m_i18n = controller->i18n();
    // Created before anything can call recompute, which writes its rows here.
    m_cards = new RowListModel(kCardRoles, this);
    if (m_i18n)
        connect(m_i18n, &MacI18n::changed, this, &GuidePageModel::recompute);
    if (m_controller) {
        connect(m_controller, &MacControllerScreen::statusChanged, this, [this] {
            readController();
            recompute();
        });
        connect(m_controller, &MacControllerScreen::busyChanged, this, [this] {
            readController();
            recompute();
        });
        readController();
    }
    recompute();
}

bool GuidePageModel::actionsAvailable() const
{
    // A value given to setActionsAvailable wins; until then, actions are available exactly when
    // there is a controller.
    return m_actionsAvailable.value_or(!m_controller.isNull());
}

// Needs a controller: the constructor calls it only after checking for one, and otherwise it runs
// from that controller's own signals.
void GuidePageModel::readController()
{
    m_status = m_controller->status();
    m_busy = m_controller->busy();
}

// With a controller attached, a status set here lasts until its next statusChanged or busyChanged,
// since either one reads both values again.
void GuidePageModel::setStatus(const MacControlStatus &status)
{
    m_status = status;
    recompute();
}

void GuidePageModel::setBusy(bool busy)
{
    m_busy = busy;
    recompute();
}

void GuidePageModel::setActionsAvailable(bool available)
{
    m_actionsAvailable = available;
    recompute();
}

// Cards and rows are rebuilt together in the same order, so a row's index is also its index in
// m_list.
void GuidePageModel::recompute()
{
    m_list = guideCards(m_status, m_busy, actionsAvailable(), m_i18n ? m_i18n->language() : MacLanguage::en);
    QList<QVariantMap> rows;
    for (const GuideCard &c : m_list)
        rows.append(QVariantMap{{QStringLiteral("number"), c.number},
                                {QStringLiteral("icon"), c.icon},
                                {QStringLiteral("title"), c.title},
                                {QStringLiteral("description"), c.description},
                                {QStringLiteral("ready"), c.ready},
                                {QStringLiteral("stateText"), c.stateText},
                                {QStringLiteral("buttonStyle"), c.buttonStyle},
                                {QStringLiteral("buttonLabel"), c.buttonLabel},
                                {QStringLiteral("buttonEnabled"), c.buttonEnabled},
                                {QStringLiteral("action"), c.action}});
    m_cards->setRows(rows);
}

void GuidePageModel::activate(int index)
{
    // The controller is checked separately because setActionsAvailable(true) can enable a button
    // without one. The mobile card stops here too, as its button is never enabled.
    if (index < 0 || index >= m_list.size() || !m_list.at(index).buttonEnabled || !m_controller)
        return;
    const QString action = m_list.at(index).action;
    if (action == QLatin1String("openWeb"))
        m_controller->openWeb();
    else if (action == QLatin1String("signIn"))
        m_controller->openRelaySetup(false);
}
