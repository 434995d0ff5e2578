#include "feed/sequence_check.hpp"

namespace depthpane::feed {

std::optional<SequenceGap> SequenceCheck::observe(std::uint64_t got) {
  std::optional<SequenceGap> gap;
  // Written as a difference so that a reference of 2^64-1 cannot wrap into a
  // bogus gap for every number that follows it.
  if (last_ != 0 && got > last_ && got - last_ > 1)
    gap = SequenceGap{got - last_ - 1, last_, got};
  last_ = got;
  return gap;
}

}  // namespace depthpane::feed
