/*
 * Supplies the service address and development token, and works out three facts about the running
 * process: its analytics HTTP client, how it was installed and its Windows session. The last three
 * each keep their result in a function-local OnceCell, with absence stored as a value of its own,
 * so a failed first attempt is remembered like a success. The installer kind is found in three
 * layers: the cached call locates the folder, the next reads the two files, and the last decides
 * from plain values.
 */
#include "app_context/config.hpp"

#include <chrono>

#include "app_context/app_context.hpp"
#include "app_context/deployment.hpp"
#include "core/confined_dir.hpp"
#include "core/fs.hpp"
#include "core/sync.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/framework/paths.hpp"

namespace zolmi::app_context {

Config::Config() : origin_(service_origin_setting()) {
    // An empty setting leaves the token unset, so is_development_token("") is false instead of
    // matching an empty token.
    if (auto token = development_token_setting(); !token.empty()) development_token_ = std::string(token);
}

Config::Config(std::string origin, std::optional<std::string> development_token)
    : origin_(std::move(origin)), development_token_(std::move(development_token)) {}

std::string Config::service_url(std::string_view path) const { return core::join_origin_path(origin_, path); }

const core::http::Client* analytics_http_client() {
    static core::OnceCell<std::optional<core::http::Client>> cell;
    const auto& client = cell.get_or_init([]() -> std::optional<core::http::Client> {
        core::http::ClientOptions options;
        options.user_agent = std::string(core::http::kDefaultUserAgent);
        options.timeout = std::chrono::seconds(8);
        auto built = core::http::Client::build(std::move(options));
        if (!built) return std::nullopt;
        return std::move(*built);
    });
    // Points into the static cell, so the cell keeps ownership and callers must not delete it.
    return client ? &*client : nullptr;
}

std::string detect_installer_kind(bool uninstaller_present, const std::optional<std::string>& readme_text) {
    // The uninstaller decides first: a folder that has both it and a portable README counts as
    // "nsis".
    if (uninstaller_present) return "nsis";
    if (readme_text) {
        std::string_view text = *readme_text;
        constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
        // The three mark bytes would otherwise stand before the text and could make the prefix
        // test fail.
        if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
        if (core::trim(text).starts_with("Zolmi Portable for Windows")) return "portable";
    }
    return "msi";
}

std::string installer_kind_in_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so it counts
    // as no uninstaller.
    bool uninstaller = std::filesystem::is_regular_file(folder / "uninstall.exe", ec);
    std::optional<std::string> readme;
    // Read beneath the install folder, never through a link or from a FIFO,
    // with a cap: the portable build's README is a few KB, and only its
    // first line counts, so anything larger is not that README.
    constexpr std::uint64_t kReadmeMaxBytes = 64 * 1024;
    if (auto confined = core::ConfinedDir::open(folder)) {
        if (auto bytes = confined->read_file("README.txt", kReadmeMaxBytes)) readme = core::utf8_lossy(*bytes);
    }
    return detect_installer_kind(uninstaller, readme);
}

const std::optional<std::string>& detect_installer_kind() {
    static core::OnceCell<std::optional<std::string>> cell;
    return cell.get_or_init([]() -> std::optional<std::string> {
        auto folder = platform::framework::PathResolver(std::string(kIdentifier)).executable_dir();
        if (!folder || folder->empty()) return std::nullopt;
        return installer_kind_in_folder(*folder);
    });
}

ProcessSessionId query_process_session_id(const platform::desktop::Desktop& desktop) {
    auto session = desktop.system().session_id;
    // The ok flag keeps a failed query (id 0, false) apart from a real session 0.
    if (!session) return {};
    return {*session, true};
}

const ProcessSessionId& process_session_id(const platform::desktop::Desktop& desktop) {
    static core::OnceCell<ProcessSessionId> cell;
    return cell.get_or_init([&] { return query_process_session_id(desktop); });
}

}  // namespace zolmi::app_context
