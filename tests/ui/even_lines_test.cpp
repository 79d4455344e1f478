/*
 * Checks breakIntoEvenLines, which puts one line break into a text that needs two lines at a given
 * width and returns other texts unchanged. Widths are measured with the same font metrics the
 * function is given, so the checks hold for whichever font is installed. One test covers texts
 * that get a break, the other those that must not.
 */
#include "app/mac_strings.h"
#include "screens/even_lines.h"

#include <QFont>
#include <gtest/gtest.h>

namespace {

QFont bodyFont()
{
    QFont font;
    font.setPixelSize(14);
    return font;
}

TEST(EvenLines, TwoLinesBreakAtAClauseWithinTheWidth)
{
    const QFontMetricsF metrics(bodyFont());
    const struct
    {
        QString text;
        qreal maxWidth;
        // Left empty where the exact place of the break isn't fixed; the general checks below
        // still apply.
        QString firstLineEnd;
    } cases[] = {
        {MacStrings(MacLanguage::en, MacPlatform::macos).emptyChat(), 460, QStringLiteral("on this Mac,")},
        {MacStrings(MacLanguage::en, MacPlatform::macos).emptyChat(), 340, QStringLiteral("on this Mac,")},
        // Not between the two characters of 提问, where the widest fit puts the break.
        {MacStrings(MacLanguage::zh, MacPlatform::macos).emptyChat(), 460, QString()},
        {MacStrings(MacLanguage::zh, MacPlatform::macos).emptyChat(), 340, QString()},
        // Without a clause mark: at the space that evens the lines.
        {QStringLiteral("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu"), 320, QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString() + " at " + std::to_string(int(c.maxWidth)));
        const QStringList lines = breakIntoEvenLines(c.text, metrics, c.maxWidth).split(u'\n');
        ASSERT_EQ(lines.size(), 2);
        if (!c.firstLineEnd.isEmpty())
            EXPECT_TRUE(lines[0].endsWith(c.firstLineEnd)) << lines[0].toStdString() << " | " << lines[1].toStdString();
        // A break at a space replaces that space, so "alpha beta" comes back as "alpha" and
        // "beta"; spaces are removed on both sides before comparing.
        EXPECT_EQ(QString(lines[0] + lines[1]).remove(u' '), QString(c.text).remove(u' ')) << "nothing but the break changes";
        // The first line is an unchanged start of the text, so its length is the index of the
        // character at the break: the dropped space, or the first character of the second line.
        const QChar atBreak = c.text.at(lines[0].size());
        EXPECT_TRUE(atBreak == u' ' || QStringLiteral("，。").contains(lines[0].back())) << "at a space or after a clause mark";
        for (const QString &line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), c.maxWidth) << line.toStdString();
        const qreal a = metrics.horizontalAdvance(lines[0]);
        const qreal b = metrics.horizontalAdvance(lines[1]);
        // With a shorter line of 200, the longer one must stay below 320.
        EXPECT_LT(std::max(a, b), 1.6 * std::min(a, b)) << "lines of about the same length";
    }
}

TEST(EvenLines, TextsThatAreNotTwoLinesStayAsTheyAre)
{
    const QFontMetricsF metrics(bodyFont());
    const QString hint = MacStrings(MacLanguage::en, MacPlatform::macos).emptyChat();
    EXPECT_EQ(breakIntoEvenLines(QStringLiteral("No messages yet."), metrics, 460), QStringLiteral("No messages yet."));
    EXPECT_EQ(breakIntoEvenLines(hint, metrics, 150), hint) << "three lines or more wrap as they would";
    // At about 14 pixels each, 60 characters take some 840, too wide for one line of 500.
    const QString unbroken(60, u'字');
    EXPECT_EQ(breakIntoEvenLines(unbroken, metrics, 500), unbroken) << "no place to break";
    EXPECT_EQ(breakIntoEvenLines(QStringLiteral("one\ntwo"), metrics, 10), QStringLiteral("one\ntwo"));
}

} // namespace
