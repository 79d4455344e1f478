#pragma once
// dart and rust-analyzer played by the scripted language server of tests/data/workspace_lsp, put on
// PATH under their names, with a workspace in which both apply.
#include "lsp_integration_support.h"

#include <gtest/gtest.h>

namespace lsp_it {

inline QString fakeServerScript()
{
    return QStringLiteral(VELTRIO_TEST_DATA_DIR "/workspace_lsp/fake-lsp-server.sh");
}

class FakeServerTest : public ::testing::Test
{
protected:
    FakeServerTest()
    {
        for (const char *name : {"dart", "rust-analyzer"})
            QFile::link(fakeServerScript(), bin.path() + u'/' + QLatin1String(name));
        logPath = bin.path() + "/methods.log";
        qputenv("FAKE_LSP_LOG", logPath.toUtf8());
        QDir().mkpath(work.path() + "/app/lib");
        for (const auto &[file, text] : {std::pair{"pubspec.yaml", "name: app\n"}, std::pair{"Cargo.toml", "[package]\n"},
                                         std::pair{"lib/main.dart", "void main() {}\n"}}) {
            QFile f(work.path() + "/app/" + file);
            f.open(QIODevice::WriteOnly);
            f.write(text);
        }
    }
    ~FakeServerTest() override { qunsetenv("FAKE_LSP_LOG"); }

    QString methods() const
    {
        QFile f(logPath);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }

    // Plays `name` by a shell script that runs `preamble`, then becomes the scripted server (same
    // process id).
    void wrap(const QString &name, const QByteArray &preamble)
    {
        const QString path = bin.path() + u'/' + name;
        QFile::remove(path);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\n" + preamble + "\nexec '" + fakeServerScript().toUtf8() + "' \"$@\"\n");
        f.close();
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    }

    QTemporaryDir bin, work;
    QString logPath;
};

} // namespace lsp_it
