/*
 * Renders JSON values as compact or indented text, and supplies the number and string formatting
 * this needs. A recursive writer walks the value and appends to one output string, handing floats
 * to float_text and both strings and object keys to append_string. The decimal formatters share
 * one step, which splits a double into its shortest digits and a decimal exponent, and differ in
 * where they put the point. The remaining helpers validate UTF-8, widen floats by way of their
 * decimal text, and tell underflow from overflow in a number's source text.
 */
#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_detail.hpp"
#include "core/json_partial.hpp"

namespace zolmi::core::json {

// The exponent belongs to the first digit: 1250.0 prints as "1.25e+03" and yields digits "125",
// exponent 3. The value must be finite, because the split relies on finding an 'e'.
ShortestDecimal shortest_decimal(double value) {
    ShortestDecimal out;
    // The sign is taken from the bit rather than by comparison, so -0.0 keeps its minus; the
    // digits come from the absolute value.
    out.negative = std::signbit(value);
    char buffer[64];
    // Scientific form gives the shortest round-trip digits as "d.ddde±xx".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
    (void)ec;  // 64 bytes always hold a double
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    const auto e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') out.digits.push_back(c);
    }
    std::string_view exponent = text.substr(e + 1);
    // std::from_chars accepts a leading minus but not a plus.
    if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
    if (out.digits == "0") out.exponent = 0;
    return out;
}

// Whether an out-of-range number is too small (it reads as zero) rather
// than too large.
bool number_underflows(std::string_view lexeme) {
    // Only meaningful for a number already known not to fit: the sum at the end gives the decimal
    // order of magnitude, and its sign picks the side. "123e400" gives 3 + 400, too large;
    // "0.001e-400" gives -2 - 400, too small.
    long long exponent = 0;
    const auto e = lexeme.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::string_view digits = lexeme.substr(e + 1);
        const bool minus = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        for (char c : digits) {
            // The cap keeps an exponent of arbitrarily many digits from overflowing the integer,
            // and still outweighs the mantissa's length.
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        }
        if (minus) exponent = -exponent;
    }
    // Magnitude of the mantissa: digits before the point, or minus the
    // zeros after the point before the first significant digit.
    const std::string_view mantissa = lexeme.substr(0, e);
    const auto point = mantissa.find('.');
    const std::string_view integer = mantissa.substr(0, point);
    long long magnitude = 0;
    // Skips the sign and leading zeros together, so they do not count towards the magnitude.
    const auto significant = integer.find_first_not_of("-0");
    if (significant != std::string_view::npos) {
        magnitude = static_cast<long long>(integer.size() - significant);
    } else if (point != std::string_view::npos) {
        const std::string_view fraction = mantissa.substr(point + 1);
        const auto nonzero = fraction.find_first_not_of('0');
        magnitude = nonzero == std::string_view::npos ? -1'000'000'000 : -static_cast<long long>(nonzero);
    }
    return exponent + magnitude < 0;
}

// Never uses an exponent, however long the text gets. Digits "125" become 0.00125 with exponent
// -3, 1.25 with exponent 0 and 1250.0 with exponent 3.
std::string plain_decimal_text(double value) {
    const ShortestDecimal d = shortest_decimal(value);
    std::string out = d.negative ? "-" : "";
    const int length = static_cast<int>(d.digits.size());
    const int integer_digits = d.exponent + 1;
    if (integer_digits <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-integer_digits), '0');
        out += d.digits;
    } else if (integer_digits >= length) {
        out += d.digits;
        out.append(static_cast<std::size_t>(integer_digits - length), '0');
        out += ".0";
    } else {
        out += d.digits.substr(0, static_cast<std::size_t>(integer_digits));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(integer_digits));
    }
    return out;
}

std::string float_text(double value) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    const ShortestDecimal d = shortest_decimal(value);
    std::string out = d.negative ? "-" : "";
    if (d.digits == "0") return out + "0.0";
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
    const int k = kk - length;      // exponent of the integer made of the digits
    // Whole numbers get ".0" so that they read back as floats, not integers. The limit of 16
    // integer digits means 1e15 is written out in full while 1e16 takes the exponent form.
    if (0 <= k && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        out += d.digits.front();
        if (length > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Goes through the float's own shortest text, so 0.1f becomes the double 0.1 and not
// 0.10000000149011612, which a plain cast would give.
double widen_f32(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    double widened = 0.0;
    std::from_chars(buffer, end, widened);
    return widened;
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes
// there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    // Bounds for the second byte only. Narrowing them for certain leads rejects overlong forms
    // (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this must come before the reads below.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Runs of bytes written as they are go in one append each.
    std::size_t run = 0;
    std::size_t i = 0;
    // Appends the pending bytes from run up to i. Each branch that writes something else flushes
    // first, then restarts the run after the byte it replaced.
    auto flush = [&] { out.append(text.data() + run, i - run); };
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_length(text, i);
            if (length != 0) {
                i += length;
                continue;
            }
            // Invalid input does not fail: one byte is replaced by U+FFFD and scanning resumes at
            // the next, so a three-byte sequence missing its last byte gives two replacements.
            flush();
            out += "\xEF\xBF\xBD";
            run = ++i;
            continue;
        }
        flush();
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
        }
        run = ++i;
    }
    flush();
    out += '"';
}

namespace {

template <class BasicJson>
class Writer {
public:
    explicit Writer(bool pretty) : pretty_(pretty) {}

    void write(const BasicJson& value) {
        using Type = nlohmann::json::value_t;
        switch (value.type()) {
            case Type::null:
            case Type::discarded: out_ += "null"; break;
            case Type::boolean: out_ += value.template get<bool>() ? "true" : "false"; break;
            case Type::number_unsigned: out_ += std::to_string(value.template get<std::uint64_t>()); break;
            case Type::number_integer: out_ += std::to_string(value.template get<std::int64_t>()); break;
            case Type::number_float: out_ += float_text(value.template get<double>()); break;
            case Type::string: append_string(out_, value.template get_ref<const std::string&>()); break;
            case Type::array: {
                out_ += '[';
                bool first = true;
                for (const auto& element : value) {
                    next_item(first);
                    write(element);
                }
                close(first, ']');
                break;
            }
            case Type::binary: {
                // A text node already holds JSON text, so its bytes go out verbatim, without
                // re-indenting even in pretty mode. Other binary values become an array of byte
                // numbers.
                if (is_text_node(value)) {
                    const auto& text = value.get_binary();
                    out_.append(reinterpret_cast<const char*>(text.data()), text.size());
                    break;
                }
                out_ += '[';
                bool first = true;
                for (std::uint8_t b : value.get_binary()) {
                    next_item(first);
                    out_ += std::to_string(b);
                }
                close(first, ']');
                break;
            }
            case Type::object: {
                out_ += '{';
                bool first = true;
                for (const auto& [key, member] : value.items()) {
                    next_item(first);
                    append_string(out_, key);
                    out_ += pretty_ ? ": " : ":";
                    write(member);
                }
                close(first, '}');
                break;
            }
        }
    }

    std::string take() { return std::move(out_); }

private:
    // Called before each item. The first one opens the indentation level instead of writing a
    // comma, and close ends that level.
    void next_item(bool& first) {
        if (!first) out_ += ',';
        if (pretty_) {
            if (first) ++depth_;
            out_ += '\n';
            out_.append(depth_ * 2, ' ');
        }
        first = false;
    }
    // The caller passes its `first` flag, still true when no item was written. An empty container
    // therefore stays "[]" or "{}" on one line, and depth_ is lowered only if next_item raised it.
    void close(bool empty, char bracket) {
        if (pretty_ && !empty) {
            --depth_;
            out_ += '\n';
            out_.append(depth_ * 2, ' ');
        }
        out_ += bracket;
    }

    bool pretty_;
    std::size_t depth_ = 0;
    std::string out_;
};

template <class BasicJson>
std::string render(const BasicJson& value, bool pretty) {
    Writer<BasicJson> writer(pretty);
    writer.write(value);
    return writer.take();
}

}  // namespace

std::string to_text(const Value& value) { return render(value, false); }
std::string to_text(const OrderedValue& value) { return render(value, false); }
// Indents by two spaces a level and adds no newline after the last bracket.
std::string to_pretty_text(const Value& value) { return render(value, true); }
std::string to_pretty_text(const OrderedValue& value) { return render(value, true); }

}  // namespace zolmi::core::json
