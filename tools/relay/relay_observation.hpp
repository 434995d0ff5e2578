#pragma once

// What a relay saw of its connections, for tests and tools.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/scenario.hpp"

namespace depthpane::relay {

// A QUIC connection close as received.
struct QuicClose {
  bool application = false;  // an application close (else a transport error)
  std::uint64_t code = 0;
  std::string reason;
  bool operator==(const QuicClose&) const = default;
};

// The transport parameters a QUIC client offered.
struct QuicClientSettings {
  std::chrono::milliseconds idle_timeout{0};
  std::uint64_t max_streams_uni = 0;
  std::uint64_t max_streams_bidi = 0;
  std::uint64_t max_stream_data_uni = 0;
  std::uint64_t max_stream_data_bidi_local = 0;
  std::uint64_t max_stream_data_bidi_remote = 0;
  std::uint64_t max_data = 0;
  std::uint64_t max_datagram_frame_size = 0;
  bool operator==(const QuicClientSettings&) const = default;
};

// What the relay saw of one connection that reached a known endpoint with an
// acceptable key.
struct ConnectionRecord {
  Endpoint endpoint = Endpoint::l2;
  std::size_t index = 0;                    // per endpoint, in arrival order
  std::string target;                       // the request target as received (path and query)
  bool upgraded = false;                    // 101 sent (QUIC: the auth line answered)
  std::optional<unsigned> rejected_status;  // a scripted refusal
  std::vector<std::string> texts;  // text messages from the client, in order (QUIC: the control
                                   // stream's lines without their line feed, the auth line first)
  std::size_t binary_messages_received = 0;
  std::vector<std::string> ws_pongs;                 // payloads of WebSocket pongs from the client
  std::optional<std::uint16_t> close_code_received;  // set when a close frame came
  bool close_received = false;
  // QUIC: the CONNECTION_CLOSE the client sent, and its transport parameters.
  std::optional<QuicClose> quic_close_received;
  std::optional<QuicClientSettings> quic_client_settings;
  std::uint64_t messages_sent = 0;   // binary frames sent (QUIC: datagrams and streams)
  std::uint64_t datagrams_sent = 0;  // QUIC
  std::uint64_t streams_sent = 0;    // QUIC
  std::uint64_t writes = 0;          // write operations on the connection after the upgrade
  bool ended = false;                // the connection is gone
};

struct RelayObservation {
  std::vector<ConnectionRecord> l2;
  std::vector<ConnectionRecord> luld;
  std::vector<ConnectionRecord> quic;
  std::size_t key_rejections = 0;  // upgrades refused with 401 for the API key
  std::uint64_t l2_messages_sent = 0;
  std::uint64_t firehose_messages_sent = 0;

  const std::vector<ConnectionRecord>& connections(Endpoint endpoint) const {
    switch (endpoint) {
      case Endpoint::l2:
        return l2;
      case Endpoint::luld:
        return luld;
      case Endpoint::quic:
        break;
    }
    return quic;
  }
};

}  // namespace depthpane::relay
