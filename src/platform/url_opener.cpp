/*
 * Checks that a link is a web link and hands it to the platform's opener program through the
 * process runner.
 */
#include "platform/url_opener.h"

#include "core/errors.h"

#include <QUrl>

bool UrlOpener::isWebLink(const QString &url)
{
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    // The host test refuses links such as "https:" that name a scheme but no place to go.
    return parsed.isValid() && (scheme == u"http" || scheme == u"https") && !parsed.host().isEmpty();
}

void UrlOpener::requireWebLink(const QString &url)
{
    if (isWebLink(url))
        return;
    // The link itself is not repeated: it may carry a one-time secret.
    const QString scheme = QUrl(url).scheme();
    // The scheme is cut to 32 characters to keep the message short whatever was passed in.
    throw ArgumentError(QStringLiteral("Refusing to open a link that is not an http or https address")
                        + (scheme.isEmpty() ? QString() : QStringLiteral(" (scheme \"%1\")").arg(scheme.left(32))) + u'.');
}

QCoro::Task<OpenResult> ProcessUrlOpener::open(QString url)
{
    // Comes before the request is built, so a refused link starts no process; the error reaches
    // the caller through the task.
    requireWebLink(url);
    ProcessRequest request;
    request.program = m_program;
    request.arguments = QStringList{url};
    request.timeout = kOpenTimeout;
    const ProcessResult result = co_await m_runner.run(std::move(request));
    // A non-zero exit code is returned, not thrown, so the caller has to look at it.
    co_return OpenResult{result.exitCode, result.stderrText};
}

QString platformOpenerProgram()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("/usr/bin/open");
#else
    return QStringLiteral("xdg-open");
#endif
}

std::unique_ptr<UrlOpener> makePlatformUrlOpener(ProcessRunner &runner)
{
    return std::make_unique<ProcessUrlOpener>(runner, platformOpenerProgram());
}
