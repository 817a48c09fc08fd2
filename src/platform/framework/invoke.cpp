/*
 * Carries a call from a web view to the code that answers it, and the answer back.
 * AppHandle::invoke queues the call for the main thread, where dispatch_invoke turns exceptions
 * into rejections and route_invoke checks origin and capabilities before choosing a built-in
 * group, a plug-in or the program's own handler. Answers go through a Responder, whose shared slot
 * lets the first one through and drops later ones. Arguments may arrive in the page's key order
 * and are made into generic JSON on demand, so code that needs that order reads ordered_payload
 * before payload. AnswerText gathers long answers as a list of parts, so that large pieces are
 * moved rather than copied.
 */
#include "platform/framework/invoke.hpp"

#include <algorithm>
#include <cctype>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "core/json_detail.hpp"
#include "core/log.hpp"
#include "platform/framework/detail/app_state.hpp"

namespace zolmi::platform::framework {

// ---- AnswerText -----------------------------------------------------------------

AnswerText& AnswerText::append(const char* text) {
    if (*text == '\0') return *this;
    if (!parts_.empty()) {
        // Only a text part at the very end is extended. After a byte part a new text part begins,
        // which keeps the output order.
        if (auto* last = std::get_if<std::string>(&parts_.back())) {
            last->append(text);
            return *this;
        }
    }
    parts_.emplace_back(std::string(text));
    return *this;
}

AnswerText& AnswerText::append(std::string text) {
    if (text.empty()) return *this;
    // Small text joins the text before it; large text keeps its own part
    // rather than being copied.
    constexpr std::size_t kJoinedBytes = 4096;
    // Text of 4096 bytes joins the text before it, text of 4097 bytes becomes a part of its own. A
    // small text that follows then joins that large part.
    auto* last = parts_.empty() ? nullptr : std::get_if<std::string>(&parts_.back());
    if (last != nullptr && text.size() <= kJoinedBytes) {
        last->append(text);
        return *this;
    }
    parts_.emplace_back(std::move(text));
    return *this;
}

AnswerText& AnswerText::append(std::vector<std::uint8_t>&& held) {
    if (!held.empty()) parts_.emplace_back(std::move(held));
    return *this;
}

// Each part goes through append again, so the seam is joined as well: "a" followed by the parts
// "b" and some bytes gives "ab" and the bytes. The argument must be another object, since parts_
// grows while the other list is walked.
AnswerText& AnswerText::splice(AnswerText&& more) {
    for (auto& part : more.parts_) {
        if (auto* text = std::get_if<std::string>(&part)) {
            append(std::move(*text));
        } else {
            append(std::move(std::get<std::vector<std::uint8_t>>(part)));
        }
    }
    // The moved-from parts are still in the list as empty shells until this drops them.
    more.parts_.clear();
    return *this;
}

std::size_t AnswerText::size() const {
    std::size_t total = 0;
    for_each_part([&](std::string_view part) { total += part.size(); });
    return total;
}

// False for an empty answer as well as for one with a line feed or carriage return. After the
// first hit, the short circuit spares the later parts their searches.
bool AnswerText::one_line() const {
    bool line_break = false;
    for_each_part([&](std::string_view part) {
        // Two single-byte searches: each runs at memchr's pace over a large text.
        line_break = line_break || part.find('\n') != std::string_view::npos ||
                     part.find('\r') != std::string_view::npos;
    });
    return !line_break && !empty();
}

std::string AnswerText::joined() const {
    std::string out;
    // Adding up the sizes first lets the string allocate once, however many parts follow.
    out.reserve(size());
    for_each_part([&](std::string_view part) { out.append(part); });
    return out;
}

// ---- Responder ------------------------------------------------------------------

struct Responder::Slot {
    // Guards answered and on_answer. The command name and takes_streams are set in the Responder's
    // constructor and only read afterwards, so they are read without the lock.
    std::mutex mutex;
    bool answered = false;
    bool takes_streams = false;
    std::string cmd;
    std::function<void(InvokeResponse)> on_answer;

    // The first answer wins and later ones are dropped without notice. The callback is moved out
    // under the lock but called after its release, so it may itself ask whether the call is
    // answered without locking the mutex twice.
    void answer(InvokeResponse response) {
        std::function<void(InvokeResponse)> callback;
        {
            std::lock_guard lock(mutex);
            if (answered) return;
            answered = true;
            callback = std::move(on_answer);
        }
        if (callback) callback(std::move(response));
    }
};

Responder::Responder(std::string cmd, std::function<void(InvokeResponse)> on_answer, bool takes_streams)
    : slot_(std::make_shared<Slot>()) {
    slot_->cmd = std::move(cmd);
    slot_->on_answer = std::move(on_answer);
    slot_->takes_streams = takes_streams;
}

Responder::~Responder() {
    if (slot_ && !answered()) {
        // A call released without an answer still gets one.
        reject(fmt::format("Command {} returned no answer", slot_->cmd));
    }
}

void Responder::resolve(core::json::OrderedValue value) {
    // The response is filled by position: kind, JSON value, raw bytes, streamed answer. Fields the
    // kind does not use stay null or empty.
    if (slot_) slot_->answer({InvokeResponse::Kind::Json, std::move(value), {}, {}});
}

void Responder::resolve_raw(std::vector<std::uint8_t> bytes) {
    if (slot_) slot_->answer({InvokeResponse::Kind::Raw, nullptr, std::move(bytes), {}});
}

// Hands the stream on when the receiver takes streams; otherwise pulls the items one by one and
// answers with a single JSON value. An item that does not parse throws before anything is
// resolved, so the call is still open and the caller's error handling can reject it.
void Responder::resolve_streamed(StreamedAnswer answer) {
    if (!slot_ || answered()) return;
    if (slot_->takes_streams) {
        slot_->answer({InvokeResponse::Kind::Streamed, nullptr, {}, std::move(answer)});
        return;
    }
    const bool object = answer.shape == StreamedAnswer::Shape::Object;
    core::json::OrderedValue whole = object ? core::json::OrderedValue::object() : core::json::OrderedValue::array();
    // The stream ends when items() gives nothing. For an object, an item such as "a":1 is parsed
    // as {"a":1} and its one member is moved into the whole.
    while (auto item = answer.items()) {
        // A member is read inside braces of its own, which keeps its key.
        std::string text = object ? "{" + item->joined() + "}" : item->joined();
        // Lets go of the item's parts before parsing, so the same text is not held twice while the
        // value is built.
        item.reset();
        auto value = core::json::parse_ordered(text);
        // An object item must hold exactly one member: "a":1,"b":2 parses, but its size of 2 is
        // refused, because only the first member would be taken below.
        if (!value || (object && (!value->is_object() || value->size() != 1))) {
            throw std::runtime_error(std::string("an answer item is not JSON") +
                                     (value ? "" : ": " + value.error().to_string()));
        }
        if (object) {
            auto member = value->begin();
            // Assignment by key means that a repeated key replaces the earlier value rather than
            // standing twice.
            whole[member.key()] = std::move(member.value());
        } else {
            whole.push_back(std::move(*value));
        }
    }
    resolve(std::move(whole));
}

bool Responder::takes_streams() const { return slot_ && slot_->takes_streams; }

void Responder::reject(core::json::OrderedValue value) {
    if (slot_) slot_->answer({InvokeResponse::Kind::Rejected, std::move(value), {}, {}});
}

bool Responder::answered() const {
    // Without a slot there is nobody to answer, which counts as answered. resolve_streamed relies
    // on this to leave early without reading the stream.
    if (!slot_) return true;
    std::lock_guard lock(slot_->mutex);
    return slot_->answered;
}

// ---- Invoke ---------------------------------------------------------------------

namespace {

// The generic form of a value as the page wrote it, its strings and byte
// arrays moved over rather than copied; what is left of `value` is let go
// of as it is taken.
void take_over(core::json::OrderedValue& value, nlohmann::json& out);
// Converts one value and cleans up around it. The half-built result is taken apart if the
// conversion throws, and the emptied source once it succeeds. After a throw the source may already
// have lost some of its content, so the caller must not use it as a whole value.
nlohmann::json into_generic(core::json::OrderedValue& value) {
    nlohmann::json out;
    try {
        take_over(value, out);
    } catch (...) {
        core::json::dismantle(out);
        throw;
    }
    core::json::dismantle(value);
    return out;
}

// Writes into the caller's object rather than returning one, so that into_generic still holds the
// partial result when an exception passes. The two functions call each other once per nesting
// level.
void take_over(core::json::OrderedValue& value, nlohmann::json& out) {
    using Ordered = core::json::OrderedValue;
    if (value.is_object()) {
        out = nlohmann::json::object();
        auto& members = value.get_ref<Ordered::object_t&>();
        for (auto& [key, member] : members) {
            // Kept in a named local so that it can be taken apart if making room for the key
            // throws.
            nlohmann::json taken = into_generic(member);
            try {
                // The page's order ends here: generic JSON objects are sorted by key, so
                // {"b":1,"a":2} comes out with a before b.
                out[key] = std::move(taken);
            } catch (...) {
                core::json::dismantle(taken);
                throw;
            }
        }
    } else if (value.is_array()) {
        out = nlohmann::json::array();
        auto& elements = value.get_ref<Ordered::array_t&>();
        auto& taken = out.get_ref<nlohmann::json::array_t&>();
        // With the room reserved, push_back needs no allocation and so cannot fail while it holds
        // a converted element.
        taken.reserve(elements.size());
        for (auto& element : elements) taken.push_back(into_generic(element));
    } else if (value.is_string()) {
        out = std::move(value.get_ref<std::string&>());
    } else if (value.is_binary()) {
        out = nlohmann::json::binary_t(std::move(value.get_binary()));
    } else {
        // Only null, booleans and numbers are left, which are cheap to copy.
        out = nlohmann::json(value);
    }
}

// Whether a copy of the arguments costs little: under 1 MiB of strings and
// 16 Ki values (counted until either is passed).
bool small_enough_to_copy(const core::json::OrderedValue& args) {
    // The limits themselves still pass: 1,048,576 bytes and 16,384 values are small, one more of
    // either is not. Objects and arrays count as values too.
    constexpr std::size_t kSmallBytes = std::size_t{1} << 20;
    constexpr std::size_t kSmallValues = std::size_t{16} << 10;
    std::size_t bytes = 0;
    std::size_t values = 0;
    // The lambda receives itself as an argument in order to recurse. The first false ends the
    // whole walk, so huge arguments cost at most 16,385 visits.
    const auto walk = [&](const auto& self, const core::json::OrderedValue& value) -> bool {
        if (++values > kSmallValues) return false;
        if (value.is_string()) bytes += value.get_ref<const std::string&>().size();
        if (value.is_binary()) bytes += value.get_binary().size();
        if (bytes > kSmallBytes) return false;
        if (value.is_object()) {
            for (const auto& [key, member] : value.items()) {
                // Key bytes are not tested here but by the visit to the member's value that
                // follows at once.
                bytes += key.size();
                if (!self(self, member)) return false;
            }
        } else if (value.is_array()) {
            for (const auto& element : value) {
                if (!self(self, element)) return false;
            }
        }
        return true;
    };
    return walk(walk, args);
}

}  // namespace

Invoke::~Invoke() {
    // Both forms can exist side by side after payload() has copied small arguments, so each is
    // taken apart on its own.
    if (auto* json = std::get_if<nlohmann::json>(&request_.body)) core::json::dismantle(*json);
    if (request_.ordered_args) core::json::dismantle(*request_.ordered_args);
}

// Gives null for a raw body. Otherwise the page's arguments, if still held, are first made into
// generic JSON and stored in the body. Small ones are copied anew at each call, so references to
// members inside the result do not outlast the next call. Large ones are moved once, after which
// the ordered form is gone.
const nlohmann::json& Invoke::payload() const {
    static const nlohmann::json null_value;
    auto* json = std::get_if<nlohmann::json>(&request_.body);
    if (json == nullptr) return null_value;
    // An earlier move failed halfway and both forms were dropped. Throwing again keeps a later
    // caller from taking the leftovers for real arguments.
    if (payload_lost_) throw std::bad_alloc();
    if (request_.ordered_args && small_enough_to_copy(*request_.ordered_args)) {
        // Copied: the page's order stays at hand for ordered_payload.
        core::json::dismantle(*json);
        *json = nlohmann::json(*request_.ordered_args);
    } else if (request_.ordered_args) {
        // Built aside, so the body is replaced only by a complete value.
        nlohmann::json made;
        try {
            made = into_generic(*request_.ordered_args);
        } catch (...) {
            // Half taken over: neither form is whole, and neither is kept.
            core::json::dismantle(made);
            core::json::dismantle(*request_.ordered_args);
            request_.ordered_args.reset();
            payload_lost_ = true;
            throw;
        }
        core::json::dismantle(*json);
        *json = std::move(made);
        // Marks the move as done: the next payload() returns the body directly, and
        // ordered_payload() has to build from it.
        request_.ordered_args.reset();
    }
    return *json;
}

// Returns a copy in the page's order while the ordered form is held. Once payload() has moved
// large arguments over, the result is made from the generic form and its members come sorted by
// key.
core::json::OrderedValue Invoke::ordered_payload() const {
    if (request_.ordered_args && std::holds_alternative<nlohmann::json>(request_.body)) return *request_.ordered_args;
    return core::json::OrderedValue(payload());
}

// Finds headers of raw bodies only. The name is lowered before the lookup, so "X-Name" finds the
// entry stored as "x-name".
std::optional<std::string> Invoke::header(std::string_view name) const {
    const RawBody* raw = raw_body();
    if (raw == nullptr) return std::nullopt;
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = raw->headers.find(key);
    if (it == raw->headers.end()) return std::nullopt;
    // A value with a character other than tab or 0x20 to 0x7E is reported as absent, so one
    // containing a line break gives no result.
    bool visible = std::all_of(it->second.begin(), it->second.end(), [](unsigned char c) {
        return c == '\t' || (c >= 0x20 && c < 0x7F);
    });
    if (!visible) return std::nullopt;
    return it->second;
}

std::optional<Window> Invoke::window() const {
    if (!request_.window_label) return std::nullopt;
    return AppHandle(app_).get_window(*request_.window_label);
}

AppHandle Invoke::app() const { return AppHandle(app_); }

// ---- capability check -------------------------------------------------------------

bool label_matches(std::string_view pattern, std::string_view label) {
    // p and s walk the pattern and the label, star is the place just after the last "*", and mark
    // is where the text covered by that star ends. For "a*c" and "abcc", the first c matches too
    // early, so the star is widened to cover "bc" and the second c completes the match.
    std::size_t p = 0, s = 0, star = std::string_view::npos, mark = 0;
    while (s < label.size()) {
        // Tested before the literal comparison, so a star in the pattern is a wildcard even where
        // the label itself has a star.
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            mark = s;
        } else if (p < pattern.size() && pattern[p] == label[s]) {
            ++p;
            ++s;
        } else if (star != std::string_view::npos) {
            // On a mismatch the last star takes in one more character and the rest of the pattern
            // is tried again from there.
            p = star;
            s = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Trailing stars may stand for nothing, so "main*" matches "main". Any other remainder fails,
    // so "main-2" does not match "main".
    return p == pattern.size();
}

bool capability_allows(const CapabilityTable& table, std::string_view command, std::optional<std::string_view> label,
                       bool own_front_end) {
    // Refusal is the default: a foreign page, a call without a window label, a command missing
    // from the table and a label that no local grant covers all end in false.
    if (!own_front_end || !label) return false;
    auto it = table.find(std::string(command));
    if (it == table.end()) return false;
    for (const auto& grant : it->second) {
        if (!grant.local) continue;
        for (const auto& pattern : grant.windows) {
            if (label_matches(pattern, *label)) return true;
        }
    }
    return false;
}

// ---- built-in command groups ---------------------------------------------------------

namespace {

// Sizes and positions stay in device pixels. The scale factor goes along so the page can work out
// logical ones: 2880 pixels at 1.5 are 1920.
nlohmann::json monitor_json(const Monitor& m) {
    return {{"name", m.name},
            {"size", {{"width", m.size.width}, {"height", m.size.height}}},
            {"position", {{"x", m.position.x}, {"y", m.position.y}}},
            {"workArea",
             {{"position", {{"x", m.work_area_position.x}, {"y", m.work_area_position.y}}},
              {"size", {{"width", m.work_area_size.width}, {"height", m.work_area_size.height}}}}},
            {"scaleFactor", m.scale_factor}};
}

// The longest side a window can have: window coordinates are 16-bit signed.
constexpr int kMaxWindowExtent = 32767;

// A window side from the front end: at least one pixel, at most the longest
// side (NaN and infinities fail both comparisons).
bool window_extent_ok(double extent) { return extent >= 1 && extent <= kMaxWindowExtent; }

// A missing member, one of another type and a payload that is no object all give an empty string,
// so callers cannot tell these from an empty text.
std::string text_arg(const nlohmann::json& payload, const char* key) {
    if (payload.is_object() && payload.contains(key) && payload.at(key).is_string()) {
        return payload.at(key).get<std::string>();
    }
    return {};
}

template <class T>
void answer(Invoke& call, const core::Result<T>& result) {
    // An error becomes a rejection with its text, and a success without a value resolves to null.
    // The compile-time branch is needed because a void result has no value to pass on.
    if (!result) {
        call.reject(result.error().to_string());
    } else if constexpr (std::is_void_v<T>) {
        call.resolve(nullptr);
    } else {
        call.resolve(*result);
    }
}

// The "payload" member of an object payload; null when there is none.
core::json::OrderedValue payload_member(const Invoke& call) {
    // This is a copy of the arguments, so the member can be moved out of it without touching the
    // call.
    core::json::OrderedValue payload = call.ordered_payload();
    if (!payload.is_object()) return nullptr;
    auto it = payload.find("payload");
    return it == payload.end() ? core::json::OrderedValue() : std::move(*it);
}

// As in the other groups, true means the call has been dealt with, and false leaves it open for
// route_invoke to reject as not found.
bool builtin_event(std::string_view command, Invoke& call) {
    // The event's payload keeps the page's order: taken before the payload
    // is made.
    core::json::OrderedValue event_payload =
        command == "emit" || command == "emit_to" ? payload_member(call) : core::json::OrderedValue();
    const auto& payload = call.payload();
    AppHandle app = call.app();
    if (command == "emit") {
        answer(call, app.emit(text_arg(payload, "event"), std::move(event_payload)));
        return true;
    }
    if (command == "emit_to") {
        std::string target = text_arg(payload, "target");
        // The target may be a plain label or an object holding one: "main" and {"label":"main"}
        // lead to the same window.
        if (target.empty() && payload.is_object() && payload.contains("target") && payload["target"].is_object()) {
            target = text_arg(payload["target"], "label");
        }
        answer(call, app.emit_to(target, text_arg(payload, "event"), std::move(event_payload)));
        return true;
    }
    if (command == "listen") {
        // Web views hear every event through the bridge; the id lets the page
        // forget its listener again.
        static std::atomic<std::uint64_t> next{1};
        // Nothing is registered here; the name is checked only so that the page hears of a bad
        // one. Ids start at 1 and are shared by all web views.
        if (auto valid = validate_event_name(text_arg(payload, "event")); !valid) {
            call.reject(valid.error().to_string());
        } else {
            call.resolve(next++);
        }
        return true;
    }
    if (command == "unlisten") {
        call.resolve(nullptr);
        return true;
    }
    return false;
}

bool builtin_app(std::string_view command, Invoke& call) {
    AppHandle app = call.app();
    if (command == "version") {
        call.resolve(app.package_info().version);
    } else if (command == "name") {
        call.resolve(app.package_info().product_name);
    } else if (command == "identifier") {
        call.resolve(app.config().identifier);
    } else {
        return false;
    }
    return true;
}

bool builtin_window(std::string_view command, Invoke& call) {
    AppHandle app = call.app();
    const auto& payload = call.payload();
    // Monitor and pointer queries need no window.
    if (command == "available_monitors") {
        auto monitors = app.available_monitors();
        if (!monitors) {
            call.reject(monitors.error().to_string());
        } else {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& m : *monitors) list.push_back(monitor_json(m));
            call.resolve(list);
        }
        return true;
    }
    if (command == "primary_monitor") {
        auto m = app.primary_monitor();
        if (!m) {
            call.reject(m.error().to_string());
        } else {
            // Two levels of absence: a failed query is rejected above, while a query that finds no
            // monitor resolves to null.
            call.resolve(*m ? monitor_json(**m) : nlohmann::json());
        }
        return true;
    }
    if (command == "cursor_position") {
        auto p = app.cursor_position();
        if (!p) {
            call.reject(p.error().to_string());
        } else {
            call.resolve({{"x", p->x}, {"y", p->y}});
        }
        return true;
    }
    // The label in the payload comes first, then the calling window. The lookup precedes the
    // command names below, so an unknown command on a missing window is reported as a missing
    // window.
    std::string label = text_arg(payload, "label");
    if (label.empty() && call.request().window_label) label = *call.request().window_label;
    auto window = app.get_window(label);
    if (!window) {
        call.reject(fmt::format("window not found: {}", label));
        return true;
    }
    if (command == "show") {
        answer(call, window->show());
    } else if (command == "hide") {
        answer(call, window->hide());
    } else if (command == "close") {
        answer(call, window->close());
    } else if (command == "set_focus") {
        answer(call, window->set_focus());
    } else if (command == "start_dragging") {
        call.resolve(nullptr);  // a drag needs a person's mouse; nothing to do headless
    } else if (command == "is_visible") {
        answer(call, window->is_visible());
    } else if (command == "is_focused") {
        answer(call, window->is_focused());
    } else if (command == "is_minimized") {
        answer(call, window->is_minimized());
    } else if (command == "scale_factor") {
        answer(call, window->scale_factor());
    } else if (command == "title") {
        answer(call, window->title());
    } else if (command == "set_size") {
        // The size may lie under "value" or directly in the payload. The member is tested first
        // because indexing constant JSON with a missing key is not allowed.
        const auto& size = payload.is_object() && payload.contains("value") ? payload["value"] : payload;
        if (!size.is_object() || !size.contains("width") || !size.contains("height") ||
            !size["width"].is_number() || !size["height"].is_number()) {
            call.reject("set_size needs a width and a height");
        } else if (const LogicalSize logical{size["width"].get<double>(), size["height"].get<double>()};
                   !window_extent_ok(logical.width) || !window_extent_ok(logical.height)) {
            call.reject(fmt::format("set_size needs a width and a height from 1 to {}", kMaxWindowExtent));
        } else {
            answer(call, window->set_size(logical));
        }
    } else if (command == "inner_size" || command == "outer_size") {
        auto size = window->inner_size();
        if (!size) {
            call.reject(size.error().to_string());
        } else {
            call.resolve({{"width", size->width}, {"height", size->height}});
        }
    } else if (command == "inner_position" || command == "outer_position") {
        auto position = window->outer_position();
        if (!position) {
            call.reject(position.error().to_string());
        } else {
            call.resolve({{"x", position->x}, {"y", position->y}});
        }
    } else if (command == "current_monitor") {
        auto m = window->current_monitor();
        if (!m) {
            call.reject(m.error().to_string());
        } else {
            call.resolve(*m ? monitor_json(**m) : nlohmann::json());
        }
    } else {
        return false;
    }
    return true;
}

}  // namespace

// ---- dispatch ---------------------------------------------------------------------

void AppState::dispatch_invoke(Invoke call) {
    // Nothing a command throws may end the program: the call is refused
    // instead (a call already answered, or moved into a task, stays as it is).
    try {
        route_invoke(call);
    } catch (const std::exception& e) {
        core::log::error("zolmi_platform::invoke", "command failed with an exception",
                         {{"command", call.command()}, {"error", e.what()}});
        call.reject(fmt::format("Command {} failed: {}", call.command(), e.what()));
    } catch (...) {
        core::log::error("zolmi_platform::invoke", "command failed with an exception", {{"command", call.command()}});
        call.reject(fmt::format("Command {} failed", call.command()));
    }
}

// For plug-in commands the capability check comes before the name is split or the arguments are
// looked at. A command missing from the table is therefore refused as not allowed, and "not found"
// is heard only by callers who hold a grant.
void AppState::route_invoke(Invoke& call) {
    const std::string& cmd = call.command();
    const std::string& origin = call.request().origin;
    // A call without an origin counts as the app's own. Others must equal a listed origin exactly,
    // so a trailing slash already makes a difference.
    bool own = origin.empty() ||
               std::find(context.frontend_origins.begin(), context.frontend_origins.end(), origin) !=
                   context.frontend_origins.end();
    // Both texts are made before any handler runs, so neither needs the command name after a
    // handler has moved the call away.
    const std::string not_allowed = fmt::format("Command {} not allowed by ACL", cmd);
    const std::string not_found = fmt::format("Command {} not found", cmd);
    constexpr std::string_view kPluginPrefix = "plugin:";

    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test.
    if (cmd.rfind(kPluginPrefix, 0) == 0) {
        std::optional<std::string_view> label;
        if (call.request().window_label) label = *call.request().window_label;
        if (!capability_allows(context.capabilities, cmd, label, own)) {
            call.reject(not_allowed);
            return;
        }
        // For "plugin:window|show" the rest is "window|show" and the bar is at 6, giving the group
        // "window" and the command "show".
        std::string_view rest = std::string_view(cmd).substr(kPluginPrefix.size());
        auto bar = rest.find('|');
        if (bar == std::string_view::npos) {
            call.reject(not_found);
            return;
        }
        std::string_view group = rest.substr(0, bar);
        std::string_view command = rest.substr(bar + 1);
        // Arguments already found faulty are refused before a built-in group or plug-in can read
        // them.
        if (const auto& fault = call.request().args_fault) {
            call.reject(fmt::format("invalid args `{}` for command `{}`: {}", fault->key, command, fault->reason));
            return;
        }
        bool handled = false;
        if (group == "event") {
            handled = builtin_event(command, call);
        } else if (group == "window") {
            handled = builtin_window(command, call);
        } else if (group == "app") {
            handled = builtin_app(command, call);
        } else {
            // The built-in names are tested first, so a plug-in called event, window or app is not
            // reached. The first plug-in with the name decides alone. The list is fixed after the
            // build, so it is read without the lock.
            for (const auto& plugin : plugins) {
                if (plugin->name() == group) {
                    handled = plugin->invoke(command, call);
                    break;
                }
            }
        }
        if (!handled) call.reject(not_found);
        return;
    }

    // The program's own commands take calls only from its own front end.
    if (!own) {
        call.reject(not_allowed);
        return;
    }
    // A program without a handler ends up here too, and its calls are answered as not found.
    bool handled = invoke_handler && invoke_handler(call);
    if (!handled) call.reject(not_found);
}

// Returns once the call is queued, even on the main thread, so the command runs later in the loop.
// Only a closed loop brings the answer before this returns.
void AppHandle::invoke(InvokeRequest request, std::function<void(InvokeResponse)> on_answer) const {
    auto app = state_;
    // A task dropped unrun (the loop has ended) still answers through the
    // responder's destructor.
    auto responder = std::make_shared<Responder>(request.cmd, std::move(on_answer), request.takes_streamed_answers);
    // std::function needs a copyable callable, so the request and the responder travel in shared
    // holders.
    auto shared_request = std::make_shared<InvokeRequest>(std::move(request));
    auto posted = app->loop.post([app, shared_request, responder] {
        // Moving out of the holders is sound because the loop runs a task only once.
        Invoke call(app, std::move(*shared_request), std::move(*responder));
        app->dispatch_invoke(std::move(call));
    });
    // The local responder is still held after the refused task is gone, so this clearer reason is
    // given before the destructor could supply its own.
    if (!posted) responder->reject("the application is shutting down");
}

}  // namespace zolmi::platform::framework
