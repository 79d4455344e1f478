// veltrio-relay: the stand-in relay server for development and tests.
//   veltrio-relay --state-dir DIR [--listen HOST:PORT] [--public-url URL] [--session-ttl SECONDS]
// Listens on loopback only (port 0 picks a free port) and prints
// "veltrio-relay listening on <url>" once it accepts connections.
#include "relay_server.h"

#include <QCoreApplication>
#include <QTextStream>

namespace {

// Returns the exit code 2, so main can report a problem and leave in one statement. An empty
// problem prints the usage text alone.
int usage(const QString &problem)
{
    QTextStream err(stderr);
    if (!problem.isEmpty())
        err << "veltrio-relay: " << problem << Qt::endl;
    err << "usage: veltrio-relay --state-dir DIR [--listen HOST:PORT] [--public-url URL] [--session-ttl SECONDS]" << Qt::endl;
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString listen = QStringLiteral("127.0.0.1:8787");
    RelayServerOptions options;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        // Asking for help is no error: 2 - 2 makes the exit code 0. It is tested before the value
        // check because it is the one option that takes no value.
        if (arg == u"--help" || arg == u"-h")
            return usage({}) - 2;
        // The other options all need a value, so a last word without one ends here, whether its
        // name is known or not.
        if (i + 1 >= args.size())
            return usage(QStringLiteral("unknown option or missing value: %1").arg(arg));
        const QString value = args[++i];
        if (arg == u"--listen") {
            listen = value;
        } else if (arg == u"--state-dir") {
            options.stateDir = value;
        } else if (arg == u"--public-url") {
            options.publicUrl = value;
        } else if (arg == u"--session-ttl") {
            bool ok = false;
            const qint64 seconds = value.toLongLong(&ok);
            if (!ok || seconds <= 0)
                return usage(QStringLiteral("--session-ttl takes a positive number of seconds"));
            options.sessionTtl = Millis(seconds * 1000);
        } else {
            return usage(QStringLiteral("unknown option: %1").arg(arg));
        }
    }
    if (options.stateDir.isEmpty())
        return usage(QStringLiteral("--state-dir is required"));

    // Splitting at the last colon keeps IPv6 addresses whole: "[::1]:8787" gives "[::1]" and 8787,
    // and the brackets are then removed. ":8787" has no host and is refused.
    const int colon = listen.lastIndexOf(u':');
    QString host = colon > 0 ? listen.left(colon) : QString();
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    bool portOk = false;
    const uint port = colon > 0 ? listen.mid(colon + 1).toUInt(&portOk) : 0;
    // The range is checked before the cast to quint16 below, which would turn 65536 into 0 and so
    // into "any free port".
    if (host.isEmpty() || !portOk || port > 65535)
        return usage(QStringLiteral("--listen takes HOST:PORT, got %1").arg(listen));
    if (!RelayServer::isLoopbackHost(host))
        return usage(QStringLiteral("--listen must name a loopback address (127.0.0.1, ::1 or localhost), got %1").arg(host));
    // QHostAddress reads only numeric addresses and looks up no names, so "localhost" is
    // translated by hand, to the IPv4 loopback address.
    const QHostAddress address = host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        ? QHostAddress(QHostAddress::LocalHost)
        : QHostAddress(host);

    RelayServer server(options);
    QString error;
    if (!server.start(address, quint16(port), &error)) {
        QTextStream(stderr) << "veltrio-relay: " << error << Qt::endl;
        return 1;
    }
    // Qt::endl flushes, so a program that waits for this line through a pipe sees it at once. The
    // URL is asked for after start, when a port picked by the system is known.
    QTextStream(stdout) << "veltrio-relay listening on " << server.publicUrl() << Qt::endl;
    return app.exec();
}
