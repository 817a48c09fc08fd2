/*
 * Takes one error report from a web view, bounds its texts and passes them on to the log and,
 * depending on the level, to crash reporting. All five arguments are read before anything is
 * logged, so a malformed report is rejected and leaves no trace in either place. Message, stack
 * and source are cut and then redacted, and both destinations get those same prepared texts.
 */
#include "commands/webview_errors.hpp"

#include <optional>

#include "commands/answers.hpp"
#include "commands/arguments.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/monitoring.hpp"

namespace zolmi::commands {
namespace {

constexpr std::string_view kWebviewErrorLogTarget = "zolmi_desktop_lib::commands";
constexpr std::size_t kMessageBytes = 4000;
constexpr std::size_t kStackBytes = 16000;
constexpr std::size_t kSourceBytes = 500;
// The label comes from the page too: bounded like the other texts before it
// reaches the log or a crash-report tag.
constexpr std::size_t kWindowLabelBytes = 200;

// Cut first, so the limits apply to the text as sent.
std::optional<std::string> cut_and_redact(const std::optional<std::string>& text, std::size_t max_bytes) {
    // An absent text stays absent rather than becoming an empty string.
    if (!text) return std::nullopt;
    return shell::redact_report_text(truncate_report_text(*text, max_bytes));
}

}  // namespace

std::string truncate_report_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    std::string out(core::truncate_to_bytes(text, max_bytes));
    // The marker comes on top of the limit: in UTF-8 it takes 14 bytes, so an ASCII message of
    // 4001 bytes is kept to 4000 and comes out as 4014.
    out += "\u2026[truncated]";
    return out;
}

void handle_report_webview_error(fw::Invoke& call) {
    auto window_label = read_arg(call, "windowLabel", args::text());
    if (!window_label) return reject(call, window_label.error());
    auto message = read_arg(call, "message", args::text());
    if (!message) return reject(call, message.error());
    auto stack = read_optional_arg(call, "stack", args::text());
    // This tests whether reading failed; a stack that was left out passes, as an empty optional
    // inside the result.
    if (!stack) return reject(call, stack.error());
    auto source = read_optional_arg(call, "source", args::text());
    if (!source) return reject(call, source.error());
    auto level = read_optional_arg(call, "level", args::text());
    if (!level) return reject(call, level.error());

    const std::string label = truncate_report_text(*window_label, kWindowLabelBytes);
    // The dereference holds because a required message always gives a text.
    const std::string redacted_message = *cut_and_redact(*message, kMessageBytes);
    const std::optional<std::string> redacted_stack = cut_and_redact(*stack, kStackBytes);
    const std::optional<std::string> redacted_source = cut_and_redact(*source, kSourceBytes);
    // The stack is left out of the log line and goes only to crash reporting.
    core::log::warn(kWebviewErrorLogTarget, "desktop webview error",
                    {{"surface", "desktop-webview"},
                     {"window", label},
                     {"source", redacted_source.value_or("-")},
                     {"error_message", redacted_message}});
    // An empty optional differs from any text, so a report without a level is captured like an
    // error; only the exact word "warning" stops at the log.
    if (*level != "warning") shell::capture_webview_error(redacted_message, label, redacted_source, redacted_stack);
    answer_null(call.responder());
}

}  // namespace zolmi::commands
