#pragma once
// KEY=VALUE files (the controller configuration file and the bridge environment file).
//
// The line rules are shared: every line is trimmed; empty lines and lines starting with "#" are
// skipped; the key is the text before the first "=" (trimmed) and a line whose "=" is missing or
// at position 0 is skipped; the value is the trimmed text after it. A later line with the same key
// replaces the value of an earlier one (which keeps its place). How a value is decoded (quotes,
// backslashes) depends on the reader, so it is passed in.
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <functional>
#include <optional>

namespace envfile {

// Keys in order of first appearance with their (last) values.
class Entries
{
public:
    bool contains(const QString &key) const { return m_index.contains(key); }
    std::optional<QString> value(const QString &key) const;
    QString valueOr(const QString &key, const QString &fallback = {}) const;
    void set(const QString &key, const QString &value);
    const QList<QPair<QString, QString>> &items() const { return m_items; }
    bool isEmpty() const { return m_items.isEmpty(); }

private:
    QList<QPair<QString, QString>> m_items;
    QMap<QString, qsizetype> m_index;
};

using ValueDecoder = std::function<QString(const QString &)>;

// Parses the text by the shared line rules; each trimmed value goes through `decode`.
Entries parse(const QString &text, const ValueDecoder &decode);

// Removes one pair of matching outer quotes: a value of at least two characters that both starts
// and ends with a single quote, or both starts and ends with a double quote, loses its first and
// last character. Anything else is returned unchanged.
QString unquote(const QString &value);

// The service controller's reading of a bridge environment value: unquote; exactly two single
// quotes are the empty value; then "\?", "\&", "\=" and "\ " become "?", "&", "=" and a space,
// and finally "\\" becomes one backslash.
QString unescapeBridgeEnvValue(const QString &value);

// The credential store's reading of a value: unquote, then every backslash followed by a
// character is replaced by that character (a lone trailing backslash stays).
QString unquoteAndUnescapeAll(const QString &value);

// Reads and parses a file. None when the file does not exist; fails with VeltrioError when it
// exists but cannot be read.
std::optional<Entries> readFile(const QString &path, const ValueDecoder &decode);

} // namespace envfile
