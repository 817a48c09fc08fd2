/*
 * Turns the parameters of a command call into values, or into the error that rejects the call.
 * Payload arguments go through detail::member, which refuses faulty or raw-byte payloads first and
 * then gives a pointer into the payload, or a null pointer for a missing key. The in-place readers
 * take the good case from that pointer and hand the others to read_arg, so copied and uncopied
 * arguments are refused with the same texts. No state is kept between calls.
 */
#include "commands/arguments.hpp"

namespace zolmi::commands {

namespace args {

core::json::Kind<std::string> text() { return core::json::text(); }
core::json::Kind<std::filesystem::path> path() { return core::json::path(); }
core::json::Kind<double> number() { return core::json::number(); }
core::json::Kind<std::uint64_t> count() { return core::json::integer_u64(); }
core::json::Kind<std::uint32_t> small_count() { return core::json::integer_u32(); }
core::json::Kind<bool> flag() { return core::json::boolean(); }
core::json::Kind<core::json::Value> json_value() { return core::json::any_value(); }
core::json::Kind<std::vector<std::uint8_t>> bytes() { return core::json::array_of(core::json::integer_u8()); }

}  // namespace args

// On success the view points into the string inside the call's payload, so it must not be used
// after the call is gone.
core::Result<std::string_view> read_text_arg_in_place(const fw::Invoke& call, std::string_view key) {
    auto found = detail::member(call, key);
    // The order of the tests matters: the lookup may have failed, may have succeeded with a null
    // pointer for a missing key, or may point to a value of another type, on which get_ref for a
    // string is not valid.
    if (found && *found != nullptr && (*found)->is_string()) return std::string_view((*found)->get_ref<const std::string&>());
    // Not a string: refused with read_arg's own text.
    auto copied = read_arg(call, key, args::text());
    if (!copied) return core::fail(std::move(copied.error()));
    // Reached only if read_arg accepts a value that the string test above turned down, so this
    // path too ends in a refusal.
    return core::fail(invalid_args(key, call.command(), "invalid type: expected a string"));
}

core::Result<const core::json::Value*> read_json_arg_in_place(const fw::Invoke& call, std::string_view key) {
    auto found = detail::member(call, key);
    if (found && *found != nullptr && !(*found)->is_null()) return *found;
    // Missing or null: refused with read_arg's own text (nothing large is copied).
    auto copied = read_arg(call, key, args::json_value());
    if (!copied) return core::fail(std::move(copied.error()));
    // read_arg fails for a missing key, so at this point the lookup has succeeded and the pointer
    // is not null.
    return found ? *found : nullptr;
}

// For a missing `height` in `set_recording_controls_size`, read_arg's reason makes the text
// "invalid args `height` for command `set_recording_controls_size`: command
// set_recording_controls_size missing required key height".
core::Error invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return core::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

namespace detail {

// Failure and absence are kept apart: a null pointer inside a successful result means only that
// the key is not there, and the caller decides whether that is an error. The error of a faulty
// payload names the key at fault, which may differ from the key asked for.
core::Result<const core::json::Value*> member(const fw::Invoke& call, std::string_view key) {
    if (const auto& fault = call.request().args_fault) {
        // A repeated key the parsed payload cannot show: the reader's
        // refusal, as a decoder would give it, whichever argument is read.
        return core::fail(invalid_args(fault->key, call.command(), fault->reason));
    }
    // Tested before the JSON lookup, so that a byte body is reported as such and not as a missing
    // key, which an optional argument would accept silently.
    if (call.raw_body() != nullptr) {
        return core::fail(invalid_args(
            key, call.command(),
            fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                        call.command(), key)));
    }
    const core::json::Value& payload = call.payload();
    // With a payload such as null or an array, a required argument is then reported as missing and
    // an optional one reads as none.
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(std::string(key));
    if (it == payload.end()) return nullptr;
    // Points at the element inside the payload, not at a copy; this is what lets the in-place
    // readers avoid copying large values.
    return &*it;
}

core::Error state_not_registered(std::string_view parameter, std::string_view command) {
    return core::Error(fmt::format("state `{}` of command `{}` was never registered", parameter, command));
}

}  // namespace detail

core::Result<fw::Window> injected_window(const fw::Invoke& call) {
    auto window = call.window();
    if (!window) return core::fail(fmt::format("command {} needs the calling window, but its web view has none",
                                               call.command()));
    return std::move(*window);
}

}  // namespace zolmi::commands
