#include "clipboard/clip_entry.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

namespace zolmi::clipboard {

std::int64_t now_unix_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool is_clip_hash(std::string_view hash) {
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool same_clip_content(const ClipEntry& a, const ClipEntry& b) {
    if (a.image && b.image) return a.image->hash == b.image->hash;
    if (!a.image && !b.image) return a.text == b.text;
    return false;
}

void remove_same_clip_content(std::vector<ClipEntry>& entries, const ClipEntry& entry) {
    std::erase_if(entries, [&](const ClipEntry& e) { return same_clip_content(e, entry); });
}

void remove_duplicates_of_edited(std::vector<ClipEntry>& entries, std::uint64_t id, const ClipEntry& edited) {
    std::erase_if(entries, [&](const ClipEntry& e) { return e.id != id && same_clip_content(e, edited); });
}

std::int64_t clip_age_ms(std::int64_t now, std::int64_t copied_at) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(now, copied_at, &out)) {
        return copied_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

void apply_clip_retention(std::vector<ClipEntry>& entries, std::int64_t now) {
    std::size_t kept = 0;
    std::uint64_t text_total = 0;
    std::uint64_t image_total = 0;
    bool first_image = true;
    std::erase_if(entries, [&](const ClipEntry& entry) {
        if (entry.favorite) return false;
        if (clip_age_ms(now, entry.copiedAt) > kMaxClipAgeMs) return true;
        if (kept >= kMaxClipEntries) return true;
        const std::uint64_t text = text_total + entry.text.size();
        if (kept != 0 && text > kMaxClipTextBytes) return true;
        if (entry.image) {
            // The image total keeps what it added even when the entry goes,
            // so every older image is dropped once the budget is passed.
            image_total = entry.image->bytes > std::numeric_limits<std::uint64_t>::max() - image_total
                              ? std::numeric_limits<std::uint64_t>::max()
                              : image_total + entry.image->bytes;
            const bool was_first = first_image;
            first_image = false;
            if (!was_first && image_total > kMaxClipImageBytes) return true;
        }
        text_total = text;
        ++kept;
        return false;
    });
}

std::uint64_t next_clip_id(const std::vector<ClipEntry>& entries) {
    std::uint64_t largest = 0;
    for (const ClipEntry& e : entries) largest = std::max(largest, e.id);
    if (largest < std::numeric_limits<std::uint64_t>::max()) return largest + 1;
    // A file written elsewhere may hold the largest id: adding one would wrap
    // to 0 and then repeat ids, so take the first free one instead.
    std::unordered_set<std::uint64_t> used;
    for (const ClipEntry& e : entries) used.insert(e.id);
    std::uint64_t id = 1;
    while (used.contains(id)) ++id;
    return id;
}

core::json::OrderedValue to_json(const ClipEntry& entry) {
    core::json::OrderedValue out = core::json::OrderedValue::object();
    out["id"] = entry.id;
    out["text"] = entry.text;
    if (entry.image) {
        core::json::OrderedValue image = core::json::OrderedValue::object();
        image["hash"] = entry.image->hash;
        image["width"] = entry.image->width;
        image["height"] = entry.image->height;
        image["bytes"] = entry.image->bytes;
        out["image"] = std::move(image);
    }
    if (entry.favorite) out["favorite"] = true;
    out["copiedAt"] = entry.copiedAt;
    return out;
}

core::json::OrderedValue clip_entries_json(const std::vector<ClipEntry>& entries) {
    core::json::OrderedValue out = core::json::OrderedValue::array();
    for (const ClipEntry& e : entries) out.push_back(to_json(e));
    return out;
}

namespace {

using Json = core::json::Value;

core::Result<std::uint64_t> read_u64(const Json& object, const char* key, std::size_t index) {
    auto it = object.find(key);
    if (it == object.end()) return core::fail(fmt::format("entry {}: missing field `{}`", index, key));
    if (!it->is_number_unsigned()) return core::fail(fmt::format("entry {}: `{}` is not an unsigned integer", index, key));
    return it->get<std::uint64_t>();
}

core::Result<std::uint32_t> read_u32(const Json& object, const char* key, std::size_t index) {
    auto value = read_u64(object, key, index);
    if (!value) return core::fail(std::move(value.error()));
    if (*value > std::numeric_limits<std::uint32_t>::max()) {
        return core::fail(fmt::format("entry {}: `{}` is out of range", index, key));
    }
    return static_cast<std::uint32_t>(*value);
}

core::Result<ClipEntry> read_entry(const Json& item, std::size_t index) {
    if (!item.is_object()) return core::fail(fmt::format("entry {} is not an object", index));
    ClipEntry entry;
    auto id = read_u64(item, "id", index);
    if (!id) return core::fail(std::move(id.error()));
    entry.id = *id;
    auto copied = item.find("copiedAt");
    if (copied == item.end()) return core::fail(fmt::format("entry {}: missing field `copiedAt`", index));
    if (copied->is_number_unsigned()) {
        if (copied->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return core::fail(fmt::format("entry {}: `copiedAt` is out of range", index));
        }
        entry.copiedAt = static_cast<std::int64_t>(copied->get<std::uint64_t>());
    } else if (copied->is_number_integer()) {
        entry.copiedAt = copied->get<std::int64_t>();
    } else {
        return core::fail(fmt::format("entry {}: `copiedAt` is not an integer", index));
    }
    if (auto text = item.find("text"); text != item.end()) {
        if (!text->is_string()) return core::fail(fmt::format("entry {}: `text` is not a string", index));
        entry.text = text->get<std::string>();
    }
    if (auto favorite = item.find("favorite"); favorite != item.end()) {
        if (!favorite->is_boolean()) return core::fail(fmt::format("entry {}: `favorite` is not a boolean", index));
        entry.favorite = favorite->get<bool>();
    }
    if (auto image = item.find("image"); image != item.end()) {
        if (!image->is_object()) return core::fail(fmt::format("entry {}: `image` is not an object", index));
        auto hash = image->find("hash");
        if (hash == image->end() || !hash->is_string()) {
            return core::fail(fmt::format("entry {}: missing or mistyped field `hash`", index));
        }
        ClipImage clip;
        clip.hash = hash->get<std::string>();
        // The hash names files: anything else could point outside the folder.
        if (!is_clip_hash(clip.hash)) return core::fail(fmt::format("entry {}: `hash` is not a content hash", index));
        auto width = read_u32(*image, "width", index);
        if (!width) return core::fail(std::move(width.error()));
        auto height = read_u32(*image, "height", index);
        if (!height) return core::fail(std::move(height.error()));
        auto bytes = read_u64(*image, "bytes", index);
        if (!bytes) return core::fail(std::move(bytes.error()));
        clip.width = *width;
        clip.height = *height;
        clip.bytes = *bytes;
        entry.image = std::move(clip);
    }
    return entry;
}

}  // namespace

core::Result<std::vector<ClipEntry>> parse_clip_entries(std::string_view text) {
    auto parsed = core::json::parse(text);
    if (!parsed) return core::fail(std::move(parsed.error()));
    if (!parsed->is_array()) return core::fail("the clipboard history is not a list");
    std::vector<ClipEntry> entries;
    entries.reserve(parsed->size());
    std::size_t index = 0;
    for (const Json& item : *parsed) {
        auto entry = read_entry(item, index++);
        if (!entry) return core::fail(std::move(entry.error()));
        entries.push_back(std::move(*entry));
    }
    return entries;
}

}  // namespace zolmi::clipboard
