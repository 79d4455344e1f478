#pragma once
// A tiny stand-in for the gateway tool: a shell script in a temporary folder, found through
// GRAVLO_BIN, that records every call's arguments and prints scripted answers.
//
//   FakeGravloTool tool;
//   tool.on("config get gateway.auth.token", {{.out = "secret\n"}});
//   tool.on("devices approve --json * --token *", {{.code = 1, .err = "busy"}, {.out = "{}"}});
//   tool.install();
//
// A pattern is matched against the arguments joined by spaces; "*" matches anything. A rule
// answers its n-th call with its n-th reply, and keeps giving the last one. A reply with a gate
// waits until release(gate) is called. Unknown calls exit 64.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace testing_support {

struct FakeReply
{
    QString out = {};
    QString err = {};
    int code = 0;
    QString gate = {};
};

class FakeGravloTool
{
public:
    FakeGravloTool()
    {
        m_previousBin = qgetenv("GRAVLO_BIN");
        m_hadBin = qEnvironmentVariableIsSet("GRAVLO_BIN");
        install();
    }
    ~FakeGravloTool()
    {
        if (m_hadBin)
            qputenv("GRAVLO_BIN", m_previousBin);
        else
            qunsetenv("GRAVLO_BIN");
    }
    FakeGravloTool(const FakeGravloTool &) = delete;
    FakeGravloTool &operator=(const FakeGravloTool &) = delete;

    void on(const QString &pattern, QList<FakeReply> replies)
    {
        m_rules.append({pattern, std::move(replies)});
        install();
    }

    // Writes the script and points GRAVLO_BIN at it.
    void install()
    {
        const QString d = m_dir.path();
        QString script = QStringLiteral("#!/bin/sh\nd=%1\n").arg(shellQuote(d));
        script += QStringLiteral(
            "record() { for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\n'; }\n"
            "reply() {\n"
            "  rule=$1; count=$2; shift 2\n"
            // Calls running side by side take their turn (and their place in the log) one at a time.
            "  until mkdir \"$d/lock\" 2>/dev/null; do sleep 0.005; done\n"
            "  n=$(cat \"$d/n$rule\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$d/n$rule\"\n"
            "  record \"$@\" >> \"$d/calls\"\n"
            "  rmdir \"$d/lock\"\n"
            "  [ \"$n\" -ge \"$count\" ] && n=$((count - 1))\n"
            "  r=\"$d/r${rule}_$n\"\n"
            "  if [ -f \"$r.gate\" ]; then g=$(cat \"$r.gate\"); while [ ! -f \"$d/$g\" ]; do sleep 0.01; done; fi\n"
            "  cat \"$r.out\"; cat \"$r.err\" >&2; exit $(cat \"$r.code\")\n"
            "}\n"
            "case \"$*\" in\n");
        for (qsizetype i = 0; i < m_rules.size(); ++i) {
            const Rule &rule = m_rules[i];
            for (qsizetype n = 0; n < rule.replies.size(); ++n) {
                const FakeReply &r = rule.replies[n];
                const QString base = QStringLiteral("%1/r%2_%3").arg(d).arg(i).arg(n);
                writeFile(base + ".out", r.out);
                writeFile(base + ".err", r.err);
                writeFile(base + ".code", QString::number(r.code));
                if (!r.gate.isEmpty())
                    writeFile(base + ".gate", r.gate);
            }
            script += QStringLiteral("  %1) reply %2 %3 \"$@\";;\n").arg(globPattern(rule.pattern)).arg(i).arg(rule.replies.size());
        }
        script += QStringLiteral("  *) record \"$@\" >> \"$d/calls\"; echo \"unknown command: $*\" >&2; exit 64;;\nesac\n");
        writeFile(path(), script);
        QFile::setPermissions(path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("GRAVLO_BIN", path().toUtf8());
    }

    void release(const QString &gate) { writeFile(m_dir.filePath(gate), QStringLiteral("go")); }

    QString path() const { return m_dir.filePath(QStringLiteral("gravlo")); }
    QString dir() const { return m_dir.path(); }

    // Every call so far, as argument lists.
    QList<QStringList> calls() const
    {
        QList<QStringList> out;
        QFile f(m_dir.filePath(QStringLiteral("calls")));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            QStringList args = QString::fromUtf8(line).split(QChar(0x1f));
            args.removeLast();
            out << args;
        }
        return out;
    }
    // Every call so far, arguments joined by spaces.
    QStringList callLines() const
    {
        QStringList out;
        for (const QStringList &args : calls())
            out << args.join(u' ');
        return out;
    }
    int count(const QString &line) const { return static_cast<int>(callLines().count(line)); }

private:
    struct Rule
    {
        QString pattern;
        QList<FakeReply> replies;
    };

    static QString shellQuote(const QString &text)
    {
        QString out = text;
        out.replace(u'\'', QStringLiteral("'\"'\"'"));
        return u'\'' + out + u'\'';
    }
    // Literal parts quoted, "*" left as the shell's wildcard.
    static QString globPattern(const QString &pattern)
    {
        QStringList parts = pattern.split(u'*');
        for (QString &p : parts)
            p = p.isEmpty() ? QString() : shellQuote(p);
        return parts.join(u'*');
    }
    static void writeFile(const QString &path, const QString &text)
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            ADD_FAILURE() << "cannot write " << path.toStdString();
        f.write(text.toUtf8());
    }

    QTemporaryDir m_dir;
    QList<Rule> m_rules;
    QByteArray m_previousBin;
    bool m_hadBin = false;
};

} // namespace testing_support
