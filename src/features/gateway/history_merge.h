#pragma once
// How one message list is kept free of duplicates while it is fed from three overlapping sources:
// the gateway's stored history, live events and the client's own optimistic messages. Pure
// functions of their input; `now` is the current time.
//
// The rules compare messages by id, idempotency key, attachment names and normalised text. Written
// naively they compare every incoming message with every stored one; `MessageMerger` keeps an index
// per rule instead, so merging a history of thousands of messages stays fast while the results are
// exactly those of the rules applied in list order.
#include "features/gateway/gateway_models.h"

#include <QList>
#include <QSet>
#include <QString>

namespace history_merge {

inline constexpr qint64 kRecentWindowMs = 5 * 60 * 1000;

// Trimmed, every run of white space replaced by one blank.
QString normalizedText(const QString &text);
// Names from "[Image attached: NAME]"-style markers and "- Image: NAME" lines.
QSet<QString> attachmentNamesFromUserText(const QString &text);
// The prompt without the "Attached context:" block and without the attachment marker lines.
QString userPromptWithoutAttachmentContext(const QString &text);
// The non-empty trimmed texts of the text parts joined with "\n"; the whole text when none.
QString assistantVisibleText(const MobileChatMessage &message);
bool hasRichParts(const MobileChatMessage &message);

bool isDuplicateUserAttachmentProjection(const MobileChatMessage &existing, const MobileChatMessage &incoming);
bool isDuplicateAssistantProjection(const MobileChatMessage &existing, const MobileChatMessage &incoming);
MobileChatMessage mergeReplacement(const MobileChatMessage &existing, const MobileChatMessage &incoming);
MobileChatMessage mergeAssistantProjection(const MobileChatMessage &existing, const MobileChatMessage &incoming);

// One message into a list (the first applicable merge rule); a new list.
QList<MobileChatMessage> mergeMessage(const QList<MobileChatMessage> &list, const MobileChatMessage &incoming, const QDateTime &now);
// Every message of the list merged in order into an empty list.
QList<MobileChatMessage> compactMessages(const QList<MobileChatMessage> &list, const QDateTime &now);
// A fresh history combined with the live messages it does not hold yet.
QList<MobileChatMessage> mergeHistoryMessages(const QList<MobileChatMessage> &live, const QList<MobileChatMessage> &history, const QDateTime &now);

// After a history refresh: a message this client sent with attachments is shown with one marker line
// per attachment, while the history returns it with the whole attachment context. The merged copy
// (found by the live message's idempotency key or id) takes the live parts back when it is a user
// attachment projection of the live message (same prompt, an attachment in common); its id and
// other fields stay the history's.
QList<MobileChatMessage> keepLocalAttachmentParts(QList<MobileChatMessage> merged, const QList<MobileChatMessage> &live);

// Whether a live message survives a history refresh (the history has no copy of it).
bool shouldPreserveLiveMessage(const MobileChatMessage &live, const QList<MobileChatMessage> &history, const QDateTime &now);

} // namespace history_merge
