#pragma once

// URLs as the web platform parses them, in the subset this program meets:
// service origins, API addresses, sign-in pages and our own deep links.
//
//     auto url = core::parse_url("zolmi://auth?code=a%20b&state=s");
//     url->scheme;                       // "zolmi"
//     url->host;                         // "auth"
//     core::form_decode_map(*url->query)["code"];   // "a b"
//
// Scheme and the host of the web schemes (http, https, ws, wss, ftp, file) are
// lower-cased; other schemes keep the host as written ("zolmi://Auth" has host
// "Auth"). A web scheme's default port is dropped ("https://a:443" has no port)
// and its empty path becomes "/". IPv6 hosts keep their brackets ("[::1]").

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zolmi::core {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Url {
    std::string scheme;                  // lower case, without ":"
    std::string username;                // as written (percent escapes kept); empty when none
    std::optional<std::string> password;  // as written
    std::optional<std::string> host;     // absent for "zolmi:auth"; empty for "zolmi:///x"
    std::optional<std::uint16_t> port;   // absent when not written or the scheme's default
    std::string path;                    // "/" for a web scheme without one
    std::optional<std::string> query;    // without "?"
    std::optional<std::string> fragment;  // without "#"

    // "https://host[:port]": scheme, host and port only.
    std::string origin() const;
    // The whole URL in its normal written form.
    std::string to_string() const;
    // The written port, else the scheme's default (80 for http, 443 for https...).
    std::optional<std::uint16_t> port_or_known_default() const;

    // The query's form-encoded pairs, in order ("+" and "%xx" decoded).
    QueryPairs query_pairs() const;
    // Appends form-encoded pairs to the query (creating it when absent).
    void append_query_pairs(const QueryPairs& pairs);

    // This URL with its path replaced by `absolute_path` (which starts with
    // "/") and its query and fragment dropped. Fails for a URL that is not
    // hierarchical ("mailto:x").
    Result<Url> join_path(std::string_view absolute_path) const;

    bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Error texts: "relative URL without a base",
// "empty host", "invalid port number", "invalid IPv6 address",
// "invalid domain character".
Result<Url> parse_url(std::string_view text);

// True for the schemes whose hosts are domain names (http, https, ws, wss,
// ftp, file).
bool is_web_scheme(std::string_view scheme);

// `origin` with its trailing "/" removed, followed by `path` (a "/" is put in
// front of a path without one), so there is never a double slash between them:
// join_origin_path("https://a.b/", "/api/x") == "https://a.b/api/x".
std::string join_origin_path(std::string_view origin, std::string_view path);

// application/x-www-form-urlencoded: "a=1&b=x+y%26z".
std::string form_encode(const QueryPairs& pairs);
// One name or value in the form encoding: space becomes "+", everything except
// ASCII letters, digits and "*-._" becomes "%XX".
std::string form_encode_component(std::string_view text);
// Decodes form-encoded pairs in order; "+" is a space, "%xx" a byte (a "%" not
// followed by two hex digits stays as it is), invalid UTF-8 is replaced.
QueryPairs form_decode(std::string_view query);
// The same as a map; when a name occurs more than once the last value wins.
std::map<std::string, std::string> form_decode_map(std::string_view query);

// Percent-encodes a value for use inside a query: everything except ASCII
// letters, digits and "-._~" becomes "%XX" (a space is "%20").
std::string percent_encode_query_value(std::string_view text);
// An id from outside (the service) as one path segment of a URL: percent-
// encoded like a query value, so "/", "?", "#", CR and LF cannot change the
// path or the request. Nothing for an empty id, "." or ".." (which would
// still move up or stay, encoded or not).
std::optional<std::string> url_path_segment(std::string_view id);
// Decodes "%xx" escapes ("+" stays "+"); bytes, not checked for UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace zolmi::core
