// A project's .gravlo/workspace.json, read by the workspace loader from a real folder.
//
// Input: the file's bytes.
//
// Invariants: the loader's status and configuration are those of the configuration reader; a
// configuration written out reads back the same; the language services name each server once; the
// instructions and skills the loader reads all lie inside the project folder (a file that names a
// path outside it, or a device, is not read).
#include "fuzz_support.h"

#include "core/errors.h"
#include "workspace/gravlo_workspace_loader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

struct Folder
{
    QTemporaryDir dir;
    QString path;
    QString configPath;

    Folder()
    {
        path = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/project");
        QDir().mkpath(path + QStringLiteral("/.gravlo/skills/review"));
        QDir().mkpath(path + QStringLiteral("/docs/skills/deploy"));
        write(path + QStringLiteral("/.gravlo/AGENTS.md"), "# project\n\nUse the existing patterns.\n");
        write(path + QStringLiteral("/.gravlo/skills/review/SKILL.md"), "---\nname: review\ndescription: Reviews a change\n---\n");
        write(path + QStringLiteral("/docs/skills/deploy/SKILL.md"), "---\nname: \"deploy\"\n---\nSteps\n");
        write(path + QStringLiteral("/package.json"), "{}");
        // Beside the project: what a configuration must not reach.
        QDir().mkpath(dir.path() + QStringLiteral("/outside/secret"));
        write(dir.path() + QStringLiteral("/outside/notes.md"), "not the project's\n");
        write(dir.path() + QStringLiteral("/outside/secret/SKILL.md"), "---\nname: outside\n---\n");
        configPath = path + QStringLiteral("/.gravlo/workspace.json");
    }

    static void write(const QString &file, const QByteArray &bytes)
    {
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
            fuzz::fail(__FILE__, __LINE__, "setup", QStringLiteral("cannot write ") + file);
    }
};

Folder &folder()
{
    static Folder f;
    return f;
}

std::optional<QString> nonBlank(const std::optional<QString> &text)
{
    return text && !text->isEmpty() ? text : std::nullopt;
}

bool sameConfig(const WorkspaceConfig &a, const WorkspaceConfig &b)
{
    if (a.name != b.name || a.languages != b.languages || a.instructions != b.instructions || a.skills != b.skills
        || a.commands != b.commands || a.lsp.size() != b.lsp.size())
        return false;
    for (size_t i = 0; i < a.lsp.size(); ++i) {
        // An empty root is not written out: it reads back as none.
        if (a.lsp[i].first != b.lsp[i].first || a.lsp[i].second.enabled != b.lsp[i].second.enabled
            || nonBlank(a.lsp[i].second.root) != nonBlank(b.lsp[i].second.root))
            return false;
    }
    return true;
}

bool inside(const QString &path, const QString &root)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return !canonical.isEmpty() && (canonical == root || canonical.startsWith(root + u'/'));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    (void)folder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    Folder &f = folder();
    Folder::write(f.configPath, bytes);

    // The reader on its own (the loader reads the file as UTF-8 text, invalid bytes replaced).
    WorkspaceConfigStatus expected = WorkspaceConfigStatus::invalid;
    WorkspaceConfig config = WorkspaceConfig::empty(QStringLiteral("project"));
    if (const auto doc = json::tryParse(QString::fromUtf8(bytes).toUtf8()); doc && doc->is_object()) {
        try {
            config = WorkspaceConfig::fromJson(*doc, QStringLiteral("project"));
            expected = WorkspaceConfigStatus::ready;
        } catch (const VeltrioError &) {
        }
    }
    if (expected == WorkspaceConfigStatus::ready) {
        const WorkspaceConfig again = WorkspaceConfig::fromJson(config.toJson(), QStringLiteral("project"));
        FUZZ_CHECK(sameConfig(config, again), QStringLiteral("the configuration changed when written: ")
                                                  + json::dump(config.toJson()).left(300) + QStringLiteral(" / ")
                                                  + json::dump(again.toJson()).left(300));
    }

    // The loader over the folder.
    GravloWorkspaceLoader loader;
    const auto outcome = fuzz::runTask(loader.load(f.path));
    FUZZ_CHECK(outcome.finished, QStringLiteral("loading did not finish"));
    if (!outcome.value)
        return 0; // a file system error, passed on by design
    const WorkspaceProfile &profile = *outcome.value;
    FUZZ_CHECK(profile.configStatus == expected, QStringLiteral("status %1, expected %2")
                                                     .arg(workspaceConfigStatusName(profile.configStatus),
                                                          workspaceConfigStatusName(expected)));
    FUZZ_CHECK(sameConfig(profile.config, config), QStringLiteral("the loader read another configuration"));

    QSet<QString> ids;
    for (const auto &service : profile.languageServices) {
        FUZZ_CHECK(!service.serverId.isEmpty() && !ids.contains(service.serverId),
                   QStringLiteral("server '%1' twice or empty").arg(service.serverId));
        ids.insert(service.serverId);
    }
    const QString instructionsPath = GravloWorkspaceLoader::join(f.path, profile.config.instructions);
    if (profile.agentInstructions)
        FUZZ_CHECK(inside(instructionsPath, f.path), QStringLiteral("instructions read from outside: ") + instructionsPath);
    for (const auto &skill : profile.skills)
        FUZZ_CHECK(inside(skill.path, f.path), QStringLiteral("a skill read from outside: ") + skill.path);
    (void)profile.agentSummary();
    (void)profile.displayPath();
    return 0;
}
