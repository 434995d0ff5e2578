#pragma once

#include <span>
#include <string_view>

#include "shell/embedded_file.hpp"

namespace depthpane::shell {

// The page's files, those that ui/files.txt lists ("/index.html",
// "/main.js", ...), each stored compressed with Brotli at build time.
extern const std::span<const EmbeddedFile> kPageAssets;

// The page file served at `path`, or none: nothing outside the embedded set
// is ever served.
const EmbeddedFile* find_asset(std::string_view path);

// The content-security policy every page file is served with: scripts and
// other resources only from the program's own files, styles also inline.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline';";

}  // namespace depthpane::shell
