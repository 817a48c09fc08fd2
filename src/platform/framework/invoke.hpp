#pragma once

// Calls from the web views: the command name, a JSON payload or a raw byte
// body with headers, the calling window and the page's origin; answered
// exactly once with JSON, raw bytes or a rejection carrying a JSON value.

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "platform/framework/context.hpp"

namespace zolmi::platform::framework {

struct AppState;
class AppHandle;
class Window;

struct RawBody {
    std::vector<std::uint8_t> bytes;
    std::map<std::string, std::string> headers;  // names in lower case
};

// A fault in the arguments that a parsed value cannot show (a repeated key):
// the argument it lies in and the reader's text for it. The call is refused
// with "invalid args `{key}` for command `{cmd}`: {reason}" before it runs.
struct ArgsFault {
    std::string key;
    std::string reason;
};

struct InvokeRequest {
    std::string cmd;  // compared byte for byte
    std::variant<nlohmann::json, RawBody> body = nlohmann::json::object();
    std::optional<std::string> window_label;
    std::string origin;  // empty: the app's own front end
    // The arguments with their keys in the order the page wrote them (the
    // bridge sets it, leaving `body` an empty object: the payload is made
    // from them when first asked for); values kept as given (a stored
    // setting, an event payload) are taken from here.
    std::optional<core::json::OrderedValue> ordered_args;
    std::optional<ArgsFault> args_fault;
    // The caller writes a streamed answer (InvokeResponse::Kind::Streamed)
    // item by item as it is made; otherwise such an answer is gathered into
    // one value first.
    bool takes_streamed_answers = false;
};

// Compact JSON text held in consecutive parts: text made for the answer, or
// a stored document's text moved in as it was held (a text node's bytes), so
// a large answer is written from where its texts lie instead of being copied
// into one string.
class AnswerText {
public:
    AnswerText() = default;
    // Implicit, so a string answers as the text it holds.
    AnswerText(std::string text) { append(std::move(text)); }
    AnswerText(const char* text) { append(text); }
    AnswerText(AnswerText&&) noexcept = default;
    AnswerText& operator=(AnswerText&&) noexcept = default;

    AnswerText& append(const char* text);
    AnswerText& append(std::string text);
    AnswerText& append(std::vector<std::uint8_t>&& held);
    // Moves the parts of `more` to the end.
    AnswerText& splice(AnswerText&& more);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Non-empty and free of line breaks: fit for one bridge line.
    bool one_line() const;
    // Each part's bytes, in order.
    template <class F>
    void for_each_part(F&& put) const {
        for (const auto& part : parts_) {
            if (const auto* text = std::get_if<std::string>(&part)) {
                put(std::string_view(*text));
            } else {
                const auto& held = std::get<std::vector<std::uint8_t>>(part);
                put(std::string_view(reinterpret_cast<const char*>(held.data()), held.size()));
            }
        }
    }
    // The parts joined (for a caller that gathers the answer into a value).
    std::string joined() const;

private:
    std::vector<std::variant<std::string, std::vector<std::uint8_t>>> parts_;
};

// The items of a streamed answer, produced one at a time so the whole answer
// is never held: each call gives the next item's compact JSON text (as
// core::json::to_text writes it) or none after the last. An array's item is
// an element; an object's item is a member, `"key":value`. It may throw; the
// item it was making is then not part of the answer.
using AnswerItems = std::function<std::optional<AnswerText>()>;

struct StreamedAnswer {
    enum class Shape { Array, Object };
    Shape shape = Shape::Array;
    AnswerItems items;
};

// A JSON answer keeps the key order it was built with: records are built as
// ordered values; a generic document is written with its keys as it holds them.
struct InvokeResponse {
    enum class Kind { Json, Raw, Rejected, Streamed };
    Kind kind = Kind::Json;
    core::json::OrderedValue value;   // Json, Rejected
    std::vector<std::uint8_t> bytes;  // Raw
    StreamedAnswer streamed;          // Streamed
};

// A generic document where an ordered value is taken: passed as it is.
template <class J>
concept GenericJson = std::same_as<std::remove_cvref_t<J>, nlohmann::json>;

// The answer slot of one call. Answering more than once does nothing; a slot
// dropped unanswered answers with a rejection.
class Responder {
public:
    Responder(std::string cmd, std::function<void(InvokeResponse)> on_answer, bool takes_streams = false);
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept = default;
    ~Responder();

    void resolve(core::json::OrderedValue value);
    template <GenericJson J>
    void resolve(J&& value) {
        resolve(core::json::OrderedValue(value));
    }
    void resolve_raw(std::vector<std::uint8_t> bytes);
    // An answer made item by item (an array's elements, an object's
    // members). A slot whose caller takes streamed answers hands it on, and
    // the caller pulls the items as it writes; any other slot pulls them all
    // here and answers the whole value, so what the items throw then reaches
    // this caller before anything is answered.
    void resolve_streamed(StreamedAnswer answer);
    void reject(core::json::OrderedValue value);
    template <GenericJson J>
    void reject(J&& value) {
        reject(core::json::OrderedValue(value));
    }
    bool answered() const;
    bool takes_streams() const;

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

// One call as the command handler and the plug-ins receive it. Move it into a
// task to answer later.
class Invoke {
public:
    Invoke(std::shared_ptr<AppState> app, InvokeRequest request, Responder responder)
        : app_(std::move(app)), request_(std::move(request)), responder_(std::move(responder)) {}
    Invoke(Invoke&&) noexcept = default;
    Invoke& operator=(Invoke&&) noexcept = default;
    Invoke(const Invoke&) = default;
    Invoke& operator=(const Invoke&) = default;
    // The arguments are let go of without the JSON library allocating.
    ~Invoke();

    const std::string& command() const { return request_.cmd; }
    const InvokeRequest& request() const { return request_; }
    // The JSON payload; null when the call carries raw bytes. Made from the
    // arguments as the page wrote them the first time it is asked for: a
    // copy of small arguments, large ones moved over (a call's arguments may
    // be hundreds of MB), after which their order is the payload's own.
    // One thread at a time.
    const nlohmann::json& payload() const;
    // The payload with its keys in the order the page wrote them (for large
    // arguments, when asked for before `payload`).
    core::json::OrderedValue ordered_payload() const;
    const RawBody* raw_body() const { return std::get_if<RawBody>(&request_.body); }
    // A header of a raw call; a value outside visible ASCII reads as missing.
    std::optional<std::string> header(std::string_view name) const;
    std::optional<Window> window() const;
    AppHandle app() const;
    Responder& responder() { return responder_; }

    void resolve(core::json::OrderedValue value) { responder_.resolve(std::move(value)); }
    template <GenericJson J>
    void resolve(J&& value) {
        responder_.resolve(std::forward<J>(value));
    }
    void resolve_raw(std::vector<std::uint8_t> bytes) { responder_.resolve_raw(std::move(bytes)); }
    void reject(core::json::OrderedValue value) { responder_.reject(std::move(value)); }
    template <GenericJson J>
    void reject(J&& value) {
        responder_.reject(std::forward<J>(value));
    }

private:
    std::shared_ptr<AppState> app_;
    mutable InvokeRequest request_;
    // Memory ran out while the payload was made: the call has none to give.
    mutable bool payload_lost_ = false;
    Responder responder_;
};

// The capability check: true when one grant admits a page of the app's own
// front end in the window with this label.
bool capability_allows(const CapabilityTable& table, std::string_view command, std::optional<std::string_view> label,
                       bool own_front_end);
// Glob match where '*' stands for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace zolmi::platform::framework
