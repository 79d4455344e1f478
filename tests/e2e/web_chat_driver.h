#pragma once
// The browser side of the web chat tests: headless Chromium driven through web_chat_driver.cjs with
// puppeteer-core (scripts/install-deps installs both). The caller keeps its event loop turning
// while the driver runs (the bridge the page talks through may live in the same process).
#include "core/json.h"

#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <gtest/gtest.h>

namespace web_chat_testing {

inline QString webTools()
{
    const QString fromEnv = qEnvironmentVariable("VELTRIO_WEB_TOOLS");
    return fromEnv.isEmpty() ? QStringLiteral(VELTRIO_BINARY_DIR "/web-tools") : fromEnv;
}

inline QString chromium()
{
    const QString fromEnv = qEnvironmentVariable("CHROMIUM");
    return fromEnv.isEmpty() ? QStringLiteral("/usr/bin/chromium") : fromEnv;
}

// Why no browser can be driven here (empty when one can).
inline QString browserMissing()
{
    if (!QFileInfo(chromium()).isExecutable())
        return QStringLiteral("no Chromium at %1 (scripts/install-deps installs it)").arg(chromium());
    if (!QFileInfo::exists(webTools() + QStringLiteral("/node_modules/puppeteer-core")))
        return QStringLiteral("no puppeteer-core under %1 (scripts/install-deps installs it)").arg(webTools());
    return {};
}

// Opens the handoff link in the browser, waits for the chat to connect, sends `message`, waits for
// the whole reply and saves a screenshot of the page.
inline void startDriver(QProcess &driver, const QString &handoffUrl, const QString &screenshot, const QString &message)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VELTRIO_WEB_TOOLS"), webTools());
    env.insert(QStringLiteral("CHROMIUM"), chromium());
    driver.setProcessEnvironment(env);
    driver.start(QStringLiteral("node"), {QStringLiteral(VELTRIO_SOURCE_DIR "/tests/e2e/web_chat_driver.cjs"), handoffUrl,
                                          screenshot, message});
}

// What the page showed (status, signedIn, sessions, user, assistant, scriptCookies), read from the
// finished driver; null with the driver's error output in `error` when it failed.
inline Json driverResult(QProcess &driver, QString *error)
{
    const QString out = QString::fromUtf8(driver.readAllStandardOutput());
    *error = QString::fromUtf8(driver.readAllStandardError());
    if (driver.exitStatus() != QProcess::NormalExit || driver.exitCode() != 0)
        return nullptr;
    return json::tryParse(out.trimmed().section(u'\n', -1).toUtf8()).value_or(Json());
}

// The page, as the driver saw it, is signed in as `user`, connected, lists sessions, and shows
// `message` once with the stand-in assistant's reply to it; its scripts never saw the session cookie.
inline void expectChatRoundTrip(const Json &shown, const QString &user, const QString &message)
{
    EXPECT_EQ(json::textOr(json::at(shown, "status")).toStdString(), "connected");
    EXPECT_TRUE(json::textOr(json::at(shown, "signedIn")).contains(user)) << json::dump(shown).toStdString();
    EXPECT_FALSE(json::stringList(json::at(shown, "sessions")).isEmpty());
    EXPECT_EQ(json::stringList(json::at(shown, "user")), QStringList{message});
    EXPECT_TRUE(json::dump(json::at(shown, "assistant")).contains(QStringLiteral(R"(You said: \"%1\")").arg(message)))
        << json::dump(shown).toStdString();
    EXPECT_FALSE(json::textOr(json::at(shown, "scriptCookies")).contains(QStringLiteral("veltrio_session")));
}

} // namespace web_chat_testing
