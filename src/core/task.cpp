/*
 * Packs the exception that ended a job into its join error, with the job's name as context.
 */
#include "core/task.hpp"

#include <fmt/format.h>

namespace zolmi::core::detail {

Error abnormal_end(const std::string& name, std::exception_ptr exception) {
    std::string message = "unknown exception";
    try {
        // Rethrowing is how what() is reached; other exception types keep the default message.
        std::rethrow_exception(exception);
    } catch (const std::exception& escaped) {
        message = escaped.what();
    } catch (...) {
    }
    return Error::with_cause(message, AbnormalEnd{name, message, exception})
        .context(fmt::format("task {} ended abnormally", name));
}

}  // namespace zolmi::core::detail
