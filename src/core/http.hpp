#pragma once

// The HTTP client (libcurl underneath).
//
//     auto client = http::Client::build({.connect_timeout = 10s, .timeout = 180s});
//     if (!client) return core::fail(std::move(client.error()).context("build HTTP client"));
//     auto response = client->send(
//         http::Request::post(core::join_origin_path(origin, "/api/x"))
//             .bearer_auth(token)
//             .json({{"recordingId", id}}),
//         cancel);
//     if (!response) return core::fail(std::move(response.error()).context("x request"));
//     if (!response->is_success()) {
//         auto body = response->text();
//         ... fmt::format("x failed ({}): {}", response->status_text(), body.value_or(""))
//     }
//
// `send` returns once the answer's status line and headers have arrived; the
// body is read afterwards with `bytes()` or `text()`, each with the cap the
// caller states (kJsonAnswerMaxBytes for a small JSON answer), or with
// `text_prefix()` for an error body that is only shown or logged
// (kErrorBodyMaxBytes, and body_excerpt() before it goes into a log line).
// A header name or value holding CR, LF or NUL is refused before anything is
// sent, so no outside value can add a header or split a request.
// Every request takes a CancelToken: when it fires the request is abandoned
// within about 100 ms (also while the body is read) and fails with
// HttpErrorKind::Cancelled.
//
// Failures are core::Error values with an HttpError cause telling what kind
// of failure it was. Their texts: "error sending request for url (<url>)"
// before an answer arrived, "error decoding response body" while reading the
// body, each over libcurl's own description; "response body is larger than
// <n> bytes"; "request cancelled". The URL in a text has no query, user or
// password (those may carry secrets). A streamed file part that cannot be
// read or changes size fails with its own text (FileSource).
//
// A Client is a small value, safe to copy and to use from several threads at
// once; each request runs on the calling thread on its own connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/http_status.hpp"
#include "core/unique_fd.hpp"

namespace zolmi::core::http {

inline constexpr std::string_view kDefaultUserAgent = "Zolmi-Desktop/1.1.82 (windows)";

// The usual caps: a small JSON answer of the service, and the part of an
// error body kept for a message.
inline constexpr std::size_t kJsonAnswerMaxBytes = 1024 * 1024;
inline constexpr std::size_t kErrorBodyMaxBytes = 64 * 1024;
// What of a body goes into a log line or an error text.
inline constexpr std::size_t kLogExcerptMaxBytes = 512;

// A body cut for a log line or an error text: at most `max_bytes` (on a UTF-8
// boundary, then "…"), control characters (CR, LF, ...) shown as spaces so a
// body can never start a log line of its own.
std::string body_excerpt(std::string_view body, std::size_t max_bytes = kLogExcerptMaxBytes);

// True when a header name or value is safe to send: no CR, LF or NUL (and, for
// names, not empty and no ':' or space).
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

using Bytes = std::vector<std::uint8_t>;

// What kind of failure an HTTP error was; found with
// `error.find<http::HttpError>()`.
enum class HttpErrorKind {
    Timeout,      // a connect or total time limit ran out (before or after the answer's head)
    Connect,      // no connection: refused, unreachable, name or proxy not resolved, TLS handshake
    Send,         // the connection broke before an answer's head arrived
    Body,         // the connection broke while the body was read
    BodyTooLarge,  // the body went past the reader's cap
    Cancelled,    // the CancelToken fired
    BodySource,   // a body part's file could not be read, or changed size while it was sent
    Other,        // a request that could not be started (bad URL, unsupported scheme, ...)
};

struct HttpError {
    HttpErrorKind kind = HttpErrorKind::Other;
    std::string url;  // without query and credentials
};

std::string_view http_error_kind_name(HttpErrorKind kind);

// An address as error texts show it: no user, password, query or fragment,
// also when the URL parser refuses the text.
std::string url_for_messages(std::string_view url);

// The HTTP error kind among an error's causes, if any.
std::optional<HttpErrorKind> http_error_kind(const Error& error);

// Header fields in order; names compare without regard to case.
class Headers {
public:
    using Entry = std::pair<std::string, std::string>;

    // Adds a field, keeping earlier ones of the same name.
    void append(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(std::string name, std::string value);
    void remove(std::string_view name);

    // The first value of that name.
    std::optional<std::string> get(std::string_view name) const;
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    const std::vector<Entry>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

// A file part's content read straight from an already-opened file while the
// request is sent, in small pieces, so a file of hundreds of MB is never held
// whole. `size` (the size when the file was opened) is what Content-Length
// counts; a file that ends early or has grown by the time its last piece is
// read, or a read that fails, ends the request with HttpErrorKind::BodySource
// (no short body is ever sent as complete). The text of that error names the
// file as `what`.
struct FileSource {
    std::shared_ptr<const UniqueFd> fd;
    std::uint64_t size = 0;
    std::string what = "file";
};

// A multipart/form-data body: text and file fields, sent in the order added.
// A file field's bytes are shared, not copied, so the same form can be sent
// again (a retry) without copying them.
class Multipart {
public:
    struct Part {
        std::string name;
        std::shared_ptr<const Bytes> data;   // text fields hold their UTF-8 bytes here too
        std::optional<std::string> file_name;  // present for file fields
        std::optional<std::string> content_type;
        std::optional<FileSource> source;  // when present, the part's bytes (`data` is empty)
    };

    Multipart& text(std::string name, std::string_view value);
    Multipart& file(std::string name, std::shared_ptr<const Bytes> data, std::string file_name,
                    std::string content_type);
    // A file field read from `source` at send time (each send reads it again
    // from its start).
    Multipart& file(std::string name, FileSource source, std::string file_name, std::string content_type);

    const std::vector<Part>& parts() const { return parts_; }

private:
    std::vector<Part> parts_;
};

enum class Method { Get, Head, Post, Put, Patch, Delete };

std::string_view method_name(Method method);

// One request; a value that can be sent any number of times. The setters
// return the request so they chain.
class Request {
public:
    struct RawBody {
        std::shared_ptr<const Bytes> data;
    };
    struct JsonBody {
        std::string text;
    };
    using Body = std::variant<std::monostate, RawBody, JsonBody, Multipart>;

    Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}
    static Request get(std::string url) { return {Method::Get, std::move(url)}; }
    static Request post(std::string url) { return {Method::Post, std::move(url)}; }
    static Request put(std::string url) { return {Method::Put, std::move(url)}; }
    static Request patch(std::string url) { return {Method::Patch, std::move(url)}; }
    static Request del(std::string url) { return {Method::Delete, std::move(url)}; }

    Request& header(std::string name, std::string value);
    // "Authorization: Bearer <token>".
    Request& bearer_auth(std::string_view token);
    // A compact JSON body with "Content-Type: application/json". Objects of
    // nlohmann::json keep their keys sorted.
    Request& json(const nlohmann::json& body);
    // Bytes sent as they are, with their length as Content-Length. A
    // Content-Type, if wanted, goes in with header().
    Request& body(std::shared_ptr<const Bytes> data);
    Request& body(std::string_view text);
    Request& multipart(Multipart form);
    // The time limit for the whole of this request, in place of the client's.
    Request& timeout(std::chrono::milliseconds limit);

    Method method() const { return method_; }
    const std::string& url() const { return url_; }
    const Headers& headers() const { return headers_; }
    const Body& body_value() const { return body_; }
    std::optional<std::chrono::milliseconds> timeout_override() const { return timeout_; }

private:
    Method method_;
    std::string url_;
    Headers headers_;
    Body body_;
    std::optional<std::chrono::milliseconds> timeout_;
};

class Transfer;

// An answer whose head has arrived. The body is read at most once, by
// bytes() or text(); dropping the response unread abandons the rest.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const { return status_; }
    // "404 Not Found" (see http_status.hpp).
    std::string status_text() const { return http::status_text(status_); }
    bool is_success() const { return http::is_success(status_); }
    const Headers& headers() const { return headers_; }
    std::optional<std::string> header(std::string_view name) const { return headers_.get(name); }
    // The address that answered (after redirects, when they are followed).
    const std::string& url() const { return url_; }

    // Reads the whole body. A body that would grow past `max_bytes` fails
    // with HttpErrorKind::BodyTooLarge (checked before each piece is added,
    // so no more than the cap is ever held). The request's CancelToken still
    // applies.
    Result<Bytes> bytes(std::size_t max_bytes);
    // The body as text; invalid UTF-8 is replaced with U+FFFD.
    Result<std::string> text(std::size_t max_bytes);
    // At most the first `max_bytes` of the body as text; the rest is never
    // read (the connection is dropped). For error bodies shown or logged.
    Result<std::string> text_prefix(std::size_t max_bytes);

private:
    friend class Transfer;
    Response(std::unique_ptr<Transfer> transfer, int status, Headers headers, std::string url);
    std::unique_ptr<Transfer> transfer_;
    int status_ = 0;
    Headers headers_;
    std::string url_;
};

struct ClientOptions {
    // Sent as User-Agent; none when absent.
    std::optional<std::string> user_agent = std::string(kDefaultUserAgent);
    std::optional<std::chrono::milliseconds> connect_timeout{};
    // The limit for a whole request, body included; none when absent.
    std::optional<std::chrono::milliseconds> timeout{};
    // Redirects are answers like any other unless this is set (then at most 10
    // are followed, to http and https addresses only).
    bool follow_redirects = false;
};

// The proxy settings taken from the environment when a client is built:
// HTTPS_PROXY/https_proxy, HTTP_PROXY/http_proxy, ALL_PROXY/all_proxy and
// NO_PROXY/no_proxy (upper case first; empty values count as unset).
struct ProxySettings {
    std::optional<std::string> http{};
    std::optional<std::string> https{};
    std::optional<std::string> all{};
    std::optional<std::string> no_proxy{};

    static ProxySettings from_environment();
    // The proxy for a request URL; none for a direct connection. (NO_PROXY is
    // applied by the transfer itself.)
    std::optional<std::string> proxy_for(std::string_view url) const;
};

class Client {
public:
    // Fails only when the HTTP library cannot be set up.
    static Result<Client> build(ClientOptions options = {});

    // Sends the request and waits for the answer's head. Any status is an
    // answer; only transport failures and cancellation are errors.
    Result<Response> send(const Request& request, const CancelToken& cancel) const;

    const ClientOptions& options() const { return options_; }
    const ProxySettings& proxies() const { return proxies_; }

private:
    Client(ClientOptions options, ProxySettings proxies)
        : options_(std::move(options)), proxies_(std::move(proxies)) {}
    ClientOptions options_;
    ProxySettings proxies_;
};

}  // namespace zolmi::core::http
