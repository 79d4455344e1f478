#pragma once
// Two-line texts set centred (hints, empty states) read best when they break at a clause and into
// lines of about the same length: a line broken at the widest fit leaves a word or two alone on
// the last line, and in Chinese it can part the two characters of a word.
#include <QFontMetricsF>
#include <QString>

// `text` with a line break where it reads best as two lines no wider than `maxWidth`: after a
// clause mark (，。；：！？、 or a Latin , . ; : ! ? before a space), else at a space, choosing the
// break that makes the longer line shortest (a clause break wins while its longer line is at most
// a fifth longer than that of the best break at a space). Unchanged when it fits on one line, when it needs
// more than two, or when no break leaves both lines within `maxWidth` (the text then wraps as it
// would anyway).
QString breakIntoEvenLines(const QString &text, const QFontMetricsF &metrics, qreal maxWidth);
