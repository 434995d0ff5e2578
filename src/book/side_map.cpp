/*
 * Adds and removes rows so that the array stays dense and the index names each row's current slot.
 */
#include "book/side_map.hpp"

namespace depthpane::book {

std::pair<SideMap::value_type*, bool> SideMap::try_emplace(std::int32_t position) {
  const auto [it, created] =
      slot_of_position_.try_emplace(position, static_cast<std::uint32_t>(rows_.size()));
  if (created) {
    rows_.emplace_back(position, BookRow{});
  }
  return {&rows_[it->second], created};
}

std::size_t SideMap::erase(std::int32_t position) {
  const auto it = slot_of_position_.find(position);
  if (it == slot_of_position_.end()) {
    return 0;
  }
  const std::uint32_t slot = it->second;
  slot_of_position_.erase(it);
  // With positions 5, 7, 9 stored, erasing 5 moves 9 into slot 0 and re-indexes it. The last row
  // skips this: its index entry is already gone.
  if (slot + 1 != rows_.size()) {
    rows_[slot] = std::move(rows_.back());
    slot_of_position_.find(rows_[slot].first)->second = slot;
  }
  rows_.pop_back();
  return 1;
}

}  // namespace depthpane::book
