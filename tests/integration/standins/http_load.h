#pragma once
// Load against a server process on loopback: a large body streamed as fast as the server takes it
// while the server's resident memory is watched, and floods of requests that never finish.
#include "support/run_task.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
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

// A WebSocket client that sends one whole frame before it reads anything, as simple clients do.
// It runs on a thread of its own with blocking calls while the test's event loop goes on (for a
// server in the test's process); `afterUpgrade` runs on the test's thread before the frame is sent.
// Returns the code of the server's close frame, -1 when the upgrade failed, 0 when no close frame
// could be read.
inline int sendFrameThenReadClose(quint16 port, qint64 frameBytes, const std::function<void()> &afterUpgrade = [] {})
{
    std::atomic<int> code = -2;
    std::atomic<bool> upgraded = false;
    std::thread thread([&] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        QByteArray in;
        socket.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        while (!in.contains("\r\n\r\n") && socket.waitForReadyRead(5000))
            in += socket.readAll();
        if (!in.startsWith("HTTP/1.1 101")) {
            code = -1;
            return;
        }
        upgraded = true;
        while (upgraded)
            QThread::msleep(5);
        in = in.mid(in.indexOf("\r\n\r\n") + 4);
        QByteArray head("\x82\xff", 2);
        for (int shift = 56; shift >= 0; shift -= 8)
            head.append(char((frameBytes >> shift) & 0xff));
        head.append("\x01\x02\x03\x04", 4);
        socket.write(head);
        const QByteArray chunk(256 * 1024, 'x');
        for (qint64 sent = 0; sent < frameBytes && socket.state() == QAbstractSocket::ConnectedState; sent += chunk.size()) {
            socket.write(chunk.left(std::min<qint64>(chunk.size(), frameBytes - sent)));
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
            }
        }
        while (socket.waitForReadyRead(5000))
            in += socket.readAll();
        in += socket.readAll();
        code = 0;
        // Skips data frames the server may have sent before its close frame.
        for (qsizetype at = 0; at + 1 < in.size();) {
            const int opcode = in[at] & 0x0f;
            qsizetype length = in[at + 1] & 0x7f;
            qsizetype header = 2;
            if (length == 126 && at + 4 <= in.size()) {
                length = (uchar(in[at + 2]) << 8) | uchar(in[at + 3]);
                header = 4;
            }
            if (opcode == 0x8 && at + header + 2 <= in.size()) {
                code = (uchar(in[at + header]) << 8) | uchar(in[at + header + 1]);
                break;
            }
            at += header + length;
        }
    });
    testing_support::waitUntil([&] { return upgraded || code == -1; }, 10'000);
    if (upgraded) {
        afterUpgrade();
        upgraded = false;
    }
    testing_support::waitUntil([&] { return code != -2; }, 30'000);
    thread.join();
    return code;
}

} // namespace load_testing
