#pragma once

// Script errors and unhandled rejections that the web views report: cut to
// fixed sizes, cleared of secrets, logged once and, unless marked a mere
// warning, sent to crash reporting.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

// A text of at most `max_bytes` bytes stays whole; a longer one keeps its
// whole characters within the first `max_bytes` bytes, then "…[truncated]".
std::string truncate_report_text(std::string_view text, std::size_t max_bytes);

// `windowLabel` text, `message` text, `stack`, `source`, `level` optional
// texts; null once the arguments were read.
void handle_report_webview_error(platform::framework::Invoke& call);

}  // namespace zolmi::commands
