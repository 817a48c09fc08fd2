#include "recording/recording_helpers.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace zolmi::recording {

std::string format_byte_size(std::uint64_t bytes) {
    if (bytes <= 1073741823ULL) return fmt::format("{:.0f} MB", static_cast<double>(bytes) / 1048576.0);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1073741824.0);
}

namespace {

// The host of an absolute URL ("scheme://[user@]host[:port][/...]"), lower
// case and without the brackets of an IPv6 address; empty when the text is
// not such a URL.
std::string url_host(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return {};
    for (char c : url.substr(0, scheme_end)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    }
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    std::string_view rest;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon);
    }
    if (!rest.empty()) {
        if (rest[0] != ':') return {};
        std::string_view port = rest.substr(1);
        if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
            return {};
        }
    }
    std::string out(host);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

}  // namespace

bool is_local_api_base(std::string_view origin) {
    std::string host = url_host(origin);
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace zolmi::recording
