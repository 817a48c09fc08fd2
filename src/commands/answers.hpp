#pragma once

// Answering a command call, exactly once: a body's value as JSON (null for
// nothing), raw bytes, or a rejection whose JSON string is the failure text.
// Most bodies fail with their outermost text; the bodies whose failure is a
// chain of errors with context answer the whole chain ("a: b: c").
//
//     answer(call, shell::update_recording_settings(app, *settings));   // null or the text
//     answer_chain(call, rec->pause());                                 // null or the whole chain
//     answer_array_stream(call.responder(), [&] { return listing.next(); });  // a large list, element by element
//     answer_record_stream(call.responder(), std::move(record));               // a large record, member by member

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/framework/invoke.hpp"

namespace zolmi::commands {

namespace fw = platform::framework;

// A value in the form the bridge writes it: records through their `to_json`
// with their keys in declaration order, JSON documents as they are (a
// generic document with the keys it holds), optionals as null or the value,
// lists as arrays.
template <class T>
core::json::OrderedValue to_answer_json(const T& value) {
    if constexpr (std::is_same_v<T, core::json::OrderedValue>) {
        return value;
    } else if constexpr (std::is_same_v<T, core::json::Value>) {
        return core::json::OrderedValue(value);
    } else if constexpr (requires { to_json(value); }) {
        return core::json::OrderedValue(to_json(value));
    } else if constexpr (requires { value.has_value(); *value; }) {
        return value ? to_answer_json(*value) : core::json::OrderedValue(nullptr);
    } else if constexpr (requires { value.begin(); value.end(); } && !std::is_convertible_v<T, std::string>) {
        core::json::OrderedValue out = core::json::OrderedValue::array();
        for (const auto& item : value) out.push_back(to_answer_json(item));
        return out;
    } else {
        return core::json::OrderedValue(value);
    }
}

// A value's answer as the bridge writes it: its compact JSON text.
template <class T>
std::string answer_text(const T& value) {
    return core::json::to_text(to_answer_json(value));
}

// A record that can be written member by member (`to_json_members`, the
// same text as its `to_json`), its large stored texts moved, never copied.
template <class T>
concept MemberWritten = requires(T value) {
    { to_json_members(std::move(value)) } -> std::same_as<std::vector<fw::AnswerText>>;
};

// The answer text of one value: a member-written record as its members in
// braces (its texts moved out of it), anything else as answer_text gives it.
template <class T>
fw::AnswerText answer_item(T value) {
    if constexpr (MemberWritten<T>) {
        fw::AnswerText out("{");
        bool first = true;
        for (fw::AnswerText& member : to_json_members(std::move(value))) {
            if (!first) out.append(",");
            first = false;
            out.splice(std::move(member));
        }
        out.append("}");
        return out;
    } else {
        return fw::AnswerText(answer_text(value));
    }
}

// Answers an array whose elements come one at a time from `next` (a value
// or none after the last), so the array is never held whole: each element
// is made, turned into its answer text and released before the next one.
// The line the bridge writes equals the one answer_value gives for the
// whole array, byte for byte.
template <class Next>
void answer_array_stream(fw::Responder& slot, Next next) {
    auto source = std::make_shared<Next>(std::move(next));
    slot.resolve_streamed({fw::StreamedAnswer::Shape::Array, [source]() -> std::optional<fw::AnswerText> {
                               auto value = (*source)();
                               if (!value) return std::nullopt;
                               return answer_item(std::move(*value));
                           }});
}

// Answers one large record (or null for none) member by member, so its
// texts are written from where they are held and never copied: the line the
// bridge writes equals the one answer_value gives, byte for byte. A caller
// that takes no streamed answer gets the value answer_value gives.
template <MemberWritten T>
void answer_record_stream(fw::Responder& slot, std::optional<T> record) {
    if (!record) return slot.resolve(nullptr);
    if (!slot.takes_streams()) return slot.resolve(to_answer_json(*record));
    auto members = std::make_shared<std::vector<fw::AnswerText>>(to_json_members(std::move(*record)));
    record.reset();
    slot.resolve_streamed({fw::StreamedAnswer::Shape::Object,
                           [members, next = std::size_t{0}]() mutable -> std::optional<fw::AnswerText> {
                               if (next == members->size()) return std::nullopt;
                               // Moved out, so each member goes once it is written.
                               return std::move((*members)[next++]);
                           }});
}

inline void answer_json(fw::Responder& slot, core::json::OrderedValue value) { slot.resolve(std::move(value)); }
template <fw::GenericJson J>
void answer_json(fw::Responder& slot, const J& value) {
    slot.resolve(core::json::OrderedValue(value));
}
template <class T>
void answer_value(fw::Responder& slot, const T& value) {
    answer_json(slot, to_answer_json(value));
}
inline void answer_null(fw::Responder& slot) { slot.resolve(nullptr); }
inline void answer_raw(fw::Responder& slot, std::vector<std::uint8_t> bytes) { slot.resolve_raw(std::move(bytes)); }

// Rejects with the failure text as a JSON string.
inline void reject_text(fw::Responder& slot, std::string text) {
    slot.reject(core::json::OrderedValue(std::move(text)));
}
// The outermost text of the error.
inline void reject(fw::Responder& slot, const core::Error& error) { reject_text(slot, error.to_string()); }
// Every context text, then ": ", then its cause, down to the first error.
inline void reject_chain(fw::Responder& slot, const core::Error& error) { reject_text(slot, error.chain()); }

template <class T>
void answer(fw::Responder& slot, const core::Result<T>& result) {
    if (!result) return reject(slot, result.error());
    if constexpr (std::is_void_v<T>) {
        answer_null(slot);
    } else {
        answer_json(slot, to_answer_json(*result));
    }
}

template <class T>
void answer_chain(fw::Responder& slot, const core::Result<T>& result) {
    if (!result) return reject_chain(slot, result.error());
    if constexpr (std::is_void_v<T>) {
        answer_null(slot);
    } else {
        answer_json(slot, to_answer_json(*result));
    }
}

// The same on the call's own answer slot.
template <class T>
void answer_value(fw::Invoke& call, const T& value) {
    answer_value(call.responder(), value);
}
inline void reject(fw::Invoke& call, const core::Error& error) { reject(call.responder(), error); }
template <class T>
void answer(fw::Invoke& call, const core::Result<T>& result) {
    answer(call.responder(), result);
}
template <class T>
void answer_chain(fw::Invoke& call, const core::Result<T>& result) {
    answer_chain(call.responder(), result);
}

}  // namespace zolmi::commands
