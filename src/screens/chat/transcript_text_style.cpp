/*
 * Renders Markdown into a styled QTextDocument. setTranscriptMarkdown parses into a scratch
 * document, has styleTranscriptDocument format it there, and then copies the finished content into
 * the target. The styling goes from coarse to fine: a walk over the blocks sets line heights and
 * backgrounds and collects code and link ranges, character formats are merged over those ranges,
 * and tables come last, so their line height replaces the body's inside cells.
 */
#include "screens/chat/transcript_text_style.h"

#include <QFont>
#include <QFontInfo>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextTable>

namespace {

// Code is recognised by the fixed-pitch flag, else by family name: "mono" matches anywhere in a
// name and in any case, as in "DejaVu Sans Mono", while Menlo and Courier must match exactly.
bool isCodeFormat(const QTextCharFormat &format)
{
    if (format.fontFixedPitch())
        return true;
    const QStringList families = format.fontFamilies().toStringList();
    for (const QString &f : families)
        if (f.contains(QStringLiteral("mono"), Qt::CaseInsensitive) || f == u"Menlo" || f == u"Courier")
            return true;
    return false;
}

// After a block quote or a code block, Qt's Markdown reader opens the table's first cell with an
// empty block, which shows as a blank line in the header row. The block goes; the text after it keeps
// its own formats.
void dropEmptyLeadingBlock(const QTextTableCell &cell)
{
    const QTextBlock first = cell.firstCursorPosition().block();
    // A cell with a single block is left alone even when that block is empty, as there is no
    // following text to move up.
    if (first == cell.lastCursorPosition().block() || !first.text().isEmpty())
        return;
    // The next block's formats are read before the join, because deleting the separator makes the
    // two blocks one and the empty block's formats could otherwise remain.
    const QTextBlock next = first.next();
    const QTextBlockFormat blockFormat = next.blockFormat();
    const QTextCharFormat charFormat = next.charFormat();
    QTextCursor cursor(first);
    cursor.deleteChar();
    cursor.setBlockFormat(blockFormat);
    cursor.setBlockCharFormat(charFormat);
}

void styleTable(QTextTable *table, const TranscriptTextStyle &style)
{
    QTextTableFormat format = table->format();
    format.setBorder(1);
    format.setBorderBrush(style.tableBorder);
    format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    // Cells drawn edge to edge; the scene graph draws every cell's border itself.
    format.setBorderCollapse(false);
    format.setCellSpacing(0);
    format.setCellPadding(7);
    table->setFormat(format);
    QTextBlockFormat single;
    single.setLineHeight(style.tableLineHeight, QTextBlockFormat::ProportionalHeight);
    // The header row in a medium weight.
    QTextCharFormat header;
    header.setFontWeight(QFont::DemiBold);
    for (int row = 0; row < table->rows(); ++row)
        for (int column = 0; column < table->columns(); ++column) {
            const QTextTableCell cell = table->cellAt(row, column);
            // This can delete a character, so it runs before the cursor below takes the cell's
            // first and last positions.
            dropEmptyLeadingBlock(cell);
            QTextCursor cursor = cell.firstCursorPosition();
            cursor.setPosition(cell.lastCursorPosition().position(), QTextCursor::KeepAnchor);
            // Merging changes only the line height; a column's alignment, also held in the block
            // format, is kept.
            cursor.mergeBlockFormat(single);
            if (row == 0)
                cursor.mergeCharFormat(header);
        }
}

} // namespace

// The order of the passes matters. The first two change formats but no text, so the collected
// positions stay valid; the table pass can delete empty blocks, which would shift every later
// range if it ran earlier.
void styleTranscriptDocument(QTextDocument *document, const TranscriptTextStyle &style)
{
    if (!document)
        return;
    struct CodeRange
    {
        int from;
        int to;
        bool inCodeBlock;
    };
    QList<CodeRange> codeRanges;
    QList<CodeRange> linkRanges;
    QTextCursor editing(document);
    editing.beginEditBlock();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        QTextCursor cursor(block);
        QTextBlockFormat format = block.blockFormat();
        // An indented or fenced block is told from a paragraph with inline code by its block-level
        // formats, not by its fragments.
        const bool codeBlock = format.nonBreakableLines() || isCodeFormat(block.charFormat());
        format.setLineHeight(codeBlock ? style.codeLineHeight : style.bodyLineHeight, QTextBlockFormat::ProportionalHeight);
        if (codeBlock)
            format.setBackground(style.codeBackground);
        cursor.setBlockFormat(format);
        // Runs after the code background is set, so a code block inside a quote ends up on the
        // quote's tint. The muted colour goes on before the link pass, which lets links in a quote
        // keep the accent colour.
        if (format.hasProperty(QTextFormat::BlockQuoteLevel) && format.intProperty(QTextFormat::BlockQuoteLevel) > 0) {
            format.setBackground(style.quoteBackground);
            cursor.setBlockFormat(format);
            QTextCursor all(block);
            all.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            QTextCharFormat muted;
            muted.setForeground(style.quoteColor);
            all.mergeCharFormat(muted);
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid())
                continue;
            // Ranges are half-open: a fragment at position 12 with length 5 is stored as 12 to 17.
            // Inline code that is also a link goes into both lists, and the two merges then set
            // different properties.
            if (isCodeFormat(fragment.charFormat()))
                codeRanges.append({fragment.position(), fragment.position() + fragment.length(), codeBlock});
            if (fragment.charFormat().isAnchor())
                linkRanges.append({fragment.position(), fragment.position() + fragment.length(), false});
        }
    }
    // Changing formats splits and merges fragments, so the ranges are collected first.
    for (const CodeRange &range : std::as_const(codeRanges)) {
        QTextCursor code(document);
        code.setPosition(range.from);
        code.setPosition(range.to, QTextCursor::KeepAnchor);
        QTextCharFormat mono;
        QStringList families{QStringLiteral("Menlo"), QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace")};
        // The configured face goes first; the others serve as fallbacks where it is not installed.
        if (!style.codeFamily.isEmpty())
            families.prepend(style.codeFamily);
        mono.setFontFamilies(families);
        mono.setFontStyleHint(QFont::Monospace);
        mono.setFontFixedPitch(true);
        // Only inline code needs its own background, since a code block's panel is painted by its
        // block format.
        if (!range.inCodeBlock)
            mono.setBackground(style.codeBackground);
        code.mergeCharFormat(mono);
    }
    for (const CodeRange &range : std::as_const(linkRanges)) {
        QTextCursor link(document);
        link.setPosition(range.from);
        link.setPosition(range.to, QTextCursor::KeepAnchor);
        QTextCharFormat accent;
        accent.setForeground(style.linkColor);
        link.mergeCharFormat(accent);
    }
    // Tables anywhere in the document.
    QList<QTextFrame *> frames{document->rootFrame()};
    // A QTextTable is itself a frame, so walking the frame tree breadth-first from the root also
    // reaches tables nested in cells or other frames.
    while (!frames.isEmpty()) {
        QTextFrame *frame = frames.takeFirst();
        if (auto *table = qobject_cast<QTextTable *>(frame))
            styleTable(table, style);
        frames << frame->childFrames();
    }
    editing.endEditBlock();
}

void setTranscriptMarkdown(QTextDocument *document, const QString &markdown, const TranscriptTextStyle &style)
{
    if (!document)
        return;
    QTextDocument parsed;
    parsed.setUndoRedoEnabled(false);
    // Headings take sizes relative to the face they are parsed against.
    parsed.setDefaultFont(document->defaultFont());
    parsed.setMarkdown(markdown);
    // Styling has to finish before the fragment is taken, because the fragment is a copy and later
    // changes to the scratch document would not reach it.
    styleTranscriptDocument(&parsed, style);
    const QTextDocumentFragment content(&parsed);
    document->setUndoRedoEnabled(false);
    document->clear();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    cursor.insertFragment(content);
    // An empty text leaves no fragment; its one empty block still takes the body's line height.
    if (content.isEmpty())
        styleTranscriptDocument(document, style);
    cursor.endEditBlock();
}
