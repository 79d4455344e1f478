/*
 * Holds the command registry, the output helpers and the option parser, and runs one command per
 * process. Registrars fill the registry before main() starts; main() then picks the command whose
 * path matches the leading words and hands it the rest. The command runs as a coroutine inside
 * Qt's event loop, and its result ends the loop and becomes the exit code.
 */
#include "cli.h"

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/native_path.h"

#include <QCoreApplication>
#include <QMap>
#include <QTimer>
#include <csignal>
#include <cstdio>

namespace cli {

// A function-local static is built on first use, so registrars in other source files can add to it
// whatever order static objects are initialised in.
std::vector<Command> &registry()
{
    static std::vector<Command> commands;
    return commands;
}

void out(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void err(const QString &text)
{
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

Options::Options(const QStringList &args, const OptionSpec &spec)
{
    // Keeps the first problem only; parsing goes on, but later ones are dropped.
    const auto fail = [this](const QString &text) {
        if (!m_error)
            m_error = text;
    };
    bool optionsEnded = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // A single dash does not make an option: "-x" and "-" are positional.
        if (optionsEnded || !a.startsWith(QStringLiteral("--"))) {
            m_positional << a;
            continue;
        }
        if (a == u"--") {
            optionsEnded = true;
            continue;
        }
        // The first "=" splits name from value. For "--port=80" eq is 6, so the name is the 4
        // characters from index 2 and the value starts at 7. With no "=" eq is -1.
        const qsizetype eq = a.indexOf(u'=');
        const QString name = eq > 0 ? a.mid(2, eq - 2) : a.mid(2);
        if (spec.flags.contains(name)) {
            if (eq > 0)
                fail(QStringLiteral("option --") + name + QStringLiteral(" takes no value"));
            else if (!m_flags.contains(name))
                m_flags << name;
        } else if (spec.valued.contains(name)) {
            std::optional<QString> given;
            // "--token=" gives an empty value, which counts as given, unlike a missing one.
            if (eq > 0)
                given = a.mid(eq + 1);
            else if (i + 1 < args.size())
                given = args[++i];
            else
                fail(QStringLiteral("option --") + name + QStringLiteral(" needs a value"));
            if (given) {
                // The map keeps the last value while the list keeps them all, so value() and
                // values() can differ for a repeated option.
                m_values[name] = *given;
                m_allValues[name] << *given;
            }
        } else {
            fail(QStringLiteral("unknown option --") + name);
        }
    }
}

std::optional<QString> Options::value(const QString &name) const
{
    auto it = m_values.find(name);
    if (it == m_values.end())
        return std::nullopt;
    return *it;
}

bool Options::reportError(const QString &command) const
{
    if (!m_error)
        return false;
    err(command + QStringLiteral(": ") + *m_error + u'\n');
    return true;
}

bool Options::flag(const QString &name) const
{
    return m_flags.contains(name);
}

} // namespace cli

namespace {
// Goes to standard error because it answers a failed call; the help command prints the same lines
// on standard output.
void printUsage()
{
    cli::err(QStringLiteral("usage: veltrio-cli COMMAND [OPTIONS]\n"));
    for (const auto &c : cli::registry())
        cli::err(QStringLiteral("  %1\n").arg(c.usage));
}
} // namespace

namespace {

QtMessageHandler g_qtDefaultHandler = nullptr;

// Qt's own messages are diagnostics: once a command has routed its log (shown with --verbose) they
// go there, so standard error keeps to what the command itself says. Before that, and for a
// fatal message, Qt's own handler takes them.
void qtMessages(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Qt ends the process after a fatal message, so that one must not vanish into a sink that
    // discards it.
    if (type == QtFatalMsg || !vlog::currentSink()) {
        g_qtDefaultHandler(type, context, message);
        return;
    }
    vlog::line("[Qt] ", message);
}

} // namespace

int main(int argc, char **argv)
{
    g_qtDefaultHandler = qInstallMessageHandler(qtMessages);
#ifdef SIGXFSZ
    // A write past the file-size limit fails with EFBIG, which the command reports, instead of ending it.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("veltrio-cli"));
    // Taken from the bytes, so a file name that is not UTF-8 reaches the command whole.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << native_path::fromBytes(QByteArray(argv[i]));

    // The longest path wins, and on equal length the first registered. "gateway" alone matches no
    // two-word path, so it ends in the usage text and code 2.
    const cli::Command *best = nullptr;
    for (const auto &c : cli::registry()) {
        if (c.path.size() <= args.size() && args.mid(0, c.path.size()) == c.path
            && (!best || c.path.size() > best->path.size()))
            best = &c;
    }
    if (!best) {
        printUsage();
        return 2;
    }

    int exitCode = 1;
    // Started from a zero timer because QCoreApplication::exit() has no effect before exec() runs,
    // and a command may finish without ever suspending.
    QTimer::singleShot(0, &app, [&] {
        // This lambda captures nothing: its object is gone once the coroutine first suspends,
        // while parameters are kept in the coroutine frame. The exit code pointer stays valid
        // because main() is blocked in exec().
        [](const cli::Command *command, QStringList rest, int *code) -> QCoro::Task<void> {
            try {
                *code = co_await command->run(rest);
            } catch (...) {
                cli::err(errorText(std::current_exception()) + u'\n');
                *code = 1;
            }
            QCoreApplication::exit(*code);
        }(best, args.mid(best->path.size()), &exitCode);
    });
    return app.exec();
}
