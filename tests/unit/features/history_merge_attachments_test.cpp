// A message sent with attachments keeps its marker lines when the history returns its whole
// attachment context.
#include "features/gateway/history_merge.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace {

const QDateTime kNow = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

// Dates the message 30 seconds before kNow, so it counts as recent to the merge rules.
MobileChatMessage user(std::optional<QString> id, std::optional<QString> key, const QString &text)
{
    MobileChatMessage m;
    m.id = std::move(id);
    m.idempotencyKey = std::move(key);
    m.role = QStringLiteral("user");
    m.parts = {MobileChatPart{MobileChatPartKind::text, text}};
    m.createdAt = kNow.addSecs(-30);
    return m;
}

const QString kShown = QStringLiteral("look\n[Text attached: a.md]\n[Image attached: shot.png]");
// The form in which history returns the same message: same prompt and same attachment names, but
// with paths, content and a hosted address in place of the marker lines.
const QString kSent = QStringLiteral("look\n\nAttached context:\n- Text: a.md (1 B)\n  Path: /a.md\n\n```text\na\n```\n\n"
                                     "- Image: shot.png (3 B, image/png)\n  Hosted image URL: https://s/x");

TEST(KeepLocalAttachmentParts, AfterAHistoryRefresh)
{
    struct Case
    {
        const char *name;
        MobileChatMessage history;
        QString expectedText;
    };
    // The marker lines return only when the message is matched by key or id, the prompt is equal
    // and an image name is shared. In the fourth row the text file a.md is still common to both,
    // and that is not enough.
    const std::vector<Case> cases = {
        {"same key, same prompt and image: the marker lines stay", user("srv-1", "k1", kSent), kShown},
        {"found by the id the history reports as its own", user("k1", std::nullopt, kSent), kShown},
        {"another prompt is another message", user("srv-1", "k1", QString(kSent).replace("look", "other")), QString(kSent).replace("look", "other")},
        {"no image in common", user("srv-1", "k1", QString(kSent).replace("shot.png", "else.png")), QString(kSent).replace("shot.png", "else.png")},
        {"an unrelated message is left alone", user("srv-2", "k2", QStringLiteral("hello")), QStringLiteral("hello")},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // The same list serves twice: first as the target of the merge, then as the source of the
        // marker lines that the merge replaced.
        const QList<MobileChatMessage> live = {user("k1", "k1", kShown)};
        const auto merged = history_merge::keepLocalAttachmentParts(
            history_merge::mergeHistoryMessages(live, {tc.history}, kNow), live);
        // At least one, not exactly one: a live message unrelated to the history row may stay in
        // the list behind it.
        ASSERT_GE(merged.size(), 1);
        EXPECT_EQ(merged[0].text(), tc.expectedText);
        EXPECT_EQ(merged[0].id, tc.history.id) << "the history copy keeps its own fields";
    }
}

} // namespace
