/*
 * Sets up the crash-reporting client and filters what goes through it. Log records and web view
 * errors enter as events, breadcrumbs or log entries; the two filters, handed to the client as
 * callbacks at init, then redact texts, blank values under secret-looking keys and drop repeats.
 * Redaction runs before the throttle key is built, so messages that differ just in a credential or
 * an address count as the same report. The user id and the two limiters are process-wide state,
 * each guarded by its own mutex.
 */
#include "shell/monitoring.hpp"

#include <cstdlib>
#include <memory>

#include <re2/re2.h>

#include "core/text.hpp"

namespace zolmi::shell {
namespace crash = platform::crash;
namespace {

// Values are scrubbed at depths 0 to 4; whatever sits at depth 5 is replaced, which also bounds
// the recursion.
constexpr int kMaxScrubDepth = 5;
// Counted in characters, not bytes, and applied before digits are folded.
constexpr std::size_t kThrottleKeyChars = 160;

// Guards g_user_id, which is written by the setter and read by the event filter, possibly on
// different threads.
std::mutex g_user_mutex;
std::optional<std::string> g_user_id;

// Compiled once on first use and never deleted, so it stays usable while other statics are being
// destroyed. Group 1 is the query parameter's name with its leading separator and equals sign; the
// other alternatives leave it unset.
const RE2& redaction_pattern() {
    // Leftmost-first over four alternatives: a bearer credential (the whole
    // Base64 or token68 credential, padding included), a token-like query
    // parameter, e-mail-like text, and a video path with a public id.
    static const RE2* pattern = [] {
        RE2::Options options;
        options.set_case_sensitive(false);
        options.set_log_errors(false);
        auto* compiled = new RE2(
            "bearer\\s+[a-z0-9\\-._~+/]+=*"
            "|([?&](?:token|uploadtoken|access_token|refresh_token|auth)=)[^&\\s]+"
            "|[a-z0-9._%+-]+@[a-z0-9.-]+\\.[a-z]{2,}"
            "|/video/[a-z0-9_-]{6,}",
            options);
        // RE2 signals a bad pattern through ok() instead of throwing. Stopping here keeps reports
        // from going out with a pattern that matches nothing.
        if (!compiled->ok()) {
            std::fputs("monitoring redaction regex must compile\n", stderr);
            std::abort();
        }
        return compiled;
    }();
    return *pattern;
}

// Tells which alternative matched from the match itself: of the four, just the video path begins
// with a slash. The bearer case is what remains after the other tests, so a new alternative in the
// pattern needs its own test above it.
std::string redaction_replacement(std::string_view match, const re2::StringPiece& query_group) {
    if (match.starts_with('/')) return "/video/[publicId]";
    if (match.find('@') != std::string_view::npos) return "[email]";
    // An unset group has a null data pointer. The parameter name is kept: "?token=abc&x=1" becomes
    // "?token=[Filtered]&x=1".
    if (query_group.data() != nullptr) return std::string(query_group.data(), query_group.size()) + "[Filtered]";
    return "Bearer [Filtered]";
}

// Picks the text that identifies an event for throttling: message, then log entry, then the last
// exception. Events with none of these yield an empty text and so share one key.
std::string throttle_text(const crash::Event& event) {
    if (event.message) return *event.message;
    if (event.logentry) return event.logentry->message;
    if (!event.exceptions.empty()) {
        const crash::ExceptionRecord& last = event.exceptions.back();
        return last.type + ": " + last.value;
    }
    return {};
}

// Looks at the message or, without one, the log entry. The prefixes are matched against the raw
// text, so they must follow the wording of the records they are meant to drop.
bool is_update_check_noise(const crash::Event& event) {
    std::string_view text = event.message ? std::string_view(*event.message)
                            : event.logentry ? std::string_view(event.logentry->message)
                                             : std::string_view();
    return text.starts_with("failed to check for updates:") ||
           text.starts_with("update endpoint did not respond with a successful status code");
}

void scrub_map(std::map<std::string, nlohmann::json>& values) {
    for (auto& [key, value] : values) {
        // The key is tested first, so a secret entry is replaced whole, whatever its type; other
        // values start at depth 0.
        value = is_secret_report_key(key) ? nlohmann::json("[Filtered]") : scrub_report_value(value, 0);
    }
}

// A log field as crash-report data: booleans and numbers keep their type.
nlohmann::json field_value(const core::log::Field& field) {
    using Kind = core::log::Field::Kind;
    switch (field.kind) {
        case Kind::boolean: return field.value == "true";
        case Kind::integer:
        case Kind::floating: {
            // fmt writes integers and finite numbers as JSON numbers; "inf" and "nan" stay text.
            nlohmann::json number = nlohmann::json::parse(field.value, nullptr, false);
            // With exceptions turned off, a failed parse gives a discarded value, which is not a
            // number, so the original text is returned instead.
            if (number.is_number()) return number;
            return field.value;
        }
        case Kind::text: break;
    }
    return field.value;
}

// Breadcrumb data scrubbed like an event's extra data.
void scrub_breadcrumbs(std::vector<crash::Breadcrumb>& breadcrumbs) {
    for (crash::Breadcrumb& crumb : breadcrumbs) {
        crumb.message = redact_report_text(crumb.message);
        if (!crumb.data.is_object()) {
            crumb.data = scrub_report_value(crumb.data, 0);
            continue;
        }
        // Walking the top-level members here starts each at depth 0, as for an event's extra data.
        // Passing the whole object to scrub_report_value would cost one level of depth.
        for (auto& [key, value] : crumb.data.items()) {
            value = is_secret_report_key(key) ? nlohmann::json("[Filtered]") : scrub_report_value(value, 0);
        }
    }
}

crash::Level crash_level(core::log::Level level) {
    switch (level) {
        case core::log::Level::error: return crash::Level::error;
        case core::log::Level::warn: return crash::Level::warning;
        case core::log::Level::info: return crash::Level::info;
        default: return crash::Level::debug;
    }
}

}  // namespace

// The leading NUL byte sets this key apart from ordinary report texts. It has to be built with an
// explicit length, since a plain literal would end at the NUL.
const std::string ReportRateLimiter::kOverflowKey = std::string(1, '\0') + "overflow";

const std::string& crash_report_release() {
    static const std::string release = "zolmi-desktop@1.1.82";
    return release;
}

std::string crash_report_environment() {
    const char* value = std::getenv("ZOLMI_DESKTOP_SENTRY_ENVIRONMENT");
    // Text that is not valid UTF-8 is treated like an unset variable.
    if (value == nullptr || !core::is_valid_utf8(value)) return "production";
    return value;
}

core::Result<crash::Guard> init_crash_reporting(std::string_view dsn) {
    std::string_view trimmed = core::trim(dsn);
    // A blank endpoint turns reporting off without an error; neither the tag nor the terminate
    // handler is set up then.
    if (trimmed.empty()) return crash::Guard();
    crash::Options options;
    options.release = crash_report_release();
    options.environment = crash_report_environment();
    // Both filters are in the options before the client exists, so there is no moment at which it
    // runs without them.
    options.before_send = filter_report_event;
    options.before_send_log = filter_report_log;
    options.enable_logs = true;
    auto guard = crash::init(trimmed, std::move(options));
    if (!guard) return guard;
    tag_native_log_scope();
    crash::install_terminate_handler();
    return guard;
}

void tag_native_log_scope() { crash::set_tag("surface", std::string(kNativeSurface)); }

// Stores the trimmed id if it has 1 to 100 bytes of ASCII letters, digits, '-' or '_'. Anything
// else, an e-mail address for instance, clears the id stored before instead of leaving it in
// place.
void set_crash_report_user(std::optional<std::string> id) {
    std::optional<std::string> stored;
    if (id) {
        std::string_view trimmed = core::trim(*id);
        bool valid = !trimmed.empty() && trimmed.size() <= 100;
        for (char c : trimmed) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '-' || c == '_';
            valid = valid && allowed;
        }
        if (valid) stored = std::string(trimmed);
    }
    std::lock_guard lock(g_user_mutex);
    g_user_id = std::move(stored);
}

// Returns a copy, so the caller holds no reference into the guarded value once the lock is gone.
std::optional<std::string> crash_report_user_id() {
    std::lock_guard lock(g_user_mutex);
    return g_user_id;
}

// Compares without regard to ASCII case. The listed words match anywhere in the key, so
// "uploadToken" and "Set-Cookie" both count.
bool is_secret_report_key(std::string_view key) {
    std::string lower(key);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Matched as a whole key, because as a substring it would also catch "author".
    if (lower == "auth") return true;
    for (std::string_view word : {"token", "authorization", "cookie", "secret", "password"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Copies the text between matches and puts a replacement for each match. `copied` marks the end of
// the input already handled, `position` where the next search begins.
std::string redact_report_text(std::string_view text) {
    const RE2& pattern = redaction_pattern();
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece groups[2];
    std::string out;
    std::size_t copied = 0;
    std::size_t position = 0;
    while (position <= text.size() &&
           pattern.Match(input, position, text.size(), RE2::UNANCHORED, groups, 2)) {
        // Match positions are pointers into `text`, so offsets come from subtracting its start.
        const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
        const std::size_t end = start + groups[0].size();
        out.append(text.substr(copied, start - copied));
        out += redaction_replacement(std::string_view(groups[0].data(), groups[0].size()), groups[1]);
        copied = end;
        position = end > start ? end : end + 1;
    }
    // Each alternative needs at least one character, so a zero here means that nothing matched.
    if (copied == 0) return std::string(text);
    out.append(text.substr(copied));
    return out;
}

// Rebuilds arrays and objects with scrubbed contents; numbers, booleans and null pass unchanged.
// In [[[[[1]]]]] the five arrays have depths 0 to 4, so the 1 at depth 5 becomes "[MaxDepth]".
nlohmann::json scrub_report_value(const nlohmann::json& value, int depth) {
    if (depth >= kMaxScrubDepth) return "[MaxDepth]";
    if (value.is_string()) return redact_report_text(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& element : value) out.push_back(scrub_report_value(element, depth + 1));
        return out;
    }
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, member] : value.items()) {
            out[key] = is_secret_report_key(key) ? nlohmann::json("[Filtered]") : scrub_report_value(member, depth + 1);
        }
        return out;
    }
    return value;
}

// Replaces each run of digits with one '#', so texts differing in counters or ids share a limit:
// "part 12 of 345" gives "part # of #".
std::string report_throttle_key(std::string_view text) {
    // Digits are single bytes in UTF-8, so folding can work on bytes once the
    // text is cut at a character boundary.
    std::string key;
    bool in_digits = false;
    for (char c : core::prefix_chars(text, kThrottleKeyChars)) {
        const bool digit = c >= '0' && c <= '9';
        if (!digit) key += c;
        else if (!in_digits) key += '#';
        in_digits = digit;
    }
    return key;
}

// Counts per key in windows that start with a report. Of eight reports within 600 seconds, five
// pass and three are suppressed; the next one after the window passes and carries the count 3.
ReportRateLimiter::Decision ReportRateLimiter::decide(const std::string& requested_key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const std::string* key = &requested_key;
    // Memory stays bounded: a new key at 512 entries first evicts expired windows, and if that
    // frees nothing it is counted under the shared overflow key. That key may be the 513th entry.
    // Known keys skip this step.
    if (entries_.size() >= kMaxKeys && !entries_.contains(requested_key)) {
        std::erase_if(entries_, [&](const auto& item) {
            return item.first != kOverflowKey && now - item.second.window_start >= kWindow;
        });
        if (entries_.size() >= kMaxKeys) key = &kOverflowKey;
    }
    auto [it, created] = entries_.try_emplace(*key, Entry{now, 0, 0});
    Entry& entry = it->second;
    // Callers take `now` before the lock, so another thread may already have stored a later start;
    // such a negative difference counts as zero.
    const auto elapsed = now > entry.window_start ? now - entry.window_start : Clock::duration::zero();
    if (elapsed >= kWindow) {
        // `suppressed` is left alone here, so that the pass below can still report what the last
        // window held back.
        entry.window_start = now;
        entry.passes = 0;
    }
    if (entry.passes < kPassLimit) {
        ++entry.passes;
        Decision decision{true, entry.suppressed};
        entry.suppressed = 0;
        return decision;
    }
    ++entry.suppressed;
    return {false, 0};
}

std::size_t ReportRateLimiter::key_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

ReportRateLimiter& event_rate_limiter() {
    static ReportRateLimiter limiter;
    return limiter;
}

// Kept apart from the event limiter because an error record produces both an event and a log entry
// with the same text; with a shared limiter each such record would use two of the five passes.
ReportRateLimiter& log_rate_limiter() {
    static ReportRateLimiter limiter;
    return limiter;
}

// Runs before an event is sent; an empty result drops it. Update-check noise is dropped first and
// so takes up no limiter entry.
std::optional<crash::Event> filter_report_event(crash::Event event) {
    if (is_update_check_noise(event)) return std::nullopt;

    if (event.message) event.message = redact_report_text(*event.message);
    if (event.logentry) {
        event.logentry->message = redact_report_text(event.logentry->message);
        for (auto& param : event.logentry->params) param = scrub_report_value(param, 0);
    }
    for (auto& exception : event.exceptions) exception.value = redact_report_text(exception.value);
    scrub_map(event.extra);
    // Breadcrumbs come from warn and info records and carry their texts and fields.
    scrub_breadcrumbs(event.breadcrumbs);

    if (auto id = crash_report_user_id()) {
        event.user = crash::User{*id};
    } else {
        // Whatever user the event arrived with is replaced or removed; just the id set through
        // set_crash_report_user is attached.
        event.user.reset();
    }

    auto decision = event_rate_limiter().decide(report_throttle_key(throttle_text(event)),
                                                ReportRateLimiter::Clock::now());
    if (!decision.pass) return std::nullopt;
    // Added to the first event that passes after repeats were held back, so their number is not
    // lost.
    if (decision.suppressed > 0) event.extra["throttled_repeats"] = decision.suppressed;
    return event;
}

std::optional<crash::LogEntry> filter_report_log(crash::LogEntry entry) {
    entry.body = redact_report_text(entry.body);
    scrub_map(entry.attributes);
    auto decision = log_rate_limiter().decide(report_throttle_key(entry.body), ReportRateLimiter::Clock::now());
    if (!decision.pass) return std::nullopt;
    return entry;
}

// Wraps the capture in a scope that names the window and the web view surface, so these labels
// apply to this one message. Source and stack are left out when absent.
void capture_webview_error(const std::string& message, const std::string& window_label,
                           const std::optional<std::string>& source, const std::optional<std::string>& stack) {
    if (!crash::current()) {
        crash::capture_message(message, crash::Level::error);  // sends nothing without a client
        return;
    }
    crash::Scope scope;
    scope.tags["window"] = window_label;
    scope.tags["surface"] = std::string(kWebviewSurface);
    if (source) scope.extra["source"] = *source;
    if (stack) scope.extra["stack"] = *stack;
    crash::with_scope(scope, [&] { crash::capture_message(message, crash::Level::error); });
}

void forward_log_record(const core::log::Record& record) {
    // Relies on the log levels being ordered by severity; debug and lower records stop here.
    if (record.level < core::log::Level::info) return;
    if (!crash::current()) return;
    std::map<std::string, nlohmann::json> fields;
    // If a record repeats a field name, the later value wins.
    for (const core::log::Field& field : record.fields) fields[field.name] = field_value(field);

    if (record.level == core::log::Level::error) {
        crash::Event event;
        event.level = crash::Level::error;
        event.message = record.message;
        event.logger = record.target;
        event.extra = fields;
        crash::capture_event(std::move(event));
    } else {
        crash::Breadcrumb crumb;
        crumb.level = crash_level(record.level);
        crumb.category = record.target;
        crumb.message = record.message;
        for (const auto& [name, value] : fields) crumb.data[name] = value;
        crash::add_breadcrumb(std::move(crumb));
    }

    // Built after the event or breadcrumb because `fields` is moved into it; the branches above
    // need the map intact.
    crash::LogEntry entry;
    entry.level = crash_level(record.level);
    entry.body = record.message;
    entry.attributes = std::move(fields);
    // Set after the move, so the record's target replaces a field that is also called "target".
    entry.attributes["target"] = record.target;
    crash::capture_log(std::move(entry));
}

}  // namespace zolmi::shell
