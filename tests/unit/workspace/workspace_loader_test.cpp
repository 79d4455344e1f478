/*
 * Runs the workspace loader against real temporary folders: the fixture tests put marker,
 * configuration, instruction and skill files on disk, run the load coroutine to its end through
 * runTask, and compare the resulting profile. What lies in the folder when load is called decides
 * the outcome, so files have to be written first. Other tests call the front matter parser, the
 * profile's text helpers and the recent-entry JSON reader directly, without a folder. The last
 * ones let the loader generate a default configuration and read the files back.
 */
#include "support/run_task.h"
#include "workspace/gravlo_workspace_loader.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

using testing_support::runTask;

namespace {

// Creates the parent folders first, so a nested path such as .gravlo/skills/deploy/SKILL.md takes
// one call. WriteOnly truncates, so a second call replaces the content. ASSERT_TRUE needs a void
// function and returns only from this helper, so the calling test goes on after a failed open.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// Keeps the order of the profile, so a comparison with the result checks the order of the services
// as well as their presence.
QStringList serviceIds(const WorkspaceProfile &p)
{
    QStringList ids;
    for (const auto &s : p.languageServices)
        ids << s.serverId;
    return ids;
}

class WorkspaceLoaderTest : public ::testing::Test
{
protected:
    // gtest builds a new fixture for each test, so each one starts with its own empty folder,
    // which is removed when the fixture is destroyed.
    QTemporaryDir dir;
    GravloWorkspaceLoader loader;
    QString root() const { return dir.path(); }
    WorkspaceProfile load() { return runTask(loader.load(root())); }
};

TEST_F(WorkspaceLoaderTest, DetectsLanguagesFromMarkersWithoutConfig)
{
    // An empty object is enough: the presence of the file marks the language, not its content.
    writeFile(root() + "/package.json", "{}");
    writeFile(root() + "/requirements.txt", "requests\n");
    const auto p = load();
    EXPECT_EQ(p.configStatus, WorkspaceConfigStatus::missing);
    // The list is sorted rather than in order of discovery: package.json was written first, yet
    // python leads.
    EXPECT_EQ(p.languages, (QStringList{"python", "typescript"}));
    EXPECT_EQ(serviceIds(p), (QStringList{"pyright", "typescript"}));
    // Loading only describes the servers. They are enabled by default but stay stopped, because
    // starting them is not the loader's work.
    for (const auto &s : p.languageServices) {
        EXPECT_EQ(s.status, WorkspaceLspStatus::stopped);
        EXPECT_TRUE(s.enabled);
    }
    EXPECT_EQ(p.name, QFileInfo(root()).fileName());
    EXPECT_FALSE(p.agentInstructions.has_value());
    // The default paths are filled in even though neither the configuration nor the files they
    // point to exist.
    EXPECT_EQ(p.config.instructions, ".gravlo/AGENTS.md");
    EXPECT_EQ(p.config.skills, QStringList{".gravlo/skills"});
}

TEST_F(WorkspaceLoaderTest, ReadsConfigurationFile)
{
    // Mixes usable and unusable values in one file, to show that a bad entry is dropped or
    // converted on its own and the status stays ready.
    writeFile(root() + "/.gravlo/workspace.json", R"({
        "name": "  My Project ",
        "languages": ["Rust", " rust ", "", null, "python"],
        "lsp": {"gopls": {"enabled": false, "root": "cmd"}, "pyright": {"enabled": "no"}, "junk": 3},
        "agent": {"instructions": "docs/AGENT.md", "skills": ["skills", "  ", 7]},
        "commands": {"test": " cargo test ", " ": "x", "empty": "  "}
    })");
    writeFile(root() + "/docs/AGENT.md", "\n\n  Build the thing.\r\nSecond line\n");
    const auto p = load();
    ASSERT_EQ(p.configStatus, WorkspaceConfigStatus::ready);
    EXPECT_EQ(p.name, "My Project");
    // "Rust" becomes "rust", " rust " is then a duplicate, and "" and null are dropped. The
    // configuration keeps the written order, while the profile's own list below is sorted.
    EXPECT_EQ(p.config.languages, (QStringList{"rust", "python"}));
    EXPECT_EQ(p.languages, (QStringList{"python", "rust"}));
    // Languages first (sorted), then the lsp keys that are not yet listed.
    EXPECT_EQ(serviceIds(p), (QStringList{"pyright", "rust-analyzer", "gopls"}));
    // The index relies on the order asserted above. gopls is listed because of its lsp key alone,
    // since no Go language is configured, and "junk" yields no service because its value is not an
    // object.
    const auto &gopls = p.languageServices[2];
    EXPECT_EQ(gopls.displayName, "Go");
    EXPECT_EQ(gopls.status, WorkspaceLspStatus::disabled);
    EXPECT_FALSE(gopls.enabled);
    // Only the boolean false disables a server.
    EXPECT_TRUE(p.languageServices[0].enabled);
    // The blank entry is dropped and the number 7 is turned into text.
    EXPECT_EQ(p.config.skills, (QStringList{"skills", "7"}));
    // The blank key and the blank value each remove their entry, which leaves "test" with its
    // value trimmed.
    ASSERT_EQ(p.config.commands.size(), 1u);
    EXPECT_EQ(p.config.commands[0], std::make_pair(QString("test"), QString("cargo test")));
    // The summary is the first line with text, trimmed: the two empty lines are skipped and the
    // carriage return is not kept.
    EXPECT_EQ(p.agentSummary(), "Build the thing.");
    EXPECT_TRUE(p.hasAgentContext());

    // Written back with its keys in order, disabled state and root kept.
    EXPECT_EQ(json::dump(p.config.toJson()),
              R"({"name":"My Project","languages":["rust","python"],"lsp":{"gopls":{"enabled":false,"root":"cmd"},"pyright":{"enabled":true}},)"
              R"("agent":{"instructions":"docs/AGENT.md","skills":["skills","7"]},"commands":{"test":"cargo test"}})");
}

TEST_F(WorkspaceLoaderTest, UnusableConfigurationIsInvalidWithDefaults)
{
    // Three ways to fail: a field of the wrong type, valid JSON that is not an object, and text
    // that does not parse.
    const std::pair<const char *, QByteArray> cases[] = {
        {"languages as text", R"({"name": "x", "languages": "python"})"},
        {"not an object", R"(["python"])"},
        {"malformed", R"({"name": )"},
    };
    for (const auto &[label, content] : cases) {
        writeFile(root() + "/.gravlo/workspace.json", content);
        const auto p = load();
        EXPECT_EQ(p.configStatus, WorkspaceConfigStatus::invalid) << label;
        // One wrong field discards the whole file: in the first case the usable name "x" gives way
        // to the folder name.
        EXPECT_EQ(p.config.name, QFileInfo(root()).fileName()) << label;
        EXPECT_TRUE(p.config.languages.isEmpty()) << label;
    }
}

TEST_F(WorkspaceLoaderTest, MissingFolderIsInvalidAndEmpty)
{
    // The trailing slash must not produce an empty name; the last real path segment is used.
    const auto p = runTask(loader.load(root() + "/gone/"));
    EXPECT_EQ(p.configStatus, WorkspaceConfigStatus::invalid);
    EXPECT_EQ(p.name, "gone");
    EXPECT_TRUE(p.languageServices.empty());
    EXPECT_TRUE(p.skills.empty());
}

TEST_F(WorkspaceLoaderTest, SkillsFromFrontMatterSortedByName)
{
    // "/more" is taken relative to the project, not to the file system root, and the folder
    // "absent" is passed over without an error.
    writeFile(root() + "/.gravlo/workspace.json", R"({"agent": {"skills": [".gravlo/skills", "/more", "absent"]}})");
    writeFile(root() + "/.gravlo/skills/deploy/SKILL.md", "---\nname: \"Ship it\"\ndescription: 'Deploys'\n---\nBody\n");
    writeFile(root() + "/.gravlo/skills/plain/SKILL.md", "No front matter here\n");
    // A folder counts as a skill only when it holds SKILL.md, so this one must not raise the count
    // of three.
    writeFile(root() + "/.gravlo/skills/empty-dir/README.md", "not a skill");
    writeFile(root() + "/more/audit/SKILL.md", "---\r\nname: Audit\r\n---\r\n");
    const auto p = load();
    ASSERT_EQ(p.skills.size(), 3u);
    // The order is by name across all skill folders and case-sensitive: "Audit", "Ship it",
    // "plain". Ignoring case would put "plain" second.
    EXPECT_EQ(p.skills[0].name, "Audit");
    EXPECT_EQ(p.skills[1].name, "Ship it");
    // The id comes from the folder, the name from the front matter with its quotes removed.
    EXPECT_EQ(p.skills[1].id, "deploy");
    EXPECT_EQ(p.skills[1].description, "Deploys");
    EXPECT_EQ(p.skills[1].path, root() + "/.gravlo/skills/deploy/SKILL.md");
    // Without front matter the folder name serves as the name and the description stays empty.
    EXPECT_EQ(p.skills[2].name, "plain");
    EXPECT_EQ(p.skills[2].description, "");
}

// A project may come from anywhere (a cloned repository): what its configuration names is read only
// when it is a regular file inside the folder. Found by fuzzing the loader.
TEST_F(WorkspaceLoaderTest, ReadsNothingOutsideTheProject)
{
    QTemporaryDir elsewhere;
    writeFile(elsewhere.path() + "/notes.md", "the user's private notes\n");
    writeFile(elsewhere.path() + "/skills/shared/SKILL.md", "---\nname: outside\n---\n");
    writeFile(elsewhere.path() + "/workspace.json", R"({"name": "from elsewhere"})");
    // The configuration needs a path that really climbs out of the root. If it did not start with
    // "..", the first case would prove nothing.
    const QString up = QDir(root()).relativeFilePath(elsewhere.path());
    ASSERT_TRUE(up.startsWith(".."));

    struct Case
    {
        const char *label;
        // Runs after the project folder has been rebuilt, so it adds only what is special to its
        // case.
        std::function<void()> setUp;
        WorkspaceConfigStatus status;
    };
    const Case cases[] = {
        {"paths climbing out", [&] {
             // A single arg() call replaces all three %1 markers. The last path enters docs before
             // climbing, so looking only at the start of a path would not catch it. The valid
             // .gravlo/skills stays listed so that one skill can still be found.
             writeFile(root() + "/.gravlo/workspace.json",
                       QString(R"({"agent": {"instructions": "%1/notes.md", "skills": [".gravlo/skills", "%1/skills", "docs/../%1/skills"]}})")
                           .arg(up).toUtf8());
         }, WorkspaceConfigStatus::ready},
        {"links to the outside", [&] {
             QDir().mkpath(root() + "/.gravlo/skills");
             // The first argument is the target and the second the link. Here the instructions, a
             // skill folder and the configuration itself are links; the linked configuration is
             // reported as invalid, not as missing, and the default skill folder is still read.
             ASSERT_TRUE(QFile::link(elsewhere.path() + "/notes.md", root() + "/.gravlo/AGENTS.md"));
             ASSERT_TRUE(QFile::link(elsewhere.path() + "/skills/shared", root() + "/.gravlo/skills/shared"));
             ASSERT_TRUE(QFile::link(elsewhere.path() + "/workspace.json", root() + "/.gravlo/workspace.json"));
         }, WorkspaceConfigStatus::invalid},
        {"a named pipe as instructions", [&] {
             QDir().mkpath(root() + "/.gravlo");
             // Opening a pipe for reading blocks until a writer appears, so a loader that opened
             // it without checking the file type would hang here.
             ASSERT_EQ(::mkfifo(QFile::encodeName(root() + "/.gravlo/AGENTS.md").constData(), 0600), 0);
         }, WorkspaceConfigStatus::missing},
    };
    for (const auto &c : cases) {
        // Rebuilding the folder keeps the links and pipes of one case from reaching the next.
        QDir(root()).removeRecursively();
        QDir().mkpath(root());
        // This skill is the control: finding exactly it shows that loading worked and only the
        // outside content was left out.
        writeFile(root() + "/.gravlo/skills/review/SKILL.md", "---\nname: review\n---\n");
        c.setUp();
        const auto p = load();
        EXPECT_EQ(p.configStatus, c.status) << c.label;
        EXPECT_FALSE(p.agentInstructions.has_value()) << c.label;
        ASSERT_EQ(p.skills.size(), 1u) << c.label;
        EXPECT_EQ(p.skills[0].name, "review") << c.label;
    }
}

TEST_F(WorkspaceLoaderTest, ReadsAtMostOneMebibyteOfInstructions)
{
    // Three mebibytes go in and 1048576 characters come out: long instructions are cut, not
    // rejected. The text is ASCII, so bytes and characters count the same.
    writeFile(root() + "/.gravlo/AGENTS.md", QByteArray(3 * 1024 * 1024, 'a'));
    const auto p = load();
    ASSERT_TRUE(p.agentInstructions.has_value());
    EXPECT_EQ(p.agentInstructions->size(), 1024 * 1024);
}

TEST(WorkspaceFrontMatter, ParsesFlatKeyValueLines)
{
    struct Case
    {
        const char *text;
        QMap<QString, QString> expected;
    };
    const Case cases[] = {
        {"---\nname: \"Quoted\"\n---", {{"name", "Quoted"}}},
        {"---\nname: 'Single'\n---", {{"name", "Single"}}},
        {"---\nname: \"\n---", {{"name", "\""}}},
        {"---\nname: \"\"\n---", {}},
        {"---\nurl: http://x:1\n:novalue\nkey:\n---", {{"url", "http://x:1"}}},
        {"---\nname: A\nname: B\n---", {{"name", "B"}}},
        {"---\nname: open", {}},
        {"text\n---\nname: x\n---", {}},
        {"---\r\ndescription: crlf  \r\n---\r\n", {{"description", "crlf"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(GravloWorkspaceLoader::parseFrontmatter(QString::fromUtf8(c.text)), c.expected) << c.text;
}

TEST(WorkspaceProfileValues, SummaryAndDisplayPath)
{
    WorkspaceProfile p;
    // The first line with text has 121 characters, one over the limit, so 120 remain and "..." is
    // added. Exactly 120, as in the next step, stay unchanged.
    p.agentInstructions = "\n  \r\n" + QString(121, u'a') + "\nnext";
    EXPECT_EQ(p.agentSummary(), QString(120, u'a') + "...");
    p.agentInstructions = QString(120, u'b');
    EXPECT_EQ(p.agentSummary(), QString(120, u'b'));
    // Instructions that are set but hold only white space count as no agent context.
    p.agentInstructions = "  \n ";
    EXPECT_EQ(p.agentSummary(), "");
    EXPECT_FALSE(p.hasAgentContext());

    // HOME belongs to the whole process, so it is saved here and written back at the end for the
    // tests that follow.
    const QByteArray savedHome = qgetenv("HOME");
    p.path = "/home/ana/src/app";
    qputenv("HOME", "/home/ana");
    EXPECT_EQ(p.displayPath(), "~/src/app");
    qunsetenv("HOME");
    EXPECT_EQ(p.displayPath(), "/home/ana/src/app");
    qputenv("HOME", savedHome);
}

TEST(WorkspaceRecentEntryJson, ReadsLeniently)
{
    // Missing texts read as empty and the fraction is cut off, 12.9 to 12. A number given as text,
    // as in the "5" below, is not converted and gives 0.
    const auto e = WorkspaceRecentEntry::fromJson(json::parse(R"({"lastOpenedAtMs": 12.9})"));
    EXPECT_EQ(e.path, "");
    EXPECT_EQ(e.name, "");
    EXPECT_EQ(e.lastOpenedAtMs, 12);
    EXPECT_EQ(WorkspaceRecentEntry::fromJson(json::parse(R"({"path":"/p","lastOpenedAtMs":"5"})")).lastOpenedAtMs, 0);
    EXPECT_EQ(json::dump(WorkspaceRecentEntry{"/p", "p", 7}.toJson()), R"({"path":"/p","name":"p","lastOpenedAtMs":7})");
}

TEST_F(WorkspaceLoaderTest, DefaultConfigurationForTypeScript)
{
    writeFile(root() + "/package.json", "{}");
    runTask(loader.createDefaultGravloConfig(root()));
    const QString name = QFileInfo(root()).fileName();

    QFile config(root() + "/.gravlo/workspace.json");
    ASSERT_TRUE(config.open(QIODevice::ReadOnly));
    const Json written = json::parse(config.readAll());
    // Parsing and dumping again removes the file's own layout from the comparison, but the order
    // of the keys still matters.
    EXPECT_EQ(json::dump(written),
              QString(R"({"name":"%1","languages":["typescript"],"lsp":{"typescript":{"enabled":true}},)"
                      R"("agent":{"instructions":".gravlo/AGENTS.md","skills":[".gravlo/skills"]},"commands":{"check":"npm test"}})")
                  .arg(name));
    EXPECT_TRUE(QFileInfo(root() + "/.gravlo/skills").isDir());

    QFile agents(root() + "/.gravlo/AGENTS.md");
    ASSERT_TRUE(agents.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(agents.readAll()),
              "# " + name +
                  "\n\n## Project Context\n\nDescribe what this project does, the main architecture, and important "
                  "constraints.\n\n## Common Commands\n\n- `check`: `npm test`\n\n## Agent Notes\n\n- Prefer existing "
                  "project patterns.\n- Run the relevant checks before changing shared behavior.\n");

    // Existing instructions are left alone; the configuration is rewritten.
    writeFile(root() + "/.gravlo/AGENTS.md", "mine");
    // This content names no languages, so the "typescript" found at the end can only come from the
    // rewritten file.
    writeFile(root() + "/.gravlo/workspace.json", "{}");
    runTask(loader.createDefaultGravloConfig(root()));
    const auto p = load();
    EXPECT_EQ(p.configStatus, WorkspaceConfigStatus::ready);
    EXPECT_EQ(p.agentInstructions, QString("mine"));
    EXPECT_EQ(p.config.languages, QStringList{"typescript"});
}

TEST_F(WorkspaceLoaderTest, DefaultConfigurationWithoutLanguagesHasNoCommands)
{
    runTask(loader.createDefaultGravloConfig(root()));
    QFile agents(root() + "/.gravlo/AGENTS.md");
    ASSERT_TRUE(agents.open(QIODevice::ReadOnly));
    // With no commands the list between the two headings is empty and only its blank lines remain.
    EXPECT_TRUE(QString::fromUtf8(agents.readAll()).contains("## Common Commands\n\n\n## Agent Notes"));
    EXPECT_EQ(runTask(loader.inferLanguages(root())), QStringList{});
}

} // namespace
