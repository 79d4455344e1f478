/*
 * Sends log lines to a replaceable sink, or to qDebug when none is set, and holds the functions
 * that mask or shorten sensitive text. Whatever line writes passes through raw, which cleans it
 * before either output sees it. The sink is a single function object for the whole process, and
 * setting an empty one brings back qDebug.
 */
#include "core/log.h"

#include <QDebug>
#include <QRegularExpression>

namespace vlog {
namespace {
// Built on first use, so logging during static initialization elsewhere still finds a constructed
// sink.
Sink &sinkRef()
{
    static Sink sink;
    return sink;
}
} // namespace

void raw(const QString &text)
{
    // Tokens are masked first because the mask stops at white space. Were a line break already
    // escaped to a visible "\n", the mask would run on and swallow the text after it.
    const QString safe = redact::controlCharacters(redact::tokens(text));
    if (auto &sink = sinkRef())
        sink(safe);
    else
        qDebug().noquote() << safe;
}

void line(const char *tag, const QString &text)
{
    raw(QString::fromLatin1(tag) + text);
}

void setSink(Sink sink) { sinkRef() = std::move(sink); }
Sink currentSink() { return sinkRef(); }

} // namespace vlog

namespace redact {

QString tokens(const QString &text)
{
    static const QRegularExpression re(QStringLiteral("(token=)[^&\\s]+"),
                                       QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    // The captured prefix is put back as it was written: "Token=abc&x=1" becomes "Token=***&x=1".
    out.replace(re, QStringLiteral("\\1***"));
    return out;
}

QString controlCharacters(const QString &text)
{
    qsizetype first = 0;
    while (first < text.size() && !(text[first].unicode() < 0x20 || text[first].unicode() == 0x7f))
        ++first;
    // Text without control characters is returned unchanged, without building a copy character by
    // character.
    if (first == text.size())
        return text;
    QString out = text.left(first);
    for (qsizetype i = first; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else if (c < 0x20 || c == 0x7f)
            out += QStringLiteral("\\x") + QString::number(c, 16).rightJustified(2, u'0');
        else
            out += QChar(c);
    }
    return out;
}

QStringList arguments(const QStringList &args)
{
    QStringList out = args;
    // The bound leaves a closing "--token" with no value after it untouched.
    for (qsizetype i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == u"--token")
            out[++i] = QStringLiteral("***");
    }
    return out;
}

QString endpointLabel(const QString &url)
{
    const qsizetype q = url.indexOf(u'?');
    return q < 0 ? url : url.left(q);
}

QString deviceId(const QString &id)
{
    return id.size() <= 12 ? id : id.left(12) + QStringLiteral("...");
}

} // namespace redact
