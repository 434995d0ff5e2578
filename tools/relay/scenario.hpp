#pragma once

// Scripts that make the relay misbehave on purpose, one per accepted
// connection. The full format is described in tools/relay/SCENARIOS.md; in
// short, a scenario is a file of JSON lines:
//
//   # comment lines and blank lines are skipped
//   {"unscripted":"market"}              connections without a script run the
//                                        live market ("market", the default) or
//                                        the script of the highest-numbered
//                                        scripted connection of their endpoint
//                                        ("last")
//   {"connection":0}                     the following steps belong to the first
//                                        accepted L2 connection (0-based)
//   {"connection":1,"endpoint":"luld"}   ... or to the second LULD connection
//   {"connection":0,"endpoint":"quic"}   ... or to the first QUIC connection
//   {"await_subscribe":true}             one step per line, run in order
//   {"send":{"type":"depth", ...}}
//
// Connections are numbered per endpoint in the order their upgrade requests
// arrive (requests refused for a wrong API key get no number). Steps written
// before the first {"connection":N} line belong to L2 connection 0.
//
// Steps (each line holds exactly one of these keys):
//   {"accept":true}           answer the upgrade with 101 now; implied by the
//                             first step that needs the WebSocket
//   {"reject":401}            answer the upgrade request with this HTTP status
//                             (100-599, not 101) and close; before the upgrade only
//   {"reset":true}            abort the TCP connection with an RST (SO_LINGER 0).
//                             Before the upgrade: right after reading the request
//   {"close":true}            after the upgrade: a close frame without status code,
//   {"close":1001}            or with this code, then the TCP connection is shut
//                             down. Before the upgrade: the TCP connection is
//                             closed without an answer
//   {"silent":true}           send nothing more, keep reading until the peer
//                             leaves or the relay stops. Before the upgrade: the
//                             upgrade request is never answered
//   {"await_subscribe":true}  wait for a {"action":"subscribe",...} text frame
//                             (returns at once when one came since the last wait)
//   {"await_pong":true}       wait for a {"action":"pong"} text frame (same rule)
//   {"send":{...}}            one binary frame holding the object as a MessagePack
//                             map, members in the order written. JSON integers use
//                             the smallest MessagePack integer format, other
//                             numbers float 64, strings str, null nil. Without a
//                             "seq" member the connection's next sequence number
//                             is put first; an explicit unsigned "seq" is sent as
//                             given and the next automatic number follows it
//   {"send_hex":"82a3..."}    one binary frame holding these bytes
//   {"send_text":"..."}       one text frame holding this text
//   {"send_raw_hex":"..."}    these bytes straight onto the stream, outside any
//                             WebSocket framing (broken frames)
//   {"ws_ping":"payload"}     a WebSocket ping control frame (payload <= 125 bytes)
//   {"next_seq":N}            the next automatic sequence number (skip or repeat)
//   {"delay_ms":N}            pause; frames from the peer are still read
//   {"close_after":N}         once N more binary messages have been sent by the
//                             following steps, send a close frame and shut down
//   {"market":true}           the live synthetic market for the rest of the
//                             connection: on L2 a Status text, snapshot,
//                             contract_info, then depth, trade, rt_volume and
//                             depth_status messages with text Pings; on LULD band
//                             updates and text Pings. Waits for a subscribe first
//                             when none has come yet on this connection
//   {"market":{"messages":N}} the same for N binary messages, then the next step;
//                             the market keeps its state between market steps
//   {"firehose":{"count":N}}  N depth messages as fast as the peer reads them,
//   {"firehose":{"count":N,"snapshot":true}}  optionally after a snapshot; then
//                             the next step. Count 0 means until the peer leaves
//
// QUIC connections (numbered once their auth line carried an acceptable key)
// take the same steps with the QUIC meaning: accept answers the auth line
// with {"status":"ok"}, reject with {"code":N,"status":"error"}, silent leaves
// it unanswered, close sends CONNECTION_CLOSE with that application error
// code once everything queued has been acknowledged, reset drops the
// connection without a word. Messages go on a stream each or as datagrams
// (RelayOptions::quic_delivery); text messages are not sent. Steps of QUIC
// connections only:
//   {"answer":"text"}         answers the auth line with these bytes as they
//                             are (no line feed added)
//   {"via":"datagram"}        the following messages as datagrams (or, with
//   {"via":"stream"}          "stream", each on a unidirectional stream)
//   {"stream_hex":"..."}      one unidirectional stream holding exactly these
//                             bytes, no length added (broken or odd framing)
//   {"await_streams_read":true}  wait until the client has read every stream
//                             sent so far (its stream credit is all back)
// send_text, send_raw_hex, ws_ping and await_pong are WebSocket steps only.
//
// C++ scenarios (depthpane-relay --replay) have one more step, which has no
// JSON form: Replay, the messages of a recording, read from its file while
// they are sent (replay_feed.hpp).
//
// A script that runs out of steps accepts the upgrade if it has not yet and
// leaves the connection open and quiet, as {"silent":true} does after it. reject, reset, close,
// silent and an endless market must be the last step of their script.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/result.hpp"

namespace depthpane::relay {

class ReplayFeed;

enum class Endpoint { l2, luld, quic };

// How a QUIC connection carries L2 messages: each on a unidirectional stream
// of its own (4-byte big-endian length, then the message), or each as a
// datagram (a message too large for one goes on a stream instead).
enum class Delivery { stream, datagram };

namespace step {
struct Accept {};
struct Reject {
  unsigned status = 401;
};
struct Reset {};
struct Close {
  std::optional<std::uint16_t> code;
};
struct Silent {};
struct AwaitSubscribe {};
struct AwaitPong {};
struct Send {
  nlohmann::ordered_json message;
};
struct SendBinary {
  std::string bytes;
};
struct SendText {
  std::string text;
};
struct SendRaw {
  std::string bytes;
};
struct WsPing {
  std::string payload;
};
struct NextSeq {
  std::uint64_t seq = 1;
};
struct Delay {
  std::chrono::milliseconds duration{0};
};
struct CloseAfter {
  std::uint64_t messages = 0;
};
struct Market {
  std::optional<std::uint64_t> messages;  // none: for the rest of the connection
};
struct Firehose {
  std::uint64_t count = 0;  // 0: until the peer leaves
  bool snapshot = false;
};
struct Answer {
  std::string text;
};
struct StreamBytes {
  std::string bytes;
};
struct Via {
  Delivery delivery = Delivery::stream;
};
struct AwaitStreamsRead {};
struct Replay {
  std::shared_ptr<const ReplayFeed> feed;
};
}  // namespace step

using Step = std::variant<step::Accept, step::Reject, step::Reset, step::Close, step::Silent,
                          step::AwaitSubscribe, step::AwaitPong, step::Send, step::SendBinary,
                          step::SendText, step::SendRaw, step::WsPing, step::NextSeq, step::Delay,
                          step::CloseAfter, step::Market, step::Firehose, step::Answer,
                          step::StreamBytes, step::Via, step::AwaitStreamsRead, step::Replay>;

struct ConnectionScript {
  Endpoint endpoint = Endpoint::l2;
  std::size_t connection = 0;
  std::vector<Step> steps;
};

enum class Unscripted { market, last };

struct Scenario {
  std::vector<ConnectionScript> scripts;
  Unscripted unscripted = Unscripted::market;

  // Adds (or extends) the script of one connection; for scenarios built in C++.
  Scenario& on(std::size_t connection, std::vector<Step> steps, Endpoint endpoint = Endpoint::l2);

  // The script a connection runs, or none for the live market.
  const std::vector<Step>* script_for(Endpoint endpoint, std::size_t connection) const;

  // Checks the rules that parsing enforces (terminal steps last, reject before
  // the upgrade); scenarios built in C++ are checked when the relay starts.
  Result<void> validate() const;

  static Result<Scenario> parse(std::string_view json_lines);
  static Result<Scenario> load(const std::filesystem::path& file);
};

}  // namespace depthpane::relay
