#pragma once
// veltrio-cli: a small headless front over the app library. Each command lives in its own file and
// registers itself with VELTRIO_CLI_COMMAND; main() picks the longest matching command path.
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <functional>
#include <qcoro/qcorotask.h>

namespace cli {

struct Command
{
    // The words that select the command, for example {"gateway", "hello"}.
    QStringList path;
    // One line shown by `veltrio-cli help`.
    QString usage;
    // Runs with the arguments after the path; yields the exit code.
    std::function<QCoro::Task<int>(QStringList args)> run;
};

std::vector<Command> &registry();

struct Registrar
{
    explicit Registrar(Command command) { registry().push_back(std::move(command)); }
};

// Standard output and error, flushed after each write.
void out(const QString &text);
void err(const QString &text);

// Options of the form --name VALUE or --name=VALUE, and bare flags (--name).
class Options
{
public:
    explicit Options(const QStringList &args);
    std::optional<QString> value(const QString &name) const;
    bool flag(const QString &name) const;
    // Arguments that are not options, in order.
    QStringList positional() const { return m_positional; }

private:
    QMap<QString, QString> m_values;
    QStringList m_flags;
    QStringList m_positional;
};

} // namespace cli

#define VELTRIO_CLI_CONCAT2(a, b) a##b
#define VELTRIO_CLI_CONCAT(a, b) VELTRIO_CLI_CONCAT2(a, b)
#define VELTRIO_CLI_COMMAND(...) \
    static const cli::Registrar VELTRIO_CLI_CONCAT(veltrioCliRegistrar, __LINE__)(cli::Command{__VA_ARGS__})
