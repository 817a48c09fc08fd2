/*
 * Creates recording ids, recovers them from file names, lists the service origins to try, and
 * stores the webcam's look on the active recording. new_recording_id writes lower-case text and
 * parse_uuid_text folds to the same case, so an id read back from a file name compares equal to
 * the one created. An override origin is accepted only when it is plain https on the default
 * service's host or a subdomain of it.
 */
#include "recording/recording_ids.hpp"

#include <array>
#include <cstdint>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zolmi::recording {

std::string new_recording_id() {
    std::array<std::uint8_t, 16> bytes{};
    core::fill_random(bytes);
    // The high half of this byte is the UUID version, 4 for random ids, and the low half stays
    // random: 0xAB becomes 0x4B.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits are the UUID variant, binary 10, so the text's 20th character is 8, 9, a or
    // b: 0xFF becomes 0xBF.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Here `i` counts bytes, two digits each, so the dashes land at text positions 8, 13, 18
        // and 23, where parse_uuid_text expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

std::optional<std::string> parse_uuid_text(const std::filesystem::path& path) {
    if (!path.has_filename()) return std::nullopt;
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // Only the last extension is removed, and a leading dot does not count as one. An id followed
    // by two extensions therefore keeps the first, is longer than 36 characters and is refused.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (stem.size() != 36) return std::nullopt;
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < stem.size(); ++i) {
        const char c = stem[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return std::nullopt;
            out.push_back(c);
            continue;
        }
        // Any hexadecimal digit is accepted, including in the version and variant positions, so
        // ids not made by new_recording_id pass too.
        if (c >= '0' && c <= '9') {
            out.push_back(c);
        } else if (c >= 'a' && c <= 'f') {
            out.push_back(c);
        } else if (c >= 'A' && c <= 'F') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

namespace {

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::optional<std::string> usable_override_host(const std::string& text) {
    std::string trimmed(core::trim(text));
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    auto url = core::parse_url(trimmed);
    if (!url) return std::nullopt;
    if (url->scheme != "https" || !url->username.empty() || url->password || url->port || url->path != "/" ||
        url->query || url->fragment || !url->host || url->host->empty()) {
        return std::nullopt;
    }
    return ascii_lower(*url->host);
}

}  // namespace

// The list is in order of preference and never empty: an accepted override comes first and the
// default origin always closes it.
std::vector<std::string> service_origin_candidates(const std::string& default_origin,
                                                   const std::optional<std::string>& override_origin) {
    std::vector<std::string> out;
    if (override_origin) {
        auto host = usable_override_host(*override_origin);
        auto base = core::parse_url(default_origin);
        if (host && base && base->host && !base->host->empty()) {
            const std::string service_host = ascii_lower(*base->host);
            // The dot in the suffix keeps "notexample.com" from passing as part of "example.com",
            // and the length test demands at least one character before that dot.
            const bool subdomain = host->size() > service_host.size() + 1 && host->ends_with("." + service_host);
            if (*host == service_host || subdomain) {
                std::string candidate = "https://" + *host;
                // An override that spells out the default exactly is left out, so the same origin
                // is not listed twice.
                if (candidate != default_origin) out.push_back(std::move(candidate));
            }
        }
    }
    out.push_back(default_origin);
    return out;
}

void store_webcam_appearance(const RecordingController& controller, WebcamShapeDto shape, WebcamSizeDto size) {
    controller.session().with([&](std::optional<ActiveRecording>& active) {
        // With no active recording the choice is dropped, not kept for the next one.
        if (!active) return;
        if (!active->webcam) {
            // The look can be chosen before the recording has webcam settings. The entry created
            // to hold it starts disabled, so choosing a shape does not turn the camera on; an
            // existing entry keeps its enabled flag and layout.
            active->webcam.emplace();
            active->webcam->enabled = false;
            active->webcam->layout = WebcamLayoutDto::Bubble;
        }
        active->webcam->shape = shape;
        active->webcam->size = size;
    });
}

}  // namespace zolmi::recording
