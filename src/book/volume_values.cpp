/*
 * Folds volume reports into the kept values; NaN fails the comparison, so the earlier value stays.
 */
#include "book/volume_values.hpp"

namespace depthpane::book {

void VolumeValues::record(const feed::RtVolumeEvent& event) {
  if (event.total_volume > 0.0) {
    total_volume = event.total_volume;
  }
  if (event.vwap > 0.0) {
    vwap = event.vwap;
  }
}

}  // namespace depthpane::book
