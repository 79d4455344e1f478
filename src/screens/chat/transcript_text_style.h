#pragma once
// The look of Markdown in the transcript: body lines 1.58 high, code (inline and indented) on a
// light grey panel in the monospaced face with lines 1.45 high, tables with one-pixel borders,
// single-spaced cells (a taller line leaves its leading under the text, off the cell's centre) and a
// medium-weight header, block quotes in a muted colour on a tinted band, links in the accent colour.
#include <QColor>
#include <QString>

class QTextDocument;

struct TranscriptTextStyle
{
    qreal bodyLineHeight = 158;
    qreal codeLineHeight = 145;
    qreal tableLineHeight = 100;
    // The monospaced face ("Menlo" where installed).
    QString codeFamily;
    QColor codeBackground = QColor(0xEF, 0xEF, 0xEB);
    QColor tableBorder = QColor(0xDD, 0xDD, 0xD7);
    QColor quoteColor = QColor(0x5E, 0x5E, 0x57);
    QColor quoteBackground = QColor(0xF5, 0xF5, 0xF1);
    QColor linkColor = QColor(0x00, 0x5F, 0x87);
};

// Applies the style to every block, table and code fragment of `document`.
void styleTranscriptDocument(QTextDocument *document, const TranscriptTextStyle &style = {});

// Replaces what `document` holds with `markdown` in the transcript's style. The text is parsed and
// styled in a document of its own, which has no layout, and goes into `document` in one edit: a
// document that is shown lays its text out once, not after every piece the parser adds and again
// after the style. Undo is turned off (the transcript's text is read-only).
void setTranscriptMarkdown(QTextDocument *document, const QString &markdown, const TranscriptTextStyle &style = {});
