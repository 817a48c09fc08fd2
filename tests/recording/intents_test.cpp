/*
 * Pins down how a recording's intent is cleaned and kept. The first tests feed raw domains, titles
 * and descriptions through the normalizers; the next ones fill a registry of their own to its
 * limit of eight under both pruning rules. The last two use the free functions, which take no
 * registry or store argument, so what they write is state shared beyond the test.
 */
#include "recording/intents.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zolmi::recording {
namespace {

using Domains = std::vector<std::string>;

TEST(NormalizeShareDomains, CleansEachEntryToItsBareHost) {
    struct Case {
        Domains input;
        Domains expected;
    };
    const Case cases[] = {
        {{"  @@https://Example.COM/team/page  "}, {"example.com"}},
        {{"localhost", "intranet"}, {}},
        {{"acme.io", "ACME.io", "https://acme.io/x"}, {"acme.io"}},
        {{"http://https://acme.io"}, {}},  // cut to "https:" and dropped for want of a dot
        {{"https://https://http://http://a.io"}, {"a.io"}},
        {{"@ acme.io"}, {" acme.io"}},  // no second trim after the "@"
        {{"user@Host.Example:8080"}, {"user@host.example:8080"}},
        {{"\xe2\x80\x83" "b.io" "\xc2\xa0"}, {"b.io"}},  // Unicode white space
        {{"\xc3\x89" "COLE.fr"}, {"\xc3\x89" "cole.fr"}},  // only ASCII letters are lowered
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(normalize_share_domains(c.input), c.expected);
    }
}

TEST(NormalizeShareDomains, KeepsTheFirstTenDistinctHosts) {
    Domains input;
    for (int i = 0; i < 12; ++i) input.push_back("host" + std::to_string(i) + ".com");
    Domains expected(input.begin(), input.begin() + 10);
    EXPECT_EQ(normalize_share_domains(input), expected);

    // Repeats and dropped entries take none of the ten places: "A.com" equals "a.com" once lowered
    // and "nodot" has no dot, so "a.com" and h0 to h8 make up the ten.
    Domains with_repeats{"a.com", "A.com", "nodot"};
    for (int i = 0; i < 12; ++i) with_repeats.push_back("h" + std::to_string(i) + ".io");
    auto result = normalize_share_domains(with_repeats);
    ASSERT_EQ(result.size(), 10u);
    EXPECT_EQ(result.front(), "a.com");
    EXPECT_EQ(result.back(), "h8.io");
}

TEST(NormalizeRecordingIntent, TitlesDescriptionsAndScopes) {
    RecordingIntentDto blank;
    blank.title = " \t  ";
    blank.description = "\n";
    auto cleaned = normalize_recording_intent(blank);
    EXPECT_EQ(cleaned.title, std::nullopt);
    EXPECT_EQ(cleaned.description, std::nullopt);

    // 250 characters, every fifth one outside ASCII (2 and 3 byte forms).
    std::string long_title;
    // The limit counts characters, not bytes. These 200 hold 160 of one byte, 20 of two and 20 of
    // three, 260 bytes in all, so a cut at 200 bytes would fail the comparison.
    std::string first_200;
    for (int i = 0; i < 250; ++i) {
        std::string ch = i % 5 == 0 ? (i % 2 == 0 ? "\xc3\xa9" : "\xe2\x82\xac") : "x";
        long_title += ch;
        if (i < 200) first_200 += ch;
    }
    RecordingIntentDto intent;
    // The outer spaces must go before the cut; otherwise the two leading ones would use up two of
    // the 200 characters.
    intent.title = "  " + long_title + "  ";
    intent.description = std::string(5000, 'd');
    intent.share_scope = ShareScopeDto::Restricted;
    intent.share_domains = {"Team.Example.com", "nodot"};
    cleaned = normalize_recording_intent(intent);
    EXPECT_EQ(cleaned.title, first_200);
    EXPECT_EQ(cleaned.description, std::string(4000, 'd'));
    EXPECT_EQ(cleaned.share_domains, Domains{"team.example.com"});
    EXPECT_EQ(cleaned.share_scope, ShareScopeDto::Restricted);

    // The same intent still carries its valid domain, so the empty list can only come from the
    // scope.
    intent.share_scope = ShareScopeDto::Public;
    EXPECT_TRUE(normalize_recording_intent(intent).share_domains.empty());
    intent.share_scope = ShareScopeDto::Private;
    EXPECT_TRUE(normalize_recording_intent(intent).share_domains.empty());
}

TEST(RecordingRegistry, NinthDistinctIdStartsOver) {
    RecordingRegistry<int> registry(RecordingRegistry<int>::Pruning::Always);
    for (int i = 1; i <= 8; ++i) registry.store("id" + std::to_string(i), i);
    EXPECT_EQ(registry.size(), 8u);
    // The ninth id finds eight entries held: all of them are cleared, not just the oldest, and the
    // new one is stored alone.
    registry.store("id9", 9);
    EXPECT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry.lookup("id9"), 9);
    EXPECT_EQ(registry.lookup("id1"), std::nullopt);
    registry.store("id9", 90);
    EXPECT_EQ(registry.lookup("id9"), 90);
    EXPECT_EQ(registry.size(), 1u);

    // A full intent registry clears even for an id it holds.
    for (int i = 1; i <= 7; ++i) registry.store("again" + std::to_string(i), i);
    // The seven ids above plus "id9" make eight, so this store clears the map first although it
    // only updates a value.
    registry.store("id9", 99);
    EXPECT_EQ(registry.size(), 1u);
}

TEST(RecordingRegistry, PumpEntriesKeepAFullMapForAKnownId) {
    RecordingRegistry<int> registry(RecordingRegistry<int>::Pruning::UnlessPresent);
    for (int i = 1; i <= 8; ++i) registry.store("id" + std::to_string(i), i);
    // With `UnlessPresent` a full map survives the update of an id it holds; only a new id, as
    // "id9" below, clears it.
    registry.store("id3", 30);
    EXPECT_EQ(registry.size(), 8u);
    EXPECT_EQ(registry.lookup("id3"), 30);
    registry.store("id9", 9);
    EXPECT_EQ(registry.size(), 1u);
}

TEST(RecordingIntents, RegisteredIntentIsNormalisedAndCopied) {
    RecordingIntentDto intent;
    intent.title = "  Weekly demo ";
    intent.share_scope = ShareScopeDto::Public;
    intent.share_domains = {"acme.io"};
    register_recording_intent("8a1d6c2e-intent-test", intent);
    auto found = lookup_recording_intent("8a1d6c2e-intent-test");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->title, "Weekly demo");
    EXPECT_TRUE(found->share_domains.empty());
    EXPECT_EQ(lookup_recording_intent("never-registered"), std::nullopt);
}

TEST(ShareSettings, DomainsKeptOnlyForARestrictedScope) {
    store_share_domains(ShareScopeDto::Restricted, {" @Acme.io/x", "nodot"});
    EXPECT_EQ(load_share_domains(), (ShareSettings{{"acme.io"}, ShareScopeDto::Restricted}));
    // The second store replaces both parts of the first: the scope changes and the earlier domain
    // is gone, even though a valid one is passed again.
    store_share_domains(ShareScopeDto::Private, {"acme.io"});
    EXPECT_EQ(load_share_domains(), (ShareSettings{{}, ShareScopeDto::Private}));
}

}  // namespace
}  // namespace zolmi::recording
