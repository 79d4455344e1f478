// `gravlo models ...` and `gravlo skills ...`: the model settings and the skills found in the state
// directory, as the desktop app's settings and skills pages read them.
#include "gravlo/gateway_helpers.h"
#include "gravlo/gravlo_state.h"
#include "gravlo/tool_common.h"

#include "core/app_paths.h"
#include "core/errors.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace standin::tool {

namespace {

// One skill folder as described by its SKILL.md. It is eligible when both lists of missing
// dependencies are empty.
struct Skill
{
    QString name;
    QString description;
    // Stays true unless the file says "false", in upper or lower case; other values leave it on.
    bool userInvocable = true;
    QStringList missingBins;
    QStringList missingEnv;
    // The SKILL.md file itself, not its folder.
    QString path;
    bool eligible() const { return missingBins.isEmpty() && missingEnv.isEmpty(); }
};

// Reads each folder under "skills" in name order and skips those whose SKILL.md cannot be read.
// Dependencies are looked up in the search path and environment of the process running this
// command, so the result can differ between shells.
QList<Skill> readSkills(const StateDir &state)
{
    QList<Skill> skills;
    const QDir dir(state.file(QStringLiteral("skills")));
    for (const QString &folder : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString file = dir.filePath(folder + QStringLiteral("/SKILL.md"));
        auto bytes = AppPaths::readFile(file);
        if (!bytes)
            continue;
        // The folder name serves as the skill's name until a non-empty "name" line replaces it.
        Skill skill{folder, QString(), true, {}, {}, file};
        const QStringList lines = QString::fromUtf8(*bytes).split(u'\n');
        // Settings are read only from a block that opens with "---" on the very first line;
        // without it the skill is still listed, with its defaults. A block that is never closed is
        // read to the end of the file.
        if (!lines.isEmpty() && lines.first().trimmed() == u"---") {
            for (qsizetype i = 1; i < lines.size() && lines[i].trimmed() != u"---"; ++i) {
                const QString key = lines[i].section(u':', 0, 0).trimmed().toLower();
                // Everything after the first colon belongs to the value, so "description: Use:
                // daily" gives "Use: daily".
                const QString value = lines[i].section(u':', 1).trimmed();
                // Splitting "git, jq" leaves a space before "jq", which is why the items are
                // trimmed where they are used.
                const QStringList items = value.split(u',', Qt::SkipEmptyParts);
                if (key == u"name" && !value.isEmpty())
                    skill.name = value;
                else if (key == u"description")
                    skill.description = value;
                else if (key == u"user-invocable")
                    skill.userInvocable = value.toLower() != u"false";
                else if (key == u"requires-bins") {
                    for (const QString &bin : items) {
                        if (QStandardPaths::findExecutable(bin.trimmed()).isEmpty())
                            skill.missingBins << bin.trimmed();
                    }
                } else if (key == u"requires-env") {
                    for (const QString &env : items) {
                        // A variable that is set but empty counts as missing.
                        if (qEnvironmentVariableIsEmpty(env.trimmed().toUtf8().constData()))
                            skill.missingEnv << env.trimmed();
                    }
                }
            }
        }
        skills << skill;
    }
    return skills;
}

} // namespace

// Position 0 of the arguments is the command word, so the subcommand sits at 1 and its operand at
// 2.
int modelsCommand(const StateDir &state, const Args &args)
{
    const QString sub = args.arg(1, "models subcommand (status, set-image)");
    if (sub == u"status") {
        const Json config = state.readConfig();
        const GatewaySettings settings = GatewaySettings::from(config);
        Json providers = Json::array();
        // The section may be absent or not an object, and the list then stays empty. Only the
        // provider names go into the answer, not their settings.
        if (const Json *p = ConfigPath::find(config, QStringLiteral("models.providers")); p && p->is_object()) {
            for (auto it = p->begin(); it != p->end(); ++it)
                providers.push_back(it.key());
        }
        // An unset image model is null in the JSON answer and "(none)" in the text one.
        Json result = {{"defaultModel", settings.defaultModel},
                       {"imageModel", settings.imageModel.isEmpty() ? Json() : Json(settings.imageModel)},
                       {"providers", providers}};
        if (args.flag("json"))
            printJson(result);
        else
            out(QStringLiteral("Default model: %1\nImage model: %2")
                    .arg(settings.defaultModel, settings.imageModel.isEmpty() ? QStringLiteral("(none)") : settings.imageModel));
        return 0;
    }
    if (sub == u"set-image") {
        // A missing or blank model throws here, before the lock is taken and anything is written.
        const QString model = args.arg(2, "model").trimmed();
        // Reading, changing and writing all happen under one lock. Reading before it could bring
        // back an old copy and undo what another holder of the lock had just written.
        state.withLock([&] {
            Json config = state.readConfig();
            ConfigPath::set(config, QStringLiteral("agents.defaults.imageModel"), model);
            state.writeConfig(config);
        });
        out(QStringLiteral("Image model set to ") + model);
        return 0;
    }
    throw UsageError(QStringLiteral("unknown models subcommand: ") + sub);
}

// The subcommand shapes only the JSON answer; the text output is the same for both. The result is
// built either way, so an unknown subcommand is refused without --json too.
int skillsCommand(const StateDir &state, const Args &args)
{
    const QString sub = args.arg(1, "skills subcommand (list, check)");
    const QList<Skill> skills = readSkills(state);
    Json result;
    if (sub == u"list") {
        // Missing dependencies by kind: {"bins": [...], "env": [...]}.
        result = Json{{"skills", Json::array()}};
        for (const Skill &s : skills)
            result["skills"].push_back(Json{{"name", s.name},
                                            {"description", s.description},
                                            {"source", "gravlo-home"},
                                            {"eligible", s.eligible()},
                                            {"userInvocable", s.userInvocable},
                                            {"missing", Json{{"bins", gateway::toJsonList(s.missingBins)}, {"env", gateway::toJsonList(s.missingEnv)}}},
                                            {"path", s.path}});
    } else if (sub == u"check") {
        // Missing dependencies as one flat list of texts, worded as the list answer's groups read
        // ("bins: NAME"), so a client that merges both answers shows each once.
        result = Json{{"checks", Json::array()}};
        int eligible = 0;
        for (const Skill &s : skills) {
            QStringList missing;
            for (const QString &b : s.missingBins)
                missing << QStringLiteral("bins: ") + b;
            for (const QString &e : s.missingEnv)
                missing << QStringLiteral("env: ") + e;
            eligible += s.eligible() ? 1 : 0;
            // A skill lacking git and the variable API_KEY reports "bins: git" and "env: API_KEY".
            result["checks"].push_back(Json{{"name", s.name}, {"eligible", s.eligible()}, {"missing", gateway::toJsonList(missing)}});
        }
        result["summary"] = Json{{"total", skills.size()}, {"eligible", eligible}};
    } else {
        throw UsageError(QStringLiteral("unknown skills subcommand: ") + sub);
    }
    if (args.flag("json")) {
        printJson(result);
    } else {
        // "ready" is padded to the seven characters of "missing" so that the names line up.
        // Passing all three texts to one arg() call keeps a "%1" inside a name or description from
        // being replaced.
        for (const Skill &s : skills)
            out(QStringLiteral("%1  %2  %3").arg(s.eligible() ? QStringLiteral("ready  ") : QStringLiteral("missing"), s.name, s.description));
    }
    return 0;
}

} // namespace standin::tool
