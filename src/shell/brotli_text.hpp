#pragma once

#include <span>
#include <string>

#include "runtime/result.hpp"

namespace depthpane::shell {

// The bytes that `compressed` decodes to, or why it cannot be decoded
// (corrupt or truncated data).
Result<std::string> brotli_decompress(std::span<const unsigned char> compressed);

}  // namespace depthpane::shell
