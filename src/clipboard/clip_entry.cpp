/*
 * Holds the rules for clipboard history entries: when two count as the same, which ones are kept,
 * which id comes next, and how they become JSON and are read back. Entries are written either as a
 * document tree or directly as text, and both forms carry the same keys in the same order. Reading
 * goes through parse_clip_entries, where the JSON parser drives EntriesReader event by event and
 * the first failure stops it. Retention walks the list from the front and spends its budgets there
 * first, so callers must keep the newest entries at the front.
 */
#include "clipboard/clip_entry.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_detail.hpp"

namespace zolmi::clipboard {

// A system clock set before 1970 gives a negative count, which is returned as 0.
std::int64_t now_unix_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Exactly 64 hex digits in lower case; upper-case digits are refused, so one hash has a single
// spelling.
bool is_clip_hash(std::string_view hash) {
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Two images are compared by hash alone, whatever their texts say. An entry with an image and one
// without are different even when their texts match.
bool same_clip_content(const ClipEntry& a, const ClipEntry& b) {
    if (a.image && b.image) return a.image->hash == b.image->hash;
    if (!a.image && !b.image) return a.text == b.text;
    return false;
}

void remove_same_clip_content(std::vector<ClipEntry>& entries, const ClipEntry& entry) {
    std::erase_if(entries, [&](const ClipEntry& e) { return same_clip_content(e, entry); });
}

// The edited entry is itself in the list and equals `edited`, so it is spared by its id; only the
// others with that content go.
void remove_duplicates_of_edited(std::vector<ClipEntry>& entries, std::uint64_t id, const ClipEntry& edited) {
    std::erase_if(entries, [&](const ClipEntry& e) { return e.id != id && same_clip_content(e, edited); });
}

// Signed overflow is undefined in C++, so the builtin detects it and the result is clamped.
// Overflow with a negative `copied_at` means the true age is too large, otherwise too small: now 1
// and the smallest possible `copied_at` give the maximum. An entry dated in the future has a
// negative age.
std::int64_t clip_age_ms(std::int64_t now, std::int64_t copied_at) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(now, copied_at, &out)) {
        return copied_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// The predicate carries running totals from entry to entry, so the result depends on visiting them
// in list order. The totals are captured by reference, so copies of the predicate made by the
// algorithm still share them.
void apply_clip_retention(std::vector<ClipEntry>& entries, std::int64_t now) {
    std::size_t kept = 0;
    std::uint64_t text_total = 0;
    std::uint64_t image_total = 0;
    bool first_image = true;
    std::erase_if(entries, [&](const ClipEntry& entry) {
        // Favorites stay regardless of age and use up none of the count, text or image budgets.
        if (entry.favorite) return false;
        if (clip_age_ms(now, entry.copiedAt) > kMaxClipAgeMs) return true;
        if (kept >= kMaxClipEntries) return true;
        const std::uint64_t text = text_total + entry.text.size();
        // The first kept entry is exempt, so one oversized text is not lost. A dropped text adds
        // nothing to the total: with a limit of 100 and sizes 60, 50, 30, the 50 goes (110) and
        // the 30 stays (90).
        if (kept != 0 && text > kMaxClipTextBytes) return true;
        // The sum stops at the largest value instead of wrapping, since a wrapped small total
        // would let further images in.
        if (entry.image) {
            // The image total keeps what it added even when the entry goes,
            // so every older image is dropped once the budget is passed.
            image_total = entry.image->bytes > std::numeric_limits<std::uint64_t>::max() - image_total
                              ? std::numeric_limits<std::uint64_t>::max()
                              : image_total + entry.image->bytes;
            // The first image to get this far stays even if it exceeds the budget alone. With a
            // budget of 100 and images of 150 and 10, the first is kept and the second dropped at
            // 160.
            const bool was_first = first_image;
            first_image = false;
            if (!was_first && image_total > kMaxClipImageBytes) return true;
        }
        text_total = text;
        ++kept;
        return false;
    });
}

// An empty list gives 1, so 0 is not handed out.
std::uint64_t next_clip_id(const std::vector<ClipEntry>& entries) {
    std::uint64_t largest = 0;
    for (const ClipEntry& e : entries) largest = std::max(largest, e.id);
    if (largest < std::numeric_limits<std::uint64_t>::max()) return largest + 1;
    // A file written elsewhere may hold the largest id: adding one would wrap
    // to 0 and then repeat ids, so take the first free one instead.
    std::unordered_set<std::uint64_t> used;
    for (const ClipEntry& e : entries) used.insert(e.id);
    // The search ends because a list in memory cannot hold every 64-bit id. Ids 1, 2 and the
    // maximum give 3.
    std::uint64_t id = 1;
    while (used.contains(id)) ++id;
    return id;
}

// `image` and `favorite` are written only when set, and the reader accepts entries without them. A
// change to keys or their order here must be made in clip_entries_text too.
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

std::string clip_entries_text(const std::vector<ClipEntry>& entries) {
    // Only an estimate to avoid repeated growth: 2 for the brackets, plus each text and an
    // allowance for keys and numbers, larger with an image. Escapes may exceed it, and the string
    // then simply grows.
    std::size_t room = 2;
    for (const ClipEntry& e : entries) room += e.text.size() + (e.image ? 200 : 60);
    std::string out;
    out.reserve(room);
    // Strings as the document writer writes them (escapes, repair of bytes
    // that are not UTF-8).
    auto string = [&out](std::string_view text) { core::json::append_string(out, text); };
    auto number = [&out](auto value) { out += fmt::format_int(value).str(); };
    out += '[';
    for (const ClipEntry& e : entries) {
        // A size of 1 means only the opening bracket is there, so the first entry gets no comma.
        if (out.size() > 1) out += ',';
        out += "{\"id\":";
        number(e.id);
        out += ",\"text\":";
        string(e.text);
        if (e.image) {
            out += ",\"image\":{\"hash\":";
            string(e.image->hash);
            out += ",\"width\":";
            number(e.image->width);
            out += ",\"height\":";
            number(e.image->height);
            out += ",\"bytes\":";
            number(e.image->bytes);
            out += '}';
        }
        if (e.favorite) out += ",\"favorite\":true";
        out += ",\"copiedAt\":";
        number(e.copiedAt);
        out += '}';
    }
    out += ']';
    return out;
}

namespace {

// Reads the history file's entries straight from the text, event by event:
// no document tree is built, so a file costs about what its entries hold
// (a tree would take tens of times the file's size). Rules as the strict
// parser's: one JSON value, a repeated key anywhere is an error; keys of
// other names are skipped with whatever they hold.
class EntriesReader {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    // Filled as each entry object closes, so after a failure it may hold the entries read before
    // it; parse_clip_entries discards those.
    std::vector<ClipEntry> entries;
    std::string error;

    // Each callback's result tells the parser whether to go on; false ends the parse. Value
    // callbacks store the value in a field first, because scalar receives only its kind.
    bool null() { return scalar(Kind::other); }
    bool boolean(bool value) {
        flag_ = value;
        return scalar(Kind::boolean);
    }
    // The parser reports numbers with a minus sign here and the other integers through
    // number_unsigned, which is why this kind stands for negative.
    bool number_integer(number_integer_t value) {
        signed_ = value;
        return scalar(Kind::negative);
    }
    bool number_unsigned(number_unsigned_t value) {
        unsigned_ = value;
        return scalar(Kind::non_negative);
    }
    bool number_float(number_float_t, const string_t&) { return scalar(Kind::other); }
    // The string belongs to the parser, so the pointer is good only during this call; whoever
    // keeps the text moves it out before returning.
    bool string(string_t& value) {
        text_ = &value;
        return scalar(Kind::string);
    }
    bool binary(binary_t&) { return scalar(Kind::other); }

    bool start_object(std::size_t) {
        if (!deeper()) return false;
        // Pushed before the skip check, so repeated keys are also caught inside skipped objects
        // and end_object can pop without asking.
        keys_.emplace_back();
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        switch (level_) {
            case Level::top: return fail("the clipboard history is not a list");
            case Level::list:
                // Starts from a blank entry, so nothing left by the previous one leaks into this
                // one.
                entry_ = ClipEntry{};
                has_id_ = has_copied_ = false;
                level_ = Level::entry;
                return true;
            case Level::entry:
                if (key_ == "image") {
                    image_ = ClipImage{};
                    image_keys_ = 0;
                    level_ = Level::image;
                    return true;
                }
                return container_value();
            case Level::image: return container_value();
        }
        return true;
    }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        if (skip_ > 0) {
            // For an unknown key holding {"a":[1]}, skip_ goes 1, 2, 1, 0; at 0 reading resumes at
            // the level where the value began.
            --skip_;
            return true;
        }
        if (level_ == Level::image) {
            // All four bits must be set: hash, width and height alone give 7, and the image is
            // refused.
            if (image_keys_ != 0xF) return fail(at("missing field in `image`"));
            entry_.image = std::move(image_);
            level_ = Level::entry;
            return true;
        }
        // `text` has no such check, so an entry without it is accepted.
        if (!has_id_) return fail(at("missing field `id`"));
        if (!has_copied_) return fail(at("missing field `copiedAt`"));
        entries.push_back(std::move(entry_));
        ++index_;
        level_ = Level::list;
        return true;
    }
    bool start_array(std::size_t) {
        if (!deeper()) return false;
        if (skip_ > 0) {
            ++skip_;
            return true;
        }
        switch (level_) {
            case Level::top:
                level_ = Level::list;
                return true;
            case Level::list: return fail(fmt::format("entry {} is not an object", index_));
            case Level::entry:
            case Level::image: return container_value();
        }
        return true;
    }
    bool end_array() {
        --depth_;
        if (skip_ > 0) {
            --skip_;
            return true;
        }
        // Only the outer list closes here, as arrays inside an entry are either refused or counted
        // in skip_.
        level_ = Level::top;
        return true;
    }
    bool key(string_t& name) {
        if (!keys_.back().insert(name).second) return fail(fmt::format("repeated key `{}`", name));
        // Names inside a skipped value are not stored. After an image closes, key_ still holds an
        // image key, but the next key event replaces it before a value is judged.
        if (skip_ == 0) key_ = name;
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
        // Reached for syntax errors found by the parser itself; a message already set by a
        // callback is kept.
        if (error.empty()) error = fmt::format("not valid JSON at byte {}: {}", position, e.what());
        return false;
    }

private:
    enum class Level { top, list, entry, image };
    enum class Kind { other, boolean, negative, non_negative, string };

    // As deep as the strict parser allows, so hostile nesting costs nothing.
    bool deeper() {
        // Counts skipped containers too: 128 may be open at once, and the next one fails.
        if (++depth_ > kMaxDepth) return fail("nested too deeply");
        return true;
    }
    bool fail(std::string text) {
        if (error.empty()) error = std::move(text);
        return false;
    }
    std::string at(std::string_view what) const { return fmt::format("entry {}: {}", index_, what); }
    std::string mistyped() const { return at(fmt::format("`{}` has the wrong type", key_)); }
    bool known_entry_key() const {
        return key_ == "id" || key_ == "copiedAt" || key_ == "text" || key_ == "favorite" || key_ == "image";
    }
    bool known_image_key() const { return key_ == "hash" || key_ == "width" || key_ == "height" || key_ == "bytes"; }

    // A list or an object as a key's value: wrong for the keys read here,
    // skipped with all it holds for any other.
    bool container_value() {
        if (level_ == Level::entry ? known_entry_key() : known_image_key()) return fail(mistyped());
        // The 1 stands for the container just opened, so its own closing brings skip_ back to 0.
        skip_ = 1;
        return true;
    }

    // Values inside a skipped container are accepted unseen; elsewhere the level decides whether a
    // plain value is allowed and who checks it.
    bool scalar(Kind kind) {
        if (skip_ > 0) return true;
        switch (level_) {
            case Level::top: return fail("the clipboard history is not a list");
            case Level::list: return fail(fmt::format("entry {} is not an object", index_));
            case Level::entry: return entry_value(kind);
            case Level::image: return image_value(kind);
        }
        return true;
    }

    // A key matching no branch falls through to true, which is how unknown plain values are
    // ignored. A null for a known key is refused, as its kind fits none of them.
    bool entry_value(Kind kind) {
        if (key_ == "id") {
            if (kind != Kind::non_negative) return fail(at("`id` is not an unsigned integer"));
            entry_.id = unsigned_;
            has_id_ = true;
        } else if (key_ == "copiedAt") {
            // Negative and non-negative integers arrive in different fields, so each is taken from
            // its own; a value of 2^63 or more would not fit the signed field and is refused.
            if (kind == Kind::negative) {
                entry_.copiedAt = signed_;
            } else if (kind == Kind::non_negative &&
                       unsigned_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                entry_.copiedAt = static_cast<std::int64_t>(unsigned_);
            } else {
                return fail(at("`copiedAt` is not an integer in range"));
            }
            has_copied_ = true;
        } else if (key_ == "text") {
            if (kind != Kind::string) return fail(at("`text` is not a string"));
            entry_.text = std::move(*text_);
        } else if (key_ == "favorite") {
            if (kind != Kind::boolean) return fail(at("`favorite` is not a boolean"));
            entry_.favorite = flag_;
        } else if (key_ == "image") {
            // An object under this key goes to start_object and does not come here, so whatever
            // arrives is wrong, null included.
            return fail(at("`image` is not an object"));
        }
        return true;
    }

    bool image_value(Kind kind) {
        if (key_ == "hash") {
            // The hash names files: anything else could point outside the folder.
            if (kind != Kind::string || !is_clip_hash(*text_)) return fail(at("`hash` is not a content hash"));
            image_.hash = std::move(*text_);
            image_keys_ |= 1;
        } else if (key_ == "width" || key_ == "height") {
            if (kind != Kind::non_negative || unsigned_ > std::numeric_limits<std::uint32_t>::max()) {
                return fail(at(fmt::format("`{}` is not a 32-bit unsigned integer", key_)));
            }
            (key_ == "width" ? image_.width : image_.height) = static_cast<std::uint32_t>(unsigned_);
            // Each field sets its own bit, 1, 2, 4 or 8, which end_object checks together.
            image_keys_ |= key_ == "width" ? 2 : 4;
        } else if (key_ == "bytes") {
            if (kind != Kind::non_negative) return fail(at("`bytes` is not an unsigned integer"));
            image_.bytes = unsigned_;
            image_keys_ |= 8;
        }
        return true;
    }

    static constexpr std::size_t kMaxDepth = 128;
    Level level_ = Level::top;
    // Open containers of all kinds, skipped or not, whereas skip_ counts only from the start of a
    // skipped value.
    std::size_t depth_ = 0;
    std::size_t skip_ = 0;  // depth inside a skipped value
    std::vector<std::unordered_set<std::string>> keys_;  // of every open object
    std::string key_;
    // Position of the current entry counted from 0, used in error messages.
    std::size_t index_ = 0;
    ClipEntry entry_;
    bool has_id_ = false;
    bool has_copied_ = false;
    ClipImage image_;
    unsigned image_keys_ = 0;
    bool flag_ = false;
    std::int64_t signed_ = 0;
    std::uint64_t unsigned_ = 0;
    string_t* text_ = nullptr;
};

}  // namespace

// The final `true` makes text after the closing bracket an error. The result is all or nothing:
// one bad entry fails the whole history, with the reader's first message or a general one if it
// left none.
core::Result<std::vector<ClipEntry>> parse_clip_entries(std::string_view text) {
    EntriesReader reader;
    const bool read = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                                true);
    if (!read) return core::fail(reader.error.empty() ? std::string("the clipboard history could not be read") : reader.error);
    return std::move(reader.entries);
}

}  // namespace zolmi::clipboard
