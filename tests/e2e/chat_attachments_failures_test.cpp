// veltrio-cli chat send with an attachment that cannot be attached: nothing is sent (the gateway is
// not even reached), and the command exits 1 naming each path that failed.
#include "support/program_run.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(ChatAttachmentFailures, OneFailedAttachmentSendsNothing)
{
    QTemporaryDir home;
    QFile notes(home.filePath("notes.md"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("# Notes\n");
    notes.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
    env.insert("XDG_DATA_HOME", home.filePath(".local/share"));
    // Where the gateway would be: any connection shows up here.
    QTcpServer gateway;
    ASSERT_TRUE(gateway.listen(QHostAddress::LocalHost, 0));
    const QString url = QStringLiteral("ws://127.0.0.1:%1").arg(gateway.serverPort());

    struct Case
    {
        QStringList attach;
        QStringList errors;
    };
    const Case cases[] = {
        {{"notes.md", "missing.txt"}, {"attach: missing.txt: Unsupported attachment: " + home.filePath("missing.txt")}},
        {{"missing.txt", "/dev/null"},
         {"attach: missing.txt: Unsupported attachment: " + home.filePath("missing.txt"),
          "attach: null: Unsupported attachment: /dev/null"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.attach.join(' ').toStdString());
        QStringList args{"chat", "send", "--url", url};
        for (const QString &path : c.attach)
            args << "--attach" << path;
        args << "look at this";
        const auto r = testing_support::runProgram(testing_support::kCliBinary, args, env, {{}, home.path(), 60000});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.errors.join('\n') + "\nchat send: nothing was sent\n");
        EXPECT_FALSE(gateway.waitForNewConnection(200)) << "the gateway was never contacted";
    }
}

} // namespace
