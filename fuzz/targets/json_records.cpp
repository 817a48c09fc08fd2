// The strict JSON reader in its three forms (and its partial readings, which
// must accept, refuse and write exactly as the tree), the writer on what it
// read, and the record decoders (a table of every kind and the product's settings
// records) on the value.

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "core/json_cut.hpp"
#include "core/json_partial.hpp"
#include "core/record_decoder.hpp"
#include "driver.hpp"
#include "recording/recording_options.hpp"

namespace {

namespace json = zolmi::core::json;

struct AllKinds {
    bool flag = false;
    std::string text;
    double number = 0;
    float number32 = 0;
    std::uint8_t u8 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::optional<std::vector<std::uint32_t>> list;
    std::array<double, 2> pair{};
    json::Value any;
};

const json::Record<AllKinds>& all_kinds() {
    static const auto record = json::Record<AllKinds>("AllKinds")
                                   .field("flag", &AllKinds::flag, json::boolean())
                                   .field("text", &AllKinds::text, json::text(), json::required_in_array_form)
                                   .field("number", &AllKinds::number, json::number())
                                   .field("number32", &AllKinds::number32, json::number_f32())
                                   .field("u8", &AllKinds::u8, json::integer_u8())
                                   .field("u32", &AllKinds::u32, json::integer_u32())
                                   .field("u64", &AllKinds::u64, json::integer_u64())
                                   .field("list", &AllKinds::list, json::array_of(json::integer_u32()))
                                   .field("pair", &AllKinds::pair, json::array_of_length<2>(json::number()))
                                   .field("any", &AllKinds::any, json::any_value());
    return record;
}

// Decodes and writes back; what was written must decode again.
template <class T>
void round_trip(const json::Record<T>& record, const json::Value& value) {
    auto decoded = record.decode(value);
    if (!decoded) return;
    auto written = record.write(*decoded);
    if (!record.decode(json::Value(written))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = json::parse(text);
    auto ordered = json::parse_ordered(text);
    std::optional<json::RepeatedKey> repeated;
    auto noted = json::parse_noting_repeats(text, repeated);
    // The three readers agree on what is a document.
    if (value.has_value() != ordered.has_value()) std::abort();
    if (ordered.has_value() && !noted.has_value()) std::abort();
    static const json::Shape shape{.members = {{"any", {.whole = true}}, {"list", {}}, {"webcam", {.members = {{"a", {}}}}}}};
    for (const auto& partial : {json::parse_as_text(text), json::parse_shaped(text, shape)}) {
        if (partial.has_value() != value.has_value()) std::abort();
        if (value ? json::to_text(*partial) != json::to_text(*value)
                  : partial.error().to_string() != value.error().to_string()) {
            std::abort();
        }
    }
    if (!value) return 0;
    // A document cut anywhere it is found closable closes into a document
    // (as the bridge ends a line cut short), the input as given and as the
    // writer puts it.
    for (const std::string& whole : {std::string(text), json::to_text(*value)}) {
        json::TextInProgress so_far;
        // Every cut of a short text, about 256 of a long one.
        const std::size_t every = std::max<std::size_t>(1, whole.size() / 256);
        for (std::size_t cut = 1; cut <= whole.size(); ++cut) {
            so_far.feed(std::string_view(whole).substr(cut - 1, 1));
            if (cut % every != 0 || !so_far.closable()) continue;
            if (!json::parse(whole.substr(0, cut) + so_far.closing(0))) std::abort();
        }
    }
    // Written text reads back to the same document.
    auto again = json::parse(json::to_text(*value));
    if (!again || !(*again == *value)) std::abort();
    (void)json::to_pretty_text(*ordered);

    round_trip(all_kinds(), *value);
    round_trip(zolmi::recording::recording_settings_record(), *value);
    round_trip(zolmi::recording::recording_intent_record(), *value);
    (void)zolmi::recording::parse_recording_settings_value(*value);
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"{",        "}",         "[",         "]",      "\"",          ":",          ",",           "null",
            "true",     "false",     "-0",        "1e999",  "1e-999",      "0.1",        "18446744073709551616",
            "\\u0000",  "\\ud800",   "\\udc00",   "\\ud83d\\ude00", "\xff",  "\xc0\x80", "\"flag\"",     "\"text\"",
            "\"number32\"", "\"u8\"", "\"u32\"",  "\"u64\"", "\"list\"",    "\"pair\"",   "\"any\"",     "\"source\"",
            "\"sourceTab\"", "\"countdownSeconds\"", "\"shareDomains\"", "\"webcam\"", "\"audio\"", "\"video\"",
            "3.4028235e38", "4294967296", "256", "-1"};
}
std::size_t target_max_length() { return 64 * 1024; }
}  // namespace zolmi::fuzz
