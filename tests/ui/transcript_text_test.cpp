// The transcript's Markdown text: parsed and styled apart, then shown in one edit.
#include "screens/chat/transcript_text_style.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <gtest/gtest.h>

namespace {

QFont bodyFont()
{
    QFont font;
    font.setPixelSize(15);
    return font;
}

QTextTable *firstTable(const QTextDocument &document)
{
    for (QTextFrame *frame : document.rootFrame()->childFrames())
        if (auto *table = qobject_cast<QTextTable *>(frame))
            return table;
    return nullptr;
}

// What parsing straight into the document and styling it after gives.
QString parsedInPlace(const QString &markdown, const TranscriptTextStyle &style)
{
    QTextDocument document;
    document.setDefaultFont(bodyFont());
    document.setMarkdown(markdown);
    styleTranscriptDocument(&document, style);
    return document.toHtml();
}

TEST(TranscriptText, ShowsWhatParsingInPlaceGivesOverWhateverWasThere)
{
    TranscriptTextStyle style;
    style.codeFamily = QStringLiteral("DejaVu Sans Mono");
    const QStringList cases = {
        QStringLiteral("# Title first\n\nSome *text* with `code` and a [link](https://example.org).\n\n## Then\ntext"),
        QStringLiteral("- a list first\n- second\n\n1. one\n2. two\n\ntail"),
        QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |\n\nafter the table"),
        QStringLiteral("```cpp\nint x = 1;\n```\n\ntext after code"),
        QStringLiteral("> quoted *text*\n> more\n\nplain"),
        QStringLiteral("    indented code\n\n***bold and italic***"),
        QStringLiteral("plain only"),
        QString(),
    };
    for (const QString &markdown : cases) {
        QTextDocument shown;
        shown.setDefaultFont(bodyFont());
        // Something else was there before: a heading, a list, a table.
        shown.setMarkdown(QStringLiteral("# Before\n\n- x\n\n| h |\n|---|\n| c |\n"));
        setTranscriptMarkdown(&shown, markdown, style);
        EXPECT_EQ(shown.toHtml(), parsedInPlace(markdown, style)) << markdown.toStdString();
    }
}

TEST(TranscriptText, StylesCodeTablesQuotesAndLinks)
{
    TranscriptTextStyle style;
    QTextDocument document;
    setTranscriptMarkdown(&document,
                          QStringLiteral("Use `make` and [docs](https://example.org).\n\n> a quote\n\n"
                                         "| h1 | h2 |\n|---|---|\n| c1 | c2 |\n\n```\ncode line\n```\n"),
                          style);
    QTextBlock block = document.begin();
    EXPECT_EQ(block.blockFormat().lineHeight(), style.bodyLineHeight);
    bool inlineCode = false, link = false;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextCharFormat format = it.fragment().charFormat();
        if (it.fragment().text() == u"make")
            inlineCode = format.fontFixedPitch() && format.background().color() == style.codeBackground;
        if (it.fragment().text() == u"docs")
            link = format.isAnchor() && format.foreground().color() == style.linkColor;
    }
    EXPECT_TRUE(inlineCode);
    EXPECT_TRUE(link);

    block = block.next();
    EXPECT_EQ(block.text(), QStringLiteral("a quote"));
    EXPECT_EQ(block.blockFormat().background().color(), style.quoteBackground);

    QTextTable *table = firstTable(document);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->format().border(), 1);
    EXPECT_EQ(table->format().borderBrush().color(), style.tableBorder);
    // After a quote the parser opens the first cell with an empty block (a blank line in the
    // header row); the cell holds its text alone.
    const QTextBlock header = table->cellAt(0, 0).firstCursorPosition().block();
    EXPECT_EQ(header.text(), QStringLiteral("h1"));
    EXPECT_EQ(header, table->cellAt(0, 0).lastCursorPosition().block());
    EXPECT_EQ(header.begin().fragment().charFormat().fontWeight(), QFont::DemiBold);

    const QTextBlock code = document.lastBlock();
    EXPECT_EQ(code.text(), QStringLiteral("code line"));
    EXPECT_EQ(code.blockFormat().lineHeight(), style.codeLineHeight);
    EXPECT_EQ(code.blockFormat().background().color(), style.codeBackground);
}

TEST(TranscriptText, ATableAfterAQuoteOrCodeHasNoBlankHeaderLine)
{
    TranscriptTextStyle style;
    const QString table = QStringLiteral("| h1 | h2 |\n|---|---|\n| c1 | c2 |\n");
    const QStringList before = {QStringLiteral("> a quote\n\n"), QStringLiteral("```\ncode\n```\n\n"),
                                QStringLiteral("    indented code\n\n"), QStringLiteral("text\n\n"), QString()};
    for (const QString &prefix : before) {
        QTextDocument document;
        setTranscriptMarkdown(&document, prefix + table, style);
        QTextTable *found = firstTable(document);
        ASSERT_NE(found, nullptr) << prefix.toStdString();
        const QTextTableCell cell = found->cellAt(0, 0);
        const QTextBlock first = cell.firstCursorPosition().block();
        EXPECT_EQ(first, cell.lastCursorPosition().block()) << prefix.toStdString();
        EXPECT_EQ(first.text(), QStringLiteral("h1")) << prefix.toStdString();
        // It keeps the look of a header cell, not that of what came before the table.
        EXPECT_EQ(first.blockFormat().lineHeight(), style.tableLineHeight) << prefix.toStdString();
        EXPECT_EQ(first.blockFormat().intProperty(QTextFormat::BlockQuoteLevel), 0) << prefix.toStdString();
        EXPECT_EQ(first.begin().fragment().charFormat().fontWeight(), QFont::DemiBold) << prefix.toStdString();
        EXPECT_FALSE(first.begin().fragment().charFormat().fontFixedPitch()) << prefix.toStdString();
    }
}

// Every finished edit of a laid-out document lays it out again: parsing into it would do that
// for every piece the parser adds.
TEST(TranscriptText, ALaidOutDocumentChangesOnceWhenShown)
{
    QTextDocument document;
    document.setTextWidth(400);
    document.documentLayout();
    int changes = 0;
    QObject::connect(&document, &QTextDocument::contentsChange, [&] { ++changes; });
    QString markdown;
    for (int i = 0; i < 20; ++i)
        markdown += QStringLiteral("## Part %1\n\nA paragraph with **bold** and `code`.\n\n- one\n- two\n\n").arg(i);
    setTranscriptMarkdown(&document, markdown);
    // Emptying it takes two, the new text one (parsed in place, it would take one per piece, some
    // two hundred here).
    EXPECT_LE(changes, 3);
    EXPECT_EQ(document.begin().text(), QStringLiteral("Part 0"));
    EXPECT_FALSE(document.isUndoRedoEnabled());
}

} // namespace
