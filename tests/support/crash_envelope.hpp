#pragma once

// Reads the envelopes the crash-reporting client posts, so tests can assert
// on what a crash-report receiver would see.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolmi::test {

struct EnvelopeItem {
    nlohmann::json header;
    std::string payload;
    nlohmann::json json() const { return nlohmann::json::parse(payload); }
};

struct Envelope {
    nlohmann::json header;
    std::vector<EnvelopeItem> items;
    const EnvelopeItem* find(std::string_view type) const;
};

// Throws std::runtime_error on a malformed envelope.
Envelope parse_envelope(std::string_view text);

}  // namespace zolmi::test
