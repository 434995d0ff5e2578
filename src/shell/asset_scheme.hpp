#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace depthpane::shell {

// The URI scheme the page is served from, and the page's address.
inline constexpr std::string_view kAssetScheme = "depthpane";
inline constexpr std::string_view kPageUri = "depthpane://app/index.html";

// Serves the embedded page files under kAssetScheme, decompressed, with the
// content-security policy; every other path gets 404. Nothing is fetched from
// the network. The scheme is registered as secure, so the page is a secure
// context like one served over https.
void register_asset_scheme(WebKitWebContext* context);

}  // namespace depthpane::shell
