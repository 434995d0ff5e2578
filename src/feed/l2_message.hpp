/*
 * Value types for decoded relay messages. An L2Envelope joins a sequence number to one L2Message,
 * and the alternative the variant holds tells which kind of body it is. Strings and lists are
 * owned, so a message does not depend on the buffer it was decoded from.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace depthpane::feed {

// One row of a snapshot as the relay sends it.
struct SnapshotEntry {
  std::int32_t position = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  // Prices compare exactly, so a NaN price makes a row unequal even to itself.
  bool operator==(const SnapshotEntry&) const = default;
};

struct DepthMessage {
  std::string symbol;
  std::int32_t position = 0;
  std::int32_t operation = 0;
  std::string side;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  bool operator==(const DepthMessage&) const = default;
};

struct TradeMessage {
  std::string symbol;
  std::string time;
  double price = 0.0;
  std::int64_t size = 0;
  std::string exchange;
  bool operator==(const TradeMessage&) const = default;
};

struct RtVolumeMessage {
  std::string symbol;
  double total_volume = 0.0;
  double vwap = 0.0;
  bool operator==(const RtVolumeMessage&) const = default;
};

struct ContractInfoMessage {
  std::string symbol;
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const ContractInfoMessage&) const = default;
};

struct SnapshotMessage {
  std::string symbol;
  // Rows also carry their own `side`; nothing here ties it to the list they stand in.
  std::vector<SnapshotEntry> bids;
  std::vector<SnapshotEntry> asks;
  bool operator==(const SnapshotMessage&) const = default;
};

struct DepthStatusMessage {
  std::string symbol;
  std::string message;
  bool operator==(const DepthStatusMessage&) const = default;
};

// The body of one relay message; the alternatives stand in the order of the
// relay's kind numbers 0 to 5.
using L2Message = std::variant<DepthMessage, TradeMessage, RtVolumeMessage, ContractInfoMessage,
                               SnapshotMessage, DepthStatusMessage>;

struct L2Envelope {
  // SequenceCheck::observe takes 0 as no reference, so a 5 right after a 0 reports no gap.
  std::uint64_t seq = 0;
  L2Message message;
};

}  // namespace depthpane::feed
