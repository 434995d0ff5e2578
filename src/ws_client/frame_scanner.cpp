/*
 * Follows the received bytes through the HTTP head and then frame by frame, recording a flag for
 * each message that is complete. All progress is kept in members, so a chunk may end anywhere,
 * even inside a header. Once a header is refused, later bytes are ignored for good.
 */
#include "ws_client/frame_scanner.hpp"

namespace depthpane::ws_client {
namespace {

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;

// Header bytes needed once the first two are known.
std::size_t header_size_for(std::uint8_t second) {
  const std::uint8_t length7 = second & 0x7F;
  std::size_t size = 2;
  if (length7 == 126)
    size += 2;
  else if (length7 == 127)
    size += 8;
  if (second & 0x80)
    size += 4;
  return size;
}

}  // namespace

void FrameScanner::feed(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    std::size_t used = 0;
    switch (mode_) {
      case Mode::http_head:
        used = scan_http_head(bytes);
        break;
      case Mode::frames:
        used = scan_frames(bytes);
        break;
      case Mode::stopped:
        return;
    }
    // Each scan uses at least one byte of a non-empty span, so the loop ends.
    bytes = bytes.subspan(used);
  }
}

std::size_t FrameScanner::scan_http_head(std::span<const std::byte> bytes) {
  static constexpr char kEnd[] = "\r\n\r\n";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = static_cast<char>(bytes[i]);
    // After a mismatch, a '\r' may itself begin the terminator, so it counts as one matched byte
    // instead of zero.
    if (c == kEnd[head_end_matched_])
      ++head_end_matched_;
    else
      head_end_matched_ = c == '\r' ? 1 : 0;
    if (head_end_matched_ == 4) {
      mode_ = Mode::frames;
      // Bytes behind the head in the same chunk are already frames; `feed` passes them on to
      // `scan_frames`.
      return i + 1;
    }
  }
  return bytes.size();
}

std::size_t FrameScanner::scan_frames(std::span<const std::byte> bytes) {
  if (in_payload_) {
    const std::size_t take =
        payload_left_ < bytes.size() ? static_cast<std::size_t>(payload_left_) : bytes.size();
    payload_left_ -= take;
    if (payload_left_ == 0)
      end_frame();
    return take;
  }
  std::size_t used = 0;
  while (used < bytes.size()) {
    header_[header_size_++] = static_cast<std::uint8_t>(bytes[used++]);
    // The second byte tells how long the header is, so it must be in before the size can be
    // computed.
    if (header_size_ < 2 || header_size_ < header_size_for(header_[1]))
      continue;
    if (!begin_frame()) {
      mode_ = Mode::stopped;
      return bytes.size();
    }
    break;
  }
  return used;
}

bool FrameScanner::begin_frame() {
  const bool fin = header_[0] & 0x80;
  const bool reserved = header_[0] & 0x70;
  const std::uint8_t opcode = header_[0] & 0x0F;
  const bool masked = header_[1] & 0x80;
  const std::uint8_t length7 = header_[1] & 0x7F;
  std::uint64_t length = length7;
  bool minimal = true;
  // Extended lengths are big-endian and must not fit a shorter form: bytes 0x01 0x00 give 256 and
  // pass, while 0x00 0x64 give 100 and are refused.
  if (length7 == 126) {
    length = (std::uint64_t{header_[2]} << 8) | header_[3];
    minimal = length >= 126;
  } else if (length7 == 127) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i)
      length = (length << 8) | header_[i];
    minimal = length > 0xFFFF && (length >> 63) == 0;
  }
  header_size_ = 0;

  const bool control = opcode >= 0x8;
  const bool known = opcode == kOpContinuation || opcode == kOpText || opcode == kOpBinary ||
                     opcode == kOpPing || opcode == kOpPong;
  // A close frame ends what can be read; anything a server may not send makes
  // the WebSocket layer fail the connection, which it must do on its own.
  if (opcode == kOpClose || !known || reserved || masked || !minimal ||
      length > max_message_bytes_ || (control && (!fin || length > 125)))
    return false;

  // Control frames may arrive between the fragments of a message, so they never end one.
  frame_ends_message_ = !control && fin;
  frame_is_plain_binary_ = frame_ends_message_ && opcode == kOpBinary && !message_has_frames_;
  // Pings and pongs set this too, so a binary message right after one is not counted as plain and
  // is left to the ordinary read.
  message_has_frames_ = true;
  payload_left_ = length;
  in_payload_ = true;
  // An empty payload has to end here; otherwise the next header's bytes would be taken for
  // payload.
  if (payload_left_ == 0)
    end_frame();
  return true;
}

void FrameScanner::end_frame() {
  in_payload_ = false;
  if (!frame_ends_message_)
    return;
  // Messages that are not plain binary are queued as false, which keeps the queue in step with the
  // one entry `message_read` removes per message.
  complete_.push_back(frame_is_plain_binary_);
  message_has_frames_ = false;
}

}  // namespace depthpane::ws_client
