/*
 * Checks that VolumeValues::record replaces the total volume and the VWAP independently, each only
 * when the event's value is positive. Each case starts from given values, applies one event and
 * compares both results.
 */
#include <gtest/gtest.h>

#include "book/volume_values.hpp"

namespace depthpane::book {
namespace {

struct VolumeCase {
  const char* name;
  VolumeValues before;
  feed::RtVolumeEvent event;
  double total_volume;
  double vwap;
};

class RecordVolumeTest : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(RecordVolumeTest, TakesEachPositiveValueByItself) {
  // A copy, because the test parameter is const and record changes the object.
  VolumeValues values = GetParam().before;
  values.record(GetParam().event);
  EXPECT_EQ(values.total_volume, GetParam().total_volume);
  EXPECT_EQ(values.vwap, GetParam().vwap);
}

// Each row lists the values before, the event, then the expected volume and VWAP. With {900, 100}
// before, the event {0, 101.5} leaves 900 and moves the VWAP to 101.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordVolumeTest,
    ::testing::Values(
        VolumeCase{"both_from_zero", {}, {1500.0, 101.25}, 1500.0, 101.25},
        VolumeCase{"zero_volume_changes_only_vwap", {900.0, 100.0}, {0.0, 101.5}, 900.0, 101.5},
        VolumeCase{"zero_vwap_changes_only_volume", {900.0, 100.0}, {1200.0, 0.0}, 1200.0, 100.0},
        VolumeCase{"negatives_are_ignored", {900.0, 100.0}, {-5.0, -1.0}, 900.0, 100.0},
        VolumeCase{"both_replaced", {900.0, 100.0}, {950.0, 100.5}, 950.0, 100.5}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace depthpane::book
