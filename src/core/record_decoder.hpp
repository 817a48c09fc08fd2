#pragma once

// Table-driven reading and writing of the product's data objects.
//
// A data object is a record of named fields. Its table lists the fields in
// declaration order, which is also the key order of the written form and the
// element order of the array form. Declaring one:
//
//     const json::Record<WebcamCaptureDto>& webcam_capture_record() {
//         static const auto record = json::Record<WebcamCaptureDto>("WebcamCaptureDto")
//             .field("enabled", &WebcamCaptureDto::enabled, json::boolean(), json::required)
//             .field("layout", &WebcamCaptureDto::layout, webcam_layouts().kind(), json::required)
//             .field("shape", &WebcamCaptureDto::shape, webcam_shapes().kind())
//             .field("size", &WebcamCaptureDto::size, webcam_sizes().kind())
//             .field("deviceId", &WebcamCaptureDto::device_id, json::text());
//         return record;
//     }
//     Result<WebcamCaptureDto> dto = webcam_capture_record().decode(value);
//     json::OrderedValue out = webcam_capture_record().write(dto);
//
// Decoding rules:
//   - an object, or an array holding the field values in table order; any
//     other value fails with "invalid type: {found}, expected struct {Name}";
//   - keys match exactly; unlisted keys are skipped unless the record says
//     `deny_unknown_fields()`; a repeated key is refused by the text parser
//     ("duplicate field `{}`"), since a parsed value cannot hold one;
//   - an absent key takes the field's default: the value the member has in a
//     default-constructed T, or the one given with `json::default_to(v)`;
//     `json::required` fields have none ("missing field `{}`");
//   - a member of type std::optional<V> accepts null (it means absent);
//     everywhere else null is a type error, also where a default exists;
//   - `json::omit_when_absent` optionals are left out of the written form
//     when empty instead of being written as null;
//   - array form: a short array gives the trailing fields their defaults,
//     except `json::required` and `json::required_in_array_form` fields
//     ("invalid length {position}, expected struct {Name} with {n} elements");
//     a long one fails with "invalid length {length}, expected fewer elements
//     in array";
//   - present keys are read in the value's key order (bytes), so of several
//     faulty keys the first in that order is reported; absent required keys
//     are looked for afterwards, in table order;
//   - errors of nested values are handed on unchanged; decoding either gives
//     the whole object or one error, never a partial result.
//
// A record is declared once (a function-local static); copies share its table.
// Kinds (`kind()` of a record or an enumeration) keep the table alive.
//
// Writing gives every field in table order, null for an empty optional
// (unless the field is `json::omit_when_absent`).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json.hpp"

namespace zolmi::core::json {

// ---------------------------------------------------------------------------
// Error texts shared by every reader of a data object.

// How a found value is named in "invalid type" texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_value(const Value& value);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string> names);

Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_field(std::string_view key, std::span<const std::string> expected);
Error unknown_variant(std::string_view spelling, std::span<const std::string> expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error invalid_type(const Value& found, std::string_view expected);
// `found` is a description such as "integer `-1`" or "map".
Error invalid_value(std::string_view found, std::string_view expected);

// ---------------------------------------------------------------------------
// Kinds: how one field value is read and written.

template <class V>
struct Kind {
    std::function<Result<V>(const Value&)> read;
    std::function<OrderedValue(const V&)> write;
};

Kind<bool> boolean();             // expects "a boolean"
Kind<std::string> text();         // expects "a string"
Kind<std::filesystem::path> path();  // a JSON string; expects "path string"
Kind<double> number();            // any JSON number; expects "f64"
Kind<float> number_f32();         // any JSON number; expects "f32"; written shortest as a float
Kind<std::uint8_t> integer_u8();  // JSON integer 0..255; expects "u8"
Kind<std::uint32_t> integer_u32();
Kind<std::uint64_t> integer_u64();
Kind<Value> any_value();  // any JSON value, kept as a generic document

namespace detail {
// Reads each element of an array with `read_element`; anything else fails
// against "a sequence".
Status read_sequence(const Value& value, const std::function<Status(const Value&)>& read_element);
// The same for an array of exactly `length` elements.
Status read_fixed_sequence(const Value& value, std::size_t length,
                           const std::function<Status(const Value&)>& read_element);
}  // namespace detail

// A JSON array of values of one kind; expects "a sequence".
template <class V>
Kind<std::vector<V>> array_of(Kind<V> element) {
    return {
        [read = element.read](const Value& value) -> Result<std::vector<V>> {
            std::vector<V> out;
            Status status = detail::read_sequence(value, [&](const Value& item) -> Status {
                Result<V> v = read(item);
                if (!v) return fail(std::move(v.error()));
                out.push_back(std::move(*v));
                return {};
            });
            if (!status) return fail(std::move(status.error()));
            return out;
        },
        [write = element.write](const std::vector<V>& values) {
            OrderedValue out = OrderedValue::array();
            for (const V& v : values) out.push_back(write(v));
            return out;
        },
    };
}

// A JSON array of exactly N values; expects "an array of length N".
template <std::size_t N, class V>
Kind<std::array<V, N>> array_of_length(Kind<V> element) {
    return {
        [read = element.read](const Value& value) -> Result<std::array<V, N>> {
            std::array<V, N> out{};
            std::size_t next = 0;
            Status status = detail::read_fixed_sequence(value, N, [&](const Value& item) -> Status {
                Result<V> v = read(item);
                if (!v) return fail(std::move(v.error()));
                out[next++] = std::move(*v);
                return {};
            });
            if (!status) return fail(std::move(status.error()));
            return out;
        },
        [write = element.write](const std::array<V, N>& values) {
            OrderedValue out = OrderedValue::array();
            for (const V& v : values) out.push_back(write(v));
            return out;
        },
    };
}

// ---------------------------------------------------------------------------
// Enumerations: a JSON string holding one of the spellings; on input also an
// object whose one key is the spelling and whose value is null.

namespace detail {
// Index of the spelling `value` names, or the decoding error.
Result<std::size_t> read_variant(const Value& value, std::span<const std::string> spellings);
}  // namespace detail

template <class E>
class Enumeration {
public:
    // Spellings in declaration order (the order error texts list them in).
    Enumeration(std::initializer_list<std::pair<std::string, E>> variants)
        : table_(std::make_shared<Table>()) {
        for (auto& [spelling, value] : variants) {
            table_->spellings.push_back(spelling);
            table_->values.push_back(value);
        }
    }

    Result<E> decode(const Value& value) const { return decode_with(*table_, value); }

    // The spelling of `value`; empty for a value outside the table.
    const std::string& spelling(E value) const { return spelling_in(*table_, value); }

    std::span<const std::string> spellings() const { return table_->spellings; }

    // The kind of a field holding this enumeration.
    Kind<E> kind() const {
        return {[table = table_](const Value& v) { return decode_with(*table, v); },
                [table = table_](const E& e) { return OrderedValue(spelling_in(*table, e)); }};
    }

private:
    struct Table {
        std::vector<std::string> spellings;
        std::vector<E> values;
    };

    static Result<E> decode_with(const Table& table, const Value& value) {
        Result<std::size_t> index = detail::read_variant(value, table.spellings);
        if (!index) return fail(std::move(index.error()));
        return table.values[*index];
    }
    static const std::string& spelling_in(const Table& table, E value) {
        for (std::size_t i = 0; i < table.values.size(); ++i) {
            if (table.values[i] == value) return table.spellings[i];
        }
        static const std::string none;
        return none;
    }

    std::shared_ptr<Table> table_;
};

// ---------------------------------------------------------------------------
// Records.

// Presence of a field when its key is absent or its array element is missing.
enum class Presence {
    Default,              // takes its default in both forms
    Required,             // no default in either form
    RequiredInArrayForm,  // default when the key is absent; none in the array form
};

struct FieldRule {
    Presence presence = Presence::Default;
    // Writing leaves out the key of an empty optional instead of writing null.
    bool omit_when_absent = false;
};
inline constexpr FieldRule required{Presence::Required};
inline constexpr FieldRule required_in_array_form{Presence::RequiredInArrayForm};
inline constexpr FieldRule omit_when_absent{Presence::Default, true};

template <class V>
struct DefaultTo {
    V value;
};
// A default other than the member's value in a default-constructed record.
template <class V>
DefaultTo<V> default_to(V value) {
    return {std::move(value)};
}

namespace detail {

struct FieldSlot {
    std::string name;
    FieldRule rule;
    bool nullable = false;
    // Reads a value that is not an accepted null into the record at `target`.
    std::function<Status(const Value&, void* target)> read;
    std::function<void(void* target)> set_null;     // nullable fields only
    std::function<void(void* target)> set_default;  // empty: keep the member's value
    // The written value of the field; none for an empty optional whose key
    // is left out.
    std::function<std::optional<OrderedValue>(const void* source)> write;
};

struct RecordShape {
    std::string expecting;  // "struct RecordingSettingsDto"
    bool deny_unknown_fields = false;
    std::vector<FieldSlot> fields;
    std::vector<std::string> names;  // for "unknown field" texts
};

// Decodes `value` into the default-constructed record at `target`.
Status decode_record(const Value& value, const RecordShape& shape, void* target);
OrderedValue write_record(const RecordShape& shape, const void* source);

template <class M>
struct OptionalTraits : std::false_type {};
template <class V>
struct OptionalTraits<std::optional<V>> : std::true_type {
    using value_type = V;
};

}  // namespace detail

template <class T>
    requires std::default_initializable<T>
class Record {
public:
    // A record whose type is named "struct {type_name}" in error texts.
    explicit Record(std::string_view type_name) : Record(expecting_text, "struct " + std::string(type_name)) {}

    // A record with its own expected text, e.g. "struct variant CaptureSourceDto::Area".
    static Record expecting(std::string text) { return Record(expecting_text, std::move(text)); }

    // Refuses keys the table does not list ("unknown field `{}`, expected ...").
    Record& deny_unknown_fields() & {
        shape_->deny_unknown_fields = true;
        return *this;
    }
    Record&& deny_unknown_fields() && { return std::move(deny_unknown_fields()); }

    // A field read with `kind` into `member`. A std::optional<V> member takes
    // a Kind<V> and accepts null.
    template <class M, class V>
    Record& field(std::string name, M T::*member, Kind<V> kind, FieldRule rule = {}) & {
        add(std::move(name), member, std::move(kind), rule, std::function<void(void*)>{});
        return *this;
    }
    template <class M, class V>
    Record&& field(std::string name, M T::*member, Kind<V> kind, FieldRule rule = {}) && {
        return std::move(field(std::move(name), member, std::move(kind), rule));
    }
    template <class M, class V, class D>
    Record& field(std::string name, M T::*member, Kind<V> kind, DefaultTo<D> fallback) & {
        add(std::move(name), member, std::move(kind), FieldRule{},
            [member, value = M(std::move(fallback.value))](void* target) { static_cast<T*>(target)->*member = value; });
        return *this;
    }
    template <class M, class V, class D>
    Record&& field(std::string name, M T::*member, Kind<V> kind, DefaultTo<D> fallback) && {
        return std::move(field(std::move(name), member, std::move(kind), std::move(fallback)));
    }

    Result<T> decode(const Value& value) const {
        T out{};
        Status status = detail::decode_record(value, *shape_, &out);
        if (!status) return fail(std::move(status.error()));
        return out;
    }

    // Parses the text strictly (see json.hpp) and decodes the value.
    Result<T> decode_text(std::string_view text) const {
        Result<Value> value = parse(text);
        if (!value) return fail(std::move(value.error()));
        return decode(*value);
    }

    OrderedValue write(const T& record) const { return detail::write_record(*shape_, &record); }

    // The kind of a field holding this record.
    Kind<T> kind() const {
        return {[shape = shape_](const Value& v) -> Result<T> {
                    T out{};
                    Status status = detail::decode_record(v, *shape, &out);
                    if (!status) return fail(std::move(status.error()));
                    return out;
                },
                [shape = shape_](const T& record) { return detail::write_record(*shape, &record); }};
    }

private:
    struct ExpectingText {};
    static constexpr ExpectingText expecting_text{};
    Record(ExpectingText, std::string text) : shape_(std::make_shared<detail::RecordShape>()) {
        shape_->expecting = std::move(text);
    }

    template <class M, class V>
    void add(std::string name, M T::*member, Kind<V> kind, FieldRule rule, std::function<void(void*)> set_default) {
        detail::FieldSlot slot;
        slot.name = name;
        slot.rule = rule;
        slot.set_default = std::move(set_default);
        if constexpr (detail::OptionalTraits<M>::value) {
            static_assert(std::is_same_v<typename detail::OptionalTraits<M>::value_type, V>,
                          "an optional member takes the kind of its value type");
            slot.nullable = true;
            slot.set_null = [member](void* target) { (static_cast<T*>(target)->*member).reset(); };
            slot.read = [member, read = kind.read](const Value& value, void* target) -> Status {
                Result<V> v = read(value);
                if (!v) return fail(std::move(v.error()));
                static_cast<T*>(target)->*member = std::move(*v);
                return {};
            };
            slot.write = [member, write = kind.write,
                          omit = rule.omit_when_absent](const void* source) -> std::optional<OrderedValue> {
                const M& v = static_cast<const T*>(source)->*member;
                if (v) return write(*v);
                if (omit) return std::nullopt;
                return OrderedValue(nullptr);
            };
        } else {
            static_assert(std::is_same_v<M, V>, "the kind must read the member's type");
            slot.read = [member, read = kind.read](const Value& value, void* target) -> Status {
                Result<V> v = read(value);
                if (!v) return fail(std::move(v.error()));
                static_cast<T*>(target)->*member = std::move(*v);
                return {};
            };
            slot.write = [member, write = kind.write](const void* source) -> std::optional<OrderedValue> {
                return write(static_cast<const T*>(source)->*member);
            };
        }
        shape_->names.push_back(std::move(name));
        shape_->fields.push_back(std::move(slot));
    }

    std::shared_ptr<detail::RecordShape> shape_;
};

}  // namespace zolmi::core::json
