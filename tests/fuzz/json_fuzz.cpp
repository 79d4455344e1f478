// The JSON reader every payload, frame and file goes through, with its nesting cap, and the lenient
// value readers built on it.
//
// Invariants: parse and tryParse agree; a document deeper than the cap is refused; what parses
// dumps (compact and indented) to text that parses back to the same value; the readers never fail.
#include "fuzz_support.h"

#include "core/errors.h"
#include "core/json.h"

#include <cmath>

namespace {

int depthOf(const Json &value)
{
    // Iterative: the point of the cap is that nothing recurses unboundedly.
    int deepest = 0;
    std::vector<std::pair<const Json *, int>> stack{{&value, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured())
            continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto &child : *node)
            stack.push_back({&child, depth + 1});
    }
    return deepest;
}

// Every reader over a value: must not fail, whatever the value.
void readAll(const Json &value)
{
    (void)json::textOf(value);
    (void)json::nonEmptyText(value);
    (void)json::readInt(value);
    (void)json::readFlag(value);
    (void)json::stringList(value);
    (void)json::shortJson(value);
    (void)json::firstText(value, {"id", "type", "text"});
}

void checkRoundTrip(const Json &value, int indent)
{
    const QByteArray text = json::dumpBytes(value, indent);
    const auto again = json::tryParse(text);
    FUZZ_CHECK(again.has_value(), QStringLiteral("dump does not parse: ") + QString::fromUtf8(text.left(200)));
    FUZZ_CHECK(*again == value, QStringLiteral("round trip changed the value: ") + QString::fromUtf8(text.left(200)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::app();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const bool tooDeep = json::nestedDeeperThan(bytes);
    const std::optional<Json> lenient = json::tryParse(bytes);

    std::optional<Json> strict;
    try {
        strict = json::parse(bytes);
    } catch (const VeltrioError &e) {
        FUZZ_CHECK(e.text().startsWith(QStringLiteral("FormatException: ")), e.text());
    }
    FUZZ_CHECK(lenient.has_value() == strict.has_value(), QStringLiteral("parse and tryParse disagree"));
    if (!lenient)
        return 0;
    FUZZ_CHECK(*lenient == *strict, QStringLiteral("parse and tryParse give different values"));
    FUZZ_CHECK(!tooDeep, QStringLiteral("a document deeper than the cap was accepted"));
    FUZZ_CHECK(depthOf(*lenient) <= json::kMaxDepth, QStringLiteral("accepted depth %1").arg(depthOf(*lenient)));

    checkRoundTrip(*lenient, -1);
    checkRoundTrip(*lenient, 2);

    readAll(*lenient);
    if (lenient->is_structured()) {
        int budget = 256;
        for (const auto &child : *lenient) {
            if (--budget < 0)
                break;
            readAll(child);
        }
    }
    return 0;
}
