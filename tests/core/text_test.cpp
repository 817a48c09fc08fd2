#include "core/text.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/checked.hpp"

namespace zolmi::core {
namespace {

using namespace std::string_literals;

const std::string fffd = "\xEF\xBF\xBD";

struct LossyCase {
    std::string input;
    std::string expected;
    bool valid;
};

TEST(Utf8, ValidationAndLossyDecodeReplaceEachMaximalSubpart) {
    const LossyCase cases[] = {
        {"", "", true},
        {"plain ascii", "plain ascii", true},
        {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA5", true},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"a\x80" "b", "a" + fffd + "b", false},           // stray continuation
        {"\xC0\xAF", fffd + fffd, false},                  // overlong lead bytes never start a sequence
        {"\xE0\x80\xAF", fffd + fffd + fffd, false},       // overlong 3-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd, false},       // encoded surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd, false},  // past U+10FFFF
        {"\xF5\x80", fffd + fffd, false},
        {"\xE2\x82", fffd, false},                 // truncated at the end: one subpart
        {"\xE2\x82" "x", fffd + "x", false},
        {"\xF0\x9F\x8E" "\xC3\xA9", fffd + "\xC3\xA9", false},
        // The Unicode standard's own example (Table 3-8).
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d", false},
    };
    for (const LossyCase& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.input), c.valid) << testing::PrintToString(c.input);
        EXPECT_EQ(utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input)));
    }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string input;
        std::string trimmed;
        std::string start;
        std::string end;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {"  \t\r\n", "", "", ""},
        {" a b ", "a b", "a b ", " a b"},
        // NBSP, ideographic space, line separator, NEL, vertical tab, form feed
        {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA8\xC2\x85", "x", "x\xE2\x80\xA8\xC2\x85", "\xC2\xA0\xE3\x80\x80x"},
        {"\v\fy\xE2\x80\x8A", "y", "y\xE2\x80\x8A", "\v\fy"},  // U+200A hair space
        // Not White_Space: zero-width space, BOM, Mongolian vowel separator.
        {"\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF", "\xE2\x80\x8Bz\xEF\xBB\xBF",
         "\xE2\x80\x8Bz\xEF\xBB\xBF"},
        {"\xE1\xA0\x8E", "\xE1\xA0\x8E", "\xE1\xA0\x8E", "\xE1\xA0\x8E"},
        // Malformed bytes stop the trim, even the tail of a white-space form.
        {" \x80 ", "\x80", "\x80 ", " \x80"},
        {" \x80\x80 ", "\x80\x80", "\x80\x80 ", " \x80\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim(c.input), c.trimmed) << testing::PrintToString(c.input);
        EXPECT_EQ(trim_start(c.input), c.start) << testing::PrintToString(c.input);
        EXPECT_EQ(trim_end(c.input), c.end) << testing::PrintToString(c.input);
    }
}

TEST(Utf8, CountsAndCutsOnCharacterBoundaries) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5";  // a é € 🎥: 1+2+3+4 bytes
    EXPECT_EQ(char_count(text), 4u);
    EXPECT_EQ(char_count("a\x80\x80" "b"), 4u);
    EXPECT_EQ(char_count("\xE2\x82"), 1u);

    struct Cut {
        std::size_t limit;
        std::string_view bytes;
    };
    const Cut cuts[] = {
        {0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {6, "a\xC3\xA9\xE2\x82\xAC"},
        {9, "a\xC3\xA9\xE2\x82\xAC"}, {10, text}, {100, text},
    };
    for (const Cut& cut : cuts) EXPECT_EQ(truncate_to_bytes(text, cut.limit), cut.bytes) << cut.limit;

    EXPECT_EQ(prefix_chars(text, 0), "");
    EXPECT_EQ(prefix_chars(text, 2), "a\xC3\xA9");
    EXPECT_EQ(prefix_chars(text, 4), text);
    EXPECT_EQ(prefix_chars(text, 9), text);
}

TEST(Utf16, RoundTripsAndHandlesLoneSurrogates) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5";
    const std::u16string wide = u"a\u00E9\u20AC\U0001F3A5";
    EXPECT_EQ(utf8_to_utf16(text), wide);
    EXPECT_EQ(CHECKED_VALUE(utf16_to_utf8(wide)), text);
    EXPECT_EQ(utf16_to_utf8_lossy(wide), text);
    EXPECT_EQ(utf8_to_utf16("x\xFFy"), u"x\uFFFDy");

    const std::u16string lone_high = u"a"s + char16_t(0xD83C) + u"b";
    const std::u16string lone_low = u"a"s + char16_t(0xDFA5);
    const std::u16string swapped = std::u16string{char16_t(0xDFA5), char16_t(0xD83C)};
    for (const std::u16string& bad : {lone_high, lone_low, swapped}) {
        auto strict = utf16_to_utf8(bad);
        ASSERT_FALSE(strict.has_value());
        EXPECT_EQ(strict.error().to_string(), "invalid utf-16: lone surrogate found");
    }
    EXPECT_EQ(utf16_to_utf8_lossy(lone_high), "a" + fffd + "b");
    EXPECT_EQ(utf16_to_utf8_lossy(lone_low), "a" + fffd);
    EXPECT_EQ(utf16_to_utf8_lossy(swapped), fffd + fffd);
}

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA5"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                      // cut-off character: one replacement
        {"\xF0\x9F\x8E" "x", "\xEF\xBF\xBD" "x"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong form: two bad bytes
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(utf8_lossy(input), expected);
}

}  // namespace
}  // namespace zolmi::core
