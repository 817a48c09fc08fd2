/*
 * Pins down the JSON writer and readers by their exact output: the text of each value, the error
 * text and position for bad input, and the agreement of the readers that build a tree, keep key
 * order or keep parts as text. Round trips check writer and reader against each other. The budget
 * tests take dense documents from one shared list of shapes and find what a document is charged by
 * parsing it repeatedly. The address space is limited in a forked child, so the rest of the
 * program keeps its own. The last test feeds documents byte by byte and closes them wherever that
 * is possible.
 */
#include "core/json.hpp"
#include "core/json_budget.hpp"
#include "core/json_cut.hpp"
#include "core/json_partial.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>

#include <functional>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/checked.hpp"
#include <nlohmann/json.hpp>

namespace zolmi::core::json {
namespace {

// Joins `count` copies of `item` with commas between the brackets; a count of 0 gives just `open`
// and `close`. The reservation counts one comma per item, one more than is written: three zeros
// reserve 8 bytes for the 7 of `[0,0,0]`.
std::string repeat_in(std::string_view open, std::string_view item, std::size_t count, std::string_view close) {
    std::string text;
    text.reserve(open.size() + count * (item.size() + 1) + close.size());
    text += open;
    for (std::size_t k = 0; k < count; ++k) {
        if (k != 0) text += ',';
        text += item;
    }
    text += close;
    return text;
}

TEST(JsonText, FloatsAlwaysShowAFractionOrExponentInTheShortestForm) {
    struct Case {
        double value;
        const char* text;
    };
    // The pairs around each switch of notation matter most: 1e15 is still written out but 1e16
    // takes an exponent, and 0.00001 is written out but 0.000001 becomes `1e-6`. Values with no
    // JSON number (NaN and the infinities) become `null`.
    const Case cases[] = {
        {2.0, "2.0"},
        {16.0, "16.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-123.456, "-123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::nan(""), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(float_text(c.value), c.text) << c.text;
        EXPECT_EQ(to_text(Value(c.value)), c.text) << c.text;
        // The non-finite cases were written as `null`, which holds no number to read back.
        // Comparing doubles here treats -0.0 and 0.0 as equal, so the sign of zero rests on the
        // text checks above.
        if (std::isfinite(c.value)) {
            Result<Value> back = parse(c.text);
            ASSERT_TRUE(back) << c.text;
            EXPECT_EQ(back->get<double>(), c.value) << c.text;
        }
    }
}

TEST(JsonText, AnyFiniteDoubleReadsBackExactly) {
    // A fixed seed gives the same bit patterns on every run, so a failure can be repeated. Random
    // bits, unlike random values, spread over all exponents, subnormals included.
    std::mt19937_64 bits(20261216);
    for (int i = 0; i < 20000; ++i) {
        const double value = std::bit_cast<double>(bits());
        if (!std::isfinite(value)) continue;
        const std::string text = float_text(value);
        // Without a point or exponent the text would read back as an integer, and the kind of the
        // value would be lost even where its amount is right.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        Result<Value> back = parse(text);
        ASSERT_TRUE(back) << text;
        ASSERT_TRUE(back->is_number_float()) << text;
        // Bits are compared rather than values, so a lost sign on zero or an error in the last
        // place fails.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back->get<double>()), std::bit_cast<std::uint64_t>(value)) << text;
    }
}

TEST(JsonText, F32ValuesAreWrittenWithTheirOwnShortestDigits) {
    // Widened by a plain cast, 0.1f would show the digits of its exact value, 0.10000000149011612.
    // The widening has to yield a double whose shortest text is that of the float.
    EXPECT_EQ(to_text(Value(widen_f32(0.1f))), "0.1");
    EXPECT_EQ(to_text(Value(widen_f32(0.75f))), "0.75");
    EXPECT_EQ(to_text(Value(widen_f32(std::numeric_limits<float>::quiet_NaN()))), "null");
}

TEST(JsonText, IntegersAreExactAtBothEnds) {
    // Neither end survives a detour through double: 18446744073709551615 would round to
    // 18446744073709551616. The first also lies beyond the signed range, so it must stay unsigned.
    Value doc = Value::array({std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0});
    EXPECT_EQ(to_text(doc), "[18446744073709551615,-9223372036854775808,0]");
}

TEST(JsonText, GenericDocumentsSortKeysByBytesAndRecordsKeepTheirOrder) {
    Value doc;
    doc["b"] = 1;
    doc["\xC3\xA9"] = 2;  // é sorts after every ASCII key
    doc["a"] = 3;
    doc["B"] = 4;
    doc["_"] = 5;
    // The order follows unsigned byte values: B is 0x42, _ is 0x5F, a is 0x61, b is 0x62 and é
    // starts with 0xC3. Compared as signed chars, é would come first.
    EXPECT_EQ(to_text(doc), "{\"B\":4,\"_\":5,\"a\":3,\"b\":1,\"\xC3\xA9\":2}");

    OrderedValue record;
    record["phase"] = "idle";
    record["recording_id"] = nullptr;
    record["elapsed_ms"] = 5;
    EXPECT_EQ(to_text(record), "{\"phase\":\"idle\",\"recording_id\":null,\"elapsed_ms\":5}");
}

TEST(JsonText, StringsEscapeOnlyWhatJsonRequires) {
    // DEL, the slash and well-formed multi-byte characters pass through unescaped. In the C++
    // literal the space after `\x1f` is needed: without it the `d` would be taken as a third hex
    // digit.
    EXPECT_EQ(to_text(Value("q\"b\\n\nt\tc\x01\x1f d\x7f \xC3\xA9 \xF0\x9F\x98\x80 /")),
              "\"q\\\"b\\\\n\\nt\\tc\\u0001\\u001f d\x7f \xC3\xA9 \xF0\x9F\x98\x80 /\"");
    EXPECT_EQ(to_text(Value("\b\f\r")), "\"\\b\\f\\r\"");
    // A lone continuation byte and a truncated sequence cannot be written as
    // they are.
    EXPECT_EQ(to_text(Value("a\x80z\xC3")), "\"a\xEF\xBF\xBDz\xEF\xBF\xBD\"");
}

TEST(JsonText, PrettyFormUsesTwoSpacesAndCompactEmpties) {
    // An ordered document keeps the expected lines in the order they are assigned here; a generic
    // one would put `capture` first.
    OrderedValue doc;
    doc["events"] = OrderedValue::array();
    doc["sample_hz"] = 60;
    doc["capture"] = OrderedValue::object();
    doc["list"] = OrderedValue::array({1, OrderedValue::object({{"x", 0.5}, {"y", 1.0}}), OrderedValue::array()});
    EXPECT_EQ(to_pretty_text(doc),
              "{\n"
              "  \"events\": [],\n"
              "  \"sample_hz\": 60,\n"
              "  \"capture\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {\n"
              "      \"x\": 0.5,\n"
              "      \"y\": 1.0\n"
              "    },\n"
              "    []\n"
              "  ]\n"
              "}");
    // A top-level value gets neither indentation nor a final newline.
    EXPECT_EQ(to_pretty_text(Value::array()), "[]");
    EXPECT_EQ(to_pretty_text(Value(3)), "3");
    EXPECT_EQ(to_text(doc), "{\"events\":[],\"sample_hz\":60,\"capture\":{},\"list\":[1,{\"x\":0.5,\"y\":1.0},[]]}");
}

TEST(JsonParse, ReadsValuesWithTheirNumberKinds) {
    Result<Value> doc = parse(
        " {\"u\": 18446744073709551615, \"i\": -9223372036854775808, \"f\": 2.0, \"e\": 1e3,"
        " \"big\": 18446744073709551616, \"neg_zero\": -0, \"tiny\": 1e-400,"
        " \"s\": \"\\u00e9\\ud83d\\ude00\\/\\n\", \"l\": [true, false, null]}\n\t");
    ASSERT_TRUE(doc) << doc.error().to_string();
    EXPECT_TRUE((*doc)["u"].is_number_unsigned());
    EXPECT_EQ((*doc)["u"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_TRUE((*doc)["i"].is_number_integer());
    EXPECT_EQ((*doc)["i"].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_TRUE((*doc)["f"].is_number_float());
    EXPECT_TRUE((*doc)["e"].is_number_float());
    // 18446744073709551616 is one past the largest unsigned 64-bit integer, so it falls back to a
    // float instead of being refused or wrapping to 0.
    EXPECT_TRUE((*doc)["big"].is_number_float());
    // An integer cannot carry the sign of zero, so `-0` has to be read as a float to be written
    // back as `-0.0`.
    EXPECT_EQ(to_text((*doc)["neg_zero"]), "-0.0");
    // Too small a number is rounded to zero and accepted, while one too large, such as 1e400, is
    // refused as out of range.
    EXPECT_EQ(to_text((*doc)["tiny"]), "0.0");
    // The escaped pair d83d, de00 combines to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which
    // takes four bytes of UTF-8. Writing each half on its own would give invalid text.
    EXPECT_EQ((*doc)["s"].get<std::string>(), "\xC3\xA9\xF0\x9F\x98\x80/\n");
    EXPECT_EQ(to_text((*doc)["l"]), "[true,false,null]");
}

TEST(JsonParse, RefusesBadTextWithItsPosition) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\"phase\":\"idle\"}\n  {}", "trailing characters at line 2 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12x5\"", "invalid escape at line 1 column 6"},
        {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\xC3(\"", "invalid unicode code point at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"{\"a\":1,\"b\":{\"c\":1,\"c\":2}}", "duplicate field `c`"},
        {std::string(200, '['), "recursion limit exceeded at line 1 column 128"},
    };
    for (const Case& c : cases) {
        Result<Value> doc = parse(c.text);
        // This has to stop the test on failure, because the next line asks for an error that an
        // accepted document does not have.
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().to_string(), c.error) << c.text;
    }
}

TEST(JsonParse, AcceptsNestingUpToTheLimit) {
    // This is the accepting side of the limit: 127 levels are read, and the case of 200 brackets
    // above is refused at column 128, the first bracket too deep.
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(deep));
}

TEST(JsonParse, OrderedReadingKeepsTheKeysAsWritten) {
    auto value = json::parse_ordered(R"({"b":1,"a":{"d":[1,{"z":0,"y":1}],"c":2}})");
    ASSERT_TRUE(value);
    EXPECT_EQ(json::to_text(*value), R"({"b":1,"a":{"d":[1,{"z":0,"y":1}],"c":2}})");
    EXPECT_EQ(json::parse_ordered(R"({"a":1,"a":2})").error().to_string(), "duplicate field `a`");
    // Unclosed nesting this deep has to come back as an error; a reader recursing without a depth
    // limit could use up the stack.
    EXPECT_FALSE(json::parse_ordered(std::string(100'000, '[')));
    // A record equals a generic document of the same content, whatever the order.
    EXPECT_EQ(*value, CHECKED_VALUE(json::parse(R"({"a":{"c":2,"d":[1,{"y":1,"z":0}]},"b":1})")));
    EXPECT_NE(*value, CHECKED_VALUE(json::parse(R"({"a":1,"b":1})")));
}

TEST(JsonParse, RepeatedKeysAreNotedWithWhereTheyStand) {
    struct Case {
        std::string text;
        std::vector<std::string> path;
        std::string key;
    };
    // A path lists the keys from the root down to the object with the repeat, with array positions
    // as decimal text. In the last case the object is element 1 of `args`, giving `args`, `1`.
    // Only the first repeat is noted, though `args2` has one too, and equal values still count as
    // a repeat.
    const std::vector<Case> cases = {
        {R"({"id":1,"id":2})", {}, "id"},
        {R"({"args":{"settings":{"n":1,"n":2}}})", {"args", "settings"}, "n"},
        {R"({"args":[0,{"k":1,"k":1}],"args2":{"x":1,"x":2}})", {"args", "1"}, "k"},
    };
    for (const auto& c : cases) {
        std::optional<json::RepeatedKey> repeated;
        // Here a repeated key does not fail the parse: the document is returned and the repeat is
        // reported beside it.
        ASSERT_TRUE(json::parse_noting_repeats(c.text, repeated)) << c.text;
        ASSERT_TRUE(repeated) << c.text;
        EXPECT_EQ(repeated->path, c.path) << c.text;
        EXPECT_EQ(repeated->key, c.key) << c.text;
    }
    std::optional<json::RepeatedKey> none;
    // The same key at two depths belongs to two objects and is no repeat.
    ASSERT_TRUE(json::parse_noting_repeats(R"({"a":{"a":1}})", none));
    EXPECT_FALSE(none);
    // Large objects are checked as well (their keys go through a set).
    std::string many = "{";
    // Each member ends in a comma, so the text is completed by one more member: `k17` was already
    // written, `last` was not.
    for (int k = 0; k < 5000; ++k) many += "\"k" + std::to_string(k) + "\":0,";
    EXPECT_FALSE(json::parse(many + "\"k17\":1}"));
    EXPECT_TRUE(json::parse(many + "\"last\":1}"));
}

TEST(JsonParse, WrittenTextReadsBackToTheSameDocument) {
    Value doc = {{"moments", {{{"timestamp_ms", 1000}, {"reason", "a \"quoted\"\ttab"}, {"x", 0.5}}}},
                 {"schemaVersion", 2},
                 {"empty", Value::object()},
                 {"neg", -3}};
    for (const std::string& text : {to_text(doc), to_pretty_text(doc)}) {
        Result<Value> back = parse(text);
        ASSERT_TRUE(back) << text;
        // The library compares numbers by value across its signed and unsigned kinds, so 1000
        // matches whichever of the two the reader chooses.
        EXPECT_EQ(*back, doc);
    }
}

// The densest shapes: a value for every two or three bytes of text.
struct DenseShape {
    // Shown in failure messages to tell which shape broke.
    const char* name;
    std::function<std::string(std::size_t)> text;  // a document of that many elements
};
// The list is built on first use and shared by reference. Its order matters: the address space
// test takes the first entry as the densest values and the last as the densest members, so new
// shapes belong in between.
const std::vector<DenseShape>& dense_shapes() {
    static const std::vector<DenseShape> shapes = {
        {"zeros", [](std::size_t n) { return repeat_in("[", "0", n, "]"); }},
        {"empty arrays", [](std::size_t n) { return repeat_in("[", "[]", n, "]"); }},
        {"empty objects", [](std::size_t n) { return repeat_in("[", "{}", n, "]"); }},
        {"empty strings", [](std::size_t n) { return repeat_in("[", "\"\"", n, "]"); }},
        {"members", [](std::size_t n) {
             std::string text = "{";
             for (std::size_t k = 0; k < n; ++k) {
                 if (k != 0) text += ',';
                 // Keys are counted up so that none repeats; otherwise the reader would refuse the
                 // document for a duplicate field and the budget would go untested. Three elements
                 // give `{"0":0,"1":0,"2":0}`.
                 text += '"' + std::to_string(k) + "\":0";
             }
             return text + "}";
         }},
    };
    return shapes;
}

TEST(JsonBudget, ADocumentPastItsBudgetIsRefusedAndOneWithinItIsRead) {
    for (const DenseShape& shape : dense_shapes()) {
        const std::string text = shape.text(2'000);
        EXPECT_TRUE(parse(text)) << shape.name;
        // 2,000 elements and the container around them make 2,001 values, and a budget of exactly
        // that is enough. Member keys do not count as values, or the last shape would fail here.
        EXPECT_TRUE(parse(text, Budget{.max_nodes = 2'001, .max_bytes = 16 << 20})) << shape.name;
        // Each budget is tight in one way only. The first is a single value short; the second
        // leaves ample values but about 10 bytes an element, less than the 16 the library's value
        // takes on a 64-bit platform.
        for (const Budget& tight : {Budget{.max_nodes = 2'000, .max_bytes = 16 << 20},
                                    Budget{.max_nodes = 1'000'000, .max_bytes = 20'000}}) {
            Result<Value> generic = parse(text, tight);
            ASSERT_FALSE(generic) << shape.name;
            EXPECT_TRUE(generic.error().to_string().starts_with("document too large: ")) << generic.error().to_string();
            EXPECT_FALSE(parse_ordered(text, tight)) << shape.name;
            std::optional<RepeatedKey> repeated;
            EXPECT_FALSE(parse_noting_repeats(text, repeated, tight)) << shape.name;
        }
    }
    // One long string is counted by its length.
    const std::string long_text = "\"" + std::string(1 << 20, 'a') + "\"";
    // The string is one value, so only bytes can decide. Its characters alone fill the 1 MiB
    // budget, and what is charged beyond them tips it over.
    EXPECT_FALSE(parse(long_text, Budget{.max_nodes = 10, .max_bytes = 1 << 20}));
    EXPECT_TRUE(parse(long_text, Budget{.max_nodes = 10, .max_bytes = 2 << 20}));
}

// Reading in part must be invisible in what is written: every text is
// accepted or refused exactly as the tree reader does (same error, same
// budget), and what it accepts writes out byte for byte as the built tree.
TEST(JsonPartial, ReadsAndRefusesExactlyAsTheTreeReaderAndWritesTheSameText) {
    const Shape whole{.whole = true};
    // The shapes name no member, one whole member, and a nested path beside a whole member. The
    // texts below use these same keys, so built parts and parts kept as text meet in one document,
    // also where the bad or repeated key lies.
    const Shape shapes[] = {
        {},
        {.members = {{"a", whole}}},
        {.members = {{"b", {.members = {{"c", whole}}}}, {"l", whole}}},
    };
    std::vector<std::string> texts = {
        // Documents: keys out of byte order at every depth, escapes that
        // are written back otherwise, every number kind, invalid UTF-8 escaped.
        R"({"z":1,"a":{"y":[1,{"q":0,"p":"\u00e9\/\n"}],"b":true},"m":null})",
        R"({"b":{"c":{"e":2,"d":1},"x":[3,2]},"a":[{"k":-0,"j":1e-400,"i":1.50,"h":18446744073709551616}]})",
        R"([{"\u0000":1," ":2,"\"":3},"s\\\"",-9223372036854775808,18446744073709551615,1E2,0.1e1])",
        "  {\"l\": [ 1 , 2 ] ,\n \"a\" : { } , \"b\" : [ ] }  ",
        R"({"ab":1,"a":2,"b\u0000":3,"b":4})",
        "\"text\"", "12", "null", "[]", "{}", "\"\xC3\xA9\xF0\x9F\x98\x80\"",
        // Refused documents, each with the reader's own text.
        "", "x", "{} x", "[1,]", "[1 2]", "[", "{", "{1:2}", "{\"a\" 1}", "{\"a\":1,}", "\"abc", "\"a\nb\"",
        "\"\\x\"", "\"\\ud800\"", "\"\xC3(\"", "{\"\xC3(\":1}", "nulx", "01", "-x", "1.e5", "1e400",
        "{\"a\":[1e400]}", "{\"a\":1,\"b\":{\"c\":1,\"c\":2}}", "{\"b\":1,\"a\":2,\"b\":3}",
        std::string(200, '['), std::string(127, '[') + std::string(127, ']'),
    };
    // A repeated key among more members than are searched one by one.
    std::string many = "{";
    // Keys run down from 40 to 1, so the writer has to reorder them, and by bytes: `10` comes
    // before `2`. Each value holds its key's number, so a value that ends up under the wrong key
    // shows in the text.
    for (int k = 40; k > 0; --k) many += "\"" + std::to_string(k) + "\":[" + std::to_string(k) + "],";
    texts.push_back(many + "\"7\":0}");
    texts.push_back(many + "\"0\":0}");
    for (const DenseShape& dense : dense_shapes()) texts.push_back(dense.text(2'000));

    // The second budget is one value short for the dense shapes and the third is short of bytes
    // for them, so refusals for size are compared as well as syntax errors.
    const Budget budgets[] = {Budget::for_text(1 << 20), Budget{.max_nodes = 2'000, .max_bytes = 16 << 20},
                              Budget{.max_nodes = 1'000'000, .max_bytes = 20'000}};
    for (const std::string& text : texts) {
        for (const Budget& budget : budgets) {
            const Result<Value> tree = parse(text, budget);
            std::vector<Result<Value>> partial;
            partial.push_back(parse_as_text(text, budget));
            for (const Shape& shape : shapes) partial.push_back(parse_shaped(text, shape, budget));
            for (const Result<Value>& read : partial) {
                // Both sides must agree before either is opened: the branches below take a value
                // or an error from both.
                ASSERT_EQ(read.has_value(), tree.has_value()) << text;
                if (tree) {
                    EXPECT_EQ(to_text(*read), to_text(*tree)) << text;
                } else {
                    EXPECT_EQ(read.error().to_string(), tree.error().to_string()) << text;
                }
            }
        }
    }
}

TEST(JsonPartial, BuildsOnlyWhatTheShapeNamesAndRecordsCarryTheTextAsItIs) {
    const std::string text = R"({"big":{"y":[1,2],"x":0},"keep":{"inner":{"v":1},"n":2,"list":[1]},"s":"t"})";
    // The shape names the path `keep`, `inner` and asks for everything under it. Containers off
    // that path stay text, while plain scalars such as `n` and `s` are still read as values.
    const Value shaped = parse_shaped(text, {.members = {{"keep", {.members = {{"inner", {.whole = true}}}}}}}).value();
    EXPECT_TRUE(is_text_node(shaped["big"]));
    EXPECT_EQ(shaped["keep"]["inner"]["v"], 1);
    EXPECT_EQ(shaped["keep"]["n"], 2);
    EXPECT_TRUE(is_text_node(shaped["keep"]["list"]));
    EXPECT_EQ(shaped["s"], "t");
    // Holding bytes is not enough to count as a text node.
    EXPECT_FALSE(is_text_node(Value::binary({1, 2})));

    // Placed in a record, the text is written where the record puts it.
    OrderedValue record = OrderedValue::object();
    record["z_first"] = 1;
    // The value passes from a generic document into an ordered one and has to remain a text node
    // on the way. Its own keys were put in order and its spaces dropped, while the record keeps
    // `z_first` ahead of `doc`.
    record["doc"] = parse_as_text(R"({"b":[ 1 ],"a":"x"})").value();
    EXPECT_TRUE(is_text_node(record["doc"]));
    EXPECT_EQ(to_text(record), R"({"z_first":1,"doc":{"a":"x","b":[1]}})");
}

// The smallest byte budget that reads the text: the parser's estimate.
std::size_t estimated_bytes(std::string_view text) {
    // Halves the range with `low` as a budget that refuses and `high` as one that reads, until
    // they are neighbours, which takes 32 parses from 4 GiB. The text must be valid and need no
    // more than that: if every parse failed, the starting `high` would come back untested.
    std::size_t low = 0;
    std::size_t high = std::size_t{1} << 32;
    while (high - low > 1) {
        // The node limit of the parse below is far out of reach, so bytes alone decide which end
        // moves.
        const std::size_t mid = low + (high - low) / 2;
        (parse(text, Budget{.max_nodes = std::size_t{1} << 40, .max_bytes = mid}) ? high : low) = mid;
    }
    return high;
}

// The budget is worth only as much as its estimate: a tree it lets through
// holds no more heap than it was charged for.
TEST(JsonBudget, TheEstimateCoversTheHeapATreeHolds) {
    const auto in_use = [] {
        const struct mallinfo2 info = mallinfo2();
        // Blocks the allocator maps directly are not part of `uordblks`; a large array's storage
        // may be one of them, so both figures are added.
        return info.uordblks + info.hblkhd;
    };
    for (const DenseShape& shape : dense_shapes()) {
        const std::string text = shape.text(2'000);
        const std::size_t estimate = estimated_bytes(text);
        // 4,000 values leave room for the 2,001 of a shape, so the byte estimate is the only limit
        // at work, with nothing to spare.
        const Budget budget{.max_nodes = 4'000, .max_bytes = estimate};
        // Taken once the text exists, so that the difference measured later is the tree and not
        // the document it came from.
        const std::size_t before = in_use();
        Result<Value> generic = parse(text, budget);
        ASSERT_TRUE(generic) << shape.name;
        EXPECT_LE(in_use() - before, estimate) << shape.name;
        // The first tree must be gone before the second is measured, or both would be held against
        // one estimate. That estimate comes from the generic reader and has to cover the ordered
        // tree as well.
        generic = Value();
        Result<OrderedValue> ordered = parse_ordered(text, budget);
        ASSERT_TRUE(ordered) << shape.name;
        EXPECT_LE(in_use() - before, estimate) << shape.name;
    }
}

// With the address space of a small machine, no document aborts the reader:
// the densest ones just inside the default budget (2 Mi values, 128 MiB) and
// the 300 MB array that once ran the allocator dry while its tree was being
// freed are read or refused, whatever this test program has used already.
TEST(JsonBudget, NoDocumentAbortsTheReaderInATwoGigabyteAddressSpace) {
    constexpr std::size_t kDefaultValues = std::size_t{2} << 20;
    constexpr std::size_t kDefaultBytes = std::size_t{128} << 20;
    // The limit would bind the whole test program for good, so only a child takes it on. The child
    // reports by exit code: 10 if the limit could not be set, 11 if the huge array was read, 12 if
    // a refusal had another cause. It leaves through `_exit`, which skips the exit handlers and
    // buffered output inherited from the parent.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const rlimit limit{.rlim_cur = rlim_t{2} << 30, .rlim_max = rlim_t{2} << 30};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(10);
        // The shapes of the densest values and of the densest members.
        for (const DenseShape& shape : {dense_shapes().front(), dense_shapes().back()}) {
            constexpr std::size_t kSample = 4'096;
            // The charge for one element is measured on a small sample and scaled up, so the full
            // document need not be parsed again and again to find its size.
            const double per_element = static_cast<double>(estimated_bytes(shape.text(kSample))) / kSample;
            // The smaller of two bounds: the value limit less the container and one to spare, or
            // 99% of the byte limit. At 64 bytes an element, for example, the bytes allow
            // 2,076,180 elements, fewer than the 2,097,150 the value limit allows.
            const auto inside = static_cast<std::size_t>(
                std::min(static_cast<double>(kDefaultValues - 2), 0.99 * kDefaultBytes / per_element));
            // Read, or refused where this process has used most of its
            // address space already (the budget then shrinks to what is
            // left): a refusal either way, never an abort.
            std::string text;
            try {
                text = shape.text(inside);
            } catch (const std::bad_alloc&) {
                continue;  // no room for the text itself here: nothing to read
            }
            Result<Value> read = parse(text);
            if (!read && !read.error().to_string().starts_with("document too large: ")) _exit(12);
        }
        std::string huge;
        try {
            // Filled with commas first and edited in place, so no second buffer is needed. The
            // length is odd: zeros take the odd positions and the closing bracket the last, even
            // one, as in the 7 bytes of `[0,0,0]`. That makes 150,000,000 values.
            huge.assign(300'000'001, ',');
        } catch (const std::bad_alloc&) {
            _exit(0);  // no room for the text itself here
        }
        for (std::size_t k = 1; k < huge.size(); k += 2) huge[k] = '0';
        huge.front() = '[';
        huge.back() = ']';
        // The values alone would need 2.4 GB at 16 bytes each, more than the whole address space,
        // so both readers have to refuse.
        if (parse(huge) || parse_ordered(huge)) _exit(11);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that aborts ends by a signal and has no exit code, so this is checked before the
    // code is looked at.
    ASSERT_TRUE(WIFEXITED(status)) << "the reader died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A text cut anywhere and closed where it was found closable reads back as
// JSON, and such a point is never more than a token away: a line cut short
// at the program's end stays one JSON value.
// Every scalar of a parsed document, as JSON text.
void scalars_of(const nlohmann::json& value, std::set<std::string>& out) {
    if (value.is_structured()) {
        for (const auto& item : value) scalars_of(item, out);
        if (value.is_object()) {
            // Keys are collected as strings too, so a key cut short is noticed like any other
            // value.
            for (const auto& [key, item] : value.items()) out.insert(nlohmann::json(key).dump());
        }
        return;
    }
    // Both documents compared go through this same writer, so spelling does not matter: `12e3`
    // matches itself, while `12`, left by a cut before the `e`, is a different entry.
    out.insert(value.dump());
}

// A text closed where it was cut is JSON, and holds only values the writer
// wrote whole: a number or string cut short would be read as a value it never was.
TEST(JsonTextInProgress, EveryClosablePrefixClosesIntoValidJsonWithNoValueCutShort) {
    const std::string documents[] = {
        R"({"id":1,"ok":{"a":[1,-2.5e+3,true,false,null],"b":{"c":"x\"y\\z\u0041\ud83d\ude00","d":[]},"e":{}}})",
        "{\"id\":\"k\",\"ok\":[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 caf\xc3\xa9\",[[[0]]],{\"\":\"\"},123456789]}",
        R"([ {"k" : [ 1 , 2 ] } , "s" ])",
        R"({"id":2,"ok":[{"t":767241,"x":-0.5},{"t":767242,"x":12e3}]})",
    };
    for (const std::string& document : documents) {
        SCOPED_TRACE(document);
        ASSERT_TRUE(parse(document));
        std::set<std::string> written;
        scalars_of(nlohmann::json::parse(document), written);
        // One object follows the whole document. At each step it has been fed exactly the first
        // `cut` bytes, one new byte a step, so tokens, escapes and multi-byte characters are all
        // split.
        TextInProgress text;
        std::size_t since_closable = 0;
        for (std::size_t cut = 0; cut <= document.size(); ++cut) {
            if (cut > 0) text.feed(document.substr(cut - 1, 1));
            const std::string_view rest = std::string_view(document).substr(cut);
            // What follows decides whether a token is finished: after `12` the cut is fine before
            // a comma but not before `e3`. The answer given without the rest may be more cautious,
            // but never more generous, as checked below.
            const bool closable = text.closable_before(rest);
            EXPECT_EQ(text.bytes_to_closable(rest) == 0, closable) << "at " << cut;
            EXPECT_TRUE(closable || !text.closable()) << "at " << cut;
            since_closable = closable ? 0 : since_closable + 1;
            // The longest stretch here: the longest string and what leads to it.
            EXPECT_LE(since_closable, 48u) << "at " << cut;
            // At 0 nothing has been written, and closing nothing gives no JSON value.
            if (!closable || cut == 0) continue;
            // Closing down to depth 0 ends all open containers, so `{"id":2` becomes `{"id":2}`.
            const std::string closed = document.substr(0, cut) + text.closing(0);
            ASSERT_TRUE(parse(closed)) << "at " << cut << ": " << closed;
            std::set<std::string> kept;
            scalars_of(nlohmann::json::parse(closed), kept);
            for (const std::string& value : kept) EXPECT_TRUE(written.contains(value)) << "at " << cut << ": " << value;
            // Closing down to depth 1 leaves the outermost container open, so `{"id":2` can go on
            // with `,"err":1}`. The comma is added only if that container already holds something,
            // since `{,` is no JSON. The added key must not occur at the top of a document here,
            // or the parse would refuse it as a duplicate.
            if (text.depth() >= 1) {
                // Kept open at the top, a member or element can be added.
                const std::string added = document.substr(0, cut) + text.closing(1) +
                                          (text.holds_values(1) ? "," : "") +
                                          (document[0] == '{' ? R"("err":1})" : "1]");
                EXPECT_TRUE(parse(added)) << "at " << cut << ": " << added;
            }
        }
        // With the last bracket fed, the text is complete without a look at what follows, and no
        // container is open.
        EXPECT_TRUE(text.closable());
        EXPECT_EQ(text.depth(), 0u);
    }
}

}  // namespace
}  // namespace zolmi::core::json
