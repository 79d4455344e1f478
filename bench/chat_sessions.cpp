// A gateway listing 500 sessions, one of them with 3,000 messages: the session presentation, and
// what showing that session costs once its history arrives (the rows parsed, merged with the cached
// list, the presentation built again).
#include "app/mac_session_presentation_policy.h"
#include "features/gateway/history_merge.h"

#include <benchmark/benchmark.h>

namespace {

// Times the session presentation over made-up data, alone and as the last step of reselecting a
// long session. World holds the rows, the cache and the shown messages, and its state() passes
// them to the presentation policy. The second benchmark writes its merged list back into World, so
// each pass starts from the result of the one before. All times derive from this fixed moment, so
// the data is the same on any day.
const QDateTime kNow = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);

// Of every ten rows one is a cron session, one a subagent, one a run and seven are plain chats,
// which makes 350 chats in 500 rows.
QList<Json> sessionRows(int n)
{
    QList<Json> rows;
    for (int i = 0; i < n; ++i) {
        Json row = Json::object();
        switch (i % 10) {
        case 0: row["key"] = QStringLiteral("agent:main:cron:%1").arg(i); break;
        case 1:
            row["key"] = QStringLiteral("agent:main:subagent:%1").arg(i);
            row["parentSessionKey"] = QStringLiteral("chat-%1").arg(i - 1);
            row["subagentRole"] = "coder";
            break;
        case 2: row["key"] = QStringLiteral("agent:main:run:%1").arg(i); break;
        default:
            row["key"] = QStringLiteral("chat-%1").arg(i);
            row["kind"] = i % 3 ? "direct" : "group";
            break;
        }
        row["label"] = QStringLiteral("Session number %1").arg(i);
        // Rows are one minute apart, newest first: row 0 is at kNow and row 499 is 499 minutes
        // older.
        row["updatedAt"] = kNow.toMSecsSinceEpoch() - qint64(i) * 60'000;
        row["messageCount"] = i % 7;
        row["status"] = "idle";
        rows.push_back(row);
    }
    return rows;
}

Json historyRow(int i)
{
    Json row = Json::object();
    row["id"] = QStringLiteral("m-%1").arg(i);
    row["role"] = i % 2 ? "assistant" : "user";
    row["content"] = Json::array({Json{{"type", "text"},
                                       {"text", QStringLiteral("Message %1 of a long chat: some ordinary text of a turn, "
                                                                        "with a little more to read than a greeting.")
                                                             .arg(i)}}});
    // Oldest first, a second apart: message 0 lies 3,000 seconds before kNow and message 2999 one
    // second before.
    row["createdAtMs"] = kNow.toMSecsSinceEpoch() - qint64(3000 - i) * 1000;
    return row;
}

// Rows the parser returns nothing for are left out, so the result can be shorter than the input.
QList<MobileChatMessage> parseHistory(const Json &rows)
{
    QList<MobileChatMessage> out;
    out.reserve(qsizetype(rows.size()));
    for (const Json &row : rows)
        if (auto m = chat_payload::messageFromPayload(row, kNow, false))
            out << *m;
    return out;
}

struct World
{
    // The archived, draft and selected keys end in digits from 3 to 9, since only those row
    // numbers get a "chat-" key in sessionRows.
    QSet<QString> archived{QStringLiteral("chat-5")};
    QSet<QString> drafts{QStringLiteral("chat-13")};
    SessionMessageMap cache;
    QList<MobileChatMessage> messages;
    QString selected = QStringLiteral("chat-3");
    QList<Json> rows = sessionRows(500);
    Json history = Json::array();

    World()
    {
        for (int i = 0; i < 3000; ++i)
            history.push_back(historyRow(i));
        // Fills the cache with two-message lists for chat-103, chat-113 and so on up to chat-283,
        // all of them listed sessions. The long one is stored after them, as the twentieth.
        for (int s = 0; s < 19; ++s)
            cache.store(QStringLiteral("chat-%1").arg(100 + s * 10 + 3), parseHistory(Json::array({historyRow(s), historyRow(s + 1)})));
        messages = parseHistory(history);
        cache.store(selected, messages);
    }
    MacSessionState state() const { return MacSessionState{archived, drafts, cache, messages, selected, rows}; }
};

void BM_PresentationBuild500(benchmark::State &state)
{
    const World w;
    for (auto _ : state)
        benchmark::DoNotOptimize(MacSessionPresentationPolicy::build(w.state()));
    state.counters["chats"] = double(MacSessionPresentationPolicy::build(w.state()).visibleChats.size());
}

// Another session is shown, then the 3,000-message one is selected again: its cached list is put in
// place, its history (3,000 rows, the same messages) is parsed and merged, and the presentation is
// built for the screens.
void BM_SelectAndMerge3000(benchmark::State &state)
{
    World w;
    const QList<MobileChatMessage> cached = w.messages;
    for (auto _ : state) {
        // If nothing is cached under the key, the merge starts from an empty list.
        w.messages = w.cache.take(w.selected).value_or(QList<MobileChatMessage>());
        const QList<MobileChatMessage> parsed = parseHistory(w.history);
        // Both calls need the list as it was before the merge, so w.messages is replaced only
        // afterwards.
        const QList<MobileChatMessage> merged =
            history_merge::keepLocalAttachmentParts(history_merge::mergeHistoryMessages(w.messages, parsed, kNow), w.messages);
        w.cache.store(w.selected, merged);
        w.messages = merged;
        benchmark::DoNotOptimize(MacSessionPresentationPolicy::build(w.state()));
    }
    // Stays at 3,000 as long as every row parses and the merge recognises the messages it already
    // has.
    state.counters["messages"] = double(w.messages.size());
}

} // namespace

BENCHMARK(BM_PresentationBuild500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectAndMerge3000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
