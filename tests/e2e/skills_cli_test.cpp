// veltrio-cli skills against the stand-in gateway tool: its skills with readiness, searched over name
// and description, the missing-dependencies filter (an available skill that lacks something
// included), JSON output, and a tool that fails.
#include "core/json.h"
#include "support/program_run.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testing_support::ProgramOutcome;

namespace {

class SkillsCli : public ::testing::Test
{
protected:
    void SetUp() override
    {
        env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home.path());
        env.insert("XDG_CONFIG_HOME", home.filePath(".config"));
        env.insert("GRAVLO_HOME", home.filePath(".gravlo"));
        env.insert("GRAVLO_BIN", testing_support::kGravloBinary);
        env.remove("WEATHER_API_KEY");
        env.insert("DEPLOY_TOKEN", "set");
        // The stand-in lays out its default skills (summarize, weather) on first use.
        ASSERT_EQ(testing_support::runProgram(testing_support::kGravloBinary, {"skills", "list"}, env).code, 0);
        // With the two defaults this makes the five skills counted below. Release Notes needs
        // nothing, deploy needs a variable set above, and the third asks for a program that does
        // not exist. That one's folder is gh but its name is github, so the tests also show that
        // the name inside the file is the one listed.
        skill("release-notes", "Release Notes", "Drafts release notes from merged pull requests.", "");
        skill("deploy", "deploy", "Ships the site", "requires-env: DEPLOY_TOKEN\n");
        skill("gh", "github", "Issues and reviews", "requires-bins: no-such-gh-binary\n");
    }

    // The extra text lands right before the closing dashes, so it must be empty or end with a
    // newline.
    void skill(const char *folder, const char *name, const char *description, const char *extra)
    {
        const QString dir = home.filePath(QStringLiteral(".gravlo/skills/") + folder);
        ASSERT_TRUE(QDir().mkpath(dir));
        QFile f(dir + "/SKILL.md");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QStringLiteral("---\nname: %1\ndescription: %2\n%3---\n\nBody.\n").arg(name, description, extra).toUtf8());
    }

    ProgramOutcome cli(const QStringList &args) { return testing_support::runProgram(testing_support::kCliBinary, args, env); }

    // Output that is not JSON gives an empty list, which then differs from the expected names.
    static QStringList names(const ProgramOutcome &r)
    {
        QStringList out;
        const auto doc = json::tryParse(r.out.toUtf8());
        if (doc)
            for (const Json &s : json::at(*doc, "skills"))
                out << json::textOr(s["name"]);
        return out;
    }

    QTemporaryDir home;
    QProcessEnvironment env;
};

TEST_F(SkillsCli, ListsSearchesAndFilters)
{
    ProgramOutcome r = cli({"skills"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.contains("available    Release Notes - Drafts release notes from merged pull requests.\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("needs setup  github - Issues and reviews\n")) << r.out.toStdString();
    EXPECT_TRUE(r.out.endsWith("5 of 5 skills\n")) << r.out.toStdString();

    r = cli({"skills", "--json"});
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // The order within a group is case-sensitive: Release Notes comes before deploy because a
    // capital R sorts ahead of a small d.
    EXPECT_EQ(names(r), (QStringList{"Release Notes", "deploy", "summarize", "github", "weather"})) << "available first, then by name";

    struct Case
    {
        QStringList args;
        QStringList expected;
    };
    // The padded, upper-case PULL finds "pull requests", so the search text is trimmed and case is
    // ignored. The last row shows that both filters apply together: github is missing something
    // too but does not mention a forecast.
    for (const Case &c : {Case{{"--search", "  PULL "}, {"Release Notes"}},          // the description matches
                          Case{{"--search", "git"}, {"github"}},                      // the name matches
                          Case{{"--missing"}, {"github", "weather"}},
                          Case{{"--available"}, {"Release Notes", "deploy", "summarize"}},
                          Case{{"--missing", "--search", "forecast"}, {"weather"}}}) {
        r = cli(QStringList{"skills", "--json"} + c.args);
        ASSERT_EQ(r.code, 0) << r.err.toStdString();
        EXPECT_EQ(names(r), c.expected) << c.args.join(' ').toStdString();
    }

    // Finding nothing counts as success, while the two opposite filters together are a usage error
    // with code 2, distinct from the 1 of a failing tool.
    r = cli({"skills", "--search", "nothing like this"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "No matching skills found.\n");
    EXPECT_EQ(cli({"skills", "--missing", "--available"}).code, 2);
}

TEST_F(SkillsCli, AFailingToolIsReported)
{
    // SetUp has already used the working tool, so the change affects just the call below. PATH is
    // redirected as well, to keep a copy installed on the machine from being found instead.
    env.insert("GRAVLO_BIN", home.filePath("no-such-gravlo"));
    env.insert("PATH", home.filePath("empty-bin"));
    const ProgramOutcome r = cli({"skills"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.startsWith("Failed to load skills: ")) << r.err.toStdString();
}

} // namespace
