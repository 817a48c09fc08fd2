/*
 * Checks how an error gathers layers of context and typed causes, and how system error codes
 * become named kinds. An error starts as a message, context calls wrap further messages around it,
 * and find searches from the outside in for a cause of the requested type. One test follows an
 * errno value through a failed result and a context wrapper to its final text.
 */
#include "core/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace zolmi::core {
namespace {

struct Refusal {
    int status;
};

TEST(Error, RendersOutermostAndWholeChain) {
    Error error = Error("No such file or directory (os error 2)").context("read session file").context("load session");
    EXPECT_EQ(error.to_string(), "load session");
    EXPECT_EQ(error.chain(), "load session: read session file: No such file or directory (os error 2)");
    EXPECT_EQ(error.root(), "No such file or directory (os error 2)");
}

TEST(Error, FindsTheOutermostTypedCauseFirst) {
    Error error = Error::with_cause("inner", Refusal{500});
    // The results of these calls are dropped, so they must change the error in place. The 401 is
    // attached outside the 500 and hides it from find.
    error.context("middle").attach(Refusal{401}).context("outer");
    ASSERT_NE(error.find<Refusal>(), nullptr);
    EXPECT_EQ(error.find<Refusal>()->status, 401);
    EXPECT_EQ(error.find<IoError>(), nullptr);
}

TEST(Error, IoErrorKeepsItsKindThroughContext) {
    Result<int> result = std::unexpected(io_error(ENOENT, "open file"));
    Result<int> wrapped = with_context(std::move(result), "read status");
    ASSERT_FALSE(wrapped.has_value());
    const IoError* io = wrapped.error().find<IoError>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io_error_kind_name(io->kind), "NotFound");
    EXPECT_EQ(wrapped.error().chain(), "read status: open file: No such file or directory (os error 2)");
}

TEST(Error, KindNamesFromSystemCodes) {
    struct Case {
        int os_error;
        std::string_view name;
    };
    // 12345 is not a system error code and exercises the fallback name.
    for (auto [os_error, name] : {Case{EACCES, "PermissionDenied"}, Case{EEXIST, "AlreadyExists"},
                                  Case{ENOSPC, "StorageFull"}, Case{ETIMEDOUT, "TimedOut"},
                                  Case{EISDIR, "IsADirectory"}, Case{12345, "Uncategorized"}}) {
        EXPECT_EQ(io_error_kind_name(io_error_kind_from_errno(os_error)), name) << os_error;
    }
}

}  // namespace
}  // namespace zolmi::core
