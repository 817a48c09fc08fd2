/*
 * Hands out the three settings that the build defines as macros, and refuses to compile when one
 * is missing. The macros are expected to be string literals, so the returned views stay valid for
 * the whole run.
 */
#include "app_context/deployment.hpp"

#ifndef ZOLMI_DESKTOP_SERVICE_ORIGIN
#error "ZOLMI_DESKTOP_SERVICE_ORIGIN comes from the build (src/app_context/CMakeLists.txt)"
#endif
#ifndef ZOLMI_DESKTOP_UPDATER_PUBKEY
#error "ZOLMI_DESKTOP_UPDATER_PUBKEY comes from the build (src/app_context/CMakeLists.txt)"
#endif
#ifndef ZOLMI_DESKTOP_DEVELOPMENT_TOKEN
#error "ZOLMI_DESKTOP_DEVELOPMENT_TOKEN comes from the build (src/app_context/CMakeLists.txt)"
#endif

namespace zolmi::app_context {

std::string_view service_origin_setting() { return ZOLMI_DESKTOP_SERVICE_ORIGIN; }

std::string_view updater_public_key_setting() { return ZOLMI_DESKTOP_UPDATER_PUBKEY; }

std::string_view development_token_setting() { return ZOLMI_DESKTOP_DEVELOPMENT_TOKEN; }

}  // namespace zolmi::app_context
