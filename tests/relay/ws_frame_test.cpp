/*
 * Checks the relay's WebSocket framing in both directions and its API key check on the request
 * target. The writer tests compare appended bytes with literal frames. The parser tests build
 * client frames by hand, feed them to a FrameParser and inspect the FrameEvent list it appends to.
 * The parser holds state between feeds, so a message may be cut anywhere, and a problem is
 * reported as an event, after which later frames are still read.
 */
#include "relay/ws_frame.hpp"

#include <gtest/gtest.h>

#include "relay/api_key.hpp"

namespace depthpane::relay {
namespace {

// A client frame: masked, as browsers and Beast send them.
std::string client_frame(std::uint8_t first_byte, std::string_view payload, bool masked = true) {
  std::string frame;
  frame.push_back(static_cast<char>(first_byte));
  // The top bit of the second byte says that the frame is masked; the low seven bits hold the
  // length or a marker for a longer length field.
  const std::uint8_t mask_bit = masked ? 0x80 : 0;
  // Up to 125 bytes the length fits in the second byte: five masked bytes give 0x85. From 126 the
  // marker 126 and two bytes follow, so 300 masked bytes give fe 01 2c.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(mask_bit | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(mask_bit | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    frame.push_back(static_cast<char>(mask_bit | 127));
    // Eight length bytes, highest first: 70000 is written as 00 00 00 00 00 01 11 70.
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(static_cast<char>((payload.size() >> shift) & 0xFF));
  }
  // A fixed key keeps the frames identical from run to run. It has no zero byte, so masking
  // changes each payload byte, and a parser that failed to unmask would be noticed.
  const char mask[4] = {'\x37', '\xfa', '\x21', '\x3d'};
  if (masked)
    frame.append(mask, 4);
  // The key repeats every four payload bytes, counted from the start of this frame's payload.
  // Applying the same XOR again restores the text.
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
  return frame;
}

std::vector<FrameEvent> parse(FrameParser& parser, std::string_view bytes) {
  std::vector<FrameEvent> events;
  parser.feed(bytes, events);
  return events;
}

// Feeds one byte per call, so the parser has to carry its state across splits inside the header,
// the length, the mask and the payload. Events from the calls collect in one list.
std::vector<FrameEvent> parse_byte_by_byte(FrameParser& parser, std::string_view bytes) {
  std::vector<FrameEvent> events;
  for (char c : bytes)
    parser.feed(std::string_view(&c, 1), events);
  return events;
}

TEST(FrameWriter, HeaderWidthFollowsPayloadLength) {
  struct Case {
    std::size_t length;
    std::string header;
  };
  // The lengths sit on both sides of each change in header size: 125 and 126, then 65535 and
  // 65536. The headers have the mask bit clear, as frames from a server must. Those containing
  // zero bytes need an explicit string length.
  const Case cases[] = {
      {0, std::string("\x82\x00", 2)},
      {125, "\x82\x7d"},
      {126, std::string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    // The existing text must survive, because the writer appends to its buffer. Its six bytes are
    // the offset used in the checks below.
    std::string out = "prefix";
    append_frame(out, Opcode::binary, std::string(c.length, 'p'));
    ASSERT_EQ(out.size(), 6 + c.header.size() + c.length) << c.length;
    EXPECT_EQ(out.substr(6, c.header.size()), c.header) << c.length;
    EXPECT_EQ(out.substr(6 + c.header.size()), std::string(c.length, 'p'));
  }
}

// Without a code the frame has an empty payload, 88 00. With 1001 the payload is that number in
// two bytes, high byte first: 03 e9. Both frames go into one buffer to show that the second call
// appends.
TEST(FrameWriter, CloseFrameWithAndWithoutCode) {
  std::string out;
  append_close_frame(out, std::nullopt);
  append_close_frame(out, 1001);
  EXPECT_EQ(out, std::string("\x88\x00\x88\x02\x03\xe9", 6));
}

TEST(FrameWriter, AcceptKeyOfTheProtocolExample) {
  EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Eight frames give six events: the three fragments join into one text message, and the ping sent
// between them is reported before that message is complete.
TEST(FrameParser, WholeMessagesAndControlFramesInAnySlicing) {
  // The high bit of the first byte marks a final frame and the low four bits are the opcode, so
  // 0x01 opens a text message that 0x00 continues and 0x80 ends. The close payload is split into
  // two literals because the letters b and e would otherwise be read as part of the hex escape.
  const std::string stream = client_frame(0x81, R"({"action":"subscribe","symbol":"AAPL"})") +
                             client_frame(0x01, "frag") +   // text, not final
                             client_frame(0x89, "ping!") +  // ping between fragments
                             client_frame(0x00, "men") +    // continuation
                             client_frame(0x80, "ted") +    // final continuation
                             client_frame(0x82, std::string(300, '\x01')) +
                             client_frame(0x8A, "") +  // pong
                             client_frame(0x88,
                                          "\x03\xe8"
                                          "bye");
  for (bool bytewise : {false, true}) {
    // A fresh parser for each slicing, so no state from the first pass reaches the second.
    FrameParser parser(1024);
    const auto events = bytewise ? parse_byte_by_byte(parser, stream) : parse(parser, stream);
    ASSERT_EQ(events.size(), 6u) << bytewise;
    EXPECT_EQ(events[0].kind, FrameEvent::Kind::text);
    EXPECT_EQ(events[0].payload, R"({"action":"subscribe","symbol":"AAPL"})");
    EXPECT_EQ(events[1].kind, FrameEvent::Kind::ping);
    EXPECT_EQ(events[1].payload, "ping!");
    EXPECT_EQ(events[2].kind, FrameEvent::Kind::text);
    EXPECT_EQ(events[2].payload, "fragmented");
    EXPECT_EQ(events[3].kind, FrameEvent::Kind::binary);
    EXPECT_EQ(events[3].payload, std::string(300, '\x01'));
    EXPECT_EQ(events[4].kind, FrameEvent::Kind::pong);
    EXPECT_EQ(events[5].kind, FrameEvent::Kind::close);
    // The first two payload bytes, 03 e8, become the code 1000; the reason text is what remains.
    EXPECT_EQ(events[5].close_code, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(events[5].payload, "bye");
  }
}

// A good frame follows each bad one in the same feed. It is read correctly if the parser consumed
// exactly the bytes of the bad frame, payload included.
TEST(FrameParser, BadFramesAreSkippedAndTheStreamStaysInStep) {
  struct Case {
    const char* name;
    std::string bad;
    const char* problem;
  };
  // In the fragmented case each piece of 900 bytes is below the limit of 1024 and only their sum
  // of 1800 exceeds it, so the limit applies to the whole message. First byte 0xC1 is a final text
  // frame with a reserved bit set; 0x83 and 0x8B carry the undefined opcodes 3 and 11.
  const Case cases[] = {
      {"oversized single frame", client_frame(0x81, std::string(2000, 'x')), "over the limit"},
      {"oversized in fragments",
       client_frame(0x01, std::string(900, 'x')) + client_frame(0x80, std::string(900, 'x')),
       "message of 1800 bytes over the limit of 1024 dropped"},
      {"64-bit length", client_frame(0x82, std::string(70000, 'y')), "over the limit"},
      {"reserved bits", client_frame(0xC1, "compressed?"), "reserved bits"},
      {"unknown data opcode", client_frame(0x83, "what"), "unknown opcode 3"},
      {"unknown control opcode", client_frame(0x8B, "what"), "unknown opcode 11"},
      {"stray continuation", client_frame(0x80, "tail"), "continuation frame outside"},
      {"fragmented ping", client_frame(0x09, "p"), "control frame fragmented"},
      {"long ping", client_frame(0x89, std::string(126, 'p')), "over 125 bytes"},
      {"one-byte close payload", client_frame(0x88, "x"), "one-byte payload"},
  };
  const std::string good = client_frame(0x81, "still here");
  for (const auto& c : cases) {
    FrameParser parser(1024);
    const auto events = parse(parser, c.bad + good);
    bool reported = false;
    // Searches the whole list, so the case does not depend on where the problem appears or on how
    // many events the bad frame causes.
    for (const auto& e : events)
      reported = reported || (e.kind == FrameEvent::Kind::problem &&
                              e.payload.find(c.problem) != std::string::npos);
    EXPECT_TRUE(reported) << c.name;
    // Stops here on an empty list, because back() below needs at least one event.
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.back().kind, FrameEvent::Kind::text) << c.name;
    EXPECT_EQ(events.back().payload, "still here") << c.name;
  }
}

// A missing mask is reported first, and the payload is then delivered as it stands, without being
// unmasked.
TEST(FrameParser, UnmaskedFramesAreReadButReported) {
  FrameParser parser(1024);
  const auto events = parse(parser, client_frame(0x81, "plain", false));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FrameEvent::Kind::problem);
  EXPECT_EQ(events[1].payload, "plain");
}

// The unfinished "half" yields a problem in place of a text event, and none of it leaks into the
// message that replaces it.
TEST(FrameParser, NewMessageInsideAFragmentedOneDropsTheOldOne) {
  FrameParser parser(1024);
  const auto events = parse(parser, client_frame(0x01, "half") + client_frame(0x81, "whole"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FrameEvent::Kind::problem);
  EXPECT_EQ(events[1].payload, "whole");
}

TEST(ApiKey, QueryValuesAndTheCheck) {
  EXPECT_EQ(target_path("/api/ws/l2?api_key=k"), "/api/ws/l2");
  EXPECT_EQ(target_path("/api/ws/luld"), "/api/ws/luld");
  // Values come back in order of appearance and percent-decoded, so s%2Fk becomes s/k. The
  // parameter b has no value and is passed over, and the fragment after # is not part of the last
  // value.
  EXPECT_EQ(query_values("/x?a=1&api_key=s%2Fk&b&api_key=two#frag", "api_key"),
            (std::vector<std::string>{"s/k", "two"}));
  EXPECT_TRUE(query_values("/x", "api_key").empty());

  // The slash in the key lets the cases use both its plain and its %2F form, which must compare
  // equal after decoding.
  const std::optional<std::string> key = "s3cret/key";
  struct Case {
    const char* target;
    bool accepted;
  };
  // The comparison covers the full length and the letter case, so a key one character short or
  // long is refused. A second, different api_key value refuses the request even though the first
  // one matches.
  const Case cases[] = {
      {"/api/ws/l2?api_key=s3cret/key", true},
      {"/api/ws/l2?api_key=s3cret%2Fkey", true},
      {"/api/ws/l2?symbol=AAPL&api_key=s3cret/key", true},
      {"/api/ws/l2", false},
      {"/api/ws/l2?api_key=", false},
      {"/api/ws/l2?api_key=s3cret/ke", false},
      {"/api/ws/l2?api_key=s3cret/keyy", false},
      {"/api/ws/l2?api_key=S3CRET/KEY", false},
      {"/api/ws/l2?api_key=s3cret/key&api_key=other", false},
      {"/api/ws/l2?apikey=s3cret/key", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(api_key_accepted(c.target, key), c.accepted) << c.target;
  // With no key configured the check accepts the target, whether or not it carries a key.
  EXPECT_TRUE(api_key_accepted("/api/ws/l2", std::nullopt));
  EXPECT_TRUE(api_key_accepted("/api/ws/l2?api_key=anything", std::nullopt));
  EXPECT_TRUE(api_key_accepted("/api/ws/l2?api_key=", std::string()));
}

}  // namespace
}  // namespace depthpane::relay
