/*
 * Converts parsed JSON values to typed C++ values and back, and words the error when a value does
 * not fit. Each basic kind pairs a reader that returns a Result with a writer that builds an
 * OrderedValue. Records go through decode_record, which walks the field table of a RecordShape and
 * hands an untyped target pointer to the callbacks of each slot; write_record walks the same table
 * in the other direction. A record may arrive as an object, matched by key, or as an array,
 * matched by position. Decoding stops at the first error, and fields stored before it stay in the
 * target.
 */
#include "core/record_decoder.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/json_detail.hpp"

namespace zolmi::core::json {

namespace {

// A text in the debug form error messages show: quoted, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        // Compared as unsigned: where char is signed, a UTF-8 byte from 0x80 up would be negative
        // and pass for a control character below. As it is, such bytes are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// NaN and the infinities get fixed words first, so plain_decimal_text is handed finite numbers
// here.
std::string float_description(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return plain_decimal_text(value);
}

// The integer a JSON number holds, when it holds one.
struct Integer {
    bool negative = false;
    std::uint64_t magnitude = 0;  // the value itself when not negative
    // Holds the value only when negative is true, and is 0 otherwise; magnitude is the reverse.
    std::int64_t signed_value = 0;
};
std::optional<Integer> integer_of(const Value& value) {
    // Tested first because is_number_integer is also true for unsigned numbers, and reading one
    // above the int64 range as signed would give a wrong value.
    if (value.is_number_unsigned()) return Integer{false, value.get<std::uint64_t>(), 0};
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        // A signed number that is not negative moves to magnitude, so callers need one upper range
        // check whichever way the number was stored.
        if (v >= 0) return Integer{false, static_cast<std::uint64_t>(v), 0};
        return Integer{true, 0, v};
    }
    // A floating point number is not an integer here, even when its fraction is zero, as in 1.0.
    return std::nullopt;
}

// Separates a wrong type from a wrong value. For u8, 255 is accepted, 256 gives "invalid value:
// integer `256`, expected u8", -1 is refused in the same form, and a string or 1.0 is an invalid
// type. The lambda copies the expected text because it outlives this call.
template <class U>
Kind<U> unsigned_kind(std::string expected) {
    return {
        [expected](const Value& value) -> Result<U> {
            const auto integer = integer_of(value);
            if (!integer) return fail(invalid_type(value, expected));
            if (integer->negative) {
                return fail(invalid_value(fmt::format("integer `{}`", integer->signed_value), expected));
            }
            // Compared at 64 bits, before the narrowing cast, which would otherwise turn 256 into
            // 0 for u8. For u64 this is never true.
            if (integer->magnitude > std::numeric_limits<U>::max()) {
                return fail(invalid_value(fmt::format("integer `{}`", integer->magnitude), expected));
            }
            return static_cast<U>(integer->magnitude);
        },
        [](const U& v) { return OrderedValue(static_cast<std::uint64_t>(v)); },
    };
}

}  // namespace

std::string describe_value(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: return "null";
        case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", float_description(value.get<double>()));
        case Value::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        case Value::value_t::binary: return "byte array";
    }
    // Each type has its case above; this return only covers a value outside the enumeration.
    return "null";
}

// One name gives `a`, two give `a` or `b`, three give one of `a`, `b`, `c`. An empty list would
// leave "one of " with nothing after it, so unknown_field and unknown_variant handle that case
// before calling.
std::string one_of(std::span<const std::string> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }

Error unknown_field(std::string_view key, std::span<const std::string> expected) {
    if (expected.empty()) return Error(fmt::format("unknown field `{}`, there are no fields", key));
    return Error(fmt::format("unknown field `{}`, expected {}", key, one_of(expected)));
}

Error unknown_variant(std::string_view spelling, std::span<const std::string> expected) {
    if (expected.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", spelling));
    return Error(fmt::format("unknown variant `{}`, expected {}", spelling, one_of(expected)));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return Error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error invalid_type(const Value& found, std::string_view expected) {
    return Error(fmt::format("invalid type: {}, expected {}", describe_value(found), expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
    return Error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Kind<bool> boolean() {
    return {
        [](const Value& value) -> Result<bool> {
            if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
            return value.get<bool>();
        },
        [](const bool& v) { return OrderedValue(v); },
    };
}

Kind<std::string> text() {
    return {
        [](const Value& value) -> Result<std::string> {
            if (!value.is_string()) return fail(invalid_type(value, "a string"));
            return value.get<std::string>();
        },
        [](const std::string& v) { return OrderedValue(v); },
    };
}

Kind<std::filesystem::path> path() {
    return {
        [](const Value& value) -> Result<std::filesystem::path> {
            if (!value.is_string()) return fail(invalid_type(value, "path string"));
            return std::filesystem::path(value.get_ref<const std::string&>());
        },
        [](const std::filesystem::path& v) { return OrderedValue(v.string()); },
    };
}

Kind<double> number() {
    return {
        [](const Value& value) -> Result<double> {
            // Integers are accepted as well; one beyond 2^53 may be rounded when it becomes a
            // double.
            if (!value.is_number()) return fail(invalid_type(value, "f64"));
            return value.get<double>();
        },
        [](const double& v) { return OrderedValue(v); },
    };
}

Kind<float> number_f32() {
    return {
        [](const Value& value) -> Result<float> {
            if (!value.is_number()) return fail(invalid_type(value, "f32"));
            const double wide = value.get<double>();
            // Converting a double beyond the float range is undefined: refuse
            // it as the value it is.
            if (std::isfinite(wide) && std::fabs(wide) > static_cast<double>(std::numeric_limits<float>::max())) {
                return fail(invalid_value(describe_value(value), "f32"));
            }
            // Digits a float cannot hold are dropped without an error. NaN and the infinities also
            // get here, since the range check covers finite values only.
            return static_cast<float>(wide);
        },
        [](const float& v) { return OrderedValue(widen_f32(v)); },
    };
}

Kind<std::uint8_t> integer_u8() { return unsigned_kind<std::uint8_t>("u8"); }
Kind<std::uint32_t> integer_u32() { return unsigned_kind<std::uint32_t>("u32"); }
Kind<std::uint64_t> integer_u64() { return unsigned_kind<std::uint64_t>("u64"); }

// Accepts whatever it is given, null included. In a nullable field, though, read_field handles
// null before this reader sees it.
Kind<Value> any_value() {
    return {
        [](const Value& value) -> Result<Value> { return value; },
        [](const Value& v) { return OrderedValue(v); },
    };
}

namespace detail {

// The callback stores the elements, so those read before a failure remain with it. Its error is
// passed on without the element's position. An empty array succeeds with no call.
Status read_sequence(const Value& value, const std::function<Status(const Value&)>& read_element) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    for (const Value& element : value) {
        Status status = read_element(element);
        if (!status) return status;
    }
    return {};
}

// With length 3, an array of 2 has both elements read and then fails with "invalid length 2,
// expected an array of length 3"; an array of 5 has three read and then fails with length 5. A bad
// element within the first three is therefore reported ahead of a wrong length.
Status read_fixed_sequence(const Value& value, std::size_t length,
                           const std::function<Status(const Value&)>& read_element) {
    const std::string expected = fmt::format("an array of length {}", length);
    if (!value.is_array()) return fail(invalid_type(value, expected));
    for (std::size_t i = 0; i < length; ++i) {
        if (i >= value.size()) return fail(invalid_length(i, expected));
        Status status = read_element(value[i]);
        if (!status) return status;
    }
    if (value.size() > length) return fail(invalid_length(value.size(), "fewer elements in array"));
    return {};
}

// Returns a position in spellings, so the caller's list must keep the order it maps back from.
// With spellings on and off, both "off" and {"off": null} give 1.
Result<std::size_t> read_variant(const Value& value, std::span<const std::string> spellings) {
    const auto index_of = [&](const std::string& spelling) -> Result<std::size_t> {
        for (std::size_t i = 0; i < spellings.size(); ++i) {
            if (spellings[i] == spelling) return i;
        }
        return fail(unknown_variant(spelling, spellings));
    };
    if (value.is_string()) return index_of(value.get_ref<const std::string&>());
    if (value.is_object()) {
        // This also refuses an empty map, which keeps begin() below valid.
        if (value.size() != 1) return fail(invalid_value("map", "map with a single key"));
        const auto only = value.begin();
        const Value& content = only.value();
        // The name is checked before the content, so {"x": 5} with an unknown x reports the
        // variant, not the 5.
        Result<std::size_t> index = index_of(only.key());
        if (!index) return index;
        // A variant without data: its content can only be null.
        if (!content.is_null()) return fail(invalid_type(content, "unit"));
        return index;
    }
    return fail(invalid_type(value, "string or map"));
}

namespace {

Status read_field(const FieldSlot& field, const Value& value, void* target) {
    if (field.nullable && value.is_null()) {
        // Called without a check, unlike set_default, so a nullable slot must carry set_null. Null
        // in any other field goes to its reader, which decides.
        field.set_null(target);
        return {};
    }
    return field.read(value, target);
}

Status decode_object(const Value& object, const RecordShape& shape, void* target) {
    std::vector<bool> seen(shape.fields.size(), false);
    for (const auto& [key, member] : object.items()) {
        // The field count serves as "not found", as no valid index reaches it.
        std::size_t index = shape.fields.size();
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (shape.fields[i].name == key) {
                index = i;
                break;
            }
        }
        if (index == shape.fields.size()) {
            if (shape.deny_unknown_fields) return fail(unknown_field(key, shape.names));
            // The shape tolerates unknown keys, so the member is skipped unread.
            continue;
        }
        Status status = read_field(shape.fields[index], member, target);
        if (!status) return status;
        // A null stored through set_null counts as seen too, so an explicit null is not
        // overwritten by the default below.
        seen[index] = true;
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (seen[i]) continue;
        const FieldSlot& field = shape.fields[i];
        // Checked after all members are read, so a bad or refused member is reported before a
        // missing one. Of several missing fields, the first in shape order is named.
        if (field.rule.presence == Presence::Required) return fail(missing_field(field.name));
        // An optional field without a default leaves the target as the caller set it up.
        if (field.set_default) field.set_default(target);
    }
    return {};
}

std::string with_elements(const RecordShape& shape) {
    const std::size_t n = shape.fields.size();
    return fmt::format("{} with {} element{}", shape.expecting, n, n == 1 ? "" : "s");
}

// Element i belongs to field i, so reordering the shape's fields changes what existing arrays
// mean.
Status decode_array(const Value& array, const RecordShape& shape, void* target) {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        const FieldSlot& field = shape.fields[i];
        if (i < array.size()) {
            Status status = read_field(field, array[i], target);
            if (!status) return status;
        } else if (field.rule.presence != Presence::Default) {
            // Stricter than the object form, where only Required fields must be there: here a
            // field may be absent only if its presence is Default. With three fields and one
            // element, a second field of another presence fails with length 1, the number of
            // elements found.
            return fail(invalid_length(i, with_elements(shape)));
        } else if (field.set_default) {
            field.set_default(target);
        }
    }
    // Surplus elements are refused whatever deny_unknown_fields says.
    if (array.size() > shape.fields.size()) return fail(invalid_length(array.size(), "fewer elements in array"));
    return {};
}

}  // namespace

// The target must point to the type the shape was built for; nothing here can check the void
// pointer.
Status decode_record(const Value& value, const RecordShape& shape, void* target) {
    if (value.is_object()) return decode_object(value, shape, target);
    if (value.is_array()) return decode_array(value, shape, target);
    return fail(invalid_type(value, shape.expecting));
}

OrderedValue write_record(const RecordShape& shape, const void* source) {
    OrderedValue out = OrderedValue::object();
    for (const FieldSlot& field : shape.fields) {
        // An empty optional leaves the key out altogether, which differs from a field that writes
        // null.
        if (std::optional<OrderedValue> value = field.write(source)) out[field.name] = std::move(*value);
    }
    return out;
}

}  // namespace detail
}  // namespace zolmi::core::json
