/*
 * Folds the length prefix most significant byte first, so 00 00 01 02 gives 258 on any host.
 */
#include "quic_client/stream_frame.hpp"

namespace depthpane::quic_client {

std::uint32_t stream_message_length(std::span<const std::byte> received) {
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < kStreamLengthBytes; ++i)
    length = (length << 8) | std::to_integer<std::uint32_t>(received[i]);
  return length;
}

}  // namespace depthpane::quic_client
