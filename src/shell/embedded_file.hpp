#pragma once

#include <span>
#include <string_view>

namespace depthpane::shell {

// A file built into the program at build time.
struct EmbeddedFile {
  std::string_view path;
  std::string_view mime_type;
  std::span<const unsigned char> bytes;
};

}  // namespace depthpane::shell
