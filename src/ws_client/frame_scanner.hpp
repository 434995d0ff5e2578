#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace depthpane::ws_client {

// Follows the bytes a WebSocket client receives, from the first byte of the
// server's HTTP answer on, and finds where each message ends. The client asks
// it whether the next message is already complete in memory and is a single
// final, unmasked binary frame within the size limit: such a message can be
// read without waiting and without any chance of the WebSocket layer having
// to answer or fail the connection. Everything else (control frames, text,
// fragments, anything unusual) is left to the WebSocket layer's ordinary
// reading, and once a frame looks wrong the scanner stops vouching for
// anything that follows.
class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  // Bytes as they arrive, in order.
  void feed(std::span<const std::byte> bytes);

  // The next message the WebSocket layer will read has fully arrived and is
  // a plain binary frame.
  bool next_is_complete_binary() const { return !complete_.empty() && complete_.front(); }

  // The WebSocket layer has read one message.
  void message_read() {
    if (!complete_.empty())
      complete_.pop_front();
  }

 private:
  enum class Mode { http_head, frames, stopped };

  std::size_t scan_http_head(std::span<const std::byte> bytes);
  std::size_t scan_frames(std::span<const std::byte> bytes);
  // Called once the whole frame header is in `header_`; false stops scanning.
  bool begin_frame();
  void end_frame();

  std::uint64_t max_message_bytes_;
  Mode mode_ = Mode::http_head;
  int head_end_matched_ = 0;  // bytes of "\r\n\r\n" seen in a row

  std::array<std::uint8_t, 14> header_{};
  std::size_t header_size_ = 0;
  std::uint64_t payload_left_ = 0;
  bool in_payload_ = false;
  bool frame_ends_message_ = false;
  bool frame_is_plain_binary_ = false;
  bool message_has_frames_ = false;  // frames of the message in progress so far

  // One entry per message that arrived completely and was not read yet:
  // true for a plain binary frame.
  std::deque<bool> complete_;
};

}  // namespace depthpane::ws_client
