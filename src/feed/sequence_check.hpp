#pragma once

#include <cstdint>
#include <optional>

namespace depthpane::feed {

struct SequenceGap {
  std::uint64_t missed = 0;
  std::uint64_t last = 0;
  std::uint64_t got = 0;
  bool operator==(const SequenceGap&) const = default;
};

// Watches the relay's sequence numbers on one connection. The relay resends
// nothing, so a gap is only reported; repeats and older numbers are accepted
// and become the new reference, and 0 means "no reference yet".
class SequenceCheck {
 public:
  // A new connection starts without a reference.
  void reset() { last_ = 0; }

  // The gap in front of `got`, if any; `got` becomes the reference.
  std::optional<SequenceGap> observe(std::uint64_t got);

 private:
  std::uint64_t last_ = 0;
};

}  // namespace depthpane::feed
