/*
 * Loads a whole MP4 file and walks its boxes to list the timing of each fragment. boxes_in()
 * splits a byte range into boxes, child() looks for one inside another, and read_fragments()
 * combines them: it gathers track defaults from the movie header, then turns each `moof` into a
 * Fragment with one TrackRun per complete track. Boxes point into the loaded bytes and must not
 * outlive them.
 */
#pragma once

// A small reader of a fragmented MP4's fragments: for each fragment, each
// track's start (tfdt), whether its first sample is a key frame, and every
// sample's duration as the file states it (ffprobe's packet durations are
// not always the file's own).

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace zolmi::test {


inline std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint64_t be64(const unsigned char* p) { return (std::uint64_t{be32(p)} << 32) | be32(p + 4); }

struct Box {
    std::string type;
    const unsigned char* body;
    std::size_t size;
};

// Lists the boxes lying side by side in a range, without descending into them. The stored length
// includes the header: a box of length 16 with the usual 8-byte header has an 8-byte body, and the
// next box starts 16 bytes on.
inline std::vector<Box> boxes_in(const unsigned char* data, std::size_t size) {
    std::vector<Box> boxes;
    std::size_t at = 0;
    while (at + 8 <= size) {
        std::uint64_t length = be32(data + at);
        std::size_t header = 8;
        // Length 1 means that the real length follows the type as 64 bits, which makes the header
        // 16 bytes; length 0 means that the box runs to the end of the range.
        if (length == 1 && at + 16 <= size) {
            length = be64(data + at + 8);
            header = 16;
        } else if (length == 0) {
            length = size - at;
        }
        // A length below the header size would underflow the body size, and 0 would never advance.
        // A box cut off at the end stops the walk, and those before it are kept.
        if (length < header || at + length > size) break;
        boxes.push_back({std::string(reinterpret_cast<const char*>(data + at + 4), 4), data + at + header,
                         static_cast<std::size_t>(length - header)});
        at += static_cast<std::size_t>(length);
    }
    return boxes;
}

inline std::optional<Box> child(const Box& parent, const std::string& type) {
    for (const Box& box : boxes_in(parent.body, parent.size)) {
        if (box.type == type) return box;
    }
    return std::nullopt;
}

// One track's part of one fragment.
struct TrackRun {
    std::uint32_t track_id = 0;
    std::uint64_t base_decode_time = 0;  // tfdt
    bool first_sample_is_sync = false;
    std::vector<std::uint32_t> durations;
};

struct Fragment {
    std::vector<TrackRun> tracks;
    // The pointer leads into `tracks`, so it is valid while the fragment lives unchanged; null
    // means that the fragment has no run for this track.
    const TrackRun* track(std::uint32_t id) const {
        for (const auto& t : tracks) {
            if (t.track_id == id) return &t;
        }
        return nullptr;
    }
};

// The bit in a sample's flags that says it is not a sync sample; a key frame has it clear.
inline constexpr std::uint32_t kNonSyncSample = 0x10000;

inline std::vector<Fragment> read_fragments(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Defaults of each track (trex) for what a fragment does not say.
    std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>> trex;  // id -> (duration, flags)
    std::vector<Fragment> fragments;
    for (const Box& top : boxes_in(file.data(), file.size())) {
        if (top.type == "moov") {
            if (auto mvex = child(top, "mvex")) {
                for (const Box& box : boxes_in(mvex->body, mvex->size)) {
                    // The body holds version and flags, track id, description index, duration,
                    // size and sample flags, 4 bytes each, so 24 bytes reach the end of the last
                    // one. These defaults serve only fragments that come later in the file.
                    if (box.type == "trex" && box.size >= 24) {
                        trex.push_back({be32(box.body + 4), {be32(box.body + 12), be32(box.body + 20)}});
                    }
                }
            }
            continue;
        }
        if (top.type != "moof") continue;
        Fragment fragment;
        for (const Box& traf : boxes_in(top.body, top.size)) {
            if (traf.type != "traf") continue;
            TrackRun run;
            auto tfhd = child(traf, "tfhd");
            auto tfdt = child(traf, "tfdt");
            auto trun = child(traf, "trun");
            if (!tfhd || !tfdt || !trun) continue;
            const std::uint32_t tfhd_flags = be32(tfhd->body) & 0xFFFFFF;
            run.track_id = be32(tfhd->body + 4);
            // Optional fields follow the track id in a fixed order, so those not wanted still have
            // to be stepped over. With flags 0x38 the duration is at 8, the size at 12 and the
            // sample flags at 16.
            std::size_t at = 8;
            if (tfhd_flags & 0x1) at += 8;
            if (tfhd_flags & 0x2) at += 4;
            std::optional<std::uint32_t> default_duration;
            std::optional<std::uint32_t> default_flags;
            if (tfhd_flags & 0x8) default_duration = be32(tfhd->body + at), at += 4;
            if (tfhd_flags & 0x10) at += 4;
            if (tfhd_flags & 0x20) default_flags = be32(tfhd->body + at);
            for (const auto& [id, defaults] : trex) {
                if (id != run.track_id) continue;
                // The fragment's own default wins; the one from `trex` just fills a gap.
                if (!default_duration) default_duration = defaults.first;
                if (!default_flags) default_flags = defaults.second;
            }
            // Version 1 stores the time in 64 bits, version 0 in 32.
            run.base_decode_time = (tfdt->body[0] == 1) ? be64(tfdt->body + 4) : be32(tfdt->body + 4);

            const std::uint32_t trun_flags = be32(trun->body) & 0xFFFFFF;
            const std::uint32_t count = be32(trun->body + 4);
            std::size_t pos = 8;
            if (trun_flags & 0x1) pos += 4;
            std::optional<std::uint32_t> first_flags;
            if (trun_flags & 0x4) first_flags = be32(trun->body + pos), pos += 4;
            // Each sample holds just the fields its flags announce. With flags 0x301 and two
            // samples, the data offset moves the start to 12, and the durations are read at 12 and
            // 20, each followed by a skipped size.
            for (std::uint32_t i = 0; i < count && pos <= trun->size; ++i) {
                std::uint32_t duration = default_duration.value_or(0);
                std::uint32_t flags = default_flags.value_or(0);
                if (trun_flags & 0x100) duration = be32(trun->body + pos), pos += 4;
                if (trun_flags & 0x200) pos += 4;
                if (trun_flags & 0x400) flags = be32(trun->body + pos), pos += 4;
                if (trun_flags & 0x800) pos += 4;
                if (i == 0) {
                    // Flags given for the first sample override its default, which is how a run
                    // marks a leading key frame while the rest share one default.
                    if (first_flags) flags = *first_flags;
                    run.first_sample_is_sync = (flags & kNonSyncSample) == 0;
                }
                run.durations.push_back(duration);
            }
            fragment.tracks.push_back(run);
        }
        fragments.push_back(fragment);
    }
    return fragments;
}

}  // namespace zolmi::test
