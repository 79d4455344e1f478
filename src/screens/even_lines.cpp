/*
 * Splits a text into two lines by measuring every possible break and remembering the most even one
 * after a clause mark and the most even one at a plain space, then choosing between the two.
 */
#include "screens/even_lines.h"

#include <limits>

namespace {

bool isClauseMark(QChar c)
{
    static const QString marks = QStringLiteral(",.;:!?\u3001\u3002\uFF0C\uFF1B\uFF1A\uFF01\uFF1F");
    return marks.contains(c);
}

bool isWideMark(QChar c)
{
    return c.unicode() >= 0x3000;
}

} // namespace

QString breakIntoEvenLines(const QString &text, const QFontMetricsF &metrics, qreal maxWidth)
{
    if (text.contains(u'\n') || metrics.horizontalAdvance(text) <= maxWidth)
        return text;
    // A break: the first line ends before `end`, the second starts at `start`.
    struct Break
    {
        qsizetype end = -1;
        qsizetype start = -1;
        // Starting at the maximum lets the first fitting break win, and lets a clause break win
        // when no space break fits.
        qreal longer = std::numeric_limits<qreal>::max();
    };
    Break atClause;
    Break atSpace;
    for (qsizetype i = 1; i < text.size(); ++i) {
        const QChar before = text.at(i - 1);
        const bool space = text.at(i) == u' ';
        qsizetype end = -1;
        qsizetype start = -1;
        bool clause = false;
        // A wide mark allows a break with no space after it; any spaces that follow are dropped.
        if (isClauseMark(before) && isWideMark(before)) {
            end = i;
            start = i;
            while (start < text.size() && text.at(start) == u' ')
                ++start;
            clause = true;
        } else if (space && before != u' ') {
            // Latin marks count only before a space, so "3.14" is never parted.
            end = i;
            start = i + 1;
            clause = isClauseMark(before);
        }
        if (end < 0 || start >= text.size())
            continue;
        const qreal longer = std::max(metrics.horizontalAdvance(text.left(end)), metrics.horizontalAdvance(text.mid(start)));
        if (longer > maxWidth)
            continue;
        Break &best = clause ? atClause : atSpace;
        if (longer < best.longer)
            best = {end, start, longer};
    }
    // A clause break wins unless it leaves lines much less even than the best break at a space.
    const Break &chosen = atClause.end >= 0 && atClause.longer <= 1.2 * atSpace.longer ? atClause : atSpace;
    // With a best space break of 100, a clause break of 115 is taken and one of 130 is not.
    if (chosen.end < 0)
        return text;
    return text.left(chosen.end) + u'\n' + text.mid(chosen.start);
}
