/*
 * Turns a refused service call into a text a user can read. The body is first read as the
 * service's JSON error object; its own message is preferred, and a text chosen by status code,
 * with an excerpt of the raw body, stands in when there is none. The resulting ApiRefusal can
 * travel as a cause in an error chain, from which upload_failure_text later picks it out again.
 */
#include "service/api_refusal.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/text.hpp"

namespace zolmi::service {
namespace {

constexpr std::size_t kExcerptChars = 200;

// An absent value prints without quotes, so it stays distinct from a present value that holds the
// word None, which prints as Some("None").
std::string optional_debug(const std::optional<std::string>& value) {
    return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// A string member, or absent for null and a missing key; false for any other type.
bool read_text_member(const core::json::Value& object, const char* key, std::optional<std::string>& out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The named codes have fixed texts and ignore `step`. Of the rest, 503 gets the server-problem
// text, while 404 at step "chunk 3" gives "Upload chunk 3 failed (404)."
std::string status_text(std::uint16_t status, std::string_view step) {
    switch (status) {
        case 401: return "Your Zolmi session has expired. Sign in again to keep recording.";
        case 413: return "This recording is too large to upload.";
        case 426:
            return "This version of Zolmi can no longer upload. Update from the tray menu (\"Check for updates…\").";
        case 429: return "Zolmi is rate-limiting uploads right now. Try again in a moment.";
        default: break;
    }
    if (status >= 500 && status <= 599) {
        return fmt::format(
            "Zolmi's servers had a problem ({}). Your recording is safe on this PC — try again in a moment.", status);
    }
    return fmt::format("Upload {} failed ({}).", step, status);
}

}  // namespace

std::string debug_text(const ApiRefusal& refusal) {
    return fmt::format("ApiRefusal {{ status: {}, message: \"{}\", code: {}, level: {} }}", refusal.status,
                       refusal.message, optional_debug(refusal.code), optional_debug(refusal.level));
}

ServiceErrorBody read_service_error_body(std::string_view body) {
    auto value = core::json::parse(body);
    if (!value || !value->is_object()) return {};
    ServiceErrorBody out;
    // One member of a wrong type voids the whole body: {"error":"x","code":5} yields no error text
    // either, so the caller falls back to the status text and shows the body as an excerpt.
    if (!read_text_member(*value, "error", out.error) || !read_text_member(*value, "message", out.message) ||
        !read_text_member(*value, "code", out.code) || !read_text_member(*value, "level", out.level)) {
        return {};
    }
    return out;
}

ApiRefusal upload_error_message(std::uint16_t status, std::string_view body, std::string_view step) {
    ServiceErrorBody parsed = read_service_error_body(body);
    ApiRefusal refusal;
    refusal.status = status;
    refusal.code = parsed.code;
    refusal.level = parsed.level;

    // A present "error" wins even when blank.
    const std::optional<std::string>& candidate = parsed.error ? parsed.error : parsed.message;
    // With {"error":" ","message":"x"} the blank error is the candidate, trims to nothing, and the
    // status text is used; "x" appears only inside the excerpt.
    if (candidate) {
        std::string_view trimmed = core::trim(*candidate);
        if (!trimmed.empty()) {
            refusal.message = std::string(trimmed);
            return refusal;
        }
    }

    refusal.message = status_text(status, step);
    std::string_view whole = core::trim(body);
    if (!whole.empty()) {
        std::string_view excerpt = core::prefix_chars(whole, kExcerptChars);
        refusal.message += " (server said: ";
        // Invalid bytes in a body are shown replaced, never passed on.
        refusal.message += core::utf8_lossy(excerpt);
        // Compares sizes before any bytes are replaced, since replacement can change the length.
        // An ASCII body of 250 characters is cut to 200 and gets the ellipsis; one of exactly 200
        // does not.
        if (excerpt.size() < whole.size()) refusal.message += "…";
        refusal.message += ")";
    }
    return refusal;
}

// A refusal found in the chain is shown by its message alone, without the context added around it
// on the way up.
std::string upload_failure_text(const core::Error& error) {
    if (const auto* refusal = error.find<ApiRefusal>()) return refusal->message;
    return error.chain();
}

}  // namespace zolmi::service
