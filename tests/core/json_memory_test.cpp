// The JSON reader when memory runs short: trees are let go without the
// library allocating, and parses side by side share one allowance of the
// address space, each ending with its value or an out-of-memory error.

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_budget.hpp"
#include "core/json_detail.hpp"

namespace zolmi::core::json {
namespace {

std::uint64_t address_space_now() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void limit_address_space_to(std::uint64_t bytes) {
    const rlimit limit{.rlim_cur = bytes, .rlim_max = bytes};
    ::setrlimit(RLIMIT_AS, &limit);
}

// Two million numbers in one array, with nested containers among them:
// releasing it the library's way first allocates a stack of every element
// (32 MB).
template <class V>
V wide_tree() {
    V tree = V::array();
    for (int k = 0; k < 2'000'000; ++k) tree.push_back(k);
    for (int k = 0; k < 100; ++k) tree.push_back(V::parse(R"({"a":[1,2,{"b":[3,4]}],"c":{"d":[5]}})"));
    return tree;
}

template <class V>
void release_with_no_room(bool dismantled) {
    V tree = wide_tree<V>();
    // No room for anything the size of the tree's stack.
    limit_address_space_to(address_space_now() + (std::uint64_t{1} << 20));
    if (dismantled) dismantle(tree);
    {
        V gone = std::move(tree);
    }
    std::_Exit(0);
}

TEST(JsonMemory, DismantlingLetsATreeGoWithNoRoomLeft) {
    EXPECT_EXIT(release_with_no_room<Value>(true), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(release_with_no_room<OrderedValue>(true), testing::ExitedWithCode(0), "");
    // The library's own release needs room: this is what the readers avoid.
    EXPECT_EXIT(release_with_no_room<Value>(false), testing::KilledBySignal(SIGABRT), "");
}

TEST(JsonMemory, DismantlingEmptiesEveryContainer) {
    auto tree = Value::parse(R"({"a":[1,[2,{"b":[3]}],{}],"c":{"d":"text","e":[[[]]]},"f":4})");
    dismantle(tree);
    EXPECT_EQ(tree, Value::object());
    OrderedValue ordered = OrderedValue::parse(R"({"z":[1,{"y":[2]}],"x":{"w":[]}})");
    dismantle(ordered);
    EXPECT_EQ(ordered, OrderedValue::object());
    Value scalar = "kept";
    dismantle(scalar);
    EXPECT_EQ(scalar, "kept");
}

// `[0,0,...]` of `values` numbers.
std::string dense_text(std::size_t values) {
    std::string text(values * 2 + 1, ',');
    text.front() = '[';
    for (std::size_t k = 1; k < text.size(); k += 2) text[k] = '0';
    text.back() = ']';
    return text;
}

// Eight parses at once under one limit: while their trees together fit
// the allowance each is read; past it each ends with its tree or refuses
// for want of memory (with the OutOfMemory cause). Nothing aborts.
void parse_side_by_side() {
    const std::string small = dense_text(750'000);
    const std::string large = dense_text(std::size_t{3} << 20);
    limit_address_space_to(address_space_now() + (std::uint64_t{3} << 30));
    constexpr int kParses = 8;
    const auto run = [](const std::string& text, std::size_t values) {
        std::vector<int> outcome(kParses, -1);  // 1: read, 0: out of memory, 2: anything else
        std::vector<std::jthread> threads;
        for (int k = 0; k < kParses; ++k) {
            threads.emplace_back([&, k] {
                auto value = parse(text, Budget{.max_nodes = SIZE_MAX, .max_bytes = SIZE_MAX});
                if (value) {
                    outcome[k] = value->size() == values ? 1 : 2;
                    dismantle(*value);
                } else {
                    outcome[k] = is_out_of_memory(value.error()) &&
                                         value.error().to_string() == "document too large: out of memory"
                                     ? 0
                                     : 2;
                }
            });
        }
        threads.clear();
        return outcome;
    };
    for (int result : run(small, 750'000)) {
        if (result != 1) std::_Exit(3);
    }
    for (int result : run(large, std::size_t{3} << 20)) {
        if (result != 0 && result != 1) std::_Exit(4);
    }
    std::_Exit(0);
}

TEST(JsonMemory, ParsesSideBySideShareOneAllowance) {
    EXPECT_EXIT(parse_side_by_side(), testing::ExitedWithCode(0), "");
}

// Under one limit: a parse alone may take far more than a part of the
// room shared by parses side by side, and parses that each fit the room but
// not all at once are all read, one after another, none refused.
void parses_that_fit_one_after_another() {
    const std::string alone = dense_text(std::size_t{8} << 20);
    const std::string each = dense_text(std::size_t{3} << 20);
    limit_address_space_to(address_space_now() + (std::uint64_t{3} << 29));
    const auto read_whole = [](const std::string& text, std::size_t values) {
        auto value = parse(text, Budget{.max_nodes = SIZE_MAX, .max_bytes = SIZE_MAX});
        const bool whole = value && value->size() == values;
        if (value) dismantle(*value);
        return whole;
    };
    if (!read_whole(alone, std::size_t{8} << 20)) std::_Exit(3);
    constexpr int kParses = 12;
    std::vector<char> whole(kParses, 0);
    {
        std::vector<std::jthread> threads;
        for (int k = 0; k < kParses; ++k) {
            threads.emplace_back([&, k] { whole[k] = read_whole(each, std::size_t{3} << 20) ? 1 : 0; });
        }
    }
    for (char read : whole) {
        if (read == 0) std::_Exit(4);
    }
    std::_Exit(0);
}

TEST(JsonMemory, ParsesThatFitOneAfterAnotherAreAllRead) {
    EXPECT_EXIT(parses_that_fit_one_after_another(), testing::ExitedWithCode(0), "");
}

TEST(JsonMemory, AParseWithoutRoomFailsAsOutOfMemory) {
    const auto refused = [] {
        const std::string text = dense_text(std::size_t{4} << 20);
        limit_address_space_to(address_space_now() + (std::uint64_t{32} << 20));
        auto value = parse(text, Budget{.max_nodes = SIZE_MAX, .max_bytes = SIZE_MAX});
        std::_Exit(!value && is_out_of_memory(value.error()) ? 0 : 3);
    };
    EXPECT_EXIT(refused(), testing::ExitedWithCode(0), "");
    // A refusal by the document's own budget is no memory failure.
    auto over = parse(dense_text(100), Budget{.max_nodes = 10, .max_bytes = SIZE_MAX});
    ASSERT_FALSE(over);
    EXPECT_FALSE(is_out_of_memory(over.error()));
}

}  // namespace
}  // namespace zolmi::core::json
