#pragma once
// veltrio-cli: a small headless front over the app library. Each command lives in its own file and
// registers itself with VELTRIO_CLI_COMMAND; main() picks the longest matching command path.
#include <QMap>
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

// The options a command accepts: bare flags (--name) and options with a value (--name VALUE or
// --name=VALUE).
struct OptionSpec
{
    QStringList flags;
    QStringList valued;
};

// A command's arguments read against its OptionSpec. A flag never takes the next word, so
// `chat send --verbose hello` keeps "hello" as the message; a valued option always does, even when
// that word starts with "-". "--" ends the options. An undeclared option, a valued option without
// its value or a flag given a value is an error().
class Options
{
public:
    Options(const QStringList &args, const OptionSpec &spec);
    // The last value given for a valued option.
    std::optional<QString> value(const QString &name) const;
    // Every value given for a valued option, in order (an option given several times).
    QStringList values(const QString &name) const { return m_allValues.value(name); }
    bool flag(const QString &name) const;
    // Arguments that are not options, in order.
    QStringList positional() const { return m_positional; }
    // What was wrong with the arguments, when something was.
    std::optional<QString> error() const { return m_error; }
    // Prints "<command>: <error>" on standard error when something was wrong; yields whether it was.
    bool reportError(const QString &command) const;

private:
    QMap<QString, QString> m_values;
    QMap<QString, QStringList> m_allValues;
    QStringList m_flags;
    QStringList m_positional;
    std::optional<QString> m_error;
};

} // namespace cli

#define VELTRIO_CLI_CONCAT2(a, b) a##b
#define VELTRIO_CLI_CONCAT(a, b) VELTRIO_CLI_CONCAT2(a, b)
#define VELTRIO_CLI_COMMAND(...) \
    static const cli::Registrar VELTRIO_CLI_CONCAT(veltrioCliRegistrar, __LINE__)(cli::Command{__VA_ARGS__})
