#pragma once

#include "feed/feed_events.hpp"

namespace depthpane::book {

// The latest positive total volume and VWAP the relay reported.
struct VolumeValues {
  double total_volume = 0.0;
  double vwap = 0.0;

  // Each value is taken by itself: a report may carry a fresh VWAP with a
  // zero volume, and zero or negative values mean "not known", not a reset.
  void record(const feed::RtVolumeEvent& event);
};

}  // namespace depthpane::book
