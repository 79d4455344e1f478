/*
 * Pins down how loosely typed JSON is read as text, integers, flags and lists, how QString passes
 * in and out of Json, how the error types word themselves, and how deep a document may nest. The
 * reader tests run tables of input and expected value, where std::nullopt means that the reader
 * finds nothing usable instead of throwing. Inputs for the readers are parsed by the library
 * directly, while json::parse and json::tryParse are themselves tested further down. Those two
 * differ only in how they report malformed text: the first throws, the second returns no value.
 */
#include "core/errors.h"
#include "core/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Uses the library's own parser and not json::parse, so the reader tests do not depend on that
// wrapper.
Json j(const char *text) { return Json::parse(text); }

// A string gives its bare content, blanks included, and null gives none. Everything else gives its
// compact JSON text, with object keys in their given order.
TEST(JsonReaders, TextForm)
{
    struct Case { const char *json; std::optional<QString> text; };
    const Case cases[] = {
        {R"("abc")", QStringLiteral("abc")},
        {R"(null)", std::nullopt},
        {R"(42)", QStringLiteral("42")},
        {R"(-7)", QStringLiteral("-7")},
        {R"(1.5)", QStringLiteral("1.5")},
        {R"(true)", QStringLiteral("true")},
        {R"(false)", QStringLiteral("false")},
        {R"({"b":1,"a":[2]})", QStringLiteral(R"({"b":1,"a":[2]})")},
        {R"("  ")", QStringLiteral("  ")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json::textOf(j(c.json)), c.text) << c.json;
}

// Unlike textOf(), this trims and treats a blank string as absent. The number 0 is not blank and
// gives "0".
TEST(JsonReaders, NonEmptyTextTrimsAndRejectsBlanks)
{
    EXPECT_EQ(json::nonEmptyText(j(R"("  x ")")), QStringLiteral("x"));
    EXPECT_EQ(json::nonEmptyText(j(R"("   ")")), std::nullopt);
    EXPECT_EQ(json::nonEmptyText(j("null")), std::nullopt);
    EXPECT_EQ(json::nonEmptyText(j("0")), QStringLiteral("0"));
}

// Fractions are cut toward zero, so -12.9 gives -12. Strings are trimmed and then read by the same
// rule; booleans, null and lists give none.
TEST(JsonReaders, IntegerReading)
{
    struct Case { const char *json; std::optional<qint64> value; };
    // The edges are those of qint64. 9223372036854775807 still fits and one more does not, while
    // the lowest value, -9223372036854775808, does. 9.2233720368547748e18 is read as a double and
    // becomes 9223372036854774784, which is 2^63 - 1024, the largest double below 2^63.
    const Case cases[] = {
        {"12", 12}, {"-3", -3}, {"12.9", 12}, {"-12.9", -12}, {R"("42")", 42}, {R"(" 17 ")", 17},
        {R"("3.75")", 3}, {R"("abc")", std::nullopt}, {R"("")", std::nullopt}, {"true", std::nullopt},
        {"null", std::nullopt}, {"[1]", std::nullopt}, {"1700000000000", 1700000000000LL},
        // Out of range: none, never a wrapped or undefined conversion (found by fuzzing).
        {"1e24", std::nullopt}, {"-1e24", std::nullopt}, {R"("9.9e23")", std::nullopt},
        {"9223372036854775807", 9223372036854775807LL}, {"9223372036854775808", std::nullopt},
        {"18446744073709551615", std::nullopt}, {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9.2233720368547748e18", 9223372036854774784LL}, {"9.3e18", std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json::readInt(j(c.json)), c.value) << c.json;
}

// Any number but zero is true, so 0.5 counts. Of the strings here only "true", "yes" and "1" do,
// trimmed and in any case; "y" does not. Null, objects and lists are false, even a list that holds
// true.
TEST(JsonReaders, FlagReading)
{
    struct Case { const char *json; bool value; };
    const Case cases[] = {
        {"true", true}, {"false", false}, {"1", true}, {"0", false}, {"-2", true}, {"0.0", false}, {"0.5", true},
        {R"("true")", true}, {R"(" TRUE ")", true}, {R"("Yes")", true}, {R"("1")", true}, {R"("y")", false},
        {R"("no")", false}, {R"("")", false}, {"null", false}, {"{}", false}, {"[true]", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json::readFlag(j(c.json)), c.value) << c.json;
}

TEST(JsonReaders, FieldsFirstTextAndLists)
{
    const Json obj = j(R"({"a":null,"b":5,"c":"x","list":[" p ",3,"","q"]})");
    // "a" is there but null, so it is passed over, and the number in "b" is taken as text.
    EXPECT_EQ(json::firstText(obj, {"a", "b", "c"}), QStringLiteral("5"));
    EXPECT_EQ(json::firstText(obj, {"zz", "c"}), QStringLiteral("x"));
    EXPECT_EQ(json::firstText(j("[1]"), {"a"}), std::nullopt);
    // Items are trimmed, and the empty string and the number 3 are left out.
    EXPECT_EQ(json::stringList(obj["list"]), (QStringList{"p", "q"}));
    EXPECT_TRUE(json::stringList(j("{}")).isEmpty());
    // A missing field has two forms: field() gives a null pointer, also when the value is no
    // object, and at() gives a JSON null that can be read on.
    EXPECT_EQ(json::field(j("[1]"), "a"), nullptr);
    EXPECT_TRUE(json::at(obj, "missing").is_null());
}

TEST(JsonReaders, ShortJsonIndentsAndCuts)
{
    EXPECT_EQ(json::shortJson(j(R"({"a":1})")), QStringLiteral("{\n  \"a\": 1\n}"));
    // As JSON this is 3002 characters with its two quotes. The first 2000, opening quote included,
    // are kept and "..." is added, which makes 2003.
    const Json big = std::string(3000, 'x');
    const QString text = json::shortJson(big);
    EXPECT_EQ(text.size(), 2003);
    EXPECT_TRUE(text.endsWith(QStringLiteral("xx...")));
    EXPECT_TRUE(text.startsWith(u'"'));
}

TEST(JsonReaders, ParseKeepsKeyOrderAndReportsErrors)
{
    const Json obj = json::parse(R"({"z":1,"a":2,"m":3})");
    // The keys come back as z, a, m; a sorting object would give a, m, z.
    EXPECT_EQ(json::dump(obj), QStringLiteral(R"({"z":1,"a":2,"m":3})"));
    EXPECT_THROW(json::parse("{oops"), VeltrioError);
    EXPECT_FALSE(json::tryParse("<html>").has_value());
    EXPECT_TRUE(json::tryParse("[]").has_value());
}

TEST(JsonQString, RoundTripsAsUtf8Text)
{
    // Latin-1 range, CJK and a character outside the BMP (a surrogate pair in UTF-16).
    const QString text = QStringLiteral("Gr\u00fc\u00dfe \u65e5\u672c ") + QString::fromUcs4(U"\U0001F600");
    // Counted in UTF-16 units: 6 for the first word and its space, 3 for the two CJK characters
    // and a space, 2 for the surrogate pair.
    ASSERT_EQ(text.size(), 11);
    const Json value = text;
    ASSERT_TRUE(value.is_string());
    EXPECT_EQ(QByteArray::fromStdString(value.get_ref<const std::string &>()), text.toUtf8());
    EXPECT_EQ(json::dumpBytes(value), "\"" + text.toUtf8() + "\"");
    EXPECT_EQ(value.get<QString>(), text);
    EXPECT_EQ(json::parse(json::dumpBytes(Json{{"k", text}}))["k"].get<QString>(), text);
    // A QStringList is a list of strings; an absent member gives a QString default.
    EXPECT_EQ(json::dump(Json(QStringList{text, QString()})), "[\"" + text + "\",\"\"]");
    EXPECT_EQ(Json::object().value("k", QStringLiteral("fallback")), QStringLiteral("fallback"));
}

// Code that catches the library's type error for a std::string must be able to catch the same one
// for a QString. The library's own message serves as the expected text, so it is not spelled out
// here.
TEST(JsonQString, ReadingANonStringThrowsLikeAStdStringRead)
{
    for (const char *doc : {"1", "null", "true", "[\"a\"]", R"({"a":"b"})"}) {
        const Json value = j(doc);
        std::string expected;
        try {
            (void)value.get<std::string>();
        } catch (const Json::type_error &e) {
            expected = e.what();
        }
        try {
            (void)value.get<QString>();
            ADD_FAILURE() << "read a QString from " << doc;
        } catch (const Json::type_error &e) {
            // 302 is the library's id for a value of the wrong type.
            EXPECT_EQ(e.id, 302) << doc;
            EXPECT_EQ(e.what(), expected) << doc;
        }
    }
}

TEST(JsonQString, EqualityComparesStrings)
{
    const QString smile = QString::fromUcs4(U"\U0001F600");
    struct Case { Json value; QString text; bool equal; };
    // Only a JSON string can equal a QString; the number 1 is not "1". A null QString equals the
    // empty JSON string but not a JSON null.
    const Case cases[] = {
        {Json("abc"), QStringLiteral("abc"), true},
        {Json("abc"), QStringLiteral("abd"), false},
        {Json(smile.toStdString()), smile, true},
        {Json(""), QString(), true},
        {Json("1"), QStringLiteral("1"), true},
        {Json(1), QStringLiteral("1"), false},
        {Json(true), QStringLiteral("true"), false},
        {Json(nullptr), QString(), false},
        {Json::array({"a"}), QStringLiteral("a"), false},
    };
    for (const auto &c : cases) {
        // Both operand orders are tried, since each has to compile and agree with the other.
        EXPECT_EQ(c.value == c.text, c.equal) << c.value.dump();
        EXPECT_EQ(c.text == c.value, c.equal) << c.value.dump();
        EXPECT_EQ(c.value != c.text, !c.equal) << c.value.dump();
    }
}

// what() and text() carry a prefix for the kind of error, and message() gives the bare words.
// errorText() takes any exception pointer, and for a plain std::exception it gives what()
// unchanged.
TEST(Errors, TextForms)
{
    EXPECT_STREQ(StateError("nope").what(), "Bad state: nope");
    EXPECT_EQ(StateError("nope").message(), QStringLiteral("nope"));
    EXPECT_EQ(GatewayError("TIMEOUT", "chat.send timed out").text(), QStringLiteral("GatewayError(TIMEOUT): chat.send timed out"));
    EXPECT_EQ(errorText(std::make_exception_ptr(std::runtime_error("plain"))), QStringLiteral("plain"));
    EXPECT_EQ(errorText(std::make_exception_ptr(ArgumentError("bad"))), QStringLiteral("Invalid argument(s): bad"));
}

} // namespace

namespace {
// nested(3) gives "[[[]]]". With an object opener the innermost key has no value, so such text
// suits the nesting scan but not a parser.
QByteArray nested(int depth, const QByteArray &open = "[", const QByteArray &close = "]")
{
    return open.repeated(depth) + close.repeated(depth);
}
} // namespace

TEST(JsonReaders, NestingDeeperThanTheCapIsMalformed)
{
    // At the cap a document parses; one level more (or 60,000 more) is malformed for both readers,
    // without exhausting the stack.
    EXPECT_TRUE(json::tryParse(nested(json::kMaxDepth)).has_value());
    EXPECT_NO_THROW(json::parse(nested(json::kMaxDepth)));
    // The last document never closes its objects. It must still be reported as too deep and not as
    // cut short, so the depth has to be noticed before the end of the text is.
    for (const QByteArray &doc : {nested(json::kMaxDepth + 1), nested(60000),
                                  QByteArray(R"({"type":"req","params":{"x":)") + nested(60000) + "}}",
                                  QByteArray("{\"a\":").repeated(60000)}) {
        EXPECT_FALSE(json::tryParse(doc).has_value());
        try {
            json::parse(doc);
            ADD_FAILURE() << "parsed a document nested too deep";
        } catch (const VeltrioError &e) {
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QStringLiteral("nested deeper than")));
        }
    }
}

TEST(JsonReaders, NestingScanIgnoresBracketsInStrings)
{
    // Brackets inside strings, escaped quotes included, do not count as nesting.
    const QByteArray text = "[\"" + QByteArray("[{").repeated(1000) + "\\\"" + QByteArray("[").repeated(500) + "\"]";
    EXPECT_FALSE(json::nestedDeeperThan(text));
    EXPECT_TRUE(json::tryParse(text).has_value());
    // The text is ["\\"]: the backslash pair is complete, so the quote after it closes the string.
    // Taking that quote as escaped would leave the scan inside the string.
    EXPECT_FALSE(json::nestedDeeperThan("[\"\\\\\"]"));
    // Depth 3 against an explicit limit of 2.
    EXPECT_TRUE(json::nestedDeeperThan(nested(3, "{\"k\":", "}") , 2));
}
