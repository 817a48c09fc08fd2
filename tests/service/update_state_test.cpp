/*
 * Walks one update state through empty, set, replaced and cleared, and reads the refusal text
 * after each step.
 */
#include "service/update_state.hpp"

#include <gtest/gtest.h>

namespace zolmi::service {
namespace {

UpdateRequirement requirement(std::optional<std::string> message) {
    return UpdateRequirement{"1.1.82", "1.2.0", "1.3.0", std::move(message)};
}

TEST(OutOfDateMessageTest, OnlyARecordedRequirementRefusesAndItsMessageWins) {
    UpdatePolicyState state;
    EXPECT_EQ(out_of_date_message(state), std::nullopt);

    // Without a message the text is built around the running version, the first field of the
    // requirement.
    state.set(requirement(std::nullopt));
    EXPECT_EQ(out_of_date_message(state),
              "This version of Zolmi (1.1.82) is out of date and can no longer record. Update to continue.");

    // This set replaces the earlier requirement with no clear in between.
    state.set(requirement("Please update Zolmi from the website."));
    EXPECT_EQ(out_of_date_message(state), "Please update Zolmi from the website.");

    state.clear();
    EXPECT_EQ(out_of_date_message(state), std::nullopt);
}

}  // namespace
}  // namespace zolmi::service
