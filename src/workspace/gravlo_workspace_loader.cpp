/*
 * Builds a WorkspaceProfile from a project folder (configuration, languages, language services,
 * agent instructions, skills) and writes a default `.gravlo` set-up. load() resolves the folder's
 * canonical root once and hands it to the helpers, which test each text file against it before
 * opening it. The configuration is read first, because it names the extra languages, the
 * instructions file and the skill folders used afterwards. A missing or invalid configuration
 * becomes a status in the profile, whereas instructions or skills that exist but cannot be read
 * throw. The coroutines contain no co_await, so their file work runs straight through.
 */
#include "workspace/gravlo_workspace_loader.h"

#include "core/app_paths.h"

#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>

namespace {

// A relative path is taken from the process's current directory, and "." and ".." are removed as
// text: "../app/" in /home/u/x gives /home/u/app. Symbolic links stay unresolved, so the profile
// keeps the path as the user chose it.
QString absolutePath(const QString &path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

// A project's files come from wherever the project came from (a cloned repository, say): the paths
// its configuration names are read only when they lead to a regular file inside the folder, with
// symbolic links resolved. Anything else (a path that climbs out with "..", a link to the user's
// other files, a device or a named pipe that would never end) counts as absent.
constexpr qint64 kMaxTextBytes = 1024 * 1024;

// The canonical form of `path` when it exists and lies inside `root` (itself canonical), else empty.
QString insideFolder(const QString &root, const QString &path)
{
    // Empty for a path that does not exist, so the result is then empty whichever way the test
    // below goes.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return AppPaths::isSameOrInside(root, canonical) ? canonical : QString();
}

// A regular file inside the folder, as its canonical path; empty when there is none.
QString projectFile(const QString &root, const QString &path)
{
    const QString resolved = insideFolder(root, path);
    // Callers open the returned canonical path, not the one they asked about, so the path that was
    // checked is the path that is read.
    return !resolved.isEmpty() && QFileInfo(resolved).isFile() ? resolved : QString();
}

// The text of a file, at most its first kMaxTextBytes bytes; throws with the reason when it cannot
// be read.
QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw VeltrioError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    // A file over the limit is cut without an error. The cut may split a multi-byte character,
    // which then decodes to a replacement character, and a cut workspace.json will normally fail
    // to parse and count as invalid.
    return QString::fromUtf8(file.read(kMaxTextBytes));
}

// QSaveFile writes to a temporary file and puts it in place on commit, so a failed write leaves
// the earlier file as it was. The directory has to exist already.
void writeText(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw VeltrioError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

// The config is usable whatever the status: unless it is ready, it is the empty one for the folder
// name, so load() goes on without a special case.
struct ConfigRead
{
    WorkspaceConfigStatus status;
    WorkspaceConfig config;
};

ConfigRead readConfig(const QString &folder, const QString &root, const QString &folderName)
{
    const QString path = folder + QStringLiteral("/.gravlo/workspace.json");
    // Existence is tested before the inside-the-folder rule to tell the two states apart: no file
    // is missing, while a file that is there but leads outside the folder is invalid.
    if (!QFileInfo::exists(path))
        return {WorkspaceConfigStatus::missing, WorkspaceConfig::empty(folderName)};
    const QString file = projectFile(root, path);
    if (file.isEmpty())
        return {WorkspaceConfigStatus::invalid, WorkspaceConfig::empty(folderName)};
    try {
        const Json doc = json::parse(readText(file).toUtf8());
        // Valid JSON that is not an object, such as a list, is as invalid as text that does not
        // parse.
        if (!doc.is_object())
            return {WorkspaceConfigStatus::invalid, WorkspaceConfig::empty(folderName)};
        return {WorkspaceConfigStatus::ready, WorkspaceConfig::fromJson(doc, folderName)};
    } catch (const std::exception &) {
        return {WorkspaceConfigStatus::invalid, WorkspaceConfig::empty(folderName)};
    }
}

std::vector<WorkspaceSkill> loadSkills(const QString &folder, const QString &root, const QStringList &skillDirs)
{
    std::vector<WorkspaceSkill> skills;
    for (const auto &entry : skillDirs) {
        // join() drops leading slashes, so "/skills" means the project's own folder; ".." is left
        // in and is caught by the insideFolder() test.
        const QString dirPath = GravloWorkspaceLoader::join(folder, entry);
        QDir dir(dirPath);
        if (!dir.exists() || insideFolder(root, dirPath).isEmpty())
            continue;
        // Listing an unreadable directory would just give no entries, which would look like a
        // folder without skills.
        if (!QFileInfo(dirPath).isReadable())
            throw VeltrioError(QStringLiteral("Cannot list %1").arg(dirPath));
        // Looks one level deep and includes hidden folders. A child may itself be a link, which is
        // why each SKILL.md is tested against the root again.
        const QFileInfoList children = dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        for (const auto &child : children) {
            const QString skillFile = child.absoluteFilePath() + QStringLiteral("/SKILL.md");
            const QString resolved = projectFile(root, skillFile);
            if (resolved.isEmpty())
                continue;
            const auto front = GravloWorkspaceLoader::parseFrontmatter(readText(resolved));
            WorkspaceSkill skill;
            skill.id = child.fileName();
            skill.path = skillFile;
            // parseFrontmatter() drops empty values, so a blank "name:" falls back to the folder
            // name just as an absent one does.
            skill.name = front.value(QStringLiteral("name"), child.fileName());
            skill.description = front.value(QStringLiteral("description"));
            skills.push_back(std::move(skill));
        }
    }
    // Stable, so skills of the same name stay in the order of the configured folders, then of the
    // folder names. Duplicates are kept.
    std::stable_sort(skills.begin(), skills.end(),
                     [](const WorkspaceSkill &a, const WorkspaceSkill &b) { return a.name < b.name; });
    return skills;
}

// The first match wins: a project with both Dart and TypeScript gets the Dart commands. Other
// languages give an empty list.
std::vector<std::pair<QString, QString>> defaultCommands(const QStringList &languages)
{
    if (languages.contains(u"dart"))
        return {{QStringLiteral("check"), QStringLiteral("dart analyze")},
                {QStringLiteral("runMac"), QStringLiteral("flutter run -d macos --profile lib/main.dart")}};
    if (languages.contains(u"typescript"))
        return {{QStringLiteral("check"), QStringLiteral("npm test")}};
    return {};
}

} // namespace

QString GravloWorkspaceLoader::workspaceName(const QString &path)
{
    QString p = path;
    // "/home/u/app//" gives "app"; "/" is stripped to nothing and gives an empty name.
    while (p.endsWith(u'/'))
        p.chop(1);
    return p.mid(p.lastIndexOf(u'/') + 1);
}

// "/p" and "//docs/a.md" give "/p/docs/a.md". An empty relative path gives "/p/", the folder
// itself.
QString GravloWorkspaceLoader::join(const QString &folder, const QString &relative)
{
    qsizetype i = 0;
    while (i < relative.size() && relative[i] == u'/')
        ++i;
    return folder + u'/' + relative.mid(i);
}

QStringList GravloWorkspaceLoader::detectLanguages(const QString &folder)
{
    static const std::pair<const char *, const char *> markers[] = {
        {"pubspec.yaml", "dart"},     {"package.json", "typescript"}, {"pyproject.toml", "python"},
        {"requirements.txt", "python"}, {"go.mod", "go"},             {"Cargo.toml", "rust"},
    };
    QStringList out;
    for (const auto &[file, language] : markers) {
        const QString lang = QString::fromLatin1(language);
        // Looks in the folder itself, not in subfolders. Two markers stand for Python, hence the
        // duplicate test.
        if (QFileInfo(folder + u'/' + QString::fromLatin1(file)).isFile() && !out.contains(lang))
            out << lang;
    }
    out.sort();
    return out;
}

std::vector<WorkspaceLanguageService> GravloWorkspaceLoader::languageServicesFor(const QStringList &languages,
                                                                                 const WorkspaceConfig &config)
{
    QStringList ids;
    for (const auto &lang : languages)
        ids << serverIdForLanguage(lang);
    // Servers named in the configuration come after those of the languages, so one whose language
    // was not found is still listed.
    for (const auto &[id, entry] : config.lsp)
        ids << id;
    std::vector<WorkspaceLanguageService> services;
    QStringList seen;
    for (const auto &id : ids) {
        // The first occurrence keeps its place; a server that is both implied by a language and
        // configured appears once.
        if (id.isEmpty() || seen.contains(id))
            continue;
        seen << id;
        WorkspaceLanguageService s;
        s.serverId = id;
        const auto *row = findLspServer(id);
        s.displayName = row ? row->displayName : id;
        const auto *entry = config.lspFor(id);
        // A server is on unless its configuration entry turns it off; having no entry means
        // enabled.
        s.enabled = !(entry && !entry->enabled);
        s.status = s.enabled ? WorkspaceLspStatus::stopped : WorkspaceLspStatus::disabled;
        services.push_back(std::move(s));
    }
    return services;
}

QCoro::Task<WorkspaceProfile> GravloWorkspaceLoader::load(QString path)
{
    WorkspaceProfile profile;
    profile.path = absolutePath(path);
    const QString folderName = workspaceName(profile.path);
    profile.name = folderName;

    // A path that is not a folder gives a profile with a name and an invalid status instead of an
    // exception.
    if (!QFileInfo(profile.path).isDir()) {
        profile.configStatus = WorkspaceConfigStatus::invalid;
        profile.config = WorkspaceConfig::empty(folderName);
        co_return profile;
    }

    // Taken after the folder test, since the canonical path of something that does not exist is
    // empty and could not serve as root.
    const QString root = QFileInfo(profile.path).canonicalFilePath();
    ConfigRead read = readConfig(profile.path, root, folderName);
    profile.configStatus = read.status;
    profile.config = std::move(read.config);

    QStringList languages = detectLanguages(profile.path);
    // The configuration can add languages but not remove detected ones. The additions go to the
    // end, so the list is sorted again below.
    for (const auto &lang : profile.config.languages)
        if (!languages.contains(lang))
            languages << lang;
    languages.sort();
    profile.languages = languages;
    profile.languageServices = languageServicesFor(languages, profile.config);

    // Blank instructions resolve to the folder itself, which is not a regular file, so the text
    // stays empty.
    const QString instructionsPath = projectFile(root, join(profile.path, profile.config.instructions));
    if (!instructionsPath.isEmpty())
        profile.agentInstructions = readText(instructionsPath);

    profile.skills = loadSkills(profile.path, root, profile.config.skills);
    if (!profile.config.name.trimmed().isEmpty())
        profile.name = profile.config.name.trimmed();
    co_return profile;
}

QCoro::Task<QStringList> GravloWorkspaceLoader::inferLanguages(QString path)
{
    co_return detectLanguages(absolutePath(path));
}

QCoro::Task<void> GravloWorkspaceLoader::createDefaultGravloConfig(QString path)
{
    const QString folder = absolutePath(path);
    const QString name = workspaceName(folder);
    // Creates `.gravlo` on the way, which both files written below need; folders that already
    // exist are no error.
    if (!QDir().mkpath(folder + QStringLiteral("/.gravlo/skills")))
        throw VeltrioError(QStringLiteral("Cannot create %1/.gravlo/skills").arg(folder));

    WorkspaceConfig config = WorkspaceConfig::empty(name);
    config.languages = detectLanguages(folder);
    for (const auto &lang : config.languages)
        config.lsp.emplace_back(serverIdForLanguage(lang), WorkspaceLspConfig{true, std::nullopt});
    config.commands = defaultCommands(config.languages);
    // Written whether or not a configuration exists, unlike AGENTS.md below, which is left alone
    // once it is there.
    writeText(folder + QStringLiteral("/.gravlo/workspace.json"), json::dumpBytes(config.toJson(), 2));

    const QString agentsPath = folder + QStringLiteral("/.gravlo/AGENTS.md");
    if (!QFileInfo::exists(agentsPath)) {
        QStringList lines{QStringLiteral("# ") + name,
                          QString(),
                          QStringLiteral("## Project Context"),
                          QString(),
                          QStringLiteral("Describe what this project does, the main architecture, and important constraints."),
                          QString(),
                          QStringLiteral("## Common Commands"),
                          QString()};
        // Lists the same commands as the configuration; with none, the heading stays without
        // entries.
        for (const auto &[cmd, line] : config.commands)
            lines << QStringLiteral("- `%1`: `%2`").arg(cmd, line);
        lines << QString() << QStringLiteral("## Agent Notes") << QString()
              << QStringLiteral("- Prefer existing project patterns.")
              << QStringLiteral("- Run the relevant checks before changing shared behavior.");
        writeText(agentsPath, (lines.join(u'\n') + u'\n').toUtf8());
    }
    co_return;
}

QMap<QString, QString> GravloWorkspaceLoader::parseFrontmatter(const QString &text)
{
    QMap<QString, QString> out;
    if (!text.startsWith(QStringLiteral("---")))
        return out;
    // In "---\nname: A\n---" the closing mark is found at 11, so the block is "\nname: A"; its
    // empty first line has no colon and is skipped. Without a closing mark nothing is read.
    const qsizetype end = text.indexOf(QStringLiteral("\n---"), 3);
    if (end < 0)
        return out;
    const QString block = text.mid(3, end - 3);
    for (QString line : block.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        // Splits at the first colon, so "description: Build: fast" keeps "Build: fast" as its
        // value.
        const qsizetype colon = line.indexOf(u':');
        if (colon <= 0)
            continue;
        const QString key = line.left(colon).trimmed();
        QString value = line.mid(colon + 1).trimmed();
        // The length test keeps a lone quote, which would otherwise count as both the opening and
        // the closing one.
        if (value.size() >= 2
            && ((value.startsWith(u'"') && value.endsWith(u'"')) || (value.startsWith(u'\'') && value.endsWith(u'\''))))
            value = value.mid(1, value.size() - 2);
        // A repeated key takes the last value that is not empty.
        if (!key.isEmpty() && !value.isEmpty())
            out.insert(key, value);
    }
    return out;
}
