/*
 * Checks for a newer version, downloads its package, verifies the package's minisign signature and
 * hands it over for installation. An updater is built from the app's configuration, asks the
 * endpoints in order for a JSON manifest, and turns an acceptable one into an update that the
 * download and install steps take. Failures carry a kind beside their message, and callers read
 * that kind back to tell a cancellation from a network, manifest or signature problem. The plug-in
 * state is shared by every updater built for the app: it holds the download limits, the record of
 * installs and the token that stops checks at exit. A mutex guards the limits and the install
 * record.
 */
#include "platform/framework/plugins/updater.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/url.hpp"

namespace zolmi::platform::framework {
namespace {

using namespace std::chrono_literals;

// A manifest is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kManifestLimitBytes = 1024 * 1024;
constexpr auto kConnectTimeout = 30s;
// Applies to each request, so every endpoint gets its own 30 s: three silent endpoints can hold a
// check for about 90 s. Downloads take their time limit from the state instead.
constexpr auto kCheckTimeout = 30s;

// Makes a new error whose kind travels as a typed cause, so updater_error_kind can find it without
// parsing the message.
core::Error updater_error(UpdaterErrorKind kind, std::string message) {
    return core::Error::with_cause(std::move(message), UpdaterError{kind});
}

// Puts a kind on an error that came from another layer, keeping that error's own text for the
// caller.
core::Error tagged(core::Error error, UpdaterErrorKind kind) {
    error.attach(UpdaterError{kind});
    return error;
}

// A failed request or body read: cancelled, or a network failure.
core::Error transport_error(core::Error error) {
    // The kind is worked out before the error is moved into the tagged one; after the move it
    // could no longer be read.
    auto kind = core::http::http_error_kind(error) == core::http::HttpErrorKind::Cancelled
                    ? UpdaterErrorKind::Cancelled
                    : UpdaterErrorKind::Network;
    return tagged(std::move(error), kind);
}

// An error without a kind gives an empty optional, which compares unequal, so it does not count as
// cancelled.
bool is_cancelled(const core::Error& error) { return updater_error_kind(error) == UpdaterErrorKind::Cancelled; }

// Replaces from left to right and resumes after the inserted text, so a replacement that contains
// the pattern is not expanded again. The pattern must not be empty, or it would match at every
// position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// ---- semantic versions ----

struct Semver {
    std::uint64_t major = 0, minor = 0, patch = 0;
    // Empty for a plain release, which compare ranks above any pre-release of the same three
    // numbers.
    std::vector<std::string> pre;  // pre-release identifiers
};

// An empty identifier is not numeric, so callers may read the first character once this has
// returned true.
bool is_numeric(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The cast matters: isalnum is undefined for negative values, which a plain char may hold for
// bytes above 127.
bool valid_version_identifier(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
    });
}

// Keeps empty parts and returns at least one, so stray separators show up as empty identifiers and
// are refused later: "1..2" gives "1", "" and "2". The views point into the given text and must
// not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Takes the text apart from the right. "1.2.3-rc.1+b-5" first loses "b-5", then "rc.1", and leaves
// "1.2.3" for the three numbers. A leading "v" is refused, since "v1" is not numeric.
core::Result<Semver> parse_semver(std::string_view text) {
    auto invalid = [&](std::string_view why) {
        return core::fail(fmt::format("invalid semantic version \"{}\": {}", text, why));
    };
    std::string_view rest = text;
    // Build metadata goes first because it may contain a hyphen, which would otherwise be taken
    // for the start of a pre-release. It is checked but not stored, so versions that differ only
    // there compare as equal.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        for (auto id : split(rest.substr(plus + 1), '.')) {
            if (!valid_version_identifier(id)) return invalid("bad build metadata");
        }
        rest = rest.substr(0, plus);
    }
    Semver version;
    // The first hyphen ends the numbers; later ones belong to the identifiers, so "1.0.0-a-b" has
    // the single identifier "a-b".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto id : split(rest.substr(dash + 1), '.')) {
            // Numeric identifiers may not start with a zero unless they are "0" itself.
            // compare_identifiers relies on this when it compares numbers by their length.
            if (!valid_version_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) {
                return invalid("bad pre-release identifier");
            }
            version.pre.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    auto core_parts = split(rest, '.');
    if (core_parts.size() != 3) return invalid("expected major.minor.patch");
    std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto part = core_parts[i];
        if (!is_numeric(part) || (part.size() > 1 && part[0] == '0')) return invalid("bad version number");
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
        // The digits are already checked, so what fails here is a number too large for 64 bits,
        // such as 18446744073709551616.
        if (ec != std::errc() || end != part.data() + part.size()) return invalid("bad version number");
    }
    return version;
}

// Returns -1, 0 or 1. Numeric identifiers stay text, so they may have any number of digits without
// overflowing.
int compare_identifiers(std::string_view a, std::string_view b) {
    bool a_numeric = is_numeric(a), b_numeric = is_numeric(b);
    if (a_numeric && b_numeric) {
        // The longer number is the larger one: "9" comes before "10", where a plain text
        // comparison would put "10" first.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    // A numeric identifier ranks below one with letters or hyphens, so "1.0.0-1" comes before
    // "1.0.0-alpha".
    if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare(const Semver& a, const Semver& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
        if (x != y) return x < y ? -1 : 1;
    }
    // A pre-release comes before its release.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    // The first differing pair decides. For "rc.2" against "rc.10" the "rc" parts are equal, then
    // 2 is below 10, so the first is the older version.
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
    }
    if (a.pre.size() == b.pre.size()) return 0;
    // When all shared identifiers are equal, the shorter list is older: "1.0.0-rc" comes before
    // "1.0.0-rc.1".
    return a.pre.size() < b.pre.size() ? -1 : 1;
}

// ---- the manifest ----

core::Result<std::optional<std::string>> optional_text(const nlohmann::json& doc, const char* key) {
    // A missing key and an explicit null mean the same thing, an empty optional. Any other
    // non-string value is an error rather than being treated as absent.
    if (!doc.contains(key) || doc.at(key).is_null()) return std::optional<std::string>();
    if (!doc.at(key).is_string()) return core::fail(fmt::format("`{}` is not a string", key));
    return std::optional<std::string>(doc.at(key).get<std::string>());
}

// Builds on optional_text, so a null value is reported as a missing field. An empty string passes
// here; callers that cannot use one must check for it.
core::Result<std::string> required_text(const nlohmann::json& doc, const char* key) {
    auto value = optional_text(doc, key);
    if (!value) return core::fail(std::move(value.error()));
    if (!*value) return core::fail(fmt::format("missing field `{}`", key));
    return std::move(**value);
}

}  // namespace

// Fails at the first field that breaks a rule, so a returned update has a valid version, a web
// address and a signature that is not blank. The signature is not verified here, and
// current_version is left for check to fill in.
core::Result<Update> parse_update_manifest(std::string_view text) {
    auto doc = core::json::parse(text);
    if (!doc) return core::fail(std::move(doc.error()));
    if (!doc->is_object()) return core::fail("the manifest is not a JSON object");
    Update update;
    auto version = required_text(*doc, "version");
    if (!version) return core::fail(std::move(version.error()));
    // Parsed only to validate it: the text itself is kept, and install later builds the package's
    // file name from it.
    if (auto valid = parse_semver(*version); !valid) return core::fail(std::move(valid.error()));
    update.version = std::move(*version);

    auto url = required_text(*doc, "url");
    if (!url) return core::fail(std::move(url.error()));
    // Only web addresses: the manifest comes from outside and must not point
    // the download at local files or other protocols.
    auto parsed_url = core::parse_url(*url);
    if (!parsed_url || (parsed_url->scheme != "http" && parsed_url->scheme != "https")) {
        return core::fail(fmt::format("`url` is not an http or https address: {}", *url));
    }
    update.download_url = std::move(*url);

    auto signature = required_text(*doc, "signature");
    if (!signature) return core::fail(std::move(signature.error()));
    if (core::trim(*signature).empty()) return core::fail("`signature` is empty");
    update.signature = std::move(*signature);

    auto notes = optional_text(*doc, "notes");
    if (!notes) return core::fail(std::move(notes.error()));
    update.notes = std::move(*notes);

    auto date = optional_text(*doc, "pub_date");
    if (!date) return core::fail(std::move(date.error()));
    if (*date) {
        // The date is checked but kept as written, so the front end receives the manifest's own
        // spelling.
        if (auto valid = core::parse_rfc3339(**date); !valid) {
            return core::fail(std::move(valid.error()).context("`pub_date`"));
        }
    }
    update.date = std::move(*date);
    return update;
}

namespace {

// The signature text: as written, or wrapped in Base64.
core::Result<core::minisign::Signature> read_signature(std::string_view written) {
    std::string_view trimmed = core::trim(written);
    std::string text;
    // The first line of a minisign signature starts with this text, which tells the plain form
    // from the Base64 one. Surrounding white space is trimmed first so that it cannot hide the
    // prefix or upset the decoder.
    if (trimmed.starts_with("untrusted comment:")) {
        text = std::string(trimmed);
    } else {
        auto decoded = core::base64_decode(trimmed);
        if (!decoded) return core::fail("the signature is neither minisign text nor Base64 of it");
        text.assign(decoded->begin(), decoded->end());
    }
    return core::minisign::parse_signature(text);
}

// Debug texts quote the error the way a string literal is written.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The cast keeps bytes above 127 out of this branch where char is signed, so UTF-8
                // text passes through unchanged.
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace

std::string_view updater_error_kind_name(UpdaterErrorKind kind) {
    switch (kind) {
        case UpdaterErrorKind::Config: return "Config";
        case UpdaterErrorKind::Network: return "Network";
        case UpdaterErrorKind::HttpStatus: return "HttpStatus";
        case UpdaterErrorKind::Manifest: return "Manifest";
        case UpdaterErrorKind::Signature: return "Signature";
        case UpdaterErrorKind::Io: return "Io";
        case UpdaterErrorKind::Cancelled: return "Cancelled";
    }
    // Reached for a value that no case matches; the function must still return a name.
    return "Config";
}

// Empty when the error did not come through updater_error or tagged; callers choose their own
// fallback.
std::optional<UpdaterErrorKind> updater_error_kind(const core::Error& error) {
    if (const auto* cause = error.find<UpdaterError>()) return cause->kind;
    return std::nullopt;
}

// Gives the kind's name around the quoted error chain, as in Network("timed out"). An error
// without a kind is shown as Config.
std::string updater_error_debug(const core::Error& error) {
    auto kind = updater_error_kind(error).value_or(UpdaterErrorKind::Config);
    return fmt::format("{}({})", updater_error_kind_name(kind), debug_quoted(error.chain()));
}

// True only when the first version is strictly newer; equal versions give false. Either text being
// malformed is an error, not false.
core::Result<bool> semver_newer(std::string_view a, std::string_view b) {
    auto left = parse_semver(a);
    if (!left) return core::fail(std::move(left.error()));
    auto right = parse_semver(b);
    if (!right) return core::fail(std::move(right.error()));
    return compare(*left, *right) > 0;
}

// ---- UpdaterState ----

core::Result<std::filesystem::path> UpdaterState::install_dir() const {
    // The app owns this state, so the state keeps a weak handle back; a strong one would keep both
    // alive for ever. The upgrade fails once the app is gone.
    auto app = app_.upgrade();
    if (!app) return core::fail("the application has ended");
    auto cache = app->path().app_cache_dir();
    if (!cache) return core::fail(std::move(cache.error()));
    return *cache / "updater-install";
}

// Returns a copy made under the lock, so the caller can walk it while another thread adds an
// install.
std::vector<InstallRequest> UpdaterState::installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
}

UpdaterState::DownloadLimits UpdaterState::download_limits() const {
    std::lock_guard lock(mutex_);
    return download_limits_;
}

void UpdaterState::set_download_limits(DownloadLimits limits) {
    std::lock_guard lock(mutex_);
    download_limits_ = limits;
}

void UpdaterState::set_install_ends_process(bool ends) {
    std::lock_guard lock(mutex_);
    install_ends_process_ = ends;
}

// The error stays in force for every later install until this is called again; an empty optional
// clears it.
void UpdaterState::fail_installs(std::optional<core::Error> error) {
    std::lock_guard lock(mutex_);
    injected_failure_ = std::move(error);
}

// ---- Updater ----

Updater::Updater(core::http::Client client, std::vector<std::string> endpoints, core::minisign::PublicKey key,
                 std::string current_version, std::shared_ptr<UpdaterState> state)
    : client_(std::move(client)),
      endpoints_(std::move(endpoints)),
      key_(key),
      current_version_(std::move(current_version)),
      state_(std::move(state)) {}

// Checks the whole configuration before any request goes out and reports each failure as Config.
// The result does not follow later configuration changes; the plug-in builds a new one for each
// check.
core::Result<Updater> build_updater(const AppHandle& app) {
    auto config_error = [](std::string text) { return core::fail(updater_error(UpdaterErrorKind::Config, text)); };
    auto state = app.try_state<UpdaterState>();
    if (!state) return config_error("the updater plug-in is not registered");

    const auto& config = app.config().updater;
    if (!config.is_object()) return config_error("the updater is not configured");
    std::vector<std::string> endpoints;
    // A missing list, or a value that is not an array, ends up like an empty list and is refused
    // below. One entry that is not a string fails the whole build instead of being skipped.
    if (config.contains("endpoints") && config.at("endpoints").is_array()) {
        for (const auto& endpoint : config.at("endpoints")) {
            if (!endpoint.is_string()) return config_error("an updater endpoint is not a string");
            // The placeholders let one configured address serve several platforms. They are filled
            // in here once, so check can use the endpoints as they stand.
            std::string url = replace_all(endpoint.get<std::string>(), "{{target}}", kUpdaterTarget);
            endpoints.push_back(replace_all(std::move(url), "{{arch}}", kUpdaterArch));
        }
    }
    if (endpoints.empty()) return config_error("the updater has no endpoints");

    if (!config.contains("pubkey") || !config.at("pubkey").is_string()) {
        return config_error("the updater has no public key");
    }
    // The configured value is Base64 around the complete minisign key text, so it is decoded first
    // and then parsed as that text.
    auto key_text = core::base64_decode(core::trim(config.at("pubkey").get_ref<const std::string&>()));
    if (!key_text) return config_error("the updater's public key is not Base64: " + key_text.error().to_string());
    auto key = core::minisign::parse_public_key(std::string(key_text->begin(), key_text->end()));
    if (!key) return config_error("the updater's public key is not a minisign public key: " + key.error().chain());

    std::string current = app.package_info().version;
    // Tested here so that a malformed version of the app itself shows up as a configuration error
    // before the network is used.
    if (auto valid = parse_semver(current); !valid) return config_error(valid.error().to_string());

    auto client = core::http::Client::build({.connect_timeout = kConnectTimeout, .follow_redirects = true});
    if (!client) return core::fail(tagged(std::move(client.error()), UpdaterErrorKind::Config));
    return Updater(std::move(*client), std::move(endpoints), *key, std::move(current), std::move(state));
}

// Tries the endpoints in order. The first one that gives a usable answer decides, even if the
// answer is that there is nothing new; failures move on to the next. An empty optional means no
// update, and an error means no endpoint gave a usable answer, the check was cancelled or the
// versions could not be compared.
core::Result<std::optional<Update>> Updater::check(const core::CancelToken& cancel) const {
    std::optional<core::Error> last_error;
    for (const auto& endpoint : endpoints_) {
        auto request = core::http::Request::get(endpoint).header("Accept", "application/json").timeout(kCheckTimeout);
        auto response = client_.send(request, cancel);
        if (!response) {
            last_error = transport_error(std::move(response.error()));
            // Cancelling ends the whole check; going on would start a request at the next endpoint
            // although the caller wants to stop.
            if (is_cancelled(*last_error)) break;
            continue;
        }
        // 204 No Content is the endpoint's way of saying there is no update. It must be tested
        // before is_success, since it is a success status with no manifest to parse.
        if (response->status() == 204) return std::optional<Update>();
        if (!response->is_success()) {
            last_error = updater_error(UpdaterErrorKind::HttpStatus,
                                       fmt::format("update endpoint answered {}", response->status_text()));
            continue;
        }
        auto body = response->text(kManifestLimitBytes);
        if (!body) {
            // A body over the limit arrived well enough but cannot be a manifest, so it counts as
            // a manifest problem, not a network one.
            bool too_large = core::http::http_error_kind(body.error()) == core::http::HttpErrorKind::BodyTooLarge;
            last_error = too_large ? tagged(std::move(body.error()), UpdaterErrorKind::Manifest)
                                   : transport_error(std::move(body.error()));
            if (is_cancelled(*last_error)) break;
            continue;
        }
        auto update = parse_update_manifest(*body);
        if (!update) {
            last_error = tagged(std::move(update.error()).context("invalid update manifest"), UpdaterErrorKind::Manifest);
            continue;
        }
        auto newer = semver_newer(update->version, current_version_);
        // The manifest's version was validated while parsing, so a failure here concerns the
        // running version. Another endpoint could not change that, hence the return instead of
        // trying the next.
        if (!newer) return core::fail(tagged(std::move(newer.error()), UpdaterErrorKind::Config));
        if (!*newer) return std::optional<Update>();
        update->current_version = current_version_;
        return std::optional<Update>(std::move(*update));
    }
    // Every path that leaves the loop without returning has set last_error, and build_updater
    // refuses an empty endpoint list, so there is a value to take. With several failures the last
    // one is reported.
    return core::fail(std::move(*last_error));
}

// Checks the bytes against the configured public key, not against anything the manifest supplies.
// An unreadable signature and one that does not match both get the Signature kind.
core::Status Updater::verify(const Update& update, std::span<const std::uint8_t> bytes) const {
    auto signature = read_signature(update.signature);
    if (!signature) {
        return core::fail(tagged(std::move(signature.error()).context("read the update signature"),
                                 UpdaterErrorKind::Signature));
    }
    if (auto verified = core::minisign::verify(key_, *signature, bytes); !verified) {
        return core::fail(tagged(std::move(verified.error()), UpdaterErrorKind::Signature));
    }
    return {};
}

core::Result<std::vector<std::uint8_t>> Updater::download(const Update& update, const core::CancelToken& cancel) const {
    // The address comes from a manifest off the network: a package that never
    // ends, or trickles for ever, must not hold the updater.
    const auto limits = state_->download_limits();
    auto request = core::http::Request::get(update.download_url)
                       .header("Accept", "application/octet-stream")
                       .timeout(limits.time_limit);
    auto response = client_.send(request, cancel);
    if (!response) return core::fail(transport_error(std::move(response.error())));
    if (!response->is_success()) {
        return core::fail(updater_error(UpdaterErrorKind::HttpStatus,
                                        fmt::format("Download request failed with status: {}", response->status_text())));
    }
    // The whole package is held in memory, because the signature can only be checked against the
    // complete bytes; max_bytes therefore also bounds the memory used.
    auto bytes = response->bytes(limits.max_bytes);
    if (!bytes) return core::fail(transport_error(std::move(bytes.error())));
    // Verified before returning, so a caller receives either bytes that match the signature or an
    // error.
    if (auto verified = verify(update, *bytes); !verified) return core::fail(std::move(verified.error()));
    return std::move(*bytes);
}

core::Status Updater::install(const Update& update, std::span<const std::uint8_t> bytes) const {
    // The version names the package file, so it must be a plain version.
    if (auto valid = parse_semver(update.version); !valid) {
        return core::fail(tagged(std::move(valid.error()), UpdaterErrorKind::Manifest));
    }
    // Checked again although download has done so: the bytes come from the caller, and nothing may
    // reach the disk unless it matches this update's signature.
    if (auto verified = verify(update, bytes); !verified) return verified;
    {
        std::lock_guard lock(state_->mutex_);
        if (state_->injected_failure_) {
            // The stored error is copied, not moved, so it also fails the next install. The check
            // comes after verification, so a bad signature is still reported as such.
            return core::fail(tagged(*state_->injected_failure_, UpdaterErrorKind::Io));
        }
    }
    auto folder = state_->install_dir();
    if (!folder) return core::fail(tagged(std::move(folder.error()), UpdaterErrorKind::Io));
    std::error_code ec;
    // A folder that already exists is not an error, and the error_code form reports failure
    // without throwing.
    std::filesystem::create_directories(*folder, ec);
    if (ec) return core::fail(tagged(core::io_error(ec.value(), "create the install folder"), UpdaterErrorKind::Io));
    auto path = *folder / fmt::format("zolmi-{}.package", update.version);
    std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The atomic write keeps a half-written package from appearing under the final name, for
    // example zolmi-1.2.3.package.
    if (auto written = core::write_file_atomic(path, content); !written) {
        return core::fail(tagged(std::move(written.error()).context("write the update package"), UpdaterErrorKind::Io));
    }
    bool ends_process = false;
    {
        std::lock_guard lock(state_->mutex_);
        // Recorded only after the write has succeeded, so each entry names a package that was
        // written in full.
        state_->installs_.push_back({update.version, path, bytes.size()});
        ends_process = state_->install_ends_process_;
    }
    // The flag was copied under the lock, so the mutex is already released here. When it is off,
    // install returns normally and the process goes on.
    if (ends_process) {
        // The installer takes over: this process ends here, nothing after
        // the install runs.
        std::fflush(stdout);
        std::fflush(stderr);
        // _Exit runs no destructors or atexit handlers and need not flush the C streams, which is
        // why both are flushed just before.
        std::_Exit(0);
    }
    return {};
}

core::Status UpdaterPlugin::setup(AppHandle& app) {
    // Must run before build_updater, which looks this state up and fails when it is not there.
    app.manage(std::make_shared<UpdaterState>(app.downgrade()));
    return {};
}

// Builds the front end's answer: null for no update, otherwise an object in which a missing date
// or missing notes appear as null. The download address and signature are left out.
core::json::OrderedValue update_check_answer(const std::optional<Update>& update) {
    if (!update) return nullptr;
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? core::json::OrderedValue(*text) : core::json::OrderedValue();
    };
    core::json::OrderedValue answer = core::json::OrderedValue::object();
    answer["version"] = update->version;
    answer["currentVersion"] = update->current_version;
    answer["date"] = text_or_null(update->date);
    answer["body"] = text_or_null(update->notes);
    return answer;
}

bool UpdaterPlugin::invoke(std::string_view command, Invoke& call) {
    // Returning false before the call is moved leaves it intact for the caller.
    if (command != "check") return false;
    // The check waits on the network for up to half a minute per endpoint:
    // it runs on the blocking pool and answers from there.
    auto moved = std::make_shared<Invoke>(std::move(call));
    core::spawn_blocking([moved] {
        try {
            AppHandle app = moved->app();
            auto updater = build_updater(app);
            if (!updater) return moved->reject(updater.error().to_string());
            // The token belongs to the shared state, so the exit event can stop a check that is
            // already running on the pool.
            auto update = updater->check(updater->state_->exiting_);
            if (!update) return moved->reject(update.error().to_string());
            moved->resolve(update_check_answer(*update));
        } catch (const std::exception& e) {
            // An exception must not leave the task: the front end would get no answer to its call.
            moved->reject(fmt::format("update check failed: {}", e.what()));
        } catch (...) {
            moved->reject("update check failed");
        }
    });
    return true;
}

void UpdaterPlugin::on_run_event(AppHandle& app, RunEvent& event) {
    // Only the exit event matters here. Cancelling makes a waiting check give up, so that it does
    // not sit out its network timeouts while the app is closing.
    if (event.kind() != RunEvent::Kind::Exit) return;
    if (auto state = app.try_state<UpdaterState>()) state->exiting_.cancel();
}

}  // namespace zolmi::platform::framework
