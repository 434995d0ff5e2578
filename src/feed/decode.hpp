#pragma once

#include <cstddef>
#include <span>

#include "feed/l2_message.hpp"
#include "runtime/result.hpp"

namespace depthpane::feed {

// Decodes the first MessagePack value of one received message into an
// envelope. Never throws; bytes after the first value are not looked at.
// Map entries whose key is neither str nor bin are skipped like unknown keys.
// Texts must be valid UTF-8 whether they come as str or as bin: a message
// with any other bytes in a text is rejected.
Result<L2Envelope> decode_l2_message(std::span<const std::byte> bytes);

}  // namespace depthpane::feed
