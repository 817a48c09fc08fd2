#pragma once

// Reading the parameters of a command call: payload arguments by their
// camelCase key with one of the argument kinds, and the values the system
// injects itself (the app handle, the calling window, registered state
// objects). Every reader gives the value or the error whose text rejects the
// call; nothing here answers the call or changes any state.
//
//     auto muted = read_arg(call, "muted", args::flag());
//     if (!muted) return reject(call, muted.error());
//     auto device = read_optional_arg(call, "deviceId", args::text());
//
// A handler reads its parameters in order and stops at the first failure, so
// later parameters are not read and the body does not run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/record_decoder.hpp"
#include "platform/framework/app.hpp"
#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

namespace fw = platform::framework;

// The argument kinds: what JSON each accepts. A mismatch fails with the JSON
// reader's description ("invalid type: string \"6\", expected f64").
namespace args {
core::json::Kind<std::string> text();                // a JSON string, taken whole
core::json::Kind<std::filesystem::path> path();      // a JSON string, as a file-system path
core::json::Kind<double> number();                   // any JSON number, as a 64-bit float
core::json::Kind<std::uint64_t> count();             // a JSON integer 0..2^64-1
core::json::Kind<std::uint32_t> small_count();       // a JSON integer 0..2^32-1
core::json::Kind<bool> flag();                       // true or false
core::json::Kind<core::json::Value> json_value();    // any JSON value, unchanged
core::json::Kind<std::vector<std::uint8_t>> bytes();  // an array of integers 0..255
}  // namespace args

// "invalid args `{key}` for command `{command}`: {reason}"
core::Error invalid_args(std::string_view key, std::string_view command, std::string_view reason);

namespace detail {
// The member under `key`: the value, none when the member is missing (a
// payload that is not an object has no members), or the failure for a call
// that carries a raw byte body.
core::Result<const core::json::Value*> member(const fw::Invoke& call, std::string_view key);
}  // namespace detail

// A required argument: present, not null, and of the kind.
template <class T>
core::Result<T> read_arg(const fw::Invoke& call, std::string_view key, const core::json::Kind<T>& kind) {
    auto found = detail::member(call, key);
    if (!found) return core::fail(std::move(found.error()));
    if (*found == nullptr) {
        return core::fail(invalid_args(key, call.command(),
                                       fmt::format("command {} missing required key {}", call.command(), key)));
    }
    auto value = kind.read(**found);
    if (!value) return core::fail(invalid_args(key, call.command(), value.error().to_string()));
    return std::move(*value);
}

// Required arguments read where they lie in the payload instead of copied
// out (a camera track or a studio project may be hundreds of MB): valid
// while the call is, refused as read_arg refuses them.
core::Result<std::string_view> read_text_arg_in_place(const fw::Invoke& call, std::string_view key);
core::Result<const core::json::Value*> read_json_arg_in_place(const fw::Invoke& call, std::string_view key);

// An optional argument: a missing member or null gives none; otherwise as
// the kind. A raw byte body fails here too.
template <class T>
core::Result<std::optional<T>> read_optional_arg(const fw::Invoke& call, std::string_view key,
                                                 const core::json::Kind<T>& kind) {
    auto found = detail::member(call, key);
    if (!found) return core::fail(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
    auto value = kind.read(**found);
    if (!value) return core::fail(invalid_args(key, call.command(), value.error().to_string()));
    return std::optional<T>(std::move(*value));
}

// ---- injected values (never read from the payload) ----

// The app handle (`app`): always at hand while the call exists.
inline fw::AppHandle injected_app(const fw::Invoke& call) { return call.app(); }

// The calling window (`window`): fails when the sending web view belongs to
// no window.
core::Result<fw::Window> injected_window(const fw::Invoke& call);

namespace detail {
core::Error state_not_registered(std::string_view parameter, std::string_view command);
}  // namespace detail

// A registered state object under its parameter name (`rec`, `state`,
// `dock`): the one shared instance, or a failure naming the parameter and
// the command when it was never registered.
template <class T>
core::Result<std::shared_ptr<T>> injected_state(const fw::Invoke& call, std::string_view parameter) {
    auto value = call.app().try_state<T>();
    if (!value) return core::fail(detail::state_not_registered(parameter, call.command()));
    return value;
}

}  // namespace zolmi::commands
