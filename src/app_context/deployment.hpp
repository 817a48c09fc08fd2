#pragma once

// Deployment settings: values a build supplies (CMake cache variables of the
// same names) and that nothing changes at run time.

#include <string_view>

namespace zolmi::app_context {

// The Zolmi service's web origin, ZOLMI_DESKTOP_SERVICE_ORIGIN
// (default "https://zolmi.com").
std::string_view service_origin_setting();

// Base64 text of the minisign public key (comment line and key line) that
// update packages are signed with, ZOLMI_DESKTOP_UPDATER_PUBKEY. Empty unless
// the build supplies one; then no downloaded update verifies.
std::string_view updater_public_key_setting();

// The session token used while developing, ZOLMI_DESKTOP_DEVELOPMENT_TOKEN;
// empty (unset) unless the build supplies one.
std::string_view development_token_setting();

}  // namespace zolmi::app_context
