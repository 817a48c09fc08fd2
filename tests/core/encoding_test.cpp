/*
 * Checks the Base64, Base64url, hexadecimal and UUID functions against fixed texts, round trips
 * and exact error messages. Decoders and parsers return a result that holds either a value or an
 * error, so the tests assert which one is present before they read it. Accepting cases compare the
 * value; refusing cases outside the last test compare the whole message, which fixes the reported
 * offsets and also which of several rules is applied first. The tests share no state and can run
 * in any order.
 */
#include "core/encoding.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolmi::core {
namespace {

// The iterator pair selects the range constructor, so each character becomes one byte and no
// terminating zero is added: "fo" gives 0x66, 0x6f.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The plain texts grow from zero to six characters, so their lengths leave remainders 0, 1 and 2
// after division by three. The remainder decides the padding: "f" is 01100110, which splits into
// 011001 (25, 'Z') and 10, filled with zeros to 100000 (32, 'g'); "==" then completes the group of
// four.
TEST(Base64, EncodesRfc4648Vectors) {
    struct Case {
        std::string_view plain, encoded;
    };
    for (auto [plain, encoded] : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"},
                                  Case{"foob", "Zm9vYg=="}, Case{"fooba", "Zm9vYmE="}, Case{"foobar", "Zm9vYmFy"}}) {
        EXPECT_EQ(base64_encode(plain), encoded);
        auto decoded = base64_decode(encoded);
        // The streamed text, including the call to error(), is evaluated only when the assertion
        // fails, so a successful result is not asked for its error. Leaving the test here also
        // keeps the dereference below away from a result without a value.
        ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error().chain();
        EXPECT_EQ(*decoded, bytes_of(plain));
    }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
    std::vector<std::uint8_t> bytes;
    // Counting down from 255 puts high byte values into the short prefixes too: the first 37 bytes
    // are 255 to 219.
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(255 - i));
    // The lengths are 0, 37, 74 and so on up to 222. As 37 leaves 1 after division by three,
    // successive lengths go through the remainders 0, 1 and 2, so unpadded text and both kinds of
    // padding are tried. The first pass covers an empty span.
    for (std::size_t length = 0; length <= bytes.size(); length += 37) {
        std::span<const std::uint8_t> part(bytes.data(), length);
        auto decoded = base64_decode(base64_encode(part));
        ASSERT_TRUE(decoded.has_value());
        // std::span has no equality operator, so the prefix is copied into a vector for the
        // comparison.
        EXPECT_EQ(*decoded, std::vector<std::uint8_t>(part.begin(), part.end()));
    }
    // "+" and "/" appear for high bytes in the standard alphabet.
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}), "+/+/");
}

// Length is checked before characters: the text with a line break is refused for its length of 9,
// not for the break at offset 4. In the last two cases 'h' is 33 (100001), where a single byte
// needs the low four bits zero as in 'g', and '9' is 61 (111101), where two bytes need the low two
// bits zero as in '8'. Accepting them would give one value several spellings.
TEST(Base64, StrictDecodingRefusesEverySloppySpelling) {
    struct Case {
        std::string_view text, error;
    };
    for (auto [text, error] : {
             Case{"Zg", "invalid Base64: length 2 is not a multiple of 4"},
             Case{"Zg=", "invalid Base64: length 3 is not a multiple of 4"},
             Case{"Zm9vY", "invalid Base64: length 5 is not a multiple of 4"},
             Case{"Z===", "invalid Base64: too much padding"},
             Case{"====", "invalid Base64: too much padding"},
             Case{"Zg=a", "invalid Base64: padding at offset 2 before the end"},
             Case{"Zg==Zg==", "invalid Base64: padding at offset 2 before the end"},
             Case{"Zm9v\nYmFy", "invalid Base64: length 9 is not a multiple of 4"},
             Case{"Zm9 Ym==", "invalid Base64: character ' ' at offset 3"},
             Case{"Zm9-", "invalid Base64: character '-' at offset 3"},
             Case{"Zm9_", "invalid Base64: character '_' at offset 3"},
             Case{"Zm9\x80", "invalid Base64: character byte 0x80 at offset 3"},
             // Non-canonical: the unused low bits of the last character are set.
             Case{"Zh==", "invalid Base64: non-zero unused bits in the last character at offset 1"},
             Case{"Zm9=", "invalid Base64: non-zero unused bits in the last character at offset 2"},
         }) {
        auto decoded = base64_decode(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error().to_string(), error) << text;
    }
}

// The three bytes split into 62, 63, 62, 63, the two values that this alphabet writes differently
// from the standard one. Without padding, one leftover byte takes two characters and two take
// three: 32 bytes are ten full groups (40 characters) plus three, and 16 bytes are five groups
// (20) plus two.
TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}), "-_-_");
    EXPECT_EQ(base64url_encode("f"), "Zg");
    EXPECT_EQ(base64url_encode("fo"), "Zm8");
    EXPECT_EQ(base64url_encode("foo"), "Zm9v");
    // 32 and 16 random bytes (the sign-in verifier and state) give 43 and 22 characters.
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(32, 0xff)).size(), 43u);
    EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>(16, 0xff)).size(), 22u);
}

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
    EXPECT_EQ(hex_encode(""), "");
    for (std::string_view text : {"000fa5ff", "000FA5FF", "000Fa5fF"}) {
        auto decoded = hex_decode(text);
        ASSERT_TRUE(decoded.has_value()) << text;
        EXPECT_EQ(*decoded, (std::vector<std::uint8_t>{0x00, 0x0f, 0xa5, 0xff}));
    }
    struct Case {
        std::string_view text, error;
    };
    // "abc" consists of valid digits and fails on its length alone, since two digits make one
    // byte. The other texts have even lengths, so they reach the character check.
    for (auto [text, error] : {Case{"abc", "invalid hex: odd length 3"},
                               Case{"0g", "invalid hex: character 'g' at offset 1"},
                               Case{"x0", "invalid hex: character 'x' at offset 0"},
                               Case{"00 1", "invalid hex: character ' ' at offset 2"}}) {
        auto decoded = hex_decode(text);
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(decoded.error().to_string(), error);
    }
}

TEST(Uuid, NewIdsAreVersion4LowerCaseHyphenatedAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = new_uuid_v4_text();
        // The size must hold before going on, because fixed offsets up to 23 are read below.
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t pos = 0; pos < id.size(); ++pos) {
            if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
                EXPECT_EQ(id[pos], '-') << id;
            } else {
                EXPECT_TRUE((id[pos] >= '0' && id[pos] <= '9') || (id[pos] >= 'a' && id[pos] <= 'f')) << id;
            }
        }
        // Offset 14 opens the third group and holds the version. Offset 19 opens the fourth, where
        // the variant fixes the top two bits at 10, leaving 1000 to 1011: 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a single repeated id would make this count 199 or less.
    EXPECT_EQ(seen.size(), 200u);
}

// The forms differ in length: 32 digits alone, 36 with hyphens, 38 with braces and 45 with the
// nine-character prefix. Each one must come back in the same lower-case hyphenated spelling.
TEST(Uuid, ParsesTheFourStandardFormsInEitherCase) {
    const std::string expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string_view text : {
             "67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67E55044-10B1-426F-9247-BB680E5FE0C8",
             "67e5504410b1426f9247bb680e5fe0c8",
             "67E5504410B1426F9247BB680E5FE0C8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "{67E55044-10b1-426f-9247-BB680E5FE0C8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
         }) {
        auto parsed = parse_uuid(text);
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error().to_string();
        EXPECT_EQ(parsed->to_string(), expected) << text;
    }
    // Version and variant are not checked: the nil UUID parses.
    EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000").has_value());
}

// Offsets count from the start of the whole text, not from the first digit: behind a brace the
// first hyphen belongs at 9 instead of 8, and behind the prefix the last digit is at 44 instead of
// 35. Digits may be in either case but the prefix may not. Braces go only around the hyphenated
// form, so 32 digits in braces fail by their length of 34.
TEST(Uuid, RefusesEverythingElseWithAReason) {
    struct Case {
        std::string_view text, error;
    };
    for (auto [text, error] : {
             Case{"", "invalid UUID: length 0 (expected 32, 36, 38 or 45 characters)"},
             Case{"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid UUID: length 35 (expected 32, 36, 38 or 45 characters)"},
             Case{"67e55044-10b1-426f-9247-bb680e5fe0c80",
                  "invalid UUID: length 37 (expected 32, 36, 38 or 45 characters)"},
             Case{"67e5504410b1-426f-9247-bb680e5fe0c8-", "invalid UUID: expected '-' at offset 8, found '1'"},
             Case{"67e55044-10b1-426f-9247-bb680e5fe0g8",
                  "invalid UUID: expected a hexadecimal digit at offset 34, found 'g'"},
             Case{"67e5504410b1426f9247bb680e5fe0cZ",
                  "invalid UUID: expected a hexadecimal digit at offset 31, found 'Z'"},
             Case{"(67e55044-10b1-426f-9247-bb680e5fe0c8)",
                  "invalid UUID: a 38-character UUID must be enclosed in '{' and '}'"},
             Case{"{67e55044-10b1-426f-9247-bb680e5fe0c8 ",
                  "invalid UUID: a 38-character UUID must be enclosed in '{' and '}'"},
             Case{"{67e55044+10b1-426f-9247-bb680e5fe0c8}", "invalid UUID: expected '-' at offset 9, found '+'"},
             Case{"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
                  "invalid UUID: a 45-character UUID must start with \"urn:uuid:\""},
             Case{"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cx",
                  "invalid UUID: expected a hexadecimal digit at offset 44, found 'x'"},
             Case{"{67e5504410b1426f9247bb680e5fe0c8}", "invalid UUID: length 34 (expected 32, 36, 38 or 45 characters)"},
             Case{" 67e55044-10b1-426f-9247-bb680e5fe0c8",
                  "invalid UUID: length 37 (expected 32, 36, 38 or 45 characters)"},
         }) {
        auto parsed = parse_uuid(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error().to_string(), error) << text;
    }
}

// The case with a double hyphen has 36 characters and four hyphens, yet offset 13 holds '4'.
// Hyphens are therefore tied to their positions and not merely counted.
TEST(Uuid, HyphenatedFormOnlyAcceptsExactly36Characters) {
    auto upper = parse_hyphenated_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8");
    ASSERT_TRUE(upper.has_value());
    EXPECT_EQ(upper->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    for (std::string_view text : {
             "67e5504410b1426f9247bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67e55044-10b1-426f-9247-bb680e5fe0c",
             "67e55044-10b1-426f-9247-bb680e5fe0c88",
             "67e55044-10b1426f--9247-bb680e5fe0c8",
             "67e55044-10b1-426f-9247-bb680e5fe0g8",
         }) {
        EXPECT_FALSE(parse_hyphenated_uuid(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace zolmi::core
