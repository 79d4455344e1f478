// Every page, menu and dialog of the window opened the way a person opens them, Qt's file and
// folder dialogs included: a file is attached through the file dialog and a workspace chosen
// through the folder dialog. And a machine without one of the QML modules those dialogs are made
// from: the start-up check names it, and each chooser says so in place of its dialog instead of
// taking the app down.
#include "journey/journey_app.h"
#include "ui/qml_setup.h"

#include <QDirIterator>
#include <QFile>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <fcntl.h>

namespace journey {
namespace {

// Qt's own dialog, once a chooser has made it, and whether it shows.
QObject *chooserDialog(JourneyApp &app, const QString &chooser)
{
    QQuickItem *item = app.find(chooser);
    return item ? item->property("dialog").value<QObject *>() : nullptr;
}

bool dialogShown(JourneyApp &app, const QString &chooser)
{
    QObject *dialog = chooserDialog(app, chooser);
    return dialog && dialog->property("visible").toBool();
}

// The entry of Qt's open dialog that shows `name` (a file or a folder of its current folder).
QQuickItem *dialogEntry(JourneyApp &app, const QString &name)
{
    const QList<QQuickItem *> entries = app.findWhere([&](QQuickItem *item) {
        return item->objectName().contains(QStringLiteral("DialogDelegate")) && item->property("fileName").toString() == name;
    });
    return entries.isEmpty() ? nullptr : entries.first();
}

// A button of the open dialog's button box, by its label.
QQuickItem *dialogButton(JourneyApp &app, const QString &label)
{
    const QList<QQuickItem *> buttons = app.findWhere([&](QQuickItem *item) {
        return item->inherits("QQuickAbstractButton") && item->property("text").toString() == label;
    });
    return buttons.isEmpty() ? nullptr : buttons.first();
}

// Takes Qt's open dialog to `folder` the way a person types a location: Ctrl+L opens the path
// field of its breadcrumb bar, Return goes there.
bool typeDialogFolder(JourneyApp &app, const QString &folder)
{
    app.key(Qt::Key_L, Qt::ControlModifier);
    QQuickItem *field = nullptr;
    if (!app.waitUntil([&] {
            const QList<QQuickItem *> fields = app.findWhere([](QQuickItem *item) {
                return item->inherits("QQuickTextField") && item->hasActiveFocus();
            });
            field = fields.isEmpty() ? nullptr : fields.first();
            return field != nullptr;
        }, 3000))
        return false;
    app.key(Qt::Key_A, Qt::ControlModifier);
    app.type(folder);
    app.key(Qt::Key_Return);
    return true;
}

// In the open dialog of `chooser`: goes to `folder`, picks the entry `name` and opens it.
void pickInDialog(JourneyApp &a, const QString &chooser, const QString &folder, const QString &name)
{
    ASSERT_TRUE(a.waitUntil([&] { return dialogShown(a, chooser); }))
        << "no dialog; the page says: " << a.texts().join(" | ").toStdString();
    a.shoot(chooser + "-dialog");
    ASSERT_TRUE(typeDialogFolder(a, folder)) << "no path field in the dialog";
    QQuickItem *entry = nullptr;
    ASSERT_TRUE(a.waitUntil([&] { return (entry = dialogEntry(a, name)); })) << a.texts().join(" | ").toStdString();
    a.click(entry);
    a.click(dialogButton(a, "Open"));
    EXPECT_TRUE(a.waitUntil([&] { return !dialogShown(a, chooser); }));
}

// Opens a dialog with the button `opener` (it shows `field`), shoots it and closes it with `cancel`.
void openAndCancel(JourneyApp &a, const QString &opener, const QString &field, const QString &cancel)
{
    ASSERT_TRUE(a.click(opener));
    ASSERT_TRUE(a.waitFor(field));
    a.shoot(field);
    ASSERT_TRUE(a.click(cancel));
    EXPECT_TRUE(a.waitUntil([&] { return !a.find(field); }));
}

TEST_F(Journeys, EveryPageMenuAndDialogOpens)
{
    JourneyApp &a = launch();
    ASSERT_TRUE(a.running());
    EXPECT_TRUE(a.missingModules.isEmpty()) << a.missingModules.join(", ").toStdString();
    ASSERT_TRUE(a.waitFor("homePage"));
    a.shoot("home");

    // Every section from the sidebar; the back button retraces them.
    const QList<QPair<QString, QString>> sections = {
        {"nav_skills", "skillsPage"},     {"nav_tasks", "tasksPage"}, {"nav_messages", "messagesPage"},
        {"nav_guide", "guidePage"},       {"projectRow", "workspacePage"}, {"nav_settings", "settingsPage"},
    };
    for (const auto &[nav, page] : sections) {
        ASSERT_TRUE(a.click(nav));
        EXPECT_TRUE(a.waitFor(page)) << page.toStdString();
        a.shoot(page);
    }
    // The settings page's gateway panel, its custom mode and the model list.
    ASSERT_TRUE(a.click("gravloSectionHeader"));
    ASSERT_TRUE(a.click("modelModeSegments_custom"));
    ASSERT_TRUE(a.click("defaultModelPicker"));
    a.shoot("model-list");
    a.key(Qt::Key_Escape);
    ASSERT_TRUE(a.click("backButton"));
    EXPECT_TRUE(a.waitFor("workspacePage"));
    ASSERT_TRUE(a.click("sidebarButton"));
    EXPECT_TRUE(a.waitUntil([&] { return !a.find("sidebar"); })) << "the sidebar hides";
    a.shoot("sidebar-hidden");
    ASSERT_TRUE(a.click("sidebarButton"));
    EXPECT_TRUE(a.waitFor("sidebar"));

    // The chat page: the attachment menu, the file dialog (a file attached through it), the folder
    // dialog (cancelled), the rename dialog.
    QFile notes(a.home() + QStringLiteral("/journey-notes.md"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("# Notes\n\nAttached through the file dialog.\n");
    notes.close();
    ASSERT_TRUE(a.click("newChatButton"));
    ASSERT_TRUE(a.waitFor("chatPage"));
    ASSERT_TRUE(a.click("attachButton"));
    ASSERT_TRUE(a.waitFor("menuAddFiles"));
    a.shoot("attach-menu");
    ASSERT_TRUE(a.click("menuAddFiles"));
    ASSERT_NO_FATAL_FAILURE(pickInDialog(a, "filesChooser", a.home(), "journey-notes.md"));
    ASSERT_TRUE(a.waitFor("attachmentChip"));
    QQuickItem *chipName = a.find("attachmentName");
    ASSERT_TRUE(chipName);
    EXPECT_EQ(chipName->property("text").toString(), QStringLiteral("journey-notes.md"));
    a.shoot("file-attached");

    ASSERT_TRUE(a.click("attachButton"));
    ASSERT_TRUE(a.click("menuAddFolder"));
    ASSERT_TRUE(a.waitUntil([&] { return dialogShown(a, "folderChooser"); }))
        << "no folder dialog; the tray says: " << a.texts(a.find("composer")).join(" | ").toStdString();
    a.shoot("folder-dialog");
    a.click(dialogButton(a, "Cancel"));
    EXPECT_TRUE(a.waitUntil([&] { return !dialogShown(a, "folderChooser"); }));
    EXPECT_EQ(a.findAll("attachmentChip").size(), 1) << "cancelling adds nothing";

    // The attached file goes with a message once the chat is connected.
    EXPECT_TRUE(sendInChat(a, QStringLiteral("What is in the notes?"))) << transcriptTexts(a).join(" | ").toStdString();
    EXPECT_TRUE(a.waitUntil([&] { return a.findAll("attachmentChip").isEmpty(); })) << "the tray empties once sent";

    ASSERT_NO_FATAL_FAILURE(openAndCancel(a, "renameButton", "renameField", "renameCancel"));

    // A second chat (the first, no longer empty, is not reused), then the workspace page's session
    // list and its folder dialog: a folder chosen there becomes the session's workspace.
    ASSERT_TRUE(a.click("newChatButton"));
    EXPECT_TRUE(a.waitUntil([&] {
        QQuickItem *list = a.find("chatList");
        return list && list->property("count").toInt() == 2;
    })) << a.texts(a.find("sidebar")).join(" | ").toStdString();
    const QString project = a.home() + QStringLiteral("/journey-project");
    ASSERT_TRUE(QDir().mkpath(project));
    ASSERT_TRUE(a.click("projectRow"));
    ASSERT_TRUE(a.click("sessionComboBox"));
    a.shoot("workspace-sessions");
    a.key(Qt::Key_Escape);
    ASSERT_TRUE(a.click("chooseWorkspaceButton"));
    ASSERT_NO_FATAL_FAILURE(pickInDialog(a, "workspaceFolderChooser", a.home(), "journey-project"));
    EXPECT_TRUE(a.waitUntil([&] {
        QQuickItem *path = a.find("workspacePath");
        return path && path->property("text").toString().endsWith("journey-project");
    })) << a.texts(a.find("workspacePage")).join(" | ").toStdString();
    a.shoot("workspace-chosen");

    // The sign-in dialog from the home page, and the task form from the task center.
    ASSERT_TRUE(a.click("nav_home"));
    ASSERT_NO_FATAL_FAILURE(openAndCancel(a, "primaryButton", "emailField", "signInCancel"));
    ASSERT_TRUE(a.click("nav_tasks"));
    ASSERT_NO_FATAL_FAILURE(openAndCancel(a, "addTaskButton", "createTaskName", "createTaskCancel"));
}

// Every module the window's QML files import is one the start-up check looks for.
TEST(JourneyModules, TheStartupCheckCoversEveryImport)
{
    const QStringList checked = VeltrioUi::windowModules() + VeltrioUi::dialogModules();
    const QRegularExpression importLine(QStringLiteral("^import\\s+([A-Za-z][\\w.]*)"));
    int files = 0;
    for (QDirIterator it(QStringLiteral(":/Veltrio"), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
        ++files;
        QTextStream in(&file);
        while (!in.atEnd()) {
            const auto match = importLine.match(in.readLine());
            if (match.hasMatch() && !match.captured(1).startsWith(QStringLiteral("Veltrio"))) {
                EXPECT_TRUE(checked.contains(match.captured(1)))
                    << file.fileName().toStdString() << " imports " << match.captured(1).toStdString();
            }
        }
    }
    EXPECT_GT(files, 20);
}

// A chooser whose dialog file does not load (its modules import) says so in place of the dialog,
// and the log says why.
TEST(JourneyModules, AChooserWhoseDialogDoesNotLoadSaysSo)
{
    JourneyApp a({.gateway = false, .relay = false, .tool = false});
    ASSERT_TRUE(a.start()) << a.startError.toStdString();
    ASSERT_TRUE(a.click("newChatButton"));
    QQuickItem *chooser = a.waitFor("filesChooser");
    ASSERT_TRUE(chooser);
    chooser->setProperty("dialogSource", QUrl(QStringLiteral("qrc:/Veltrio/components/NoSuchDialog.qml")));
    ASSERT_TRUE(a.click("attachButton"));
    ASSERT_TRUE(a.click("menuAddFiles"));
    QQuickItem *error = nullptr;
    EXPECT_TRUE(a.waitUntil([&] { return (error = a.find("attachmentError")) != nullptr; }, 5000))
        << a.texts(a.find("composer")).join(" | ").toStdString();
    if (error) {
        EXPECT_EQ(error->property("text").toString(), QStringLiteral("Add files: Can't open the file chooser."));
    }
    EXPECT_FALSE(chooser->property("dialog").value<QObject *>());
    EXPECT_TRUE(a.log().contains(QStringLiteral("A file chooser could not make its dialog from qrc:/Veltrio/components/NoSuchDialog.qml")))
        << a.log().all().right(2000).toStdString();
}

// Qt's QML folder with one module left out: symbolic links to everything else.
bool mirrorWithout(const QString &from, const QString &to, const QString &leftOut)
{
    if (!QDir().mkpath(to))
        return false;
    for (const QFileInfo &entry : QDir(from).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        const QString source = entry.absoluteFilePath();
        const QString target = to + u'/' + entry.fileName();
        if (source == leftOut)
            continue;
        const bool ok = leftOut.startsWith(source + u'/') ? mirrorWithout(source, target, leftOut) : QFile::link(source, target);
        if (!ok)
            return false;
    }
    return true;
}

// Runs in a process of its own (a module once loaded stays importable in that process): the app
// on an import path without Qt.labs.folderlistmodel. Exits 0 when all went as it should, else 1
// with what did not on standard error.
[[noreturn]] void journeyWithoutTheFolderListModule()
{
    // The pipe the test framework reads this process's outcome from must not live on in the
    // programs the app starts (a gateway would hold it open after this process ended).
    for (int fd = 3; fd < 1024; ++fd)
        if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    QStringList problems;
    const auto check = [&](bool ok, const QString &what) {
        if (!ok)
            problems << what;
    };
    {
        QTemporaryDir qml;
        const QString system = QLibraryInfo::path(QLibraryInfo::QmlImportsPath);
        QStringList paths;
        {
            QQmlEngine probe;
            VeltrioUi::prepareEngine(probe);
            paths = probe.importPathList();
        }
        check(paths.contains(system), QStringLiteral("Qt's QML folder is not on the import path"));
        check(mirrorWithout(system, qml.path(), system + QStringLiteral("/Qt/labs/folderlistmodel")),
              QStringLiteral("could not mirror Qt's QML folder"));
        paths.replaceInStrings(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(system) + QStringLiteral("$")),
                               qml.path());

        JourneyApp a({.gateway = false, .relay = false, .tool = false, .importPaths = paths});
        check(a.start(), QStringLiteral("the window did not load: ") + a.startError);
        if (a.running()) {
            check(a.missingModules == QStringList{QStringLiteral("Qt.labs.folderlistmodel")},
                  QStringLiteral("start-up check found: ") + a.missingModules.join(", "));
            check(a.log().contains(QStringLiteral("QML module Qt.labs.folderlistmodel is missing"))
                      && a.log().contains(QStringLiteral("qml6-module-qt-labs-folderlistmodel")),
                  QStringLiteral("no start-up line names the module and its package: ") + a.log().all().left(2000));

            a.click("newChatButton");
            check(a.waitFor("chatPage") != nullptr, QStringLiteral("no chat page"));
            for (const auto &row : {std::pair{"menuAddFiles", "Add files"}, std::pair{"menuAddFolder", "Add folder"}}) {
                // Named copies: a lambda cannot capture a structured binding in every compiler we build with.
                const char *entry = row.first;
                const char *label = row.second;
                a.click("attachButton");
                a.click(entry);
                QQuickItem *error = nullptr;
                const bool said = a.waitUntil([&] {
                    error = a.find("attachmentError");
                    const QString text = error ? error->property("text").toString() : QString();
                    return text.startsWith(QString::fromLatin1(label) + QStringLiteral(": "))
                        && text.contains(QStringLiteral("Qt.labs.folderlistmodel"));
                }, 5000);
                check(said, QStringLiteral("%1: the tray says %2").arg(label, a.texts(a.find("composer")).join(" | ")));
                a.shoot(QStringLiteral("missing-module-") + QString::fromLatin1(entry));
            }
            a.click("projectRow");
            a.click("chooseWorkspaceButton");
            check(a.waitUntil([&] {
                QQuickItem *error = a.find("workspaceChooserError");
                return error && error->property("text").toString().contains(QStringLiteral("Qt.labs.folderlistmodel"));
            }, 5000), QStringLiteral("the workspace page says: ") + a.texts(a.find("workspacePage")).join(" | "));
            a.shoot("missing-module-workspace");
            check(a.qmlWarnings().isEmpty(), QStringLiteral("QML warnings: ") + a.qmlWarnings().join('\n'));
        }
    }
    if (!problems.isEmpty())
        std::fprintf(stderr, "%s\n", qPrintable(problems.join(u'\n')));
    std::fflush(stderr);
    std::_Exit(problems.isEmpty() ? 0 : 1);
}

TEST(JourneyModules, AMissingDialogModuleIsSaidNotACrash)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(journeyWithoutTheFolderListModule(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace journey
