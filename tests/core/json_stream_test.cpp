#include "core/json_stream.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_budget.hpp"
#include "core/json_partial.hpp"

namespace zolmi::core::json {
namespace {

// The text behind a descriptor, read from its start.
class MemoryFile {
public:
    explicit MemoryFile(std::string_view text) : fd_(::memfd_create("json-stream-test", 0)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~MemoryFile() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// "" when the whole text is one value the reader passes over, else its error.
std::string stream_verdict(StreamReader& in) {
    try {
        in.skip_value();
        in.finish();
        return "";
    } catch (const StreamError& e) {
        return e.what();
    }
}

// What the tree reader says of the same text, repeated keys aside (the
// stream reader does not look for them in values it passes over).
std::string tree_verdict(std::string_view text) {
    std::optional<RepeatedKey> repeated;
    auto tree = parse_noting_repeats(text, repeated, Budget{.max_nodes = 1u << 30, .max_bytes = std::size_t{1} << 40});
    return tree ? "" : tree.error().to_string();
}

const std::vector<std::string>& stream_cases() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out = {
            // Accepted: every kind, escapes, numbers at the edges, white space.
            R"({"z":1,"a":{"y":[1,{"q":0,"p":"\u00e9\/\n\ud83d\ude00"}],"b":true},"m":null})",
            R"([-0, 1e-400, 1.50, 18446744073709551616, -9223372036854775809, 1E2, 0.1e+1, 12e-0])",
            // Floats the writer keeps as they stand and ones it spells otherwise.
            R"([0.0, -0.0, 0.10, 100.0, 100.00, 10.01, 0.00001, 0.000001, -0.00012, 123456789012345.6,
                1234567890123456.7, 12345678901234567.0, 0.123456789012345, 0.1234567890123456, 1.0, 9007199254740993.0,
                1e22, 0.30000000000000004, 5.0e-324])",
            "  {\"l\": [ 1 , 2 ] ,\n \"a\" : { } , \"b\" : [ ] }  \r\n\t",
            "\"\xC3\xA9\xF0\x9F\x98\x80 caf\xE2\x82\xAC\"", "12", "null", "true", "false", "[]", "{}",
            R"({"a":1,"a":2})",  // a repeated key: the tree reader notes it, neither refuses
            std::string(127, '[') + std::string(127, ']'),
            "[" + std::string(400, '1') + "]",  // a long integer reads as a float
            "[0." + std::string(400, '0') + "1]",
            // Refused, each with the parser's text and position.
            "", "   ", "x", "\xEF\xBB\xBF{}", "{} x", "{\"phase\":\"idle\"}\n  {}", "[1,]", "[1 2]", "[", "[1,", "{",
            "{1:2}", "{\"a\" 1}", "{\"a\"", "{\"a\":1 \"b\":2}", "{\"a\":1,}", "{\"a\":1,2}", "\"abc", "\"a\nb\"",
            "\"\\x\"", "\"\\u12x5\"", "\"\\u12\"", "\"\\ud800\"", "\"\\ud800\\u0041\"", "\"\\udc00\"", "\"\xC3(\"",
            "{\"\xC3(\":1}", "\"\xED\xA0\x80\"", "\"\xC0\xAF\"", "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "nul",
            "nulx", "tru", "fals", "01", "-", "-x", "1.", "1.e5", "1e", "1e+x", "1e400", "-1e400",
            "[" + std::string(400, '9') + "]", "{\"a\":[1e400]}", std::string(200, '['),
            std::string("{}\0", 3), std::string("[\"a\0\"]", 6), "[1]]", "{\"a\":1}}",
        };
        return out;
    }();
    return texts;
}

TEST(JsonStream, PassesOverExactlyWhatTheTreeReaderAcceptsWithItsTexts) {
    for (const std::string& text : stream_cases()) {
        const std::string expected = tree_verdict(text);
        StreamReader in_memory{std::string_view(text)};
        EXPECT_EQ(stream_verdict(in_memory), expected) << text;
        // Read from a file in pieces of every small size, so every token
        // spans a boundary somewhere.
        for (const std::size_t piece : {1, 2, 3, 5, 4096}) {
            MemoryFile file(text);
            StreamReader from_file(file.fd(), 1 << 20, piece);
            EXPECT_EQ(stream_verdict(from_file), expected) << text << " in pieces of " << piece;
        }
    }
}

TEST(JsonStream, HandsOverKeptValuesAsTheirTextAndKeysDecoded) {
    const std::string text =
        "{\"skip\": [1, {\"x\": \"\\\"]}\"}], \"k\\u00e9y\" : {\"a\": [1, 2.5, \"\xC3\xA9\"]} ,\n\"last\": 7}";
    for (const std::size_t piece : {1, 3, 4096}) {
        SCOPED_TRACE(piece);
        MemoryFile file(text);
        StreamReader in(file.fd(), 1 << 20, piece);
        in.begin_object();
        std::vector<std::string> keys;
        std::vector<std::string> kept;
        for (bool first = true;; first = false) {
            auto key = in.member_key(first);
            if (!key) break;
            keys.push_back(*key);
            in.member_colon();
            if (*key == "skip") {
                in.skip_value();
            } else {
                kept.push_back(in.value_text(64));
            }
        }
        in.finish();
        EXPECT_EQ(keys, (std::vector<std::string>{"skip", "k\xC3\xA9y", "last"}));
        EXPECT_EQ(kept, (std::vector<std::string>{"{\"a\": [1, 2.5, \"\xC3\xA9\"]}", "7"}));
    }
}

TEST(JsonStream, CapsTheFileAndEachValueHandedOver) {
    const std::string text = "[\"" + std::string(100, 'a') + "\"]   ";
    {
        // The whole text fits exactly; one byte less does not.
        MemoryFile file(text);
        StreamReader in(file.fd(), text.size(), 7);
        EXPECT_EQ(stream_verdict(in), "");
        MemoryFile shorter(text);
        StreamReader capped(shorter.fd(), text.size() - 1, 7);
        EXPECT_EQ(stream_verdict(capped), "file is larger than " + std::to_string(text.size() - 1) + " bytes");
    }
    for (const std::size_t piece : {5, 4096}) {
        MemoryFile file(text);
        StreamReader in(file.fd(), 1 << 20, piece);
        in.begin_array();
        ASSERT_TRUE(in.next_element(true));
        try {
            (void)in.value_text(50);
            ADD_FAILURE() << "a value past its cap was handed over";
        } catch (const StreamError& e) {
            EXPECT_TRUE(std::string_view(e.what()).starts_with("document too large: more than 50 bytes of text"))
                << e.what();
        }
    }
    StreamReader fits{std::string_view(text)};
    fits.begin_array();
    ASSERT_TRUE(fits.next_element(true));
    EXPECT_EQ(fits.value_text(102).size(), 102u);
}

TEST(JsonStream, ShapedAndTextReadingsFromAFileGiveWhatTheTextReadersGive) {
    const Shape whole{.whole = true};
    const Shape shapes[] = {
        {},
        {.members = {{"a", whole}}},
        {.members = {{"b", {.members = {{"c", whole}}}}, {"z", whole}}},
    };
    std::vector<std::string> texts = stream_cases();
    for (const char* text : {
             R"({"z":1,"a":{"y":[1,{"q":0,"p":"\u00e9\/\n"}],"b":true},"m":null})",
             R"({"b":{"c":{"e":2,"d":1},"x":[3,2]},"a":[{"k":-0,"j":1e-400,"i":1.50,"h":18446744073709551616}]})",
             R"([{"\u0000":1," ":2,"\"":3},"s\\\"",-9223372036854775808,18446744073709551615,1E2,0.1e1])",
             R"({"ab":1,"a":2,"b\u0000":3,"b":4})",
             "{\"a\":1,\"b\":{\"c\":1,\"c\":2}}",
             "{\"b\":1,\"a\":2,\"b\":3}",
         }) {
        texts.emplace_back(text);
    }
    const Budget budgets[] = {Budget::for_text(1 << 20), Budget{.max_nodes = 20, .max_bytes = 16 << 20},
                              Budget{.max_nodes = 1'000'000, .max_bytes = 700}};
    const auto streamed = [](const std::string& text, const std::function<Value(StreamReader&)>& read) {
        MemoryFile file(text);
        StreamReader in(file.fd(), 1 << 20, 3);
        try {
            return Result<Value>(read(in));
        } catch (const StreamError& e) {
            return Result<Value>(fail(e.what()));
        }
    };
    for (const std::string& text : texts) {
        for (const Budget& budget : budgets) {
            const Result<Value> as_text = parse_as_text(text, budget);
            const Result<Value> from_file = streamed(text, [&](StreamReader& in) { return read_as_text(in, budget); });
            ASSERT_EQ(from_file.has_value(), as_text.has_value()) << text;
            if (as_text) {
                EXPECT_EQ(to_text(*from_file), to_text(*as_text)) << text;
                EXPECT_EQ(is_text_node(*from_file), is_text_node(*as_text)) << text;
            } else {
                EXPECT_EQ(from_file.error().to_string(), as_text.error().to_string()) << text;
            }
            for (const Shape& shape : shapes) {
                const Result<Value> in_memory = parse_shaped(text, shape, budget);
                const Result<Value> shaped =
                    streamed(text, [&](StreamReader& in) { return read_shaped(in, shape, budget); });
                ASSERT_EQ(shaped.has_value(), in_memory.has_value()) << text;
                if (in_memory) {
                    EXPECT_EQ(to_text(*shaped), to_text(*in_memory)) << text;
                    // The same members built, the same kept as text.
                    EXPECT_EQ(*shaped, *in_memory) << text;
                } else {
                    EXPECT_EQ(shaped.error().to_string(), in_memory.error().to_string()) << text;
                }
            }
        }
    }
}

// Documents at the edges of the reader's quick paths: tokens it checks
// where they stand in its window, handed to the careful reading when they
// reach the window's end, need decoding or are malformed.
const std::vector<std::string>& edge_cases() {
    static const std::vector<std::string> texts = [] {
        const std::string kTail = " and then enough text to fill a block or two";
        std::vector<std::string> out = {
            // Strings written as they stand, and ones that are not.
            R"(["", "a", "plain text of some length", "\u0041", "a\"b", "\\", "\/", "tab\there", "\u0000", "x\u001f"])",
            "[\"\x7F\", \"caf\xC3\xA9\", \"\xE2\x82\xAC\xF0\x9F\x98\x80\", \"\xC3\xA9\\n\xC3\xA9\", \"end\xF0\x9F\x98\x80\"]",
            "[\"a\x01\"]", "[\"\x1F\"]", "[\"ok\", \"\xC3\"]", "[\"\xC3\"]", "\"\xE2\x82\"", "[\"\xE0\x80\xAF\"]",
            "[\"\xED\xA0\x80 x\"]", "[\"\xF8\x88\x80\x80\x80\"]", "[\"\x80\"]", "[\"a\\u00e9\\ud83d\\ude00b\"]",
            "[\"unterminated", "[\"escape at the end\\", "[\"\\u00", "[\"a\\qb\"]",
            // The same inside and past the first sixteen bytes of a string.
            "[\"0123456789abcdefghij\\n" + kTail + "\", \"0123456789abcdefghij\xC3\xA9" + kTail + "\", \"ab\x7F\x7F" + kTail + "\"]",
            "[\"0123\x01" + kTail + "\"]", "[\"0123456789abcdefghij\xC3" + kTail + "\"]", "[\"0123\xFF" + kTail + "\"]",
            "[\"" + kTail + "\\u0041" + kTail + "\"]", "[\"" + kTail + "\xF0\x9F\x98\x80" + kTail + "\"]",
            "{\"0123456789abcdefghij\\u0041" + kTail + "\":1,\"0123456789abcdefghijA" + kTail + "\":2}",
            "{\"0123456789abcdefghijB" + kTail + "\":1,\"0123456789abcdefghijA" + kTail + "\":2}",
            // Keys: written as they stand or decoded, in order or not,
            // repeated as written or through an escape, among few or many.
            R"({"b":1,"a":2,"\u0063":3})", R"({"a":1,"\u0061":2})", R"({"\u0061":1,"a":2})",
            "{\"\xC3\xA9\":1,\"z\":2,\"\\n\":3,\" \":4,\"\":5}", R"({"ab":{"b":[{"y":1,"x":2}],"a":null},"a":0})",
            R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k17":17,"\u006b3":0})",
            R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k10":10,"k11":11,"k12":12,"k13":13,"k14":14,"k15":15,"k16":16,"k0":17,"\u006b":0})",
            "{\"a\x01\":1}", "{\"\xC3\":1}", "{\"a\":1, \"b\"", "{\"a\" :\n 1 , \"b\":}",
            // Numbers at the ends of their kinds and ranges.
            R"([0, -0, -0.0, 7, -7, 999999999999999999, -999999999999999999, 1000000000000000000])",
            R"([9223372036854775807, 9223372036854775808, -9223372036854775808, -9223372036854775809])",
            R"([18446744073709551615, 18446744073709551616, 99999999999999999999, -18446744073709551616])",
            R"([0.5, 0.003, 1.001, 1.10, 10.0, 0.00001, 0.000001, 123456789012345.6, 1234567890123456.7, 0.1e1])",
            R"([1e308, 1.7976931348623157e308, 2.2250738585072014e-308, 4.9e-324, 1e-400, -1e-400, 1E+2, 1e-0])",
            "[1e309]", "[-1.8e308]", "[" + std::string(299, '7') + "]", "[" + std::string(300, '7') + "]",
            "[-" + std::string(299, '7') + "]", "[0." + std::string(298, '5') + "]", "[" + std::string(310, '9') + "]",
            "1", "-1", "0.5", "123456789", "[1.]", "[1.5.3]", "[01]", "[-01]", "[--1]", "[-]", "[1e]", "[.5]", "[+1]",
            "[1,-]", "[2 ,3]", "{\"a\":1}", "{\"a\":-2.5}", "[1.5e3x]",
            // Literals whole, cut short or run on.
            "[null,true,false]", "null", "[nul]", "[nulll]", "[tru]", "[fals ]", "[n", "true1",
            // White space of every length and kind between tokens.
            "[1," + std::string(1, ' ') + "2," + std::string(7, ' ') + "3," + std::string(8, ' ') + "4," +
                std::string(9, ' ') + "5," + std::string(17, ' ') + "6," + std::string(40, ' ') + "7]",
            "{\r\n\t\"a\" \t:\r\n [\n\n\n  1\n ,\t2 ]\n}\n\n",
            "[" + std::string(40, '\t') + "1,\r\n\t\t \t\t \t\t \t\t \t\t \t\t \r\n2]" + std::string(37, '\r'),
            // An error far down a pretty document, its line and column counted
            // across many windows.
            "[\n" + [] {
                std::string lines;
                for (int i = 0; i < 300; ++i) lines += "  {\"frame\": " + std::to_string(i) + ", \"x\": 0.5},\n";
                return lines;
            }() + "    x\n]",
            "\n\n\r\n   \n" + std::string(13, ' ') + "{\"a\": [1,\n\n        2,,]}",
        };
        // A value whose compact text is longer than the writer's steps, with
        // an object that is put in order when it closes.
        std::string big = "{\"z\":[";
        for (int i = 0; i < 12000; ++i) big += (i == 0 ? "" : ", ") + std::string("\"entry ") + std::to_string(i) + "\"";
        big += "],\"a\":{\"y\":\"" + std::string(70000, 'q') + "\",\"b\":[1.50,2]}}";
        out.push_back(std::move(big));
        return out;
    }();
    return texts;
}

TEST(JsonStream, PassesOverTheQuickPathsEdgesAsTheTreeReaderDoes) {
    for (const std::string& text : edge_cases()) {
        const std::string expected = tree_verdict(text);
        StreamReader in_memory{std::string_view(text)};
        EXPECT_EQ(stream_verdict(in_memory), expected) << text;
        for (const std::size_t piece : {1, 2, 3, 7, 4096}) {
            MemoryFile file(text);
            StreamReader from_file(file.fd(), 1 << 20, piece);
            EXPECT_EQ(stream_verdict(from_file), expected) << text << " in pieces of " << piece;
        }
    }
}

// "=" and the compact text, or the error.
std::string compact_verdict(StreamReader& in, const Budget& budget) {
    try {
        in.count_against(budget);
        std::vector<std::uint8_t> out = {'='};
        in.compact_value(out);
        in.finish();
        return std::string(out.begin(), out.end());
    } catch (const StreamError& e) {
        return e.what();
    }
}

TEST(JsonStream, CompactTextIsTheTreeWritersInPiecesOfEverySize) {
    const Budget roomy{.max_nodes = 1u << 30, .max_bytes = std::size_t{1} << 40};
    std::vector<std::string> texts = stream_cases();
    texts.insert(texts.end(), edge_cases().begin(), edge_cases().end());
    for (const std::string& text : texts) {
        // What the tree says: the parsed value written out, else the text
        // reading's error (the same texts and positions as the parser's).
        std::string expected;
        if (const Result<Value> tree = parse(text, roomy)) {
            expected = "=" + to_text(*tree);
        } else {
            const Result<Value> as_text = parse_as_text(text, roomy);
            ASSERT_FALSE(as_text.has_value()) << text;
            expected = as_text.error().to_string();
        }
        StreamReader in_memory{std::string_view(text)};
        EXPECT_EQ(compact_verdict(in_memory, roomy), expected) << text;
        for (const std::size_t piece : {1, 2, 3, 7, 4096, 1 << 20}) {
            MemoryFile file(text);
            StreamReader from_file(file.fd(), 1 << 20, piece);
            EXPECT_EQ(compact_verdict(from_file, roomy), expected) << text << " in pieces of " << piece;
        }
    }
}

TEST(JsonStream, CompactTextOfAShortValueHoldsLittleMoreThanItself) {
    // A file's kept members are as many text nodes: each keeps its vector.
    const std::string text = R"({"a": [1, 2.50, "three"], "b": {"y": null, "x": true}})";
    MemoryFile file(text);
    StreamReader in(file.fd(), 1 << 20);
    std::vector<std::uint8_t> out;
    in.compact_value(out);
    EXPECT_EQ(std::string(out.begin(), out.end()), R"({"a":[1,2.5,"three"],"b":{"x":true,"y":null}})");
    EXPECT_LE(out.capacity(), 4 * out.size());
}

}  // namespace
}  // namespace zolmi::core::json
