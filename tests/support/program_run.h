#pragma once
// Runs one of the built programs to completion from a test (blocking; for tests that need no event
// loop while it runs), and the paths of those programs.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpSocket>

namespace testing_support {

inline const QString kGravloBinary = QStringLiteral(VELTRIO_BINARY_DIR "/standins/gravlo/gravlo");
inline const QString kCliBinary = QStringLiteral(VELTRIO_BINARY_DIR "/src/veltrio-cli");

struct ProgramOutcome
{
    // -1 when the program did not finish in time (then `err` says so).
    int code = -1;
    QString out;
    QString err;
};

struct ProgramInput
{
    // Written to standard input, which is then closed.
    QByteArray stdinBytes{};
    QString workingDirectory{};
    int limitMs = 90000;
};

inline ProgramOutcome runProgram(const QString &program, const QStringList &args, const QProcessEnvironment &env,
                                 const ProgramInput &input = {})
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!input.workingDirectory.isEmpty())
        p.setWorkingDirectory(input.workingDirectory);
    p.start(program, args);
    p.write(input.stdinBytes);
    p.closeWriteChannel();
    ProgramOutcome r;
    if (!p.waitForFinished(input.limitMs)) {
        p.kill();
        p.waitForFinished();
        r.err = QStringLiteral("timed out");
        return r;
    }
    r.code = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Whether something already listens on the loopback port (a gateway the tests must not disturb).
inline bool loopbackPortTaken(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    return s.waitForConnected(300);
}

} // namespace testing_support
