/*
 * Splits URL text into its parts, writes them back, and converts form-encoded queries in both
 * directions. parse_url cuts from the outside in: scheme, then fragment and query, then the
 * authority, and what remains is the path. escape_component leaves an existing "%" alone, so
 * parsing text that is already escaped does not escape it twice. The path and query of a Url
 * therefore stay escaped until form_decode or percent_decode is applied. No function keeps state
 * between calls, and bad input to parse_url comes back as an error rather than a partly filled
 * Url.
 */
#include "core/url.hpp"
#include "core/encoding.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "core/text.hpp"

namespace zolmi::core {

namespace {

// Matched exactly, so the scheme must already be in lower case. "file" has no port to list, which
// is why is_web_scheme names it separately.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 5> kDefaultPorts{{
    {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}, {"ftp", 21}}};

// An empty result never equals a port that was written, so parse_url keeps the port of a scheme
// that is not in the table.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    for (const auto& [name, port] : kDefaultPorts) {
        if (name == scheme) return port;
    }
    return std::nullopt;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The cast matters where char is signed: bytes from 0x80 up would be negative, and isxdigit is
// undefined for those.
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// The high four bits choose the first digit and the low four the second: 0x2F gives indexes 2 and
// 15, so "%2F". A signed byte could give a negative index.
void append_percent(std::string& out, unsigned char byte) {
    constexpr char digits[] = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
}

// Escapes what may not appear raw in a URL component: controls, space,
// non-ASCII bytes and the component's own extra set.
std::string escape_component(std::string_view text, std::string_view extra) {
    // "%" is not escaped by default and no caller here asks for it, so "a%20b" stays as it is
    // while "a b" becomes "a%20b".
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || extra.find(c) != std::string_view::npos) {
            append_percent(out, byte);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Removes "." and ".." segments of a hierarchical path.
std::string remove_dot_segments(std::string_view path) {
    // Used as a stack: a normal segment is pushed, ".." pops one and "." does nothing. "/a/b/../c"
    // goes through a, b, back to a, then a, c, and gives "/a/c". The views point into path.
    std::vector<std::string_view> segments;
    // The first byte is skipped unread, so callers test for the slash; with an empty path the
    // substr below would throw.
    std::size_t start = 1;  // path starts with "/"
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view segment =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const bool last = end == std::string_view::npos;
        if (segment == "." || segment == "%2e" || segment == "%2E") {
            // A dot segment at the end still names a directory, so an empty segment is pushed to
            // keep the slash: "/a/." becomes "/a/".
            if (last) segments.emplace_back();
        } else if (segment == ".." || segment == ".%2e" || segment == "%2e." || segment == "%2e%2e" ||
                   segment == ".%2E" || segment == "%2E." || segment == "%2E%2E") {
            // Climbing above the root is ignored, so "/../a" gives "/a".
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (const auto& segment : segments) {
        out.push_back('/');
        out.append(segment);
    }
    return out.empty() ? "/" : out;
}

Result<std::string> parse_host(std::string_view text, bool web_scheme) {
    if (!text.empty() && text.front() == '[') {
        // The shortest form accepted is "[::]", four bytes. The content is checked by its
        // characters, not by the number or size of its groups.
        if (text.back() != ']' || text.size() < 4) return fail("invalid IPv6 address");
        const std::string_view inner = text.substr(1, text.size() - 2);
        const bool valid = std::all_of(inner.begin(), inner.end(),
                                       [](char c) { return is_hex_digit(c) || c == ':' || c == '.'; });
        if (!valid || inner.find(':') == std::string_view::npos) return fail("invalid IPv6 address");
        return "[" + lower(inner) + "]";
    }
    // For other schemes an empty host is a valid result here; parse_url refuses it later if a port
    // or credentials came with it.
    if (web_scheme && text.empty()) return fail("empty host");
    constexpr std::string_view forbidden = " #/:<>?@[\\]^|";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (forbidden.find(c) != std::string_view::npos || byte < 0x20 || byte == 0x7F ||
            (web_scheme && c == '%')) {
            return fail("invalid domain character");
        }
    }
    return web_scheme ? lower(text) : std::string(text);
}

}  // namespace

bool is_web_scheme(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

Result<Url> parse_url(std::string_view input) {
    // Surrounding spaces and controls are dropped, as are tabs and line breaks
    // anywhere (pasted addresses).
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    // The views taken below point into this copy, so it must not change once this loop has filled
    // it.
    std::string text;
    text.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }

    Url url;
    std::size_t colon = 0;
    if (text.empty() || !is_ascii_alpha(text[0])) return fail("relative URL without a base");
    // Stops at the first byte that cannot belong to a scheme: "a/b:c" stops at index 1, on "/",
    // and is refused as relative.
    while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                   text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
        ++colon;
    }
    if (colon == text.size() || text[colon] != ':') return fail("relative URL without a base");
    url.scheme = lower(std::string_view(text).substr(0, colon));
    const bool web = is_web_scheme(url.scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);

    // Fragment and query split off first: they may contain anything.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        // Cut before the query so that a "?" behind the "#" stays here: "zolmi:a#b?c" has the
        // fragment "b?c" and no query.
        url.fragment = escape_component(rest.substr(hash + 1), "\"<>`");
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        // A bare "?" gives an empty query rather than none, and to_string writes it back.
        url.query = escape_component(rest.substr(question + 1), web ? "\"#<>'" : "\"#<>");
        rest = rest.substr(0, question);
    }

    bool has_authority = false;
    if (web && url.scheme != "file") {
        // A web address may be written with any number of slashes ("https:a.b").
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        const std::size_t end = rest.find_first_of(web ? "/\\" : "/");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

        // The last "@" divides: in "a@b@c" the user is "a@b", stored as "a%40b", and the host is
        // "c".
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            authority = authority.substr(at + 1);
            const auto split = userinfo.find(':');
            url.username = escape_component(userinfo.substr(0, split), "\"#<>?`{}/:;=@[\\]^|");
            // Set even when nothing follows the colon, so "u:@h" has an empty password and "u@h"
            // has none.
            if (split != std::string_view::npos) {
                url.password = escape_component(userinfo.substr(split + 1), "\"#<>?`{}/:;=@[\\]^|");
            }
        }

        std::string_view host_text = authority;
        std::string_view port_text;
        bool has_port = false;
        const std::size_t bracket = authority.rfind(']');
        const std::size_t port_colon = authority.rfind(':');
        // A colon inside the brackets belongs to the address. In "[::1]" the last colon is at 3
        // and the bracket at 4, so there is no port; in "[::1]:80" the colon at 5 starts one.
        if (port_colon != std::string_view::npos &&
            (bracket == std::string_view::npos || port_colon > bracket)) {
            host_text = authority.substr(0, port_colon);
            port_text = authority.substr(port_colon + 1);
            has_port = true;
        }
        auto host = parse_host(host_text, web && url.scheme != "file");
        if (!host) return std::unexpected(host.error());
        url.host = std::move(*host);
        if (has_port && !port_text.empty()) {
            // One to five digits give at most 99999, so stoul cannot throw; the range check then
            // refuses 65536 and up. Leading zeros count towards the five.
            if (port_text.size() > 5 ||
                !std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) {
                return fail("invalid port number");
            }
            const unsigned long value = std::stoul(std::string(port_text));
            if (value > 65535) return fail("invalid port number");
            url.port = static_cast<std::uint16_t>(value);
            if (url.port == default_port(url.scheme)) url.port.reset();
        }
        if (url.host->empty() && (has_port || !url.username.empty() || url.password)) {
            return fail("empty host");
        }
    }

    std::string path = escape_component(rest, "\"<>`{}");
    if (web) {
        // Has to come before the dot segments are removed: "/a\..\b" must first read "/a/../b" to
        // end up as "/b".
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path.empty()) path = "/";
    }
    // A path without a leading slash, as in "mailto:x", has no segments to resolve and stays as
    // written.
    if (path.starts_with('/')) path = remove_dot_segments(path);
    url.path = std::move(path);
    return url;
}

std::string Url::origin() const {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += fmt::format(":{}", *port);
    return out;
}

// Optional parts are written when present, even if empty. A hostless path "//x" comes out as
// "zolmi:/.//x", and parsing that drops the "." segment and gives "//x" again.
std::string Url::to_string() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || password) {
            out += username;
            if (password) out += ":" + *password;
            out += "@";
        }
        out += *host;
        if (port) out += fmt::format(":{}", *port);
    } else if (path.starts_with("//")) {
        // Without a host, a path beginning "//" would read back as one.
        out += "/.";
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    return port ? port : default_port(scheme);
}

QueryPairs Url::query_pairs() const { return query ? form_decode(*query) : QueryPairs{}; }

void Url::append_query_pairs(const QueryPairs& pairs) {
    if (pairs.empty()) return;
    std::string encoded = form_encode(pairs);
    if (!query || query->empty()) {
        query = std::move(encoded);
    } else {
        *query += "&" + encoded;
    }
}

Result<Url> Url::join_path(std::string_view absolute_path) const {
    // A rooted path is enough without a host: "zolmi:/a" can be joined, "mailto:x" cannot.
    if (!host && !path.starts_with('/')) return fail("relative URL with a cannot-be-a-base base");
    Url joined = *this;
    // "?" and "#" are escaped so that the argument cannot start a query or fragment. Credentials,
    // host and port come along with the copy.
    std::string path_text = escape_component(absolute_path, "\"<>`{}?#");
    if (!path_text.starts_with('/')) path_text.insert(0, "/");
    joined.path = remove_dot_segments(path_text);
    joined.query.reset();
    joined.fragment.reset();
    return joined;
}

std::string join_origin_path(std::string_view origin, std::string_view path) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    std::string out(origin);
    if (!path.starts_with('/')) out.push_back('/');
    out.append(path);
    return out;
}

std::string form_encode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(c);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            append_percent(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::string form_encode(const QueryPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out.push_back('&');
        out += form_encode_component(name);
        out.push_back('=');
        out += form_encode_component(value);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) &&
            is_hex_digit(text[i + 2])) {
            // The output is not scanned again, so "%2541" gives "%41" and not "A".
            out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

QueryPairs form_decode(std::string_view query) {
    QueryPairs pairs;
    // Plus signs are replaced before unescaping, so "%2B" survives as a real "+". UTF-8 is
    // repaired last, because escapes may supply single bytes of a longer character.
    auto decode = [](std::string_view part) {
        std::string plus_free(part);
        std::replace(plus_free.begin(), plus_free.end(), '+', ' ');
        return core::utf8_lossy(percent_decode(plus_free));
    };
    std::size_t start = 0;
    // Without another "&", end is the size and start moves one past it, which ends the loop. Empty
    // items, as in "a&&b", are dropped.
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view item = query.substr(start, end - start);
        if (!item.empty()) {
            const std::size_t equals = item.find('=');
            if (equals == std::string_view::npos) {
                pairs.emplace_back(decode(item), std::string());
            } else {
                // Only the first "=" splits, so "a=b=c" is "a" with "b=c". Splitting before
                // decoding keeps an escaped "%3D" or "%26" inside its name or value.
                pairs.emplace_back(decode(item.substr(0, equals)), decode(item.substr(equals + 1)));
            }
        }
        start = end + 1;
    }
    return pairs;
}

std::map<std::string, std::string> form_decode_map(std::string_view query) {
    std::map<std::string, std::string> map;
    for (auto& [name, value] : form_decode(query)) map.insert_or_assign(std::move(name), std::move(value));
    return map;
}

std::string percent_encode_query_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            append_percent(out, static_cast<unsigned char>(c));
        }
    }
    return out;
}

std::optional<std::string> url_path_segment(std::string_view id) {
    // The encoding leaves dots unchanged, so these ids must be caught here. Only the whole id
    // counts: "..a" is accepted.
    if (id.empty() || id == "." || id == "..") return std::nullopt;
    return percent_encode_query_value(id);
}

}  // namespace zolmi::core
