/*
 * Splits envelope text into a JSON header line and a run of items, each a JSON header line
 * followed by its payload. One offset moves forward through the text, and each step leaves it at
 * the start of the next part.
 */
#include "support/crash_envelope.hpp"

#include <stdexcept>

namespace zolmi::test {

// Returns the first match or null; the pointer goes into items, so it lasts only while that vector
// is unchanged.
const EnvelopeItem* Envelope::find(std::string_view type) const {
    for (const EnvelopeItem& item : items) {
        if (item.header.value("type", "") == type) return &item;
    }
    return nullptr;
}

Envelope parse_envelope(std::string_view text) {
    auto next_line = [&](std::size_t& at) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        return line;
    };
    Envelope envelope;
    std::size_t at = 0;
    envelope.header = nlohmann::json::parse(next_line(at));
    while (at < text.size()) {
        std::string_view header_line = next_line(at);
        if (header_line.empty()) continue;
        EnvelopeItem item;
        item.header = nlohmann::json::parse(header_line);
        if (item.header.contains("length")) {
            const std::size_t length = item.header["length"].get<std::size_t>();
            // In a 20-byte text whose 3-byte payload starts at 16, 19 is within bounds, and
            // skipping the closing newline ends at 20.
            if (at + length > text.size()) throw std::runtime_error("envelope item runs past the end");
            item.payload = std::string(text.substr(at, length));
            at += length;
            if (at < text.size() && text[at] == '\n') ++at;
        } else {
            item.payload = std::string(next_line(at));
        }
        envelope.items.push_back(std::move(item));
    }
    return envelope;
}

}  // namespace zolmi::test
