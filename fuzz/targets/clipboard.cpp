// The clipboard history's outside inputs, chosen at build time:
// ZOLMI_FUZZ_CLIPBOARD is 1 for the history file "clipboard-history.json",
// 2 for clipboard image blocks ("PNG" and DIB as another program puts them).
// Reading never crashes; what reads back writes the same; a decoded image
// stays within the history's pixel limit.

#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clip_entry.hpp"
#include "clipboard/clip_images.hpp"
#include "clipboard/clipboard_watcher.hpp"
#include "core/json.hpp"
#include "driver.hpp"

namespace clip = zolmi::clipboard;

// Feeds each input to one of two checks picked by the build. The history build parses the text,
// writes the entries through two writers that must agree, parses that text again and compares,
// then runs retention and the next id on the result. The image build trims a DIB to its stated
// need, decodes it and checks the candidate. Rejected input is a normal result; only a broken
// promise aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if ZOLMI_FUZZ_CLIPBOARD == 1
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto entries = clip::parse_clip_entries(text);
    if (!entries) return 0;
    for (const auto& e : *entries) {
        if (e.image && !clip::is_clip_hash(e.image->hash)) std::abort();
    }
    const std::string written = zolmi::core::json::to_text(clip::clip_entries_json(*entries));
    if (clip::clip_entries_text(*entries) != written) std::abort();
    auto again = clip::parse_clip_entries(written);
    if (!again || *again != *entries) std::abort();
    // Retention edits the list in place, so it gets a copy and the next id is still computed from
    // the entries as parsed.
    std::vector<clip::ClipEntry> kept = *entries;
    clip::apply_clip_retention(kept, clip::now_unix_ms());
    (void)clip::next_clip_id(*entries);
#else
    std::span<const std::uint8_t> block(data, size);
    // 0x89 is the first byte of the PNG signature; an empty input counts as DIB.
    const bool is_png = size > 0 && data[0] == 0x89;
    if (!is_png) {
        const std::uint64_t needed = clip::dib_block_needed_bytes(block);
        if (clip::dib_block_size(block) && needed == 0) std::abort();
        // Drops trailing bytes: with 100 given and 60 needed, the first 60 stay. A block shorter
        // than its need goes on unchanged, so cut-off images are tried too.
        if (needed < size) block = block.first(static_cast<std::size_t>(needed));
    }
    clip::Bytes bytes(block.begin(), block.end());
    auto candidate = clip::make_image_candidate(bytes, is_png);
    if (candidate) {
        // Widened before multiplying: in 32 bits, 65536 x 65536 would wrap to 0 and pass.
        if (std::uint64_t(candidate->width) * candidate->height > clip::kMaxClipPixels) std::abort();
        if (!clip::is_clip_hash(candidate->hash) || candidate->png.empty() || candidate->thumbnail.empty()) std::abort();
    }
#endif
    return 0;
}

namespace zolmi::fuzz {
std::vector<std::string> target_dictionary() {
#if ZOLMI_FUZZ_CLIPBOARD == 1
    return {"\"id\":", "\"text\":", "\"image\":", "\"favorite\":true", "\"copiedAt\":", "\"hash\":", "\"width\":",
            "\"height\":", "\"bytes\":", "18446744073709551615", "-9223372036854775808", "\\u0000"};
#else
    return {"IHDR", "IDAT", "IEND", "\x28\x00\x00\x00", "\x0c\x00\x00\x00", "\x7c\x00\x00\x00", "\x00\x00\x00\x80",
            "\xff\xff\xff\xff", "\x18\x00", "\x20\x00"};
#endif
}
std::size_t target_max_length() { return 256 * 1024; }
}  // namespace zolmi::fuzz
