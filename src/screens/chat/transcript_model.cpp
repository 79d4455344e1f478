/*
 * Turns the chat's messages into two levels of list rows: turns, newest first, and within each
 * turn the items it is drawn from (Markdown, code chunks, process rows, raw blocks). A sync folds
 * the messages into turns, compares their keys with the rows shown and changes only what differs,
 * with a shorter path for a reply that grows. A turn's item model is built when a view first asks
 * for it and is kept up to date from then on. Open process rows are remembered by turn and item
 * key, so they survive a refresh. Each change that is applied ends by deciding whether the view
 * should scroll to the bottom.
 */
#include "screens/chat/transcript_model.h"

#include "app/chat_messages_model.h"
#include "app/mac_i18n.h"
#include "core/log.h"
#include "screens/chat/transcript_texts.h"

// ---- items -------------------------------------------------------------------------------------

TranscriptItemsModel::TranscriptItemsModel(QObject *parent) : QAbstractListModel(parent) {}

// Brings the rows to `items` with the fewest signals, so that a view keeps its delegates while a
// reply streams. With a splice of from 2, removed 0 and inserted 1, row 2 is announced as new,
// while rows 0 and 1 are only compared and reported if their content changed.
void TranscriptItemsModel::sync(const QList<TranscriptItem> &items)
{
    QStringList before;
    before.reserve(m_items.size());
    for (const auto &i : std::as_const(m_items))
        before << i.key;
    QStringList after;
    after.reserve(items.size());
    for (const auto &i : items)
        after << i.key;
    const int oldCount = count();
    const keyed_splice::Splice splice = keyed_splice::compute(before, after);
    if (splice.reset) {
        beginResetModel();
        m_items = items;
        endResetModel();
    } else {
        // Removal comes before insertion: both use the same start row, and the insertion counts
        // its rows in the list as the removal leaves it.
        if (splice.removed > 0) {
            beginRemoveRows(QModelIndex(), int(splice.from), int(splice.from + splice.removed - 1));
            m_items.remove(splice.from, splice.removed);
            endRemoveRows();
        }
        if (splice.inserted > 0) {
            beginInsertRows(QModelIndex(), int(splice.from), int(splice.from + splice.inserted - 1));
            for (qsizetype i = 0; i < splice.inserted; ++i)
                m_items.insert(splice.from + i, items[splice.from + i]);
            endInsertRows();
        }
        // From here row i carries the key of items[i], so the two lists can be compared by
        // position. The rows just inserted are already current.
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (i >= splice.from && i < splice.from + splice.inserted)
                continue;
            if (m_items[i] == items[i])
                continue;
            m_items[i] = items[i];
            emit dataChanged(index(int(i)), index(int(i)));
        }
    }
    if (count() != oldCount)
        emit countChanged();
}

int TranscriptItemsModel::rowCount(const QModelIndex &parent) const
{
    // The list is flat: a valid parent is one of its rows, and rows have no children.
    return parent.isValid() ? 0 : count();
}

QVariant TranscriptItemsModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const TranscriptItem &item = m_items.at(index.row());
    switch (role) {
    case KindRole: return item.kind;
    case ItemKeyRole: return item.key;
    case Qt::DisplayRole:
    case TextRole: return item.text;
    case LanguageRole: return item.language;
    case CodeFirstRole: return item.codeFirst;
    case CodeLastRole: return item.codeLast;
    case IconRole: return item.icon;
    case TitleRole: return item.title;
    case SummaryRole: return item.summary;
    case ToneRole: return item.tone;
    case MonoRole: return item.mono;
    case BusyRole: return item.busy;
    case ExpandedRole: return item.expanded;
    case HasDetailsRole: return item.hasDetails();
    case IsErrorRole: return item.isError;
    default: return {};
    }
}

QHash<int, QByteArray> TranscriptItemsModel::roleNames() const
{
    // This map replaces the base class's names, so QML reads the text as `text`; Qt::DisplayRole
    // gives the same value to C++ callers.
    return {{KindRole, "kind"},       {ItemKeyRole, "itemKey"}, {TextRole, "text"},       {LanguageRole, "language"},
            {CodeFirstRole, "codeFirst"}, {CodeLastRole, "codeLast"}, {IconRole, "icon"},     {TitleRole, "title"},
            {SummaryRole, "summary"}, {ToneRole, "tone"},       {MonoRole, "mono"},       {BusyRole, "busy"},
            {ExpandedRole, "expanded"}, {HasDetailsRole, "hasDetails"}, {IsErrorRole, "isError"}};
}

namespace transcript {

namespace {

// A tail with a fence line would show its fence as text: such a text is not split.
bool isPlainProse(const QString &tail)
{
    const QList<MarkdownBlock> blocks = markdownBlocks(tail);
    return std::none_of(blocks.begin(), blocks.end(), [](const MarkdownBlock &b) { return b.kind == MarkdownBlock::Kind::code; });
}

void appendBlocks(QList<TranscriptItem> &out, const QString &prefix, const QList<MarkdownBlock> &blocks, bool isError,
                  bool hardBreaks)
{
    for (qsizetype j = 0; j < blocks.size(); ++j) {
        const MarkdownBlock &b = blocks[j];
        TranscriptItem item;
        // Keys go by position: two blocks under the prefix "p2" become "p2.b0" and "p2.b1". A text
        // that grows at its end keeps the keys of its earlier blocks, and their rows are updated
        // in place instead of being rebuilt.
        item.key = prefix + QStringLiteral(".b") + QString::number(j);
        item.isError = isError;
        if (b.kind == MarkdownBlock::Kind::code) {
            item.kind = QStringLiteral("code");
            item.text = b.text;
            item.language = b.language;
            item.codeFirst = b.codeFirst;
            item.codeLast = b.codeLast;
            item.mono = true;
        } else {
            item.kind = QStringLiteral("markdown");
            // Only prose gets hard line breaks; code keeps its text as it is.
            item.text = hardBreaks ? withHardLineBreaks(b.text) : b.text;
        }
        out << item;
    }
}

} // namespace

// Lays out one message part by part. Each row's key starts with "p" and the part's index, so rows
// of different parts cannot collide, and the open state is applied at the end, once every row's
// details are known.
QList<TranscriptItem> itemsForMessage(const MobileChatMessage &message, const QSet<QString> &expanded, MacLanguage language)
{
    QList<TranscriptItem> out;
    for (const RenderablePart &rp : renderableParts(message.parts, message.isStreaming)) {
        const QString prefix = QStringLiteral("p") + QString::number(rp.index);
        switch (rp.kind) {
        case RenderableKind::text: {
            const QString &text = rp.part->text;
            // A finished text is parsed whole; the split and the plain tail below serve only a
            // text that is still growing.
            if (!rp.streaming) {
                appendBlocks(out, prefix, markdownBlocks(text), rp.part->isError, false);
                break;
            }
            // A long streaming text: Markdown up to the split point, the rest as plain text. Code
            // needs no Markdown work (it is shown as it is, chunk by chunk), so a text whose split
            // would fall into or before a code fence is not split: the fence is never shown raw.
            std::optional<StreamingSplit> split = splitStreamingTail(text);
            if (split && (endsInsideCodeFence(split->stable) || !isPlainProse(split->tail)))
                split.reset();
            // A final line break only says that the next line has not begun.
            QString shown = split ? split->stable : text;
            // One break is dropped, not all of them: "a\n" is shown as "a", and "a\n\n" as "a\n".
            if (shown.endsWith(u'\n'))
                shown.chop(1);
            appendBlocks(out, prefix, markdownBlocks(stableMarkdown(shown, true)), rp.part->isError, false);
            // A tail of nothing but white space gets no row. Otherwise its key ends in ".tail" and
            // not in a block number, so the row stays the same one while the number of Markdown
            // blocks above it grows.
            if (split && !split->tail.trimmed().isEmpty()) {
                TranscriptItem tail;
                tail.kind = QStringLiteral("plain");
                tail.key = prefix + QStringLiteral(".tail");
                tail.text = split->tail;
                tail.isError = rp.part->isError;
                out << tail;
            }
            break;
        }
        case RenderableKind::thinking: {
            TranscriptItem item;
            item.kind = QStringLiteral("process");
            item.key = prefix;
            item.icon = QStringLiteral("thought");
            item.title = transcript_texts::text("thinkingTitle", language);
            item.summary = firstLine(rp.part->text);
            item.text = rp.part->text;
            item.tone = QStringLiteral("thinking");
            out << item;
            break;
        }
        // The key does not depend on the tool's state, so a call that finishes changes its row in
        // place and stays open if it was open.
        case RenderableKind::toolInvocation: {
            const ToolInvocationView v = toolInvocationView(rp, language);
            TranscriptItem item;
            item.kind = QStringLiteral("process");
            item.key = prefix;
            // Running is tested before failed, here and for the tone below, so icon and tone
            // always agree.
            item.icon = v.running ? QStringLiteral("sync") : v.failed ? QStringLiteral("close") : QStringLiteral("check");
            item.title = v.title;
            item.summary = v.summary;
            item.text = v.details;
            item.tone = v.running ? QStringLiteral("pendingTool") : v.failed ? QStringLiteral("toolError") : QStringLiteral("tool");
            item.mono = true;
            item.busy = v.running;
            out << item;
            break;
        }
        case RenderableKind::raw: {
            TranscriptItem item;
            item.kind = QStringLiteral("raw");
            item.key = prefix;
            item.icon = QStringLiteral("data");
            const QString title = rp.part->title.value_or(QString()).trimmed();
            // A title that is absent, empty or only white space gives way to the general one.
            item.title = title.isEmpty() ? transcript_texts::text("rawBlock", language) : title;
            item.summary = firstLine(rp.part->text);
            item.text = rp.part->text;
            item.tone = QStringLiteral("raw");
            item.mono = true;
            out << item;
            break;
        }
        }
    }
    // A remembered key opens a row only while that row has details to show.
    for (TranscriptItem &item : out)
        item.expanded = item.hasDetails() && expanded.contains(item.key);
    return out;
}

QList<TranscriptItem> itemsForUserText(const QString &text)
{
    QList<TranscriptItem> out;
    // The prefix "u" gives keys such as "u.b0", apart from the "p" keys of other messages. Line
    // breaks are kept as the user typed them, which plain Markdown would join into one paragraph.
    appendBlocks(out, QStringLiteral("u"), markdownBlocks(text), false, true);
    return out;
}

} // namespace transcript

// ---- turns -------------------------------------------------------------------------------------

TranscriptModel::TranscriptModel(MacI18n *i18n, QObject *parent) : QAbstractListModel(parent), m_i18n(i18n)
{
    // Without a language service the texts stay English and nothing is followed.
    if (i18n) {
        // Every turn's own words follow the language: its status, role and row titles.
        connect(i18n, &MacI18n::changed, this, [this] {
            if (m_rows.isEmpty())
                return;
            // The placeholder's words are stored in its message, so the message has to be built
            // anew before the items are derived from it. Other turns keep their message; only the
            // rows around it are reworded.
            if (showsPlaceholder())
                m_rows.first().message = placeholderMessage();
            for (Turn &turn : m_rows)
                refreshItems(turn);
            emit dataChanged(index(0), index(int(m_rows.size()) - 1));
        });
    }
}

// Has the shape of a streaming assistant message with a single thinking part, so the waiting row
// goes through the same layout as a real reply.
MobileChatMessage TranscriptModel::placeholderMessage() const
{
    const MacStrings strings(m_i18n ? m_i18n->language() : MacLanguage::en);
    MobileChatMessage m;
    m.role = QStringLiteral("assistant");
    m.isStreaming = true;
    m.parts = {MobileChatPart{MobileChatPartKind::thinking, strings.assistantThinking(), QStringLiteral("Thinking")}};
    return m;
}

// Tries three ways, cheapest first: nothing to do when list and placeholder are unchanged, the
// newest turn alone when only that one grew, and otherwise a full fold and comparison of all
// turns.
void TranscriptModel::sync(const QList<MobileChatMessage> &messages, bool awaitingResponse)
{
    // Comparing the data pointers is enough: while m_source shares the caller's QList, a write by
    // the caller detaches it and yields another pointer. After syncNewestOnly() has given the
    // model its own list the pointers differ, and an unchanged list then ends in a comparison of
    // the last turn.
    const bool sameList = m_synced && messages.constData() == m_source.constData() && messages.size() == m_source.size();
    if (!sameList && m_synced && syncNewestOnly(messages, awaitingResponse))
        return;
    if (!sameList) {
        m_source = messages;
        m_visible = transcript::foldAssistantTurnMessages(messages);
    }
    m_synced = true;
    const bool placeholder = transcript::shouldShowPendingAssistant(m_visible, awaitingResponse);
    if (sameList && placeholder == showsPlaceholder()) {
        // Nothing to show anew; an awaited reply may still want the view to follow.
        return;
    }
    // Taken before the rows change, so that countChanged goes out at most once, after the list is
    // complete.
    const int oldCount = count();
    applyTurns(turnsFor(placeholder));
    if (count() != oldCount)
        emit countChanged();
    followTail(awaitingResponse);
}

// Handles a reply that grows without folding the whole conversation again. False means that no row
// has been touched and the caller has to run the full sync.
bool TranscriptModel::syncNewestOnly(const QList<MobileChatMessage> &messages, bool awaitingResponse)
{
    if (m_visible.isEmpty())
        return false;
    std::optional<MobileChatMessage> last = transcript::refoldLastTurn(m_source, messages, sameChatMessage);
    if (!last)
        return false;
    const qsizetype visibleIndex = m_visible.size() - 1;
    // The newest message is at row 0, or at row 1 while the placeholder sits above it.
    const int row = showsPlaceholder() ? 1 : 0;
    const QString key = chatMessageKey(*last, visibleIndex);
    // The row must already stand for this message; a different key means rows have to come or go,
    // which is the full sync's work.
    if (row >= m_rows.size() || m_rows[row].key != key)
        return false;
    // Past this point m_visible is the new list's; when the placeholder comes or goes the caller's
    // full sync folds it anew.
    m_visible.last() = *last;
    if (transcript::shouldShowPendingAssistant(m_visible, awaitingResponse) != showsPlaceholder())
        return false;
    // Only the newest message is taken, into a list of the model's own: sharing the controller's
    // list would make its next streamed delta copy every message (and this model's next sync
    // destroy the old copy).
    m_source.last() = messages.last();
    Turn fresh;
    fresh.key = key;
    fresh.message = *last;
    // The mark belongs to row 0, so it stays with the placeholder when there is one, as in
    // turnsFor().
    fresh.newest = row == 0;
    updateTurn(row, fresh);
    followTail(awaitingResponse);
    return true;
}

// Lists the turns newest first: three visible messages with a placeholder give the rows
// placeholder, 2, 1, 0. The key takes the message's index in m_visible, not its row, so a message
// added at the end leaves the index of the older ones unchanged.
QList<TranscriptModel::Turn> TranscriptModel::turnsFor(bool placeholder) const
{
    QList<Turn> next;
    next.reserve(m_visible.size() + 1);
    if (placeholder) {
        Turn t;
        t.key = transcript::kPendingKey;
        t.message = placeholderMessage();
        t.isPlaceholder = true;
        next << t;
    }
    for (qsizetype i = m_visible.size() - 1; i >= 0; --i) {
        Turn t;
        t.key = chatMessageKey(m_visible[i], i);
        t.message = m_visible[i];
        next << t;
    }
    if (!next.isEmpty())
        next.first().newest = true;
    return next;
}

// Moves m_rows to `next` while keeping the item models and open rows of the turns that stay. The
// turns in `next` carry no item models; itemsAt() makes them when a view asks.
void TranscriptModel::applyTurns(const QList<Turn> &next)
{
    const auto keysOf = [](const QList<Turn> &turns) {
        QStringList keys;
        keys.reserve(turns.size());
        for (const Turn &t : turns)
            keys << t.key;
        return keys;
    };
    const keyed_splice::Splice splice = keyed_splice::compute(keysOf(m_rows), keysOf(next));
    if (splice.reset) {
        beginResetModel();
        // deleteLater() keeps each item model alive until control is back in the event loop, since
        // a view may still be bound to it during the reset.
        for (Turn &t : m_rows)
            if (t.items)
                t.items->deleteLater();
        m_rows = next;
        // Cleared before the reset ends, because views read the rows again at that point and would
        // otherwise build items from the old open state.
        m_expanded.clear();
        endResetModel();
        return;
    }
    if (splice.removed > 0)
        removeTurns(splice.from, splice.removed);
    if (splice.inserted > 0) {
        beginInsertRows(QModelIndex(), int(splice.from), int(splice.from + splice.inserted - 1));
        for (qsizetype i = 0; i < splice.inserted; ++i)
            m_rows.insert(splice.from + i, next[splice.from + i]);
        endInsertRows();
    }
    // The rows that stay are also visited for their newest mark: when a turn is inserted at row 0,
    // the former row 0 is now row 1 and has to lose it.
    for (qsizetype i = 0; i < next.size(); ++i) {
        if (i < splice.from || i >= splice.from + splice.inserted)
            updateTurn(i, next[i]);
    }
}

void TranscriptModel::removeTurns(qsizetype from, qsizetype n)
{
    beginRemoveRows(QModelIndex(), int(from), int(from + n - 1));
    for (qsizetype i = from; i < from + n; ++i) {
        if (m_rows[i].items)
            m_rows[i].items->deleteLater();
        // The open state goes with the turn, so m_expanded does not grow with keys that no row
        // has, and a turn that returns under the same key starts closed.
        m_expanded.remove(m_rows[i].key);
    }
    m_rows.remove(from, n);
    endRemoveRows();
}

void TranscriptModel::updateTurn(qsizetype i, const Turn &fresh)
{
    Turn &row = m_rows[i];
    // The placeholder is compared by its parts alone; its role and streaming flag are fixed in
    // placeholderMessage().
    const bool sameContent = fresh.isPlaceholder ? row.message.parts == fresh.message.parts
                                                 : sameChatMessage(row.message, fresh.message);
    if (sameContent && row.newest == fresh.newest)
        return;
    row.message = fresh.message;
    row.newest = fresh.newest;
    // A change of the newest mark alone reaches the view through dataChanged, without parsing the
    // text again. The message has to be stored first, since the items are derived from it.
    if (!sameContent)
        refreshItems(row);
    emit dataChanged(index(int(i)), index(int(i)));
}

void TranscriptModel::followTail(bool awaitingResponse)
{
    const qsizetype visibleCount = m_visible.size();
    const QString signature = transcript::tailSignature(m_visible);
    const bool countChanged = visibleCount != m_lastCount;
    const bool signatureChanged = signature != m_lastSignature;
    // Stored whatever the decision turns out to be, so that one change is weighed once and not
    // again at the next sync.
    m_lastCount = visibleCount;
    m_lastSignature = signature;
    const transcript::FollowAction action = transcript::followAction(countChanged, signatureChanged, awaitingResponse, m_metrics);
    if (action != transcript::FollowAction::none)
        emit scrollToBottomRequested(action == transcript::FollowAction::animated);
}

void TranscriptModel::setScrollMetrics(bool hasPosition, double maxExtent, double offsetFromBottom)
{
    // Only stored here; the next followTail() decides with the position the view reported last.
    m_metrics = transcript::ScrollMetrics{hasPosition, maxExtent, offsetFromBottom};
}

QList<TranscriptItem> TranscriptModel::itemsFor(const Turn &turn) const
{
    // The role is compared without regard to case. User turns have no process rows, so no open
    // state is passed on for them.
    if (turn.message.role.toLower() == u"user" && !turn.isPlaceholder)
        return transcript::itemsForUserText(turn.message.text());
    return transcript::itemsForMessage(turn.message, m_expanded.value(turn.key), language());
}

void TranscriptModel::refreshItems(Turn &turn)
{
    // A turn no view has asked for has no item model, and its text is not parsed here.
    if (turn.items)
        turn.items->sync(itemsFor(turn));
}

// Builds the item model at the first request and yields the same one afterwards, so a view's
// binding stays valid while the turn changes. The model is a child of this one, not the caller's
// to delete; a row out of range gives null.
TranscriptItemsModel *TranscriptModel::itemsAt(int row)
{
    if (row < 0 || row >= m_rows.size())
        return nullptr;
    Turn &turn = m_rows[row];
    if (!turn.items) {
        turn.items = new TranscriptItemsModel(this);
        turn.items->sync(itemsFor(turn));
    }
    return turn.items;
}

int TranscriptModel::itemsModelCount() const
{
    return int(std::count_if(m_rows.begin(), m_rows.end(), [](const Turn &t) { return !t.items.isNull(); }));
}

void TranscriptModel::toggleExpanded(const QString &turnKey, const QString &itemKey)
{
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        Turn &turn = m_rows[i];
        if (turn.key != turnKey)
            continue;
        const QList<TranscriptItem> items = itemsFor(turn);
        const auto it = std::find_if(items.begin(), items.end(), [&](const TranscriptItem &item) { return item.key == itemKey; });
        // Tested before m_expanded is touched, so an unknown item or one without details leaves no
        // entry behind.
        if (it == items.end() || !it->hasDetails())
            return;
        QSet<QString> &open = m_expanded[turn.key];
        if (open.contains(itemKey))
            open.remove(itemKey);
        else
            open.insert(itemKey);
        refreshItems(turn);
        return;
    }
}

QString TranscriptModel::codeBlockText(const QString &turnKey, const QString &itemKey) const
{
    for (const Turn &turn : m_rows) {
        if (turn.key != turnKey)
            continue;
        // Uses the items already built where there are some, which spares parsing the message
        // again.
        const QList<TranscriptItem> items = turn.items ? turn.items->items() : itemsFor(turn);
        // Chunks of one block follow each other: from the first chunk at or before the item to the
        // last chunk after it.
        qsizetype at = -1;
        for (qsizetype i = 0; i < items.size(); ++i)
            if (items[i].key == itemKey)
                at = i;
        if (at < 0 || items[at].kind != u"code")
            return {};
        // With chunks in rows 3, 4 and 5, the first flag on 3 and the last on 5, a request for row
        // 4 walks back to 3 and on to 5 and yields all three texts. A row of another kind or the
        // end of the list also stops the walk.
        qsizetype first = at;
        while (!items[first].codeFirst && first > 0 && items[first - 1].kind == u"code")
            --first;
        qsizetype last = at;
        while (!items[last].codeLast && last + 1 < items.size() && items[last + 1].kind == u"code")
            ++last;
        QStringList lines;
        for (qsizetype i = first; i <= last; ++i)
            lines << items[i].text;
        return lines.join(u'\n');
    }
    return {};
}

// Yields the message's own text, not the laid-out items; an unknown key gives an empty string.
QString TranscriptModel::turnText(const QString &turnKey) const
{
    for (const Turn &turn : m_rows)
        if (turn.key == turnKey)
            return turn.message.text();
    return {};
}

void TranscriptModel::linkActivated(const QString &link)
{
    // The link is written to the log and nothing more happens here.
    vlog::raw(QStringLiteral("[MacMarkdown] link tapped ") + link);
}

QString TranscriptModel::statusText(const Turn &turn) const
{
    // Depends on the streaming flag alone, whatever the turn's role.
    return transcript_texts::text(turn.message.isStreaming ? "thinking" : "processed", language());
}

MacLanguage TranscriptModel::language() const
{
    return m_i18n ? m_i18n->language() : MacLanguage::en;
}

int TranscriptModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : count();
}

QVariant TranscriptModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Turn &turn = m_rows.at(index.row());
    const bool user = !turn.isPlaceholder && turn.message.role.toLower() == u"user";
    switch (role) {
    case KeyRole: return turn.key;
    case IsUserRole: return user;
    case IsPlaceholderRole: return turn.isPlaceholder;
    case RoleRole: return turn.message.role;
    case DisplayRoleRole: return transcript::displayRole(turn.message.role, language());
    case StreamingRole: return turn.message.isStreaming;
    case NewestRole: return turn.newest;
    // Only row 0 is marked newest, so at most one turn shows a cursor; while the placeholder is
    // there, it is the one.
    case ShowCursorRole: return turn.newest && turn.message.isStreaming && !user;
    case StatusRole: return statusText(turn);
    case ItemsRole:
        // Reading this role may create the turn's item model, hence the cast. No row is added or
        // changed by it, so it can happen while a view is reading.
        return QVariant::fromValue<QObject *>(const_cast<TranscriptModel *>(this)->itemsAt(index.row()));
    case Qt::DisplayRole:
    case TextRole: return turn.message.text();
    default: return {};
    }
}

QHash<int, QByteArray> TranscriptModel::roleNames() const
{
    return {{KeyRole, "key"},         {IsUserRole, "isUser"},       {IsPlaceholderRole, "isPlaceholder"},
            {RoleRole, "role"},       {DisplayRoleRole, "displayRole"}, {StreamingRole, "streaming"},
            {NewestRole, "newest"},   {ShowCursorRole, "showCursor"}, {StatusRole, "status"},
            {ItemsRole, "items"},     {TextRole, "text"}};
}
