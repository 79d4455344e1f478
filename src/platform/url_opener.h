#pragma once
// Opens a web link in the user's default browser: `/usr/bin/open` on macOS, `xdg-open` elsewhere,
// started directly with the link as its one argument (never through a shell). Only http and https
// links are opened; a link from a peer must not make the app open a file or another scheme.
#include "core/clock.h"
#include "core/process_runner.h"

#include <QString>
#include <memory>
#include <qcoro/qcorotask.h>

struct OpenResult
{
    int exitCode = 0;
    QString stderrText;
};

class UrlOpener
{
public:
    static constexpr Millis kOpenTimeout{10000};

    virtual ~UrlOpener() = default;
    // Opens the link. Fails with ArgumentError for anything but an absolute http or https link,
    // before anything is started; with TimeoutError past 10 seconds; with VeltrioError when the
    // opener cannot be started.
    virtual QCoro::Task<OpenResult> open(QString url) = 0;

    // Whether the link is an absolute http or https URL with a host.
    static bool isWebLink(const QString &url);
    // Throws the ArgumentError of a refused link; does nothing for a web link.
    static void requireWebLink(const QString &url);
};

// Starts `program` with the link as its only argument.
class ProcessUrlOpener : public UrlOpener
{
public:
    ProcessUrlOpener(ProcessRunner &runner, QString program) : m_runner(runner), m_program(std::move(program)) {}
    QCoro::Task<OpenResult> open(QString url) override;
    const QString &program() const { return m_program; }

private:
    ProcessRunner &m_runner;
    QString m_program;
};

// "/usr/bin/open" on macOS, "xdg-open" (found on PATH) elsewhere.
QString platformOpenerProgram();
std::unique_ptr<UrlOpener> makePlatformUrlOpener(ProcessRunner &runner);
