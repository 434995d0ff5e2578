/*
 * Plain values that dispatch builds from relay messages and puts into the feed channels; equality
 * compares them field by field.
 */
#pragma once

#include <cstdint>
#include <string>

namespace depthpane::feed {

enum class Side { Bid, Ask };
// Code 0 becomes Insert, 2 Delete and any other, such as 1 or 7, Update; snapshot entries are
// Insert.
enum class DepthOperation { Insert, Update, Delete };

// The only values that leave a transport. None carries the symbol: a
// connection serves exactly one.
struct DepthEvent {
  // Dispatch fills the fields by position, so their order matters.
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;
  std::int32_t position = 0;
  Side side = Side::Bid;
  DepthOperation operation = DepthOperation::Insert;
  bool operator==(const DepthEvent&) const = default;
};

struct TradeEvent {
  std::string time;
  std::string exchange;
  double price = 0.0;
  std::int64_t size = 0;
  bool operator==(const TradeEvent&) const = default;
};

struct RtVolumeEvent {
  double total_volume = 0.0;
  double vwap = 0.0;
  bool operator==(const RtVolumeEvent&) const = default;
};

struct ContractInfoEvent {
  std::string long_name;
  std::string industry;
  std::string category;
  bool operator==(const ContractInfoEvent&) const = default;
};

}  // namespace depthpane::feed
