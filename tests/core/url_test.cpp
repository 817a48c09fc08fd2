#include "core/url.hpp"

#include <gtest/gtest.h>

namespace zolmi::core {
namespace {

struct ParseCase {
    std::string input;
    std::string scheme;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string serialized;
};

TEST(UrlParse, SplitsEveryComponent) {
    const std::vector<ParseCase> cases = {
        {"https://zolmi.example", "https", "", {}, "zolmi.example", {}, "/", {}, {}, "https://zolmi.example/"},
        {"HTTPS://User:Secret@Zolmi.Example:8443/a/b?x=1&y=2#top", "https", "User", "Secret", "zolmi.example", 8443,
         "/a/b", "x=1&y=2", "top", "https://User:Secret@zolmi.example:8443/a/b?x=1&y=2#top"},
        {"http://[::1]:3000/api", "http", "", {}, "[::1]", 3000, "/api", {}, {}, "http://[::1]:3000/api"},
        {"http://127.0.0.1:80/", "http", "", {}, "127.0.0.1", {}, "/", {}, {}, "http://127.0.0.1/"},
        {"https://a.b:443", "https", "", {}, "a.b", {}, "/", {}, {}, "https://a.b/"},
        {"https://a.b/x/../y/./z", "https", "", {}, "a.b", {}, "/y/z", {}, {}, "https://a.b/y/z"},
        {"https://a.b/has space?q=a b", "https", "", {}, "a.b", {}, "/has%20space", "q=a%20b", {},
         "https://a.b/has%20space?q=a%20b"},
        {"  https://a.b/\n  ", "https", "", {}, "a.b", {}, "/", {}, {}, "https://a.b/"},
        // Our own scheme keeps the host's case and an empty path.
        {"ZOLMI://Auth?code=c&state=s", "zolmi", "", {}, "Auth", {}, "", "code=c&state=s", {},
         "zolmi://Auth?code=c&state=s"},
        {"zolmi://local/abc/", "zolmi", "", {}, "local", {}, "/abc/", {}, {}, "zolmi://local/abc/"},
        {"zolmi:auth?code=1", "zolmi", "", {}, {}, {}, "auth", "code=1", {}, "zolmi:auth?code=1"},
        {"zolmi:///auth/", "zolmi", "", {}, "", {}, "/auth/", {}, {}, "zolmi:///auth/"},
        {"mailto:someone@example.com", "mailto", "", {}, {}, {}, "someone@example.com", {}, {},
         "mailto:someone@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << url.error().chain();
        EXPECT_EQ(url->scheme, c.scheme);
        EXPECT_EQ(url->username, c.username);
        EXPECT_EQ(url->password, c.password);
        EXPECT_EQ(url->host, c.host);
        EXPECT_EQ(url->port, c.port);
        EXPECT_EQ(url->path, c.path);
        EXPECT_EQ(url->query, c.query);
        EXPECT_EQ(url->fragment, c.fragment);
        EXPECT_EQ(url->to_string(), c.serialized);
    }
}

TEST(UrlParse, RejectsWhatIsNotAnAbsoluteUrl) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "relative URL without a base"},
        {"/api/videos", "relative URL without a base"},
        {"zolmi.example/path", "relative URL without a base"},
        {"1http://a", "relative URL without a base"},
        {"https://", "empty host"},
        {"https://:443/", "empty host"},
        {"https://a.b:99999/", "invalid port number"},
        {"https://a.b:8x/", "invalid port number"},
        {"http://[::1/", "invalid IPv6 address"},
        {"http://[zz]/", "invalid IPv6 address"},
        {"https://a b/", "invalid domain character"},
    };
    for (const auto& [input, message] : cases) {
        SCOPED_TRACE(input);
        auto url = parse_url(input);
        ASSERT_FALSE(url.has_value());
        EXPECT_EQ(url.error().to_string(), message);
    }
}

TEST(UrlParse, OriginAndDefaultPorts) {
    EXPECT_EQ(parse_url("https://a.b:8443/x?y")->origin(), "https://a.b:8443");
    EXPECT_EQ(parse_url("https://a.b/x")->origin(), "https://a.b");
    EXPECT_EQ(parse_url("https://a.b/x")->port_or_known_default(), 443);
    EXPECT_EQ(parse_url("http://a.b:8080")->port_or_known_default(), 8080);
    EXPECT_EQ(parse_url("zolmi://auth")->port_or_known_default(), std::nullopt);
}

TEST(UrlParse, WrittenFormReadsBackToTheSameUrl) {
    // A host-less URL whose path begins "//" must not turn into one with a host.
    for (std::string text : {"etTp:/.//([", "zolmi:/.//x/y", "https://u:p@a.b:8443/x?y#z", "zolmi:auth?x"}) {
        auto url = parse_url(text);
        ASSERT_TRUE(url) << text;
        auto again = parse_url(url->to_string());
        ASSERT_TRUE(again) << url->to_string();
        EXPECT_EQ(*again, *url) << url->to_string();
    }
}

TEST(UrlJoin, ReplacesPathAndDropsQueryAndFragment) {
    auto base = parse_url("https://zolmi.example/app/page?x=1#f");
    ASSERT_TRUE(base);
    auto joined = base->join_path("/desktop-login");
    ASSERT_TRUE(joined);
    joined->append_query_pairs({{"code_challenge", "abc-_"}, {"state", "s t&u"}});
    EXPECT_EQ(joined->to_string(), "https://zolmi.example/desktop-login?code_challenge=abc-_&state=s+t%26u");

    auto opaque = parse_url("mailto:x@y");
    ASSERT_TRUE(opaque);
    auto failed = opaque->join_path("/desktop-login");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "relative URL with a cannot-be-a-base base");
}

TEST(UrlJoin, OriginAndPathNeverMeetWithADoubleSlash) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"https://a.b", "/api/x", "https://a.b/api/x"},
        {"https://a.b/", "/api/x", "https://a.b/api/x"},
        {"https://a.b///", "/api/x", "https://a.b/api/x"},
        {"https://a.b", "api/x", "https://a.b/api/x"},
    };
    for (const auto& [origin, path, expected] : cases) {
        EXPECT_EQ(join_origin_path(origin, path), expected) << origin << " + " << path;
    }
}

TEST(FormEncoding, EncodesLikeHtmlForms) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abcXYZ019", "abcXYZ019"},
        {"*-._", "*-._"},
        {"a b", "a+b"},
        {"a+b", "a%2Bb"},
        {"~!&=/?#%", "%7E%21%26%3D%2F%3F%23%25"},
        {"é", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(form_encode_component(text), encoded) << text;
    EXPECT_EQ(form_encode({{"a", "1"}, {"b c", "d&e"}}), "a=1&b+c=d%26e");
}

TEST(FormEncoding, DecodesPairsInOrder) {
    const QueryPairs expected = {{"code", "a b"}, {"state", "x+y"}, {"flag", ""}, {"", "v"}, {"pct", "100%"},
                                 {"bad", "%zz"}, {"utf", "é"}, {"broken", "\xEF\xBF\xBD"}};
    EXPECT_EQ(form_decode("code=a+b&state=x%2By&flag&&=v&pct=100%&bad=%zz&utf=%C3%A9&broken=%FF"), expected);
    EXPECT_TRUE(form_decode("").empty());
}

TEST(FormEncoding, LastDuplicateKeyWins) {
    auto map = form_decode_map("state=first&code=c&state=second");
    EXPECT_EQ(map.at("state"), "second");
    EXPECT_EQ(map.at("code"), "c");
    EXPECT_EQ(map.size(), 2u);

    auto url = parse_url("zolmi://auth?code=1&code=2");
    ASSERT_TRUE(url);
    EXPECT_EQ(form_decode_map(*url->query).at("code"), "2");
    EXPECT_EQ(url->query_pairs().size(), 2u);
}

TEST(PercentEncoding, QueryValuesKeepOnlyUnreservedCharacters) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc-._~019", "abc-._~019"},
        {"a b", "a%20b"},
        {"a+b&c=d", "a%2Bb%26c%3Dd"},
        {"/?#[]@", "%2F%3F%23%5B%5D%40"},
        {"é", "%C3%A9"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(percent_encode_query_value(text), encoded) << text;
        EXPECT_EQ(percent_decode(encoded), text);
    }
    EXPECT_EQ(percent_decode("a+b%2"), "a+b%2");
}

TEST(UrlPathSegment, KeepsAnIdInsideOneSegment) {
    EXPECT_EQ(url_path_segment("public-1"), "public-1");
    EXPECT_EQ(url_path_segment("a.b_c~d"), "a.b_c~d");
    EXPECT_EQ(url_path_segment("../../x?y=1#z"), "..%2F..%2Fx%3Fy%3D1%23z");
    EXPECT_EQ(url_path_segment("a\r\nb c"), "a%0D%0Ab%20c");
    for (std::string_view bad : {"", ".", ".."}) EXPECT_EQ(url_path_segment(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace zolmi::core
