#pragma once
// Helpers of the LSP integration tests: a raw HTTP/1.1 client that works with an in-process server
// (it spins the event loop while it waits) and lookup of the language servers the tests run.
#include "core/json.h"
#include "support/run_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace lsp_it {

struct HttpReply
{
    int status = 0;
    QByteArray head;
    QByteArray body;
    Json json() const { return json::parse(body); }
};

// A request sent at once whose answer is read later, so a test can do other things while the
// server works on it.
class PendingHttp
{
public:
    PendingHttp(quint16 port, const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
                QByteArray host = {}, const QList<QByteArray> &extraHeaders = {})
    {
        if (host.isEmpty())
            host = "127.0.0.1:" + QByteArray::number(port);
        m_socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        bool failed = false;
        const auto connection =
            QObject::connect(&m_socket, &QAbstractSocket::errorOccurred, &m_socket, [&failed] { failed = true; });
        testing_support::waitUntil([&] { return failed || m_socket.state() == QAbstractSocket::ConnectedState; }, 5000);
        QObject::disconnect(connection);
        if (m_socket.state() != QAbstractSocket::ConnectedState)
            throw std::runtime_error("cannot connect");
        QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
        for (const auto &h : extraHeaders)
            request += h + "\r\n";
        request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        m_socket.write(request);
    }

    // Reads until the server closes the connection.
    HttpReply finish(int limitMs = 60000)
    {
        QByteArray raw;
        testing_support::waitUntil([&] {
            raw += m_socket.readAll();
            return m_socket.state() == QAbstractSocket::UnconnectedState;
        }, limitMs);
        raw += m_socket.readAll();
        HttpReply reply;
        const qsizetype split = raw.indexOf("\r\n\r\n");
        if (split < 0)
            throw std::runtime_error("no HTTP answer");
        reply.head = raw.left(split);
        reply.body = raw.mid(split + 4);
        reply.status = raw.mid(9, 3).toInt();
        return reply;
    }

private:
    QTcpSocket m_socket;
};

// Sends one request and reads until the server closes the connection.
inline HttpReply http(quint16 port, const QByteArray &method, const QByteArray &path, const QByteArray &body = {},
                      QByteArray host = {}, const QList<QByteArray> &extraHeaders = {}, int limitMs = 60000)
{
    return PendingHttp(port, method, path, body, std::move(host), extraHeaders).finish(limitMs);
}

inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The npm-installed servers of the build tree.
inline QString npmBin()
{
    return QStringLiteral(VELTRIO_BINARY_DIR "/lsp-servers/node_modules/.bin");
}

inline bool npmServerPresent(const QString &name)
{
    return QFileInfo(npmBin() + u'/' + name).isExecutable();
}

// Puts directories in front of PATH for the life of the object.
class PathPrefix
{
public:
    explicit PathPrefix(const QStringList &dirs) : m_saved(qgetenv("PATH"))
    {
        qputenv("PATH", (dirs.join(u':') + u':').toUtf8() + m_saved);
    }
    ~PathPrefix() { qputenv("PATH", m_saved); }

private:
    QByteArray m_saved;
};

// Copies a fixture folder of tests/data/workspace_lsp into `into`.
inline QString copyFixture(const QString &name, const QString &into)
{
    const QString from = QStringLiteral(VELTRIO_TEST_DATA_DIR "/workspace_lsp/") + name;
    const QString to = into + u'/' + name;
    QDir().mkpath(to);
    for (const auto &entry : QDir(from).entryInfoList(QDir::Files))
        QFile::copy(entry.absoluteFilePath(), to + u'/' + entry.fileName());
    return to;
}

} // namespace lsp_it
