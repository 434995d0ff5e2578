#pragma once

// WebSocket framing done by hand (RFC 6455), so that the relay can batch many
// frames into one write, send broken frames on purpose and take whatever a
// client throws at it without giving up the connection.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace depthpane::relay {

enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Appends one unmasked, final frame.
void append_frame(std::string& out, Opcode opcode, std::string_view payload);
// Appends a close frame, with a status code when one is given.
void append_close_frame(std::string& out, std::optional<std::uint16_t> code);

// Writes the header of a frame whose payload was appended after two reserved
// bytes at `start`, widening the header when the payload needs it.
void finish_frame(std::string& out, std::size_t start, Opcode opcode);

// Appends a frame whose payload `encode(out)` appends, without copying the
// payload through a scratch buffer.
template <class Encode>
void append_frame_with(std::string& out, Opcode opcode, Encode&& encode) {
  const std::size_t start = out.size();
  out.append(2, '\0');
  encode(out);
  finish_frame(out, start, opcode);
}

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string websocket_accept_key(std::string_view client_key);

struct FrameEvent {
  enum class Kind { text, binary, ping, pong, close, problem };
  Kind kind = Kind::problem;
  // The message or control payload; for problem, a description for the log.
  std::string payload;
  std::optional<std::uint16_t> close_code;
};

// Turns the bytes a client sends into whole messages and control frames.
// Messages larger than the limit, frames with reserved bits or unknown
// opcodes, and control frames that break the rules are skipped (reported as
// problems); the stream stays in step, so later frames still arrive.
class FrameParser {
 public:
  explicit FrameParser(std::size_t max_message_bytes) : max_message_bytes_(max_message_bytes) {}

  void feed(std::string_view bytes, std::vector<FrameEvent>& events);

 private:
  void start_frame(std::vector<FrameEvent>& events);
  void end_frame(std::vector<FrameEvent>& events);

  std::size_t max_message_bytes_;

  // Header of the frame being read.
  std::string header_;
  bool in_payload_ = false;
  bool fin_ = false;
  std::uint8_t opcode_ = 0;
  std::uint64_t remaining_ = 0;
  std::uint64_t frame_length_ = 0;
  bool masked_ = false;
  unsigned char mask_[4] = {};
  std::uint64_t mask_offset_ = 0;
  bool skip_frame_ = false;  // payload is read and thrown away

  // The message being assembled from data frames.
  bool in_message_ = false;
  Opcode message_opcode_ = Opcode::text;
  std::string message_;
  std::uint64_t message_length_ = 0;
  bool message_oversized_ = false;

  std::string control_;
};

}  // namespace depthpane::relay
