/*
 * Feeds small JSON texts through the approval parser and checks the MobileApprovalRequest values
 * that come out. A payload goes through approvalFromPayload, or approvalListFromPayload for a
 * whole array, with the kind given by the caller, and that kind decides which request keys are
 * read. The later tests build on such values: dedupeApprovals orders and merges them, and
 * notificationBody picks the line to show. The tests share no state, so they can run in any order.
 */
#include "features/gateway/approval_requests.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace approval_requests;

namespace {

Json j(const char *text) { return Json::parse(text); }

TEST(ApprovalRequests, ExecRequests)
{
    struct Case
    {
        const char *request;
        QString title;
        QString description;
        QString severity;
    };
    // A path outranks a command for the title, and the description lines run warning, path,
    // command or its preview, then host. The text "null" and blank strings count as absent, which
    // is why the fourth row ends with an empty description. A warning text that isn't blank makes
    // the severity critical; so does a security word matched without regard to case and inside a
    // longer word, as in "Critical-path".
    const Case cases[] = {
        {R"({"command":"rm -rf build"})", "Approve command", "rm -rf build", "warning"},
        {R"({"command":"rm -rf build --verbose","commandPreview":"rm -rf build"})", "Approve command", "rm -rf build", "warning"},
        {R"({"resolvedPath":" /etc/hosts ","host":"laptop"})", "Approve file access", "Path: /etc/hosts\nHost: laptop", "warning"},
        {R"({"command":"null","commandPreview":"  "})", "Approval requested", "", "warning"},
        {R"({"warningText":"Deletes files","resolvedPath":"/tmp/x","command":"rm x","host":"h"})", "Approve file access",
         "Deletes files\nPath: /tmp/x\nrm x\nHost: h", "critical"},
        {R"({"command":"sudo ls","security":"DANGEROUS"})", "Approve command", "sudo ls", "critical"},
        {R"({"command":"x","security":"Critical-path"})", "Approve command", "x", "critical"},
        {R"({"command":"x","security":"allowlist","warningText":"  "})", "Approve command", "x", "warning"},
    };
    for (const auto &c : cases) {
        Json entry = Json::object();
        entry["id"] = "req-1";
        entry["request"] = j(c.request);
        const auto r = approvalFromPayload(entry, "exec");
        // Stops the test here on a rejected entry, since the lines below dereference the optional.
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->kind, "exec");
        EXPECT_EQ(r->title, c.title) << c.request;
        EXPECT_EQ(r->description, c.description) << c.request;
        EXPECT_EQ(r->severity, c.severity) << c.request;
    }

    // The preview replaces the command in the description, yet both strings must stay available as
    // separate fields.
    const auto withPreview = approvalFromPayload(j(R"({"id":"e","request":{"command":"ls -la","commandPreview":"ls"}})"), "exec");
    EXPECT_EQ(withPreview->command, QStringLiteral("ls -la"));
    EXPECT_EQ(withPreview->commandPreview, QStringLiteral("ls"));
    EXPECT_EQ(withPreview->allowedDecisions, (QStringList{"allow-once", "deny"})) << "the default decisions";
}

TEST(ApprovalRequests, PluginRequestsAndEntryShapes)
{
    // For the plug-in kind the title, description and severity are taken from the request, and its
    // command is dropped. The time may arrive as a string of digits. The number 3 among the
    // decisions is skipped while the others keep their order.
    const auto plugin = approvalFromPayload(
        j(R"({"id":"p1","createdAtMs":"1700000000000","request":{"title":"Post to channel","description":"#general","severity":"info",
              "command":"ignored","allowedDecisions":["allow-always","allow-once",3,"deny"]}})"),
        "plugin");
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->title, "Post to channel");
    EXPECT_EQ(plugin->description, "#general");
    EXPECT_EQ(plugin->severity, "info");
    EXPECT_EQ(plugin->command, std::nullopt);
    EXPECT_EQ(plugin->allowedDecisions, (QStringList{"allow-always", "allow-once", "deny"}));
    EXPECT_EQ(plugin->createdAt, QDateTime::fromMSecsSinceEpoch(1700000000000));

    // An empty request object is still a valid request; it gets defaults, and its time stays unset
    // instead of becoming the current one.
    const auto bare = approvalFromPayload(j(R"({"id":"p2","request":{}})"), "plugin");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->title, "Approval requested");
    EXPECT_EQ(bare->description, "");
    EXPECT_EQ(bare->severity, "warning");
    EXPECT_EQ(bare->createdAt, std::nullopt);

    // In turn: an empty id, no id, a request that is a string, no request, and decisions that are
    // not a list. Each rejects the entire entry; no default is put in its place.
    for (const char *entry : {R"({"id":"","request":{}})", R"({"request":{}})", R"({"id":"x","request":"run"})", R"({"id":"x"})",
                              R"({"id":"x","request":{"allowedDecisions":"allow-once"}})"})
        EXPECT_FALSE(approvalFromPayload(j(entry), "plugin")) << entry;

    // Bad elements are skipped without losing the rest: the string and "b", which has no request,
    // go, leaving two of four. The numeric id 5 becomes the text "5".
    const auto list = approvalListFromPayload(j(R"([{"id":"a","request":{}},"junk",{"id":"b"},{"id":5,"request":{}}])"), "plugin");
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[1].id, "5");
    // Only a bare array is read as a list; the same entries wrapped in an object give an empty
    // one.
    EXPECT_TRUE(approvalListFromPayload(j(R"({"approvals":[{"id":"a","request":{}}]})"), "plugin").isEmpty());
}

TEST(ApprovalRequests, DatesFromAnyShape)
{
    const qint64 ms = 1700000000123;
    struct Case
    {
        const char *value;
        std::optional<qint64> ms;
    };
    // The first four rows name the same instant, so they must give the same milliseconds. The
    // fraction .9 is cut off, not rounded up to 124.
    const Case cases[] = {
        {"1700000000123", ms},
        {"1700000000123.9", ms},
        {R"("1700000000123")", ms},
        {R"("2023-11-14T22:13:20.123Z")", ms},
        {R"("not a date")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto dt = dateTimeFromAny(j(c.value));
        // Comparing epoch milliseconds keeps the result independent of the machine's time zone;
        // the local time spec is checked apart from it.
        EXPECT_EQ(dt ? std::optional<qint64>(dt->toMSecsSinceEpoch()) : std::nullopt, c.ms) << c.value;
        if (dt) {
            EXPECT_EQ(dt->timeSpec(), Qt::LocalTime) << c.value;
        }
    }
    // The string is trimmed before it is compared with "null", while the number 0 is a real value
    // and becomes text.
    EXPECT_EQ(nonEmptyString(j(R"("  null ")")), std::nullopt);
    EXPECT_EQ(nonEmptyString(j("0")), QStringLiteral("0"));
}

TEST(ApprovalRequests, DedupeKeepsTheLaterEntryAndSortsNewestFirst)
{
    auto req = [](const char *id, const char *kind, std::optional<qint64> at) {
        MobileApprovalRequest r;
        r.id = id;
        r.kind = kind;
        if (at)
            r.createdAt = QDateTime::fromMSecsSinceEpoch(*at);
        return r;
    };
    // The id alone identifies a request, so the two "same" entries merge although their kinds
    // differ. The survivor has time 50, not 300, and so sorts behind "old" at 100. The two entries
    // at 200 keep their input order.
    const auto out = dedupeApprovals({req("old", "exec", 100), req("none", "exec", std::nullopt), req("same", "exec", 300),
                                      req("tie-a", "exec", 200), req("tie-b", "plugin", 200), req("same", "plugin", 50)});
    QStringList order;
    for (const auto &r : out)
        order << r.id + ":" + r.kind;
    EXPECT_EQ(order, (QStringList{"tie-a:exec", "tie-b:plugin", "old:exec", "same:plugin", "none:exec"}))
        << "the plug-in entry replaces the exec one, with its own time; no time goes last";
}

TEST(ApprovalRequests, NotificationBody)
{
    // The fields are filled from the weakest to the strongest, so each check shows the new one
    // winning over those already set: description, then preview, then command.
    MobileApprovalRequest r;
    r.command = "cmd";
    EXPECT_EQ(r.notificationBody(), "cmd");
    r.commandPreview = "preview";
    EXPECT_EQ(r.notificationBody(), "preview");
    r.description = "desc";
    EXPECT_EQ(r.notificationBody(), "desc");
    EXPECT_EQ(MobileApprovalRequest{}.notificationBody(), "");
}

} // namespace
