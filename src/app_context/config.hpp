#pragma once

// Where the Zolmi service is (`Config`, one per process, registered as a state
// object at start-up) and the process-wide values created on first use: the
// analytics HTTP client, the installer kind and the process's session id.
// Each of those is created exactly once per process, also when its creation
// gave nothing; threads that ask while it is created wait for it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_context/app_context.hpp"
#include "core/http.hpp"
#include "platform/desktop/desktop.hpp"

namespace zolmi::app_context {

class Config {
public:
    // The URL scheme of the program's links.
    static constexpr std::string_view kScheme = app_context::kDeepLinkScheme;

    // The service origin this build was made for (ZOLMI_DESKTOP_SERVICE_ORIGIN)
    // and the build's development token (ZOLMI_DESKTOP_DEVELOPMENT_TOKEN,
    // unset when empty).
    Config();
    // Another origin (tests, a local service), with or without a development
    // token.
    explicit Config(std::string origin, std::optional<std::string> development_token = std::nullopt);

    // The service's web origin, as configured.
    const std::string& origin() const { return origin_; }
    std::string_view scheme() const { return kScheme; }
    // The origin without its trailing "/", then `path`: never a double slash
    // between them. service_url("/api/releases/latest").
    std::string service_url(std::string_view path) const;

    // A session token used while developing: when the held token equals it,
    // analytics and install pings go without it. Never logged or written.
    const std::optional<std::string>& development_token() const { return development_token_; }
    // True when `token` is the configured development token.
    bool is_development_token(std::string_view token) const {
        return development_token_ && *development_token_ == token;
    }

private:
    std::string origin_;
    std::optional<std::string> development_token_;
};

// The analytics HTTP client: user agent "Zolmi-Desktop/1.1.82 (windows)",
// 8 seconds for a whole request. Null when it could not be built; nothing
// tries again in this process.
const core::http::Client* analytics_http_client();

// "nsis" when the uninstaller is beside the executable, "portable" when the
// README there (byte-order mark removed, trimmed) begins with
// "Zolmi Portable for Windows", else "msi".
std::string detect_installer_kind(bool uninstaller_present, const std::optional<std::string>& readme_text);
// The same facts read from a folder: "uninstall.exe" as a file and
// "README.txt" (a missing or unreadable file counts as absent, invalid UTF-8
// is replaced).
std::string installer_kind_in_folder(const std::filesystem::path& folder);
// The kind for the running executable's folder, found once per process; none
// when that folder cannot be found.
const std::optional<std::string>& detect_installer_kind();

// The Windows session id of this process, with whether the query worked.
struct ProcessSessionId {
    std::uint32_t id = 0;
    bool ok = false;
};
ProcessSessionId query_process_session_id(const platform::desktop::Desktop& desktop);
// Asked once per process, of the desktop the first caller passes.
const ProcessSessionId& process_session_id(const platform::desktop::Desktop& desktop);

}  // namespace zolmi::app_context
