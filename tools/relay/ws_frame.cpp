/*
 * Builds outgoing WebSocket frames in a byte string and turns incoming bytes into events. Outgoing
 * payloads are appended after two reserved bytes, and finish_frame then fills in the header around
 * them. On the way in, feed() collects a header, start_frame() decides whether the payload is kept
 * or skipped, and end_frame() emits the event once the payload has passed. The parser keeps its
 * state between calls, so a frame may be cut at any byte, and new events are added behind those
 * already in the vector.
 */
#include "relay/ws_frame.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <limits>

namespace depthpane::relay {
namespace {

constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Overwrites existing characters, most significant byte first, so `out` must already reach at +
// bytes. The value 300 in two bytes becomes 0x01 0x2C.
void put_big_endian(std::string& out, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[at + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

// Continuation (0) counts as data, so end_frame() can treat the first and later fragments of a
// message alike.
bool is_data_opcode(std::uint8_t opcode) {
  return opcode <= 0x2;
}

FrameEvent problem(std::string text) {
  return {FrameEvent::Kind::problem, std::move(text), std::nullopt};
}

}  // namespace

void finish_frame(std::string& out, std::size_t start, Opcode opcode) {
  // Taken before any insertion below, so the widened header is not counted as payload.
  const std::size_t length = out.size() - start - 2;
  out[start] = static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode));
  if (length < 126) {
    out[start + 1] = static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    // Moves the payload right to make room for the longer length. A 300-byte payload gets the
    // marker 126 followed by 0x01 0x2C, a header of four bytes in all.
    out.insert(start + 2, 2, '\0');
    out[start + 1] = static_cast<char>(126);
    put_big_endian(out, start + 2, length, 2);
  } else {
    out.insert(start + 2, 8, '\0');
    out[start + 1] = static_cast<char>(127);
    put_big_endian(out, start + 2, length, 8);
  }
}

void append_frame(std::string& out, Opcode opcode, std::string_view payload) {
  append_frame_with(out, opcode, [&](std::string& o) { o.append(payload); });
}

void append_close_frame(std::string& out, std::optional<std::uint16_t> code) {
  append_frame_with(out, Opcode::close, [&](std::string& o) {
    if (code) {
      o.push_back(static_cast<char>(*code >> 8));
      o.push_back(static_cast<char>(*code & 0xFF));
    }
  });
}

std::string websocket_accept_key(std::string_view client_key) {
  std::string input(client_key);
  input.append(kWebSocketGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 turns the 20-byte digest into 4 * 7 = 28 characters; the extra byte takes the
  // terminating NUL, which the returned length leaves out.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

void FrameParser::feed(std::string_view bytes, std::vector<FrameEvent>& events) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!in_payload_) {
      header_.push_back(bytes[i++]);
      if (header_.size() < 2)
        continue;
      const auto second = static_cast<std::uint8_t>(header_[1]);
      const std::size_t length_bytes = (second & 0x7F) == 126 ? 2 : (second & 0x7F) == 127 ? 8 : 0;
      // The second byte settles the header's size: a masked frame needs 2 + 2 + 4 = 8 bytes with
      // the marker 126, and 14 with 127.
      const std::size_t needed = 2 + length_bytes + ((second & 0x80) ? 4 : 0);
      if (header_.size() < needed)
        continue;
      start_frame(events);
      header_.clear();
      in_payload_ = true;
      // An empty payload brings no bytes that would end the frame below, so without this an empty
      // ping or close would be held back until more input came.
      if (remaining_ == 0) {
        in_payload_ = false;
        end_frame(events);
      }
      continue;
    }
    const std::size_t take =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size() - i));
    if (!skip_frame_) {
      // A control frame may arrive between two fragments of a message, so it has its own buffer
      // and leaves the partial message alone.
      std::string& target = (opcode_ & 0x8) ? control_ : message_;
      const std::size_t base = target.size();
      target.append(bytes.substr(i, take));
      // The mask follows the position in the frame, not in this chunk: if 5 payload bytes came in
      // an earlier call, the next one uses mask_[5 % 4], which is mask_[1].
      if (masked_)
        for (std::size_t k = 0; k < take; ++k)
          target[base + k] = static_cast<char>(target[base + k] ^
                                               static_cast<char>(mask_[(mask_offset_ + k) % 4]));
    }
    i += take;
    remaining_ -= take;
    mask_offset_ += take;
    if (remaining_ == 0) {
      in_payload_ = false;
      end_frame(events);
    }
  }
}

void FrameParser::start_frame(std::vector<FrameEvent>& events) {
  const auto first = static_cast<std::uint8_t>(header_[0]);
  const auto second = static_cast<std::uint8_t>(header_[1]);
  fin_ = (first & 0x80) != 0;
  opcode_ = first & 0x0F;
  masked_ = (second & 0x80) != 0;
  std::size_t at = 2;
  frame_length_ = second & 0x7F;
  if (frame_length_ >= 126) {
    const int width = frame_length_ == 126 ? 2 : 8;
    frame_length_ = 0;
    for (int k = 0; k < width; ++k)
      frame_length_ = (frame_length_ << 8) | static_cast<std::uint8_t>(header_[at++]);
  }
  if (masked_)
    for (auto& byte : mask_)
      byte = static_cast<unsigned char>(header_[at++]);
  remaining_ = frame_length_;
  mask_offset_ = 0;
  skip_frame_ = false;

  if (!masked_)
    events.push_back(problem("unmasked frame from the client (read anyway)"));
  if ((first & 0x70) != 0) {
    events.push_back(problem("frame with reserved bits set skipped"));
    skip_frame_ = true;
    // 0xF has the control bit set, so end_frame() takes its control branch and returns at once,
    // leaving a message in progress as it was.
    opcode_ = 0xF;  // neither data nor a known control frame
    return;
  }
  if (opcode_ & 0x8) {
    if (opcode_ > 0xA) {
      events.push_back(problem(fmt::format("frame with unknown opcode {} skipped", opcode_)));
      skip_frame_ = true;
    } else if (!fin_ || frame_length_ > 125) {
      events.push_back(problem("control frame fragmented or over 125 bytes skipped"));
      skip_frame_ = true;
      opcode_ = 0xF;
    } else {
      control_.clear();
    }
    return;
  }
  if (opcode_ == 0) {
    if (!in_message_) {
      events.push_back(problem("continuation frame outside a message skipped"));
      skip_frame_ = true;
      opcode_ = 0xF;
      return;
    }
  } else if (is_data_opcode(opcode_)) {
    if (in_message_)
      events.push_back(problem("unfinished fragmented message dropped"));
    in_message_ = true;
    message_opcode_ = static_cast<Opcode>(opcode_);
    message_.clear();
    message_length_ = 0;
    message_oversized_ = false;
  } else {
    events.push_back(problem(fmt::format("frame with unknown opcode {} skipped", opcode_)));
    skip_frame_ = true;
    opcode_ = 0xF;
    return;
  }
  // Stops at the maximum instead of wrapping, because a frame can declare a length near 2^64 and a
  // wrapped sum could fall below the limit.
  message_length_ = frame_length_ > std::numeric_limits<std::uint64_t>::max() - message_length_
                        ? std::numeric_limits<std::uint64_t>::max()
                        : message_length_ + frame_length_;
  if (message_length_ > max_message_bytes_) {
    if (!message_oversized_) {
      message_oversized_ = true;
      // Swapping with a temporary gives the memory back, which clear() need not do. in_message_
      // stays set, so the remaining fragments are skipped too and end_frame() reports the message
      // once, at its final fragment.
      std::string().swap(message_);
    }
    skip_frame_ = true;
  }
}

void FrameParser::end_frame(std::vector<FrameEvent>& events) {
  if (opcode_ & 0x8) {
    if (skip_frame_ || opcode_ > 0xA)
      return;
    if (opcode_ == 0x9) {
      events.push_back({FrameEvent::Kind::ping, control_, std::nullopt});
    } else if (opcode_ == 0xA) {
      events.push_back({FrameEvent::Kind::pong, control_, std::nullopt});
    } else {
      FrameEvent close{FrameEvent::Kind::close, {}, std::nullopt};
      if (control_.size() >= 2) {
        // The code is sent high byte first: 0x03 0xE8 gives 3 * 256 + 232 = 1000.
        close.close_code = static_cast<std::uint16_t>(
            (static_cast<std::uint8_t>(control_[0]) << 8) | static_cast<std::uint8_t>(control_[1]));
        close.payload = control_.substr(2);
      } else if (control_.size() == 1) {
        events.push_back(problem("close frame with a one-byte payload"));
      }
      events.push_back(std::move(close));
    }
    return;
  }
  if (!is_data_opcode(opcode_) || !in_message_ || !fin_)
    return;
  in_message_ = false;
  if (message_oversized_) {
    events.push_back(problem(fmt::format("message of {} bytes over the limit of {} dropped",
                                         message_length_, max_message_bytes_)));
    return;
  }
  events.push_back(
      {message_opcode_ == Opcode::text ? FrameEvent::Kind::text : FrameEvent::Kind::binary,
       std::move(message_), std::nullopt});
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  message_.clear();
}

}  // namespace depthpane::relay
