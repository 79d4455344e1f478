#pragma once
// The chat transcript as list models for a bottom-anchored list view. Rows are the folded turns of
// the selected session, newest first (row 0 is the placeholder reply while one is awaited, else the
// newest message), each with a stable key. Each turn's content is a small list model of its own
// items (Markdown blocks, code chunks, the plain tail of a streaming text, process rows for thinking
// and tools, raw cards), made when a view first asks for it and updated in place: a streamed delta
// changes the one or two items it touched, never the turn list, so the view keeps its delegates,
// their laid-out Markdown and the scroll position. Expanded rows are remembered by key.
#include "app/mac_strings.h"
#include "screens/chat/transcript_rules.h"

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QSet>

class MacI18n;

struct TranscriptItem
{
    // "markdown", "code", "plain", "process", "raw".
    QString kind;
    // Stable within the turn: "p<part>.b<block>", "p<part>.tail", "p<part>".
    QString key;
    QString text;
    QString language;
    bool codeFirst = false;
    bool codeLast = false;
    // Process rows and raw cards.
    QString icon;
    QString title;
    QString summary;
    // "thinking", "tool", "pendingTool", "toolError" (a failed tool), "raw".
    QString tone;
    bool mono = false;
    bool busy = false;
    bool expanded = false;
    bool isError = false;
    bool hasDetails() const { return !text.trimmed().isEmpty(); }
    bool operator==(const TranscriptItem &) const = default;
};

// The items of one turn.
class TranscriptItemsModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        KindRole = Qt::UserRole + 1,
        ItemKeyRole,
        TextRole,
        LanguageRole,
        CodeFirstRole,
        CodeLastRole,
        IconRole,
        TitleRole,
        SummaryRole,
        ToneRole,
        MonoRole,
        BusyRole,
        ExpandedRole,
        HasDetailsRole,
        IsErrorRole,
    };
    Q_ENUM(Role)

    explicit TranscriptItemsModel(QObject *parent = nullptr);
    void sync(const QList<TranscriptItem> &items);
    const QList<TranscriptItem> &items() const { return m_items; }
    int count() const { return int(m_items.size()); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();

private:
    QList<TranscriptItem> m_items;
};

namespace transcript {
// The items a message shows (pure; `expanded` holds the keys of open rows of this turn), this app's
// own words in `language`.
QList<TranscriptItem> itemsForMessage(const MobileChatMessage &message, const QSet<QString> &expanded,
                                      MacLanguage language = MacLanguage::en);
// A user bubble: the message's text, its own line breaks kept.
QList<TranscriptItem> itemsForUserText(const QString &text);
} // namespace transcript

class TranscriptModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool empty READ isEmpty NOTIFY countChanged)

public:
    enum Role {
        KeyRole = Qt::UserRole + 1,
        IsUserRole,
        IsPlaceholderRole,
        RoleRole,
        DisplayRoleRole,
        StreamingRole,
        NewestRole,
        ShowCursorRole,
        // "Thinking" while streaming, else "Processed" (in the shown language).
        StatusRole,
        ItemsRole,
        TextRole,
    };
    Q_ENUM(Role)

    explicit TranscriptModel(MacI18n *i18n = nullptr, QObject *parent = nullptr);

    // Brings the rows to the controller's messages and awaiting flag (see the file comment). A list
    // object already seen is not folded again.
    void sync(const QList<MobileChatMessage> &messages, bool awaitingResponse);

    // The view reports where it is; the next sync decides from it whether to follow.
    Q_INVOKABLE void setScrollMetrics(bool hasPosition, double maxExtent, double offsetFromBottom);
    // Opens or closes a process row or raw card that has details.
    Q_INVOKABLE void toggleExpanded(const QString &turnKey, const QString &itemKey);
    // The whole text of the code block an item belongs to (all its chunks); empty when unknown.
    Q_INVOKABLE QString codeBlockText(const QString &turnKey, const QString &itemKey) const;
    // The plain text of a turn (what "copy message" copies).
    Q_INVOKABLE QString turnText(const QString &turnKey) const;
    // A link in rendered Markdown was activated: it is not opened, only logged.
    Q_INVOKABLE void linkActivated(const QString &link);

    int count() const { return int(m_rows.size()); }
    bool isEmpty() const { return m_rows.isEmpty(); }
    // The folded messages, oldest first (without the placeholder).
    const QList<MobileChatMessage> &visibleMessages() const { return m_visible; }
    bool showsPlaceholder() const { return !m_rows.isEmpty() && m_rows.first().isPlaceholder; }
    // The items of a row, made on first use.
    TranscriptItemsModel *itemsAt(int row);
    // How many turns hold an items model (made for views).
    int itemsModelCount() const;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void countChanged();
    // The view should scroll to the bottom after its next frame (animated over 220 ms, or at once).
    void scrollToBottomRequested(bool animated);

private:
    struct Turn
    {
        QString key;
        MobileChatMessage message;
        bool isPlaceholder = false;
        bool newest = false;
        // Made when a view asks; owned by the model.
        QPointer<TranscriptItemsModel> items;
    };
    // A streamed delta changes only the newest message: its turn is folded again and its row
    // updated, without rebuilding every turn. False when more than that differs (then the full sync
    // runs).
    bool syncNewestOnly(const QList<MobileChatMessage> &messages, bool awaitingResponse);
    QList<TranscriptItem> itemsFor(const Turn &turn) const;
    void refreshItems(Turn &turn);
    QString statusText(const Turn &turn) const;
    MacLanguage language() const;
    MobileChatMessage placeholderMessage() const;
    // Newest first, under the placeholder of an awaited reply when there is one.
    QList<Turn> turnsFor(bool placeholder) const;
    // The rows become `next`: the changed run removed and inserted, the other rows updated in place.
    void applyTurns(const QList<Turn> &next);
    void removeTurns(qsizetype from, qsizetype n);
    void updateTurn(qsizetype i, const Turn &fresh);
    // Remembers the new tail and asks the view to scroll as transcript::followAction says.
    void followTail(bool awaitingResponse);

    QPointer<MacI18n> m_i18n;
    QList<Turn> m_rows;
    QList<MobileChatMessage> m_source;
    QList<MobileChatMessage> m_visible;
    bool m_synced = false;
    qsizetype m_lastCount = 0;
    QString m_lastSignature;
    transcript::ScrollMetrics m_metrics;
    QHash<QString, QSet<QString>> m_expanded;
};
