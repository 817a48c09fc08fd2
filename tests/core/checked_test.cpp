// The accessor tests read results through: an empty result fails the test
// with what was missing and why, a present one hands its value over.

#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include "core/error.hpp"
#include "support/checked.hpp"

namespace zolmi::core {
namespace {

// Reads `result` the way a test body does; the read ends the body by throwing.
template <class R>
bool read_ends_the_test(R&& result, std::string_view what) {
    try {
        (void)zolmi::test::checked(std::forward<R>(result), what);
    } catch (const std::runtime_error& thrown) {
        return std::string_view(thrown.what()).find(what) != std::string_view::npos;
    }
    return false;
}

TEST(CheckedValue, AnEmptyResultFailsNamingWhatWasMissingAndWhy) {
    const Result<std::string> unreadable =
        std::unexpected(Error("No such file or directory").context("read settings.json"));
    bool ended = false;
    EXPECT_NONFATAL_FAILURE(ended = read_ends_the_test(unreadable, "the settings"),
                            "the settings is missing: read settings.json: No such file or directory");
    EXPECT_TRUE(ended);

    EXPECT_NONFATAL_FAILURE(
        ended = read_ends_the_test(std::expected<int, std::string>(std::unexpected("refused")), "the answer"),
        "the answer is missing: refused");
    EXPECT_TRUE(ended);

    EXPECT_NONFATAL_FAILURE(ended = read_ends_the_test(std::optional<int>(), "the install id"),
                            "the install id is missing: empty");
    EXPECT_TRUE(ended);
}

TEST(CheckedValue, APresentResultHandsItsValueOver) {
    Result<std::unique_ptr<int>> owned = std::make_unique<int>(7);
    std::unique_ptr<int>& kept = CHECKED_VALUE(owned);  // an lvalue stays in place
    EXPECT_EQ(kept.get(), owned->get());
    const std::unique_ptr<int> taken = CHECKED_VALUE(std::move(owned));  // a temporary is moved out
    EXPECT_EQ(*taken, 7);
    EXPECT_EQ(CHECKED_VALUE(std::optional<std::string>("id")), "id");
    CHECKED_VALUE(std::expected<void, std::string>());
}

}  // namespace
}  // namespace zolmi::core
