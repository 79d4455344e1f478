#pragma once
// The guide page's view model (`Screens.guide`): three numbered cards on how to use this machine
// from the web and from phones, each with a ready or waiting pill and at most one button.
#include "app/mac_control_status.h"
#include "app/mac_strings.h"
#include "screens/home/row_list_model.h"

#include <QObject>
#include <QPointer>

class MacControllerScreen;
class MacI18n;
class ScreenTexts;

struct GuideCard
{
    int number = 0;
    QString icon;
    QString title;
    QString description;
    bool ready = false;
    QString stateText;
    // "filled", "outlined" or "none".
    QString buttonStyle;
    QString buttonLabel;
    bool buttonEnabled = false;
    // "openWeb", "signIn" or "".
    QString action;
    bool operator==(const GuideCard &) const = default;
};

// The three cards: web chat (ready with the bridge up; "Open Web chat" once signed in and not
// busy), phone and tablet (ready with the bridge up), keep this machine running (ready with the
// gateway up; "Sign in" only while signed out, enabled when not busy and with a connect action).
QList<GuideCard> guideCards(const MacControlStatus &status, bool busy, bool canConnect, MacLanguage language);

class GuidePageModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QObject *cards READ cards CONSTANT)
    Q_PROPERTY(int minCardWidth READ minCardWidth CONSTANT)

public:
    static constexpr int kMinCardWidth = 360;

    GuidePageModel(MacControllerScreen *controller, MacI18n *i18n, QObject *parent = nullptr);

    // Feeding without a controller (tests and screenshots).
    void setStatus(const MacControlStatus &status);
    void setBusy(bool busy);
    void setActionsAvailable(bool available);

    RowListModel *cards() const { return m_cards; }
    int minCardWidth() const { return kMinCardWidth; }
    const QList<GuideCard> &cardList() const { return m_list; }

    // The card's button; nothing when it is disabled.
    Q_INVOKABLE void activate(int index);

private:
    bool actionsAvailable() const;
    void readController();
    void recompute();

    QPointer<MacControllerScreen> m_controller;
    QPointer<MacI18n> m_i18n;
    RowListModel *m_cards = nullptr;
    MacControlStatus m_status;
    bool m_busy = false;
    std::optional<bool> m_actionsAvailable;
    QList<GuideCard> m_list;
};
