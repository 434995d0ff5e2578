/*
 * Feeds `FrameScanner` the raw bytes of a server's side of a WebSocket connection and checks its
 * verdict on each message. `frame` and `concat` build a stream that starts with the HTTP response
 * head. `verdicts` feeds it in chunks, then alternates `next_is_complete_binary` with
 * `message_read`, which moves on to the next message. False can mean a message of another kind,
 * one not fully received, or a scanner that has stopped.
 */
#include "ws_client/frame_scanner.hpp"

#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>

namespace depthpane::ws_client {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Far above the largest frame in the table, 65536 bytes, so size plays no part there; the limit
// has its own test.
constexpr std::uint64_t kMax = 16 * 1024 * 1024;

const std::string kHead =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A server frame; `length_bytes` forces a longer length encoding than needed.
Bytes frame(std::uint8_t first, std::uint64_t length, int length_bytes = 0, bool masked = false) {
  Bytes out{first};
  // The top bit of the second byte says whether a mask key follows; the other seven bits hold the
  // length or a marker.
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // The shortest encoding is the default: up to 125 in the second byte itself, up to 65535 in two
  // extra bytes, and eight beyond that. Forcing more bytes than needed builds the non-minimal
  // frames.
  if (length_bytes == 0)
    length_bytes = length < 126 ? 0 : length <= 0xFFFF ? 2 : 8;
  if (length_bytes == 0) {
    out.push_back(mask_bit | static_cast<std::uint8_t>(length));
  } else {
    out.push_back(mask_bit | (length_bytes == 2 ? 126 : 127));
    // The length goes out with its highest byte first: 65536 in eight bytes is five zeros, then 01
    // 00 00.
    for (int i = length_bytes - 1; i >= 0; --i)
      out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  // Only the key is added and the payload isn't really masked; the bit in the header is what the
  // test is about.
  if (masked)
    out.insert(out.end(), {1, 2, 3, 4});
  out.insert(out.end(), static_cast<std::size_t>(length), 0xAB);
  return out;
}

// 0x82 is the final-frame bit plus the binary opcode, a whole message in one frame.
Bytes binary(std::uint64_t length) {
  return frame(0x82, length);
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out(kHead.begin(), kHead.end());
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What the scanner says about each message in turn, after all bytes arrived
// in chunks of `chunk` bytes: true for a plain binary message, and the count
// of messages it knows to be complete.
std::vector<bool> verdicts(const Bytes& stream, std::size_t chunk, std::size_t messages) {
  FrameScanner scanner(kMax);
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    // The last chunk may be shorter, and `min` keeps the span inside the stream.
    const std::size_t n = std::min(chunk, stream.size() - at);
    scanner.feed(std::as_bytes(std::span(stream.data() + at, n)));
  }
  std::vector<bool> out;
  for (std::size_t i = 0; i < messages; ++i) {
    // The verdict must be taken before `message_read`, which is called after a false one as well,
    // because that message is still read by someone else.
    out.push_back(scanner.next_is_complete_binary());
    scanner.message_read();
  }
  return out;
}

struct Case {
  const char* name;
  Bytes stream;
  // One verdict for each message asked about, which may be more than the stream completes; the
  // extra ones must be false.
  std::vector<bool> expected;
};

class FrameScannerCases : public ::testing::TestWithParam<Case> {};

TEST_P(FrameScannerCases, VerdictsDoNotDependOnHowBytesArrive) {
  const auto& c = GetParam();
  // One byte at a time splits every header, length field and the end of the HTTP head; the last
  // size delivers everything at once.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                            std::size_t{64}, c.stream.size()})
    EXPECT_EQ(verdicts(c.stream, chunk, c.expected.size()), c.expected) << "chunk " << chunk;
}

// In the first bytes, 0x02 opens a fragmented binary, 0x00 continues it and 0x80 ends it. The
// fragments count as one message with the verdict false, so in "pong_between_fragments" the second
// verdict belongs to `binary(1)`. A text or a short ping makes one verdict false and scanning goes
// on. After a forbidden frame or a close all later verdicts are false: 126 bytes are one too many
// for a ping, and 125 doesn't need the 16-bit length.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameScannerCases,
    ::testing::Values(
        Case{"plain_binaries", concat({binary(0), binary(20), binary(125)}), {true, true, true}},
        Case{"length_encodings",
             concat({binary(126), binary(65535), binary(65536)}),
             {true, true, true}},
        Case{"text_is_left_to_the_websocket_layer",
             concat({frame(0x81, 5), binary(3)}),
             {false, true}},
        // A control frame belongs to the message read after it.
        Case{"ping_before_a_binary", concat({frame(0x89, 4), binary(3), binary(3)}), {false, true}},
        Case{"pong_between_fragments",
             concat({frame(0x02, 2), frame(0x8A, 0), frame(0x80, 2), binary(1)}),
             {false, true}},
        Case{"fragmented_binary",
             concat({frame(0x02, 2), frame(0x00, 2), frame(0x80, 2)}),
             {false, false}},
        Case{"binary_after_the_last_complete_one_is_incomplete",
             [] {
               auto s = concat({binary(10), binary(10)});
               // One missing payload byte is enough to leave the second message incomplete.
               s.pop_back();
               return s;
             }(),
             {true, false}},
        // Anything a server may not send stops the scanner: what came before it
        // still counts, nothing after it does.
        Case{"masked_frame",
             concat({binary(2), frame(0x82, 2, 0, true), binary(2)}),
             {true, false, false}},
        Case{"reserved_bits", concat({binary(2), frame(0xC2, 2), binary(2)}), {true, false, false}},
        Case{
            "unknown_opcode", concat({binary(2), frame(0x83, 2), binary(2)}), {true, false, false}},
        Case{"close_frame", concat({binary(2), frame(0x88, 0), binary(2)}), {true, false, false}},
        Case{"long_ping", concat({frame(0x89, 126), binary(2)}), {false, false}},
        Case{"fragmented_ping", concat({frame(0x09, 1), binary(2)}), {false, false}},
        Case{"non_minimal_16_bit_length", concat({frame(0x82, 125, 2), binary(2)}), {false, false}},
        Case{"non_minimal_64_bit_length",
             concat({frame(0x82, 65535, 8), binary(2)}),
             {false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameScanner, NothingCountsBeforeTheEndOfTheHttpHead) {
  FrameScanner scanner(kMax);
  // The header value contains the bytes of a complete one-byte binary frame. They must not count,
  // because the blank line that ends the head hasn't arrived.
  const std::string head_start = "HTTP/1.1 101 Switching Protocols\r\nX: \x82\x01\x41\r\n";
  scanner.feed(std::as_bytes(std::span(head_start.data(), head_start.size())));
  EXPECT_FALSE(scanner.next_is_complete_binary());
  // These first two bytes finish the blank line begun in the previous chunk, so the end of the
  // head is found across two feeds. The real frame follows directly.
  const Bytes rest = {'\r', '\n', 0x82, 0x01, 0x07};
  scanner.feed(std::as_bytes(std::span(rest)));
  EXPECT_TRUE(scanner.next_is_complete_binary());
  scanner.message_read();
  EXPECT_FALSE(scanner.next_is_complete_binary());
}

TEST(FrameScanner, MessageLargerThanTheLimitIsLeftToTheWebSocketLayer) {
  FrameScanner scanner(100);
  // The limit is inclusive: 100 bytes pass and 101 don't. The scanner doesn't resume after the
  // oversized message, so even the one-byte message behind it gets false.
  const auto stream = concat({binary(100), binary(101), binary(1)});
  scanner.feed(std::as_bytes(std::span(stream)));
  EXPECT_TRUE(scanner.next_is_complete_binary());
  scanner.message_read();
  EXPECT_FALSE(scanner.next_is_complete_binary());
  scanner.message_read();
  EXPECT_FALSE(scanner.next_is_complete_binary());
}

}  // namespace
}  // namespace depthpane::ws_client
