/*
 * Turns KEY=VALUE text into an ordered list of pairs with an index from key to position.
 * readFile() loads the text, parse() filters and splits its lines, and the decoder passed in gives
 * each value its final form. Both decoders here start with unquote() and differ in how they treat
 * backslashes.
 */
#include "core/env_file.h"

#include "core/errors.h"

#include <QFile>
#include <QFileInfo>

namespace envfile {

std::optional<QString> Entries::value(const QString &key) const
{
    auto it = m_index.find(key);
    if (it == m_index.end())
        return std::nullopt;
    return m_items[*it].second;
}

QString Entries::valueOr(const QString &key, const QString &fallback) const
{
    auto v = value(key);
    return v ? *v : fallback;
}

void Entries::set(const QString &key, const QString &value)
{
    auto it = m_index.find(key);
    if (it != m_index.end()) {
        m_items[*it].second = value;
        return;
    }
    // The index stores a list position, which stays valid because entries are only appended or
    // changed in place.
    m_index.insert(key, m_items.size());
    m_items.append({key, value});
}

Entries parse(const QString &text, const ValueDecoder &decode)
{
    Entries entries;
    const QStringList lines = text.split(u'\n');
    for (const QString &raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const qsizetype eq = line.indexOf(u'=');
        // Covers -1 (no "=") and 0 (no key). "A=B=C" passes with key "A" and value "B=C".
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        entries.set(key, decode ? decode(value) : value);
    }
    return entries;
}

QString unquote(const QString &value)
{
    // A lone quote character both starts and ends with a quote, so without this check it would
    // pass for a pair.
    if (value.size() < 2)
        return value;
    if ((value.startsWith(u'\'') && value.endsWith(u'\'')) || (value.startsWith(u'"') && value.endsWith(u'"')))
        return value.mid(1, value.size() - 2);
    return value;
}

QString unescapeBridgeEnvValue(const QString &value)
{
    QString out = unquote(value);
    if (out == u"''")
        return {};
    out.replace(QStringLiteral("\\?"), QStringLiteral("?"));
    out.replace(QStringLiteral("\\&"), QStringLiteral("&"));
    out.replace(QStringLiteral("\\="), QStringLiteral("="));
    out.replace(QStringLiteral("\\ "), QStringLiteral(" "));
    // Must come last: two backslashes and "?" end as one backslash and "?", while collapsing the
    // pair first would lose both backslashes.
    out.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    return out;
}

QString unquoteAndUnescapeAll(const QString &value)
{
    const QString unquoted = unquote(value);
    QString out;
    out.reserve(unquoted.size());
    for (qsizetype i = 0; i < unquoted.size(); ++i) {
        // Skipping past the escaped character keeps it from being read as the start of another
        // escape.
        if (unquoted[i] == u'\\' && i + 1 < unquoted.size()) {
            out += unquoted[++i];
            continue;
        }
        out += unquoted[i];
    }
    return out;
}

std::optional<Entries> readFile(const QString &path, const ValueDecoder &decode)
{
    QFile file(path);
    if (!file.exists())
        return std::nullopt;
    if (!file.open(QIODevice::ReadOnly))
        throw VeltrioError(QStringLiteral("Cannot read %1: %2").arg(QFileInfo(path).fileName(), file.errorString()));
    return parse(QString::fromUtf8(file.readAll()), decode);
}

} // namespace envfile
