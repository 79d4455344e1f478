/*
 * Finds the gateway's command-line tool, runs it without a shell and keeps secret arguments out of
 * failure texts. A profile supplies one folder list, used both to locate the program and as the
 * front of the child's PATH. GravloTool::run builds the request and turns the runner's result into
 * a GravloRun; output builds on it and turns a non-zero exit into an exception. Masking is a
 * chain: redactedArguments decides what is hidden, secretArguments collects those values, and
 * maskSecrets removes them from free text.
 */
#include "relay_bridge/gravlo_tool.h"

#include "core/app_paths.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"

#include <QFileInfo>

using namespace std::chrono_literals;

namespace gravlo {

QStringList toolSearchDirs()
{
    QStringList dirs;
    const QString home = AppPaths::home();
    if (!home.isEmpty()) {
        dirs << home + QStringLiteral("/.nvm/versions/node/v22.22.2/bin")
             << home + QStringLiteral("/.npm-global/bin")
             << home + QStringLiteral("/.local/bin");
    }
    dirs << adminPathDirs();
    return dirs;
}

QStringList adminPathDirs()
{
    return {QStringLiteral("/opt/homebrew/bin"), QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"),
            QStringLiteral("/bin"), QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")};
}

QString childPath(const QStringList &dirs)
{
    return dirs.join(u':') + u':' + qEnvironmentVariable("PATH");
}

QString locate(const QStringList &dirs)
{
    const QString fromEnv = qEnvironmentVariable("GRAVLO_BIN").trimmed();
    // A GRAVLO_BIN that names a folder or a missing file is passed over without an error, and the
    // folder search goes on.
    if (!fromEnv.isEmpty() && QFileInfo(fromEnv).isFile())
        return fromEnv;
    for (const QString &dir : dirs) {
        if (dir.isEmpty())
            continue;
        const QString candidate = dir + QStringLiteral("/") + QLatin1String(kToolName);
        if (QFileInfo(candidate).isFile())
            return candidate;
    }
    return QString::fromLatin1(kToolName);
}

namespace {
// Index of the argument that carries a secret by position (not after --token), or -1.
qsizetype positionalSecretIndex(const QStringList &args)
{
    // The size check comes first, so the reads below and the returned index 3 are within the list.
    // `config set gateway.auth.token abc` gives 3, `config get gateway.auth.token` gives -1.
    if (args.size() < 4 || args[0] != u"config" || args[1] != u"set")
        return -1;
    const QString &key = args[2];
    if (key == u"gateway.auth.token" || key.startsWith(u"models.providers."))
        return 3;
    return -1;
}
} // namespace

QStringList redactedArguments(const QStringList &args)
{
    // The result must keep the count and order of `args`, because secretArguments compares the two
    // lists index by index.
    QStringList out = redact::arguments(args);
    const qsizetype i = positionalSecretIndex(args);
    if (i >= 0)
        out[i] = QStringLiteral("***");
    return out;
}

namespace {
// String values under secret-looking keys anywhere in a JSON argument (a provider's apiKey).
void collectSecretValues(const Json &value, QStringList &out)
{
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const QString key = QString::fromStdString(it.key()).toLower();
            const bool secretKey = key.contains(u"key") || key.contains(u"token") || key.contains(u"secret")
                                   || key.contains(u"password");
            // Only non-empty strings are taken; other values are searched further.
            // {"apiKey":"abc","maxTokens":5} yields just "abc".
            if (secretKey && it.value().is_string() && !it.value().get_ref<const std::string &>().empty())
                out << it.value().get<QString>();
            else
                collectSecretValues(it.value(), out);
        }
    } else if (value.is_array()) {
        for (const Json &item : value)
            collectSecretValues(item, out);
    }
}
} // namespace

QStringList secretArguments(const QStringList &args)
{
    const QStringList shown = redactedArguments(args);
    QStringList secrets;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // An argument counts as secret when redaction changed it, so a new rule in
        // redactedArguments reaches the masking of output too.
        if (shown[i] == args[i] || args[i].isEmpty())
            continue;
        secrets << args[i];
        // The tool may echo only part of a JSON argument, so the secrets inside it are listed
        // beside the whole text.
        if (const auto parsed = json::tryParse(args[i].toUtf8()))
            collectSecretValues(*parsed, secrets);
    }
    return secrets;
}

QString maskSecrets(const QString &text, const QStringList &args)
{
    QString out = text;
    QStringList secrets = secretArguments(args);
    // Longest first, so a secret that contains another is masked whole.
    std::sort(secrets.begin(), secrets.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    // With "abc" and "abcdef" as secrets, replacing "abc" first would leave "***def" in the text.
    for (const QString &secret : secrets)
        out.replace(secret, QStringLiteral("***"));
    return out;
}

QString failureText(const QStringList &args, const QString &output)
{
    return QStringLiteral("gravlo ") + redactedArguments(args).join(u' ') + QStringLiteral(" failed: ")
           + maskSecrets(output, args);
}

} // namespace gravlo

GravloToolProfile GravloToolProfile::localAdmin()
{
    return {gravlo::adminPathDirs(), 20s};
}

GravloToolProfile GravloToolProfile::standard()
{
    return {gravlo::toolSearchDirs(), 30s};
}

GravloTool::GravloTool(ProcessRunner &runner, GravloToolProfile profile)
    : m_runner(runner), m_profile(std::move(profile))
{
}

QString GravloTool::executable() const
{
    return gravlo::locate(m_profile.pathDirs);
}

QString GravloTool::path() const
{
    return gravlo::childPath(m_profile.pathDirs);
}

QCoro::Task<GravloRun> GravloTool::run(QStringList args) const
{
    ProcessRequest request;
    request.program = executable();
    // Copied, not moved: `args` is needed again for masking and for the GravloRun.
    request.arguments = args;
    request.path = path();
    request.timeout = m_profile.limit;
    ProcessResult result;
    try {
        result = co_await m_runner.run(std::move(request));
    } catch (const TimeoutError &e) {
        // Rethrown as its own type, so that callers can still tell a time limit from other
        // failures.
        throw TimeoutError(gravlo::maskSecrets(e.text(), args));
    } catch (const VeltrioError &e) {
        throw VeltrioError(gravlo::maskSecrets(e.text(), args));
    }
    GravloRun run;
    run.args = std::move(args);
    // A crash reported with exit code 0 becomes -1, or ok() would take it for success; a crash
    // with code 11 keeps 11.
    run.exitCode = result.crashed && result.exitCode == 0 ? -1 : result.exitCode;
    run.stdoutText = std::move(result.stdoutText);
    run.stderrText = std::move(result.stderrText);
    co_return run;
}

QCoro::Task<QString> GravloTool::output(QStringList args, bool allowFailure) const
{
    const GravloRun result = co_await run(std::move(args));
    // `allowFailure` covers the exit code only; a timeout or a failed start still throws out of
    // run().
    if (!result.ok() && !allowFailure)
        throw VeltrioError(result.failureText());
    co_return result.output();
}
