/*
 * Sends HTTP requests through libcurl and hands back the answer in two stages, the head first and
 * the body on demand. Client::send refuses malformed text, then creates a Transfer, whose setup
 * configures one easy handle and whose wait_for_head runs it until the final status and headers
 * are in. The returned Response owns that Transfer, and body bytes wait paused inside libcurl
 * until bytes, text or text_prefix resumes it, which works once. The transfer advances only while
 * one of these calls drives it, so its callbacks and state need no lock. Failures carry an
 * HttpError that gives their kind.
 */
#include "core/http.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace zolmi::core::http {

namespace {

// Header names and URL schemes ignore case. The length test comes first so that std::equal cannot
// run past `b`, and the casts are needed because tolower is undefined for negative values, which a
// plain char above 0x7f can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a view into the caller's text, valid only as long as that text. Line ends are cut at the
// back only, where header lines carry them.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}


}  // namespace

std::string url_for_messages(std::string_view url) {
    if (auto parsed = parse_url(url); parsed && parsed->host) {
        return parsed->origin() + parsed->path;
    }
    // A text the parser refuses: cut the query and fragment, then whatever
    // stands before an '@' in the authority (user and password).
    std::string_view text = url.substr(0, url.find_first_of("?#"));
    const std::size_t slashes = text.find("//");
    const std::size_t authority = slashes == std::string_view::npos ? 0 : slashes + 2;
    // Without a slash after the authority the search gives npos, and the minimum turns that into
    // the text's length.
    const std::size_t authority_end = std::min(text.size(), text.find_first_of("/\\", authority));
    // The last '@' counts, since a password may hold one itself. An '@' in the path lies beyond
    // this range and is kept.
    const std::size_t at = text.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(text);
    return std::string(text.substr(0, authority)) + std::string(text.substr(at + 1));
}

namespace {

// The upper case name wins. A variable set to empty text counts as unset, so the lower case one is
// still tried.
std::optional<std::string> environment(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return std::string(value);
    }
    return std::nullopt;
}

// libcurl's global setup has to run before any handle is made. call_once covers threads that build
// clients at the same moment, and later callers get the first result again, a failure included.
const CURLcode& global_init_result() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return result;
}

// Feeds one multipart field from its shared bytes without copying them.
struct PartReader {
    // Shared ownership keeps the bytes alive for as long as libcurl may ask for them, even if the
    // request is gone.
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
};

// With 10 bytes to send and room for 4, the calls return 4, 4, 2 and then 0, which tells libcurl
// that the field has ended.
std::size_t read_part(char* buffer, std::size_t size, std::size_t count, void* arg) {
    auto* reader = static_cast<PartReader*>(arg);
    const std::size_t available = reader->data->size() - reader->offset;
    const std::size_t n = std::min(size * count, available);
    if (n > 0) std::memcpy(buffer, reader->data->data() + reader->offset, n);
    reader->offset += n;
    return n;
}

// libcurl rewinds a field when the body must be sent again, for example after some redirects. An
// offset equal to the size is valid and makes the next read return 0.
int seek_part(void* arg, curl_off_t offset, int origin) {
    auto* reader = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (offset < 0 || static_cast<std::size_t>(offset) > reader->data->size()) return CURL_SEEKFUNC_FAIL;
    reader->offset = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// libcurl calls this when it frees the field, so the reader belongs to the form and nothing else
// here deletes it.
void free_part(void* arg) { delete static_cast<PartReader*>(arg); }

// Feeds one multipart field from its open file, a piece at a time. The first
// failure is kept in `failure` (the transfer's) so the request fails with it
// rather than with libcurl's "aborted by callback".
struct FileReader {
    FileSource source;
    std::uint64_t offset = 0;
    // Points into the Transfer, which therefore must outlive the form and stay at the same
    // address.
    std::optional<std::string>* failure = nullptr;
};

// The first reason is kept, so a later abort cannot hide it. CURL_READFUNC_ABORT then ends the
// transfer, and transport_error picks the text up.
std::size_t abort_file_part(FileReader& reader, std::string text) {
    if (!*reader.failure) *reader.failure = std::move(text);
    return CURL_READFUNC_ABORT;
}

// The size was announced when the field was set up and cannot be corrected in the middle of the
// upload, so a mismatch has to end it. If even fstat fails, the message says "unknown".
std::size_t changed_size(FileReader& reader) {
    struct stat now {};
    const std::string current = ::fstat(reader.source.fd->get(), &now) == 0 ? std::to_string(now.st_size) : "unknown";
    return abort_file_part(reader, fmt::format("the {} changed size while it was sent ({} bytes when opened, {} now)",
                                               reader.source.what, reader.source.size, current));
}

// Reads with pread at the reader's own offset, so fields that share one descriptor do not disturb
// each other's position. It asks for no more than what is left of the announced size.
std::size_t read_file_part(char* buffer, std::size_t size, std::size_t count, void* arg) {
    auto& reader = *static_cast<FileReader*>(arg);
    const std::uint64_t left = reader.source.size - reader.offset;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    if (want == 0) return 0;
    ssize_t got = -1;
    // A signal may interrupt the read before any byte arrives; that is no failure, so the read is
    // repeated.
    do {
        got = ::pread(reader.source.fd->get(), buffer, want, static_cast<off_t>(reader.offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return abort_file_part(reader, fmt::format("read {}: {}", reader.source.what, std::strerror(errno)));
    }
    // Ended before the size Content-Length promised: shortened meanwhile.
    if (got == 0) return changed_size(reader);
    reader.offset += static_cast<std::uint64_t>(got);
    if (reader.offset == reader.source.size) {
        // The last piece: a file that grew meanwhile was not sent whole.
        struct stat now {};
        if (::fstat(reader.source.fd->get(), &now) != 0) {
            return abort_file_part(reader, fmt::format("read {}: {}", reader.source.what, std::strerror(errno)));
        }
        if (static_cast<std::uint64_t>(now.st_size) != reader.source.size) return changed_size(reader);
    }
    return static_cast<std::size_t>(got);
}

// Moving the offset is enough, because pread gets it with each call. After a rewind the file is
// read again, with the size checks.
int seek_file_part(void* arg, curl_off_t offset, int origin) {
    auto& reader = *static_cast<FileReader*>(arg);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (offset < 0 || static_cast<std::uint64_t>(offset) > reader.source.size) return CURL_SEEKFUNC_FAIL;
    reader.offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

void free_file_part(void* arg) { delete static_cast<FileReader*>(arg); }

// Sorts failures that came before a final answer. Connect gathers name lookup, proxy and TLS
// trouble; Other gathers local causes such as a malformed URL or lack of memory.
HttpErrorKind classify_before_head(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_PROXY: return HttpErrorKind::Connect;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_OUT_OF_MEMORY:
        case CURLE_FAILED_INIT: return HttpErrorKind::Other;
        // A connection dropped before the answer lands here, for example.
        default: return HttpErrorKind::Send;
    }
}

}  // namespace

std::string_view http_error_kind_name(HttpErrorKind kind) {
    switch (kind) {
        case HttpErrorKind::Timeout: return "timeout";
        case HttpErrorKind::Connect: return "connect";
        case HttpErrorKind::Send: return "send";
        case HttpErrorKind::Body: return "body";
        case HttpErrorKind::BodyTooLarge: return "body too large";
        case HttpErrorKind::Cancelled: return "cancelled";
        case HttpErrorKind::BodySource: return "body source";
        case HttpErrorKind::Other: return "other";
    }
    // Only a value outside the enum gets here. With no default label, a compiler can warn when a
    // new kind is left out.
    return "other";
}

// The outermost HttpError decides. An empty result means that the error carries none.
std::optional<HttpErrorKind> http_error_kind(const Error& error) {
    if (const auto* cause = error.find<HttpError>()) return cause->kind;
    return std::nullopt;
}

// ---- Headers

void Headers::append(std::string name, std::string value) {
    // Entries of one name are kept side by side in order, as repeated headers such as Set-Cookie
    // need.
    entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    // Removes every entry of that name, whatever its case; the new one then goes to the end of the
    // list.
    remove(name);
    append(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& entry) { return iequals(entry.first, name); });
}

// Returns a copy of the first match. Names that may occur more than once need get_all.
std::optional<std::string> Headers::get(std::string_view name) const {
    for (const auto& [key, value] : entries_) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : entries_) {
        if (iequals(key, name)) values.push_back(value);
    }
    return values;
}

// ---- Multipart and Request

Multipart& Multipart::text(std::string name, std::string_view value) {
    // Copies the value, so the form does not depend on the caller's text. The empty fields mean no
    // file name, no content type and no file source.
    parts_.push_back({std::move(name), std::make_shared<const Bytes>(value.begin(), value.end()),
                      std::nullopt, std::nullopt, std::nullopt});
    return *this;
}

Multipart& Multipart::file(std::string name, std::shared_ptr<const Bytes> data, std::string file_name,
                           std::string content_type) {
    // The read callbacks and setup use `data` without a null test, so a null pointer becomes empty
    // bytes here.
    if (!data) data = std::make_shared<const Bytes>();
    parts_.push_back({std::move(name), std::move(data), std::move(file_name), std::move(content_type), std::nullopt});
    return *this;
}

Multipart& Multipart::file(std::string name, FileSource source, std::string file_name, std::string content_type) {
    // `data` is filled with empty bytes to keep it non-null; setup reads from the source when its
    // descriptor is set.
    parts_.push_back({std::move(name), std::make_shared<const Bytes>(), std::move(file_name), std::move(content_type),
                      std::move(source)});
    return *this;
}

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Get: return "GET";
        case Method::Head: return "HEAD";
        case Method::Post: return "POST";
        case Method::Put: return "PUT";
        case Method::Patch: return "PATCH";
        case Method::Delete: return "DELETE";
    }
    return "GET";
}

// Adds without replacing, so two calls with one name send two headers.
Request& Request::header(std::string name, std::string value) {
    headers_.append(std::move(name), std::move(value));
    return *this;
}

Request& Request::bearer_auth(std::string_view token) {
    // Replaces an earlier Authorization header, so a repeated call does not send two tokens.
    headers_.set("Authorization", fmt::format("Bearer {}", token));
    return *this;
}

Request& Request::json(const nlohmann::json& body) {
    // Turned into text at once, so later changes to the value do not reach the request. There is
    // one body: json, body and multipart each replace what was set before.
    body_ = JsonBody{core::json::to_text(body)};
    return *this;
}

Request& Request::body(std::shared_ptr<const Bytes> data) {
    // Null becomes an empty body, which still differs from no body at all: setup then takes the
    // raw branch.
    if (!data) data = std::make_shared<const Bytes>();
    body_ = RawBody{std::move(data)};
    return *this;
}

Request& Request::body(std::string_view text) {
    return body(std::make_shared<const Bytes>(text.begin(), text.end()));
}

Request& Request::multipart(Multipart form) {
    body_ = std::move(form);
    return *this;
}

Request& Request::timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
}

// ---- Proxies

ProxySettings ProxySettings::from_environment() {
    ProxySettings settings;
    settings.http = environment("HTTP_PROXY", "http_proxy");
    settings.https = environment("HTTPS_PROXY", "https_proxy");
    settings.all = environment("ALL_PROXY", "all_proxy");
    settings.no_proxy = environment("NO_PROXY", "no_proxy");
    return settings;
}

// A URL without a colon has an empty scheme and gets `all`. An https URL with no https proxy set
// also falls back to `all`, not to the http one.
std::optional<std::string> ProxySettings::proxy_for(std::string_view url) const {
    const auto colon = url.find(':');
    const std::string_view scheme = colon == std::string_view::npos ? std::string_view() : url.substr(0, colon);
    if (iequals(scheme, "https") && https) return https;
    if (iequals(scheme, "http") && http) return http;
    return all;
}

// ---- Transfer: one easy handle in its own multi handle, driven by the caller

class Transfer {
public:
    // A constructor cannot return a failure, so a handle that could not be made stays null and
    // setup reports it.
    Transfer(const CancelToken& cancel, std::string message_url, bool follow_redirects)
        : cancel_(cancel), message_url_(std::move(message_url)), follow_redirects_(follow_redirects) {
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        // transport_error takes an empty buffer to mean that libcurl gave no text of its own.
        error_buffer_[0] = '\0';
        if (multi_ != nullptr) {
            // The callback captures the handle itself. It may run on the cancelling thread, and
            // curl_multi_wakeup, unlike the other multi calls, allows that.
            CURLM* multi = multi_;
            // Wakes the poll at once so a cancel is noticed without waiting
            // for the slice to end.
            registration_ = cancel_.on_cancel([multi] { curl_multi_wakeup(multi); });
        }
    }

    // The order matters. The cancel registration goes first, so that no later cancel reaches a
    // freed multi handle. The easy handle leaves the multi handle before either is cleaned up. The
    // form and the header list go last, because the easy handle refers to them.
    ~Transfer() {
        registration_.reset();
        if (added_) curl_multi_remove_handle(multi_, easy_);
        if (easy_ != nullptr) curl_easy_cleanup(easy_);
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
        if (mime_ != nullptr) curl_mime_free(mime_);
        if (header_list_ != nullptr) curl_slist_free_all(header_list_);
    }

    // libcurl and the file readers hold addresses inside this object, so it must stay where it was
    // created.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    Status setup(const Request& request, const ClientOptions& options, const ProxySettings& proxies);
    Result<Response> wait_for_head(std::unique_ptr<Transfer> self);
    // `truncate`: stop at the cap and keep what fits instead of failing.
    Result<Bytes> read_body(std::size_t max_bytes, bool truncate);

private:
    // Static because libcurl calls plain function pointers; `arg` brings the Transfer back in.
    static std::size_t on_header(char* buffer, std::size_t size, std::size_t count, void* arg);
    static std::size_t on_write(char* buffer, std::size_t size, std::size_t count, void* arg);

    // Runs the transfer in short slices until `ready` holds or it ends.
    // Fails only on cancellation or a broken multi handle.
    Status drive(const std::function<bool()>& ready);

    // `after_head` separates a request that failed from an answer whose body broke off.
    Error transport_error(CURLcode code, bool after_head) const;
    Error make_error(std::string root, HttpErrorKind kind, std::string_view context) const;
    // curl_slist_append copies the line, so a temporary string may be passed.
    void add_header(const std::string& line) { header_list_ = curl_slist_append(header_list_, line.c_str()); }

    CancelToken cancel_;
    CancelToken::Registration registration_;
    // The URL as error texts show it, made by url_for_messages; libcurl gets the request's own.
    std::string message_url_;
    bool follow_redirects_;

    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    // Set once easy_ has joined multi_, so the destructor knows whether to take it out again.
    bool added_ = false;
    curl_slist* header_list_ = nullptr;
    curl_mime* mime_ = nullptr;
    // This and json_body_ hold the body for the whole transfer, because CURLOPT_POSTFIELDS stores
    // only the pointer.
    std::shared_ptr<const Bytes> raw_body_;
    std::string json_body_;
    // Why a streamed file part stopped the upload (FileReader writes it).
    std::optional<std::string> source_failure_;
    // libcurl writes here for as long as easy_ exists, so the buffer is a member.
    char error_buffer_[CURL_ERROR_SIZE];

    int status_ = 0;
    Headers headers_;
    // Set by the end of a final header block or by the first body bytes, whichever is seen first.
    bool head_done_ = false;

    // While false, on_write pauses the transfer and stores nothing.
    bool reading_ = false;
    std::optional<std::size_t> max_bytes_;
    bool truncate_ = false;
    bool too_large_ = false;
    Bytes body_;

    // Set in drive once libcurl reports the end; result_ means something only from then on.
    bool done_ = false;
    CURLcode result_ = CURLE_OK;
};

Error Transfer::make_error(std::string root, HttpErrorKind kind, std::string_view context) const {
    Error error(std::move(root));
    if (!context.empty()) error.context(std::string(context));
    // Attached after the context, so the cause sits at the outermost link of the error.
    error.attach(HttpError{kind, message_url_});
    return error;
}

Error Transfer::transport_error(CURLcode code, bool after_head) const {
    // The local file's fault, told as such (the URL is beside the point).
    if (source_failure_) return make_error(*source_failure_, HttpErrorKind::BodySource, {});
    // The buffer often holds details such as host and port; the general text for the code fills in
    // when it is empty.
    std::string root = error_buffer_[0] != '\0' ? std::string(error_buffer_) : curl_easy_strerror(code);
    // Once the head is in, the trouble lies with the body whatever the code says; only a timeout
    // keeps its own kind.
    if (after_head) {
        const auto kind = code == CURLE_OPERATION_TIMEDOUT ? HttpErrorKind::Timeout : HttpErrorKind::Body;
        return make_error(std::move(root), kind, "error decoding response body");
    }
    return make_error(std::move(root), classify_before_head(code),
                      fmt::format("error sending request for url ({})", message_url_));
}

Status Transfer::setup(const Request& request, const ClientOptions& options, const ProxySettings& proxies) {
    if (multi_ == nullptr || easy_ == nullptr) {
        return fail(make_error("could not create a transfer handle", HttpErrorKind::Other,
                               fmt::format("error sending request for url ({})", message_url_)));
    }
    CURL* easy = easy_;
    // libcurl copies string options, so the request need not outlive this call. CURLOPT_POSTFIELDS
    // below is the exception.
    curl_easy_setopt(easy, CURLOPT_URL, request.url().c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
    // Keeps libcurl from using signals for its timeouts, which would not suit a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // An abandoned transfer does not wait for a name lookup still running
    // (libcurl lets the lookup thread finish and clean up on its own), so a
    // cancel stays prompt while DNS hangs.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // libcurl may know other schemes, such as file or ftp. The redirect option below sets the same
    // limit for a Location chosen by the server.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // A proxy's answer to CONNECT is not the server's answer.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (options.follow_redirects) {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        // The eleventh redirect fails the transfer, which classify_before_head reports as Send.
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    } else {
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (options.connect_timeout) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout->count()));
    }
    // The request's own limit wins over the client's. libcurl reads 0 as no limit, so anything
    // below 1 ms is raised to 1. The limit spans the whole transfer, including time the caller
    // lets pass before reading the body.
    if (const auto limit = request.timeout_override() ? request.timeout_override() : options.timeout) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit->count())));
    }

    // The proxy is always set explicitly: libcurl alone would ignore an upper
    // case HTTP_PROXY, and the empty text turns its own environment lookup off.
    const auto proxy = proxies.proxy_for(request.url());
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxies.no_proxy ? proxies.no_proxy->c_str() : "");

    const Headers& headers = request.headers();
    // A User-Agent among the request's headers takes the place of the client's.
    if (options.user_agent && !headers.contains("User-Agent")) {
        curl_easy_setopt(easy, CURLOPT_USERAGENT, options.user_agent->c_str());
    }
    for (const auto& [name, value] : headers.entries()) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    add_header("Expect:");

    // The body comes before the method: CURLOPT_POSTFIELDS and CURLOPT_MIMEPOST each turn the
    // request into a POST, and the switch below then changes the method word where another is
    // wanted.
    const auto& body = request.body_value();
    if (const auto* raw = std::get_if<Request::RawBody>(&body)) {
        raw_body_ = raw->data;
        // With an explicit size, bytes that contain NUL are sent whole; libcurl would otherwise
        // measure them with strlen.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(raw_body_->size()));
        // An empty vector may return a null pointer, which libcurl would take as "no data given
        // here", so an empty text stands in.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, raw_body_->empty() ? "" : reinterpret_cast<const char*>(raw_body_->data()));
        // libcurl would call raw bytes a form otherwise.
        if (!headers.contains("Content-Type")) add_header("Content-Type:");
    } else if (const auto* json = std::get_if<Request::JsonBody>(&body)) {
        // The copy is made before the pointer is passed on, and json_body_ must not change
        // afterwards.
        json_body_ = json->text;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body_.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, json_body_.c_str());
        if (!headers.contains("Content-Type")) add_header("Content-Type: application/json");
    } else if (const auto* form = std::get_if<Multipart>(&body)) {
        mime_ = curl_mime_init(easy);
        for (const auto& part : form->parts()) {
            curl_mimepart* field = curl_mime_addpart(mime_);
            curl_mime_name(field, part.name.c_str());
            if (part.source && part.source->fd) {
                // libcurl takes charge of the reader here and releases it through free_file_part.
                auto* reader = new FileReader{*part.source, 0, &source_failure_};
                curl_mime_data_cb(field, static_cast<curl_off_t>(part.source->size), &read_file_part,
                                  &seek_file_part, &free_file_part, reader);
            } else {
                // The reader shares the bytes with the part. As the size is known in advance,
                // libcurl can announce a length for the form.
                auto* reader = new PartReader{part.data, 0};
                curl_mime_data_cb(field, static_cast<curl_off_t>(part.data->size()), &read_part, &seek_part,
                                  &free_part, reader);
            }
            if (part.file_name) curl_mime_filename(field, part.file_name->c_str());
            if (part.content_type) curl_mime_type(field, part.content_type->c_str());
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime_);
    } else if (request.method() == Method::Post || request.method() == Method::Put ||
               request.method() == Method::Patch) {
        // Without a body these methods still announce a length of zero, and for Post this is what
        // makes the request a POST. The bare "Content-Type:" line removes the form type libcurl
        // would add.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        if (!headers.contains("Content-Type")) add_header("Content-Type:");
    }

    switch (request.method()) {
        case Method::Get:
            // CURLOPT_HTTPGET would drop a body set above, so with one present only the method
            // word is changed.
            if (std::holds_alternative<std::monostate>(body)) curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            else curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
            break;
        // Tells libcurl that no body follows, even if the answer gives a Content-Length.
        case Method::Head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
        case Method::Post: break;  // a body (possibly empty) makes it a POST
        case Method::Put:
        case Method::Patch:
        case Method::Delete:
            // Changes only the word in the request line; a Delete without a body still sends none.
            // The std::string supplies the terminating NUL that a string_view does not promise.
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, std::string(method_name(request.method())).c_str());
            break;
    }
    // Comes after the last add_header, because appending to an empty list changes header_list_
    // itself.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list_);

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
        return fail(make_error("could not start the transfer", HttpErrorKind::Other,
                               fmt::format("error sending request for url ({})", message_url_)));
    }
    added_ = true;
    return {};
}

// Called for each header line of every answer in the exchange. Each status line starts afresh, so
// what remains at the end belongs to the last answer. Returning anything but `n` would abort the
// transfer.
std::size_t Transfer::on_header(char* buffer, std::size_t size, std::size_t count, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    const std::size_t n = size * count;
    const std::string_view line = trim(std::string_view(buffer, n));
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after an interim 1xx or a followed redirect).
        self->headers_ = Headers();
        self->status_ = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            const std::string_view code = line.substr(space + 1, 3);
            // For "HTTP/1.1 404 Not Found" `space` is 8, `code` is "404", and 4 * 100 + 0 * 10 + 4
            // gives 404. A line without three digits leaves status_ at 0, which the test for the
            // end of the head does not accept.
            if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                self->status_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
            }
        }
    } else if (line.empty()) {
        // trim has removed the line end, so an empty line closes a header block. A 103 is followed
        // by the real answer, and a 302 with a Location by the answer of the next address, so
        // neither ends the head. A 302 without Location, or with redirects off, is final.
        const bool interim = self->status_ >= 100 && self->status_ <= 199;
        const bool followed = self->follow_redirects_ && self->status_ >= 300 && self->status_ <= 399 &&
                              self->headers_.contains("Location");
        if (self->status_ != 0 && !interim && !followed) self->head_done_ = true;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        self->headers_.append(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return n;
}

std::size_t Transfer::on_write(char* buffer, std::size_t size, std::size_t count, void* arg) {
    auto* self = static_cast<Transfer*>(arg);
    const std::size_t n = size * count;
    if (!self->reading_) {
        // Body bytes wait inside libcurl until someone reads the body, so the
        // cap applies to them too and an unread body costs nothing.
        self->head_done_ = true;
        // libcurl keeps this piece and delivers it again after the transfer is resumed, so no byte
        // is lost.
        return CURL_WRITEFUNC_PAUSE;
    }
    // With a cap of 10, 8 bytes held and 5 arriving, truncation keeps 2 more and stops; otherwise
    // nothing is added and the read fails. A body of exactly the cap passes.
    if (self->max_bytes_ && self->body_.size() + n > *self->max_bytes_) {
        if (self->truncate_) {
            self->body_.insert(self->body_.end(), buffer, buffer + (*self->max_bytes_ - self->body_.size()));
        }
        self->too_large_ = true;
        return 0;  // aborts the transfer
    }
    self->body_.insert(self->body_.end(), buffer, buffer + n);
    return n;
}

// Success means only that the loop stopped. A transfer that ended in an error also returns success
// here, so callers must look at done_, result_ and their own condition afterwards.
Status Transfer::drive(const std::function<bool()>& ready) {
    while (!done_ && !ready()) {
        if (cancel_.is_cancelled()) {
            return fail(make_error("request cancelled", HttpErrorKind::Cancelled, {}));
        }
        int running = 0;
        // Does whatever is possible without waiting and runs the callbacks on this thread, so
        // `ready` may have changed when it returns.
        if (const CURLMcode code = curl_multi_perform(multi_, &running); code != CURLM_OK) {
            return fail(make_error(curl_multi_strerror(code), HttpErrorKind::Other,
                                   fmt::format("error sending request for url ({})", message_url_)));
        }
        int queued = 0;
        // The end of the transfer is announced only through this queue. The result is copied at
        // once, because the message is not kept for later calls.
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                done_ = true;
                result_ = message->data.result;
            }
        }
        // Asked again before the poll, so that a head or an end that has just arrived is not held
        // up by the wait.
        if (done_ || ready()) break;
        // Short slices keep a cancel prompt even if a wake-up were missed.
        curl_multi_poll(multi_, nullptr, 0, 50, nullptr);
    }
    return {};
}

// `self` must own this very object. On success it moves into the Response, which keeps the
// transfer alive for the body; on failure it is destroyed with the parameter.
Result<Response> Transfer::wait_for_head(std::unique_ptr<Transfer> self) {
    if (auto status = drive([this] { return head_done_; }); !status) return std::unexpected(status.error());
    if (!head_done_) {
        // The transfer can end well although the last header block was taken for a redirect still
        // to be followed. That block is then the answer.
        if (done_ && result_ == CURLE_OK && status_ != 0) {
            head_done_ = true;
        } else if (done_ && result_ != CURLE_OK) {
            return fail(transport_error(result_, false));
        } else {
            return fail(make_error("no answer received", HttpErrorKind::Send,
                                   fmt::format("error sending request for url ({})", message_url_)));
        }
    }
    char* effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    // The address after any redirects. It is copied because the text belongs to the easy handle.
    std::string url = effective != nullptr ? effective : "";
    const int status = status_;
    // Copied, so the Response keeps its headers after the transfer has been released.
    Headers headers = headers_;
    return Response(std::move(self), status, std::move(headers), std::move(url));
}

Result<Bytes> Transfer::read_body(std::size_t max_bytes, bool truncate) {
    // The cap and the mode must be in place before the transfer resumes, because curl_easy_pause
    // may call on_write before it returns.
    max_bytes_ = max_bytes;
    truncate_ = truncate;
    reading_ = true;
    auto too_large = [&] {
        return make_error(fmt::format("response body is larger than {} bytes", max_bytes_.value_or(0)),
                          HttpErrorKind::BodyTooLarge, {});
    };
    if (!done_) {
        // Delivers what waited while paused (possibly right here).
        const CURLcode code = curl_easy_pause(easy_, CURLPAUSE_CONT);
        // The cap is tested before the code: on_write stops the transfer on purpose, and libcurl
        // reports that as an error too.
        if (too_large_ && truncate_) return std::move(body_);
        if (too_large_) return fail(too_large());
        if (code != CURLE_OK) return fail(transport_error(code, true));
    }
    // Without truncation the condition stays false, and the transfer runs to its end.
    if (auto status = drive([this] { return too_large_ && truncate_; }); !status) {
        return std::unexpected(status.error());
    }
    // Again before result_, which holds a write error after a stop at the cap and would be
    // reported as a broken body.
    if (too_large_ && truncate_) return std::move(body_);
    if (too_large_) return fail(too_large());
    if (result_ != CURLE_OK) return fail(transport_error(result_, true));
    return std::move(body_);
}

// ---- Response

Response::Response(std::unique_ptr<Transfer> transfer, int status, Headers headers, std::string url)
    : transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)), url_(std::move(url)) {}
// Defined here, where Transfer is a complete type, as the unique_ptr needs in order to destroy it.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

namespace {

Result<Bytes> read_response_body(std::unique_ptr<Transfer>& transfer, std::size_t max_bytes, bool truncate) {
    // Null after an earlier read, a failed one included, or when the Response has been moved from.
    if (!transfer) {
        return fail(Error::with_cause("response body already read", HttpError{HttpErrorKind::Other, {}}));
    }
    auto result = transfer->read_body(max_bytes, truncate);
    // The connection is released as soon as the body is in (or has failed).
    transfer.reset();
    return result;
}

Result<std::string> as_text(Result<Bytes> data) {
    // The error passes on unchanged, so its kind can still be asked for.
    if (!data) return std::unexpected(std::move(data.error()));
    return core::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

}  // namespace

Result<Bytes> Response::bytes(std::size_t max_bytes) { return read_response_body(transfer_, max_bytes, false); }

Result<std::string> Response::text(std::size_t max_bytes) { return as_text(bytes(max_bytes)); }

// Unlike text, a body over the cap is no failure: its first `max_bytes` are returned. The cut goes
// by bytes and may split a character before the conversion.
Result<std::string> Response::text_prefix(std::size_t max_bytes) {
    return as_text(read_response_body(transfer_, max_bytes, true));
}

bool is_valid_header_value(std::string_view value) {
    // The length 3 is given because the set contains a NUL, where a plain literal would end. A
    // line break inside a value would start another header line; an empty value is accepted.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
    // A colon would end the name early, so it is refused along with blanks and an empty name.
    return !name.empty() && is_valid_header_value(name) && name.find_first_of(": \t") == std::string_view::npos;
}

std::string body_excerpt(std::string_view body, std::size_t max_bytes) {
    // For "aé", three bytes, and a limit of 2, the byte at 2 continues a character, so `cut` drops
    // to 1 and the result is "a" with the ellipsis.
    std::size_t cut = std::min(body.size(), max_bytes);
    // Back off to a UTF-8 boundary so the excerpt stays valid text.
    while (cut > 0 && cut < body.size() && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    std::string out = core::utf8_lossy(body.substr(0, cut));
    // Line breaks and other control characters become spaces, so an excerpt stays on one line.
    // Bytes from 0x80 up belong to longer characters and are left alone.
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    // Added after the cut, so the result can be longer than `max_bytes`.
    if (cut < body.size()) out += "\u2026";
    return out;
}

// ---- Client

Result<Client> Client::build(ClientOptions options) {
    if (const CURLcode code = global_init_result(); code != CURLE_OK) {
        return fail(Error::with_cause(fmt::format("HTTP library could not be set up: {}", curl_easy_strerror(code)),
                                      HttpError{HttpErrorKind::Other, {}}));
    }
    // The proxy variables are read here once; later changes to the environment do not reach this
    // client.
    return Client(std::move(options), ProxySettings::from_environment());
}

// All checks come before the Transfer is made, so a refused request causes no network traffic.
// Success means that a head arrived: a 404 or 500 is a Response like any other.
Result<Response> Client::send(const Request& request, const CancelToken& cancel) const {
    const auto refuse = [&](std::string what) -> Result<Response> {
        return fail(Error(std::move(what))
                        .context(fmt::format("error sending request for url ({})", url_for_messages(request.url())))
                        .attach(HttpError{HttpErrorKind::Other, url_for_messages(request.url())}));
    };
    for (const auto& [name, value] : request.headers().entries()) {
        if (!is_valid_header_name(name)) return refuse("a header name holds a character that is not allowed");
        if (!is_valid_header_value(value)) {
            // Keeps a very long header name to 64 bytes in the message.
            return refuse(fmt::format("header {} holds a line break or NUL", body_excerpt(name, 64)));
        }
    }
    if (options_.user_agent && !is_valid_header_value(*options_.user_agent)) {
        return refuse("header User-Agent holds a line break or NUL");
    }
    // The length 4 counts the NUL and the space. A space or a line break would split the request
    // line.
    if (request.url().find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) {
        return refuse("the URL holds a space, a line break or NUL");
    }
    if (const auto* form = std::get_if<Multipart>(&request.body_value())) {
        for (const auto& part : form->parts()) {
            // These texts go into header lines inside the form, so the rule for header values
            // applies to them.
            const bool valid = is_valid_header_value(part.name) &&
                               (!part.file_name || is_valid_header_value(*part.file_name)) &&
                               (!part.content_type || is_valid_header_value(*part.content_type));
            if (!valid) return refuse("a form field's name or type holds a line break or NUL");
        }
    }
    // Created on the heap because setup gives its address to libcurl; only the pointer moves when
    // the Response takes over.
    auto transfer = std::make_unique<Transfer>(cancel, url_for_messages(request.url()), options_.follow_redirects);
    if (auto status = transfer->setup(request, options_, proxies_); !status) return std::unexpected(status.error());
    // The object is reached through a reference, because the pointer that owns it is given away in
    // the same call.
    Transfer& running = *transfer;
    return running.wait_for_head(std::move(transfer));
}

}  // namespace zolmi::core::http
