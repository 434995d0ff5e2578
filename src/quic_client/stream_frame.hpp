#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace depthpane::quic_client {

// A unidirectional stream carries one message: a 4-byte big-endian length,
// then that many bytes. Longer messages than this are refused.
inline constexpr std::uint32_t kMaxStreamMessageBytes = 1'000'000;
inline constexpr std::size_t kStreamLengthBytes = 4;

// The announced length, once the stream's first 4 bytes are in `received`.
std::uint32_t stream_message_length(std::span<const std::byte> received);

}  // namespace depthpane::quic_client
