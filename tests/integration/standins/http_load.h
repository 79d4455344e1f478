#pragma once
// Load against a server process on loopback: a large body streamed as fast as the server takes it
// while the server's resident memory is watched, and floods of requests that never finish.
#include "support/run_task.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <memory>
#include <vector>

namespace load_testing {

// Resident memory of a process in KiB (0 when unknown).
inline qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

struct StreamOutcome
{
    QByteArray answer;   // what the server said
    qint64 sentBytes = 0; // body bytes the server took
    qint64 peakKb = 0;   // the server's largest resident size meanwhile
};

// Sends `head`, then `bodyBytes` bytes of body as fast as the server takes them, until all is sent
// or the server closes; samples the resident memory of process `pid` all along.
inline StreamOutcome streamBody(quint16 port, const QByteArray &head, qint64 bodyBytes, qint64 pid)
{
    StreamOutcome out;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(5000))
        return out;
    socket.write(head);
    const QByteArray chunk(1024 * 1024, 'x');
    QElapsedTimer clock;
    clock.start();
    auto connected = [&] { return socket.state() == QAbstractSocket::ConnectedState; };
    while (out.sentBytes < bodyBytes && connected() && clock.elapsed() < 60'000) {
        socket.write(chunk.left(std::min<qint64>(chunk.size(), bodyBytes - out.sentBytes)));
        out.sentBytes += std::min<qint64>(chunk.size(), bodyBytes - out.sentBytes);
        while (socket.bytesToWrite() > 4 * chunk.size() && connected())
            socket.waitForBytesWritten(100);
        out.answer += socket.readAll();
        out.peakKb = std::max(out.peakKb, residentKb(pid));
    }
    // The rest of the answer, until the server closes or a few seconds pass.
    while (connected() && clock.elapsed() < 65'000 && socket.waitForReadyRead(3000))
        out.answer += socket.readAll();
    out.answer += socket.readAll();
    out.peakKb = std::max(out.peakKb, residentKb(pid));
    return out;
}

// `count` connections that each send `partial` and then nothing more.
inline std::vector<std::unique_ptr<QTcpSocket>> halfSentRequests(quint16 port, int count, const QByteArray &partial)
{
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        socket->write(partial);
        sockets.push_back(std::move(socket));
    }
    testing_support::waitUntil([&] {
        for (const auto &s : sockets) {
            if (s->state() == QAbstractSocket::ConnectingState || s->bytesToWrite() > 0)
                return false;
        }
        return true;
    });
    return sockets;
}

} // namespace load_testing
