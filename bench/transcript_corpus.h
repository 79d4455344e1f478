#pragma once
// A realistic long chat for the transcript benchmarks: 3,000 messages in turns of a user question
// and an assistant answer, the answers mixing Markdown (headings, lists, tables, inline code),
// fenced code blocks, thinking, and tool calls with their results; and the deltas of a reply that
// grows into a 1,000-line code block.
#include "features/gateway/gateway_models.h"

#include <QList>
#include <QString>

namespace transcript_bench {

inline MobileChatPart part(MobileChatPartKind kind, const QString &text, std::optional<QString> title = std::nullopt)
{
    MobileChatPart p;
    p.kind = kind;
    p.text = text;
    p.title = std::move(title);
    return p;
}

inline QString markdownAnswer(int i)
{
    QString t = QStringLiteral("## Step %1\n\nThe change touches **%2 files**; the build stays green. Notes:\n\n").arg(i).arg(i % 7 + 1);
    t += QStringLiteral("- keep `config_%1.json` in sync\n- rerun the `unit_%1` tests\n- update the docs\n\n").arg(i);
    if (i % 3 == 0)
        t += QStringLiteral("| Module | Lines | State |\n|---|---|---|\n| core | %1 | ok |\n| ui | %2 | review |\n\n").arg(100 + i).arg(200 + i);
    if (i % 2 == 0) {
        t += QStringLiteral("```cpp\n");
        for (int l = 0; l < 12; ++l)
            t += QStringLiteral("int value%1_%2 = compute(%2, \"step %1\");\n").arg(i).arg(l);
        t += QStringLiteral("```\n\n");
    }
    t += QStringLiteral("That is all for step %1; ask if anything is unclear.").arg(i);
    return t;
}

// 3,000 messages: 1,500 user questions and 1,500 answers; every third answer uses a tool and every
// fifth one thinks first.
inline QList<MobileChatMessage> longSession(int messages = 3000)
{
    QList<MobileChatMessage> out;
    out.reserve(messages);
    const qint64 start = 1'700'000'000'000;
    for (int i = 0; out.size() < messages; ++i) {
        MobileChatMessage user;
        user.id = QStringLiteral("u%1").arg(i);
        user.role = QStringLiteral("user");
        user.createdAt = QDateTime::fromMSecsSinceEpoch(start + i * 60'000, Qt::UTC);
        user.parts = {part(MobileChatPartKind::text, QStringLiteral("Question %1: how should step %1 be done, and what does it change?").arg(i))};
        out << user;
        if (out.size() == messages)
            break;
        MobileChatMessage reply;
        reply.id = QStringLiteral("r%1").arg(i);
        reply.role = QStringLiteral("assistant");
        reply.createdAt = QDateTime::fromMSecsSinceEpoch(start + i * 60'000 + 5'000, Qt::UTC);
        reply.finishReason = QStringLiteral("stop");
        if (i % 5 == 0)
            reply.parts << part(MobileChatPartKind::thinking, QStringLiteral("Step %1 needs the config read first.").arg(i), QStringLiteral("Thinking"));
        if (i % 3 == 0) {
            reply.parts << part(MobileChatPartKind::toolCall, QStringLiteral("{\"path\":\"src/step_%1.cpp\"}").arg(i), QStringLiteral("read_file"));
            reply.parts << part(MobileChatPartKind::toolResult, QStringLiteral("{\"path\":\"src/step_%1.cpp\",\"count\":%2}").arg(i).arg(40 + i % 50),
                                QStringLiteral("read_file"));
        }
        reply.parts << part(MobileChatPartKind::text, markdownAnswer(i));
        out << reply;
    }
    return out;
}

// The text of a reply after `lines` lines of its code block.
inline QString growingCode(int lines)
{
    QString t = QStringLiteral("Here is the generated table of constants:\n\n```cpp\n");
    for (int l = 0; l < lines; ++l)
        t += QStringLiteral("    constexpr int kValue%1 = %1 * 31 + 7; // entry %1\n").arg(l);
    return t;
}

} // namespace transcript_bench
