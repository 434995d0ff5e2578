// Feeds arbitrary bytes to decode_l2_message. Besides the sanitizers'
// findings (out-of-bounds reads, overflow, leaks, exceptions escaping), it
// checks what every outcome promises: decoded texts are valid UTF-8, and an
// error is a non-empty UTF-8 text without raw control characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>

#include "feed/decode.hpp"
#include "feed/utf8.hpp"

namespace {

using namespace depthpane::feed;

void require(bool condition) {
  if (!condition)
    std::abort();
}

void check_text(const std::string& text) {
  require(is_valid_utf8(text));
}

void check_entries(const std::vector<SnapshotEntry>& entries) {
  for (const auto& entry : entries) {
    check_text(entry.side);
    check_text(entry.exchange);
  }
}

struct CheckTexts {
  void operator()(const DepthMessage& m) const {
    check_text(m.symbol);
    check_text(m.side);
    check_text(m.exchange);
  }
  void operator()(const TradeMessage& m) const {
    check_text(m.symbol);
    check_text(m.time);
    check_text(m.exchange);
  }
  void operator()(const RtVolumeMessage& m) const { check_text(m.symbol); }
  void operator()(const ContractInfoMessage& m) const {
    check_text(m.symbol);
    check_text(m.long_name);
    check_text(m.industry);
    check_text(m.category);
  }
  void operator()(const SnapshotMessage& m) const {
    check_text(m.symbol);
    check_entries(m.bids);
    check_entries(m.asks);
  }
  void operator()(const DepthStatusMessage& m) const {
    check_text(m.symbol);
    check_text(m.message);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto result = decode_l2_message(std::span(reinterpret_cast<const std::byte*>(data), size));
  if (result.ok()) {
    std::visit(CheckTexts{}, result->message);
  } else {
    require(!result.error().empty() && is_valid_utf8(result.error()));
    for (const char c : result.error())
      require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  }
  return 0;
}
