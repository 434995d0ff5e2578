// What a QUIC session sends: the control stream's answers first, then the
// driver's queue in order, each message a DATAGRAM frame or a unidirectional
// stream of its own, as congestion control and the client's stream credit
// allow; packets go to the socket in bursts through the outbox.

#include "relay/quic_session.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <string>
#include <string_view>

#include "quic_client/ngtcp2_glue.hpp"

namespace depthpane::relay {
namespace {

// A message larger than this goes on a stream even when datagrams are asked
// for: it would not fit the smallest packet QUIC allows.
constexpr std::size_t kMaxDatagramMessage = 1100;

// Overwrites the first four bytes, most significant first, so `framed` must already hold them: a
// length of 300 becomes 00 00 01 2C.
void put_length(std::string& framed, std::size_t length) {
  const auto n = static_cast<std::uint32_t>(length);
  framed[0] = static_cast<char>(n >> 24);
  framed[1] = static_cast<char>(n >> 16);
  framed[2] = static_cast<char>(n >> 8);
  framed[3] = static_cast<char>(n);
}

std::string length_prefixed(std::string_view message) {
  std::string framed(4, '\0');
  put_length(framed, message.size());
  framed.append(message);
  return framed;
}

}  // namespace

// A datagram keeps its own message boundaries and goes without a length, while a stream message
// carries one. At 1100 bytes a message still goes as a datagram; at 1101 it is framed for a
// stream. Nothing is sent here: the message waits in the queue until write() runs.
void QuicSession::send_binary(Encoder encode) {
  if (delivery_ == Delivery::datagram) {
    std::string message;
    encode(message);
    if (message.size() <= kMaxDatagramMessage) {
      enqueue(Outgoing::datagram, std::move(message));
      return;
    }
    enqueue(Outgoing::stream, length_prefixed(message));
    return;
  }
  // Room for the length comes first and is filled in once the size is known, which saves copying
  // the message. This relies on the encoder appending to the string.
  std::string framed(4, '\0');
  encode(framed);
  put_length(framed, framed.size() - 4);
  enqueue(Outgoing::stream, std::move(framed));
}

// `queued_bytes_` counts the length prefix too, and write() takes the same size off when the item
// leaves the queue.
void QuicSession::enqueue(Outgoing::Kind kind, std::string bytes) {
  queued_bytes_ += bytes.size();
  queue_.push_back(Outgoing{kind, std::move(bytes)});
}

void QuicSession::write_control(std::string text) {
  control_out_.append(std::move(text));
  schedule_write();
}

// Several requests before the posted handler runs share one write(). The flag is cleared before
// that call, so a request made during it posts again. The captured pointer keeps the session alive
// until then.
void QuicSession::schedule_write() {
  if (write_scheduled_ || gone_)
    return;
  write_scheduled_ = true;
  boost::asio::post(strand_, [self = shared_from_this()] {
    self->write_scheduled_ = false;
    self->write();
  });
}

// With an initial credit of 100, three opened streams leave 97; once the client has given back
// three, 100 are left again and this turns true.
bool QuicSession::streams_read() const {
  if (!drained() || !handshake_done_)
    return false;
  const auto* params = ngtcp2_conn_get_remote_transport_params(conn_);
  return params && ngtcp2_conn_get_streams_uni_left(conn_) >= params->initial_max_streams_uni;
}

void QuicSession::send_close(const ngtcp2_connection_close_error& error) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> packet;
  if (const std::size_t n = quic_client::write_connection_close(conn_, packet, error); n > 0)
    endpoint_->send(packet.data(), n, remote_);
}

void QuicSession::flush_outbox() {
  if (!outbox_.flush(endpoint_->native_handle(), remote_))
    endpoint_->wake_when_writable(shared_from_this());
}

// Returns false only after fail(), and the caller must then stop at once. When credit runs out,
// `next_to_open_` stays on the blocked item, so the next call retries from there.
bool QuicSession::open_streams() {
  next_to_open_ = std::min(next_to_open_, queue_.size());
  for (; next_to_open_ < queue_.size(); ++next_to_open_) {
    Outgoing& item = queue_[next_to_open_];
    if (item.kind != Outgoing::stream || item.stream_id >= 0)
      continue;
    const int rv = ngtcp2_conn_open_uni_stream(conn_, &item.stream_id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED)
      return true;  // the client's credit is used up; it extends it as it reads
    if (rv != 0) {
      fail(rv);
      return false;
    }
  }
  return true;
}

void QuicSession::write() {
  if (gone_ || !conn_)
    return;
  if (!outbox_.empty()) {
    flush_outbox();
    if (!outbox_.empty())
      return;  // the socket is full; wake_when_writable() calls again
  }
  // The burst is ngtcp2's send quantum in whole packets, and at least one: a quantum of 12000 with
  // 1200-byte payloads allows ten.
  const std::size_t max_payload = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t budget =
      std::max<std::size_t>(1, ngtcp2_conn_get_send_quantum(conn_) / max_payload);
  const ngtcp2_tstamp ts = quic_client::timestamp_now();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const std::size_t queued_before = queued_bytes_;
  std::size_t packets = 0;
  bool held_back = false;
  if (!open_streams())
    return;
  while (packets < budget && !held_back) {
    // ngtcp2 wants the same buffer on each call until a packet is finished, so nothing is
    // committed while it asks for more.
    std::uint8_t* packet = outbox_.room(max_payload);
    ngtcp2_ssize taken_length = -1;
    ngtcp2_ssize written = 0;
    // Control answers first, then the queue in order; a stream without an
    // ID yet holds back everything behind it.
    if (control_out_.has_unsent()) {
      const ngtcp2_vec data = control_out_.unsent();
      written =
          ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, max_payload, &taken_length,
                                    NGTCP2_WRITE_STREAM_FLAG_MORE, control_stream_, &data, 1, ts);
      control_out_.sent(taken_length);
    } else if (writing_stream_ >= 0) {
      const auto it = streams_.find(writing_stream_);
      if (it == streams_.end()) {
        writing_stream_ = -1;  // reset meanwhile: the client stopped reading it
        continue;
      }
      const std::string& bytes = it->second;
      ngtcp2_vec data{
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())) + writing_offset_,
          bytes.size() - writing_offset_};
      written =
          ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, max_payload, &taken_length,
                                    NGTCP2_WRITE_STREAM_FLAG_MORE | NGTCP2_WRITE_STREAM_FLAG_FIN,
                                    writing_stream_, &data, 1, ts);
      // A 3000-byte message of which 1200 were taken is offered again from offset 1200. The FIN
      // flag goes with each call, but ngtcp2 sends the FIN only with the last byte.
      if (taken_length >= 0) {
        writing_offset_ += static_cast<std::size_t>(taken_length);
        if (writing_offset_ == bytes.size())
          writing_stream_ = -1;
      } else if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        writing_stream_ = -1;
        continue;
      }
    } else if (!queue_.empty() && queue_.front().kind == Outgoing::datagram) {
      const std::string& bytes = queue_.front().bytes;
      ngtcp2_vec data{reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
                      bytes.size()};
      int taken = 0;
      written = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, packet, max_payload, &taken,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &data, 1, ts);
      // If the datagram was not taken, it stays at the front for a later packet.
      if (taken) {
        queued_bytes_ -= bytes.size();
        queue_.pop_front();
        // Removing the front shifts each index down by one, so the mark must follow.
        if (next_to_open_ > 0)
          --next_to_open_;
        ++unrecorded_datagrams_;
      }
    } else if (!queue_.empty() && queue_.front().stream_id >= 0) {
      // This step only moves the message out of the queue; the next pass starts writing it. The
      // size is subtracted before the string is moved from.
      Outgoing& item = queue_.front();
      queued_bytes_ -= item.bytes.size();
      writing_stream_ = item.stream_id;
      writing_offset_ = 0;
      // ngtcp2 keeps pointers to stream data for retransmission instead of copying it, so the
      // bytes must stay put until acknowledged. Map elements keep their address when others are
      // added.
      streams_.emplace(item.stream_id, std::move(item.bytes));
      queue_.pop_front();
      if (next_to_open_ > 0)
        --next_to_open_;
      ++unrecorded_streams_;
      continue;
    } else {
      // Without a stream, this finishes a packet already begun, or sends acknowledgements and
      // other frames that are due.
      written = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, max_payload, nullptr,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
    }
    // The packet still has room, so the next pass adds to it; it does not count towards the budget
    // yet.
    if (written == NGTCP2_ERR_WRITE_MORE)
      continue;
    if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      // Flow control holds this stream back: close the packet with what it has.
      written = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, max_payload, nullptr,
                                          NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
      // Another pass would meet the same blocked stream, so the burst ends after this packet.
      held_back = true;
    }
    if (written < 0) {
      fail(static_cast<int>(written));
      return;
    }
    if (written == 0)
      break;  // congestion control, pacing, or nothing to send
    ++packets;
    ++packets_sent_;
    outbox_.commit(static_cast<std::size_t>(written));
    if (!open_streams())
      return;
  }
  // Told once per burst, ngtcp2 works out from this when pacing allows the next one.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  flush_outbox();
  record_sent();
  // The second test matters when the last stream finishes: its bytes left `queued_bytes_` when
  // writing began, so the count alone may not change.
  if (queued_bytes_ < queued_before || drained())
    driver_.notify();
  arm_timer();
}

// Totals are gathered over a burst and recorded in one call.
void QuicSession::record_sent() {
  if (unrecorded_datagrams_ == 0 && unrecorded_streams_ == 0)
    return;
  const auto datagrams = unrecorded_datagrams_;
  const auto streams = unrecorded_streams_;
  unrecorded_datagrams_ = unrecorded_streams_ = 0;
  recorder_([&](ConnectionRecord& r, RelayObservation&) {
    r.datagrams_sent += datagrams;
    r.streams_sent += streams;
  });
}

}  // namespace depthpane::relay
