// Numbers a language server sends that do not fit the records: found by fuzzing the client (reading
// them used an empty optional and converted out of range).
#include "core/errors.h"
#include "lsp/lsp_models.h"

#include <gtest/gtest.h>

namespace {

TEST(LspValues, PositionsOutsideTheIntRangeAreInvalid)
{
    struct Case
    {
        const char *line;
        std::optional<int> expected; // none: the position is refused
    };
    const Case cases[] = {
        {"7", 7},
        {"7.9", 7},
        {"2147483647", 2147483647},
        {"-2147483648", std::numeric_limits<int>::min()},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"1e30", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"\"7\"", std::nullopt},
    };
    for (const auto &c : cases) {
        const Json position = json::parse(QByteArray("{\"line\":") + c.line + ",\"character\":0}");
        if (c.expected) {
            EXPECT_EQ(LspPosition::fromJson(position).line, *c.expected) << c.line;
        } else {
            EXPECT_THROW(LspPosition::fromJson(position), VeltrioError) << c.line;
        }
    }
}

TEST(LspValues, SeverityOutsideTheIntRangeIsNone)
{
    const char *range = R"("range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}})";
    const std::pair<const char *, std::optional<int>> cases[] = {
        {"1", 1}, {"4.0", 4}, {"9e99", std::nullopt}, {"-1e300", std::nullopt}, {"null", std::nullopt},
    };
    for (const auto &[severity, expected] : cases) {
        const Json d = json::parse(QByteArray("{") + range + ",\"severity\":" + severity + "}");
        EXPECT_EQ(LspDiagnostic::fromJson(d).severity, expected) << severity;
    }
}

} // namespace
