#include "app/replay_decoder.hpp"

#include <cstddef>
#include <span>

#include "luld/luld_message.hpp"
#include "runtime/log.hpp"

namespace depthpane::app {

ReplayDecoder::ReplayDecoder(boost::asio::any_io_executor executor)
    : unused_channels_(feed::make_feed_channels(std::move(executor))),
      intake_(unused_channels_.first, quiet_status_, nullptr, {log::app(), "L2 replay"}) {}

ReplayMessage ReplayDecoder::decode(const record::RecordView& record) {
  ReplayMessage message;
  decode_to(record, message);
  return message;
}

void ReplayDecoder::decode_into(const record::RecordView& record, std::vector<ReplayMessage>& out) {
  decode_to(record, out.emplace_back());
}

void ReplayDecoder::decode_to(const record::RecordView& record, ReplayMessage& message) {
  message.receive_ns = record.receive_ns;
  if (record.source == record::Source::luld) {
    auto band = read_luld_message(record.bytes);
    if (auto* update = std::get_if<LuldUpdatePayload>(&band))
      message.content = std::move(*update);
    return;
  }
  intake_.take(std::as_bytes(std::span(record.bytes.data(), record.bytes.size())),
               "recorded L2 message");
  intake_.deliver_to([&message](feed::L2Message&& decoded) {
    message.content.emplace<feed::L2Message>(std::move(decoded));
  });
}

}  // namespace depthpane::app
