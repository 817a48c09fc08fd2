// The studio record file read in bounded pieces: the stream reader accepts
// and refuses exactly what the tree reader does (repeated keys aside, which
// it does not look for in what it passes over), from memory and from a file
// read a few bytes at a time; its compact text of a value is the tree
// writer's text of the parsed value, or the text reading's error, from
// memory and from pieces of 1 to 8 bytes; and a record the tree reader
// decodes reads the same through the skipping reader, the stale embedded
// copies left out and the others compared by their text.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_budget.hpp"
#include "core/json_partial.hpp"
#include "core/json_stream.hpp"
#include "driver.hpp"
#include "projects/studio_files.hpp"
#include "recording/recording_records.hpp"

namespace {

namespace json = zolmi::core::json;

std::string verdict(json::StreamReader& in) {
    try {
        in.skip_value();
        in.finish();
        return "";
    } catch (const json::StreamError& e) {
        return e.what();
    }
}

constexpr json::Budget kRoomy{1u << 30, std::size_t{1} << 40};

// "=" and the compact text, or the error.
std::string compact_verdict(json::StreamReader& in) {
    try {
        in.count_against(kRoomy);
        std::vector<std::uint8_t> out = {'='};
        in.compact_value(out);
        in.finish();
        return std::string(out.begin(), out.end());
    } catch (const json::StreamError& e) {
        return e.what();
    }
}

// The reader over the text from a file read `piece` bytes at a time.
template <class Read>
std::string from_file(std::string_view text, std::size_t piece, Read read) {
    const int fd = ::memfd_create("fuzz-studio-record", 0);
    if (fd < 0) return "no file";
    std::string out = "no file";
    if (::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::lseek(fd, 0, SEEK_SET) == 0) {
        json::StreamReader in(fd, text.size(), piece);
        out = read(in);
    }
    ::close(fd);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::optional<json::RepeatedKey> repeated;
    const auto tree = json::parse_noting_repeats(text, repeated, json::Budget{1u << 30, std::size_t{1} << 40});
    const std::string expected = tree ? "" : tree.error().to_string();
    json::StreamReader in_memory(text);
    if (verdict(in_memory) != expected) std::abort();
    const std::string skipped_in_pieces = from_file(text, 3, verdict);
    if (skipped_in_pieces != "no file" && skipped_in_pieces != expected) std::abort();

    std::string compact_expected;
    if (const auto built = json::parse(text, kRoomy)) {
        compact_expected = "=" + json::to_text(*built);
    } else {
        const auto as_text = json::parse_as_text(text, kRoomy);
        compact_expected = as_text ? "=" + json::to_text(*as_text) : as_text.error().to_string();
        // The reader's error is read through what(), which ends at a NUL
        // (a repeated key may hold one).
        compact_expected = compact_expected.substr(0, compact_expected.find('\0'));
    }
    json::StreamReader compact_in_memory(text);
    if (compact_verdict(compact_in_memory) != compact_expected) std::abort();
    const std::size_t piece = 1 + (size == 0 ? 0 : data[size / 2] % 8);
    const std::string compact_in_pieces = from_file(text, piece, compact_verdict);
    if (compact_in_pieces != "no file" && compact_in_pieces != compact_expected) std::abort();

    const auto read = zolmi::projects::decode_studio_record_text(text);
    if (read && !expected.empty()) std::abort();  // it read something invalid
    auto whole = json::parse(text);
    if (!whole) return 0;
    auto decoded = zolmi::recording::studio_recording_record().decode(*whole);
    if (!decoded) return 0;
    if (!read) std::abort();
    // Copies whose companion is named are read from the companion instead.
    if (decoded->cursor_path) decoded->cursor_json.reset();
    if (decoded->zoom_path) decoded->zoom_json.reset();
    if (decoded->project_path) decoded->project_json.reset();
    if (decoded->oblaro_path) decoded->oblaro_json.reset();
    auto skipped = *read;
    if (skipped.cursor_path) skipped.cursor_json.reset();
    if (skipped.zoom_path) skipped.zoom_json.reset();
    if (skipped.project_path) skipped.project_json.reset();
    if (skipped.oblaro_path) skipped.oblaro_json.reset();
    // The other copies are kept as their checked text: they must write the
    // very text the tree gives.
    const auto same_copy = [](std::optional<json::Value>& kept, std::optional<json::Value>& built) {
        if (kept.has_value() != built.has_value()) return false;
        if (kept && json::to_text(*kept) != json::to_text(*built)) return false;
        kept.reset();
        built.reset();
        return true;
    };
    if (!same_copy(skipped.cursor_json, decoded->cursor_json) || !same_copy(skipped.zoom_json, decoded->zoom_json) ||
        !same_copy(skipped.project_json, decoded->project_json) ||
        !same_copy(skipped.oblaro_json, decoded->oblaro_json)) {
        std::abort();
    }
    if (!(skipped == *decoded)) std::abort();
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
    return {"{", "}", "[", "]", "\"", ":", ",", "null", "true", "false", "1e999", "1e-999", "-0", "\\u0000",
            "\\ud800", "\\udc00", "\xff", "\xc3\xa9", "\"recording_id\"", "\"public_id\"", "\"local_file_path\"",
            "\"cursor_path\"", "\"cursor_json\"", "\"zoom_path\"", "\"zoom_json\"", "\"project_path\"",
            "\"project_json\"", "\"oblaro_path\"", "\"oblaro_json\"", "\"webcam\"", "\"audio\"", "\"bytes\"",
            "\"duration_ms\"", "        ", "\n    ", "0.003", "1.10", "18446744073709551616", "-9223372036854775809",
            "1e308", "\\u0061", "\\n", "\x7f"};
}
std::size_t target_max_length() { return 64 * 1024; }
}  // namespace zolmi::fuzz
