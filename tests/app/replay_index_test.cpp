// The replay index keeps its checkpoints in time order within a bound,
// thinning them by halves, and finds the last one at or before a time.

#include "app/replay_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace depthpane::testing {
namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000;

app::ReplayCheckpoint checkpoint_at(std::uint64_t time_ns) {
  app::ReplayCheckpoint checkpoint;
  checkpoint.pipeline.position_ns = time_ns;
  return checkpoint;
}

TEST(ReplayIndex, FindsTheLastCheckpointAtOrBeforeATime) {
  app::ReplayIndex index(50, std::make_shared<app::HistoryKeeper>());
  EXPECT_EQ(index.latest_at(0), nullptr);
  for (std::uint64_t second : {0, 25, 50})
    index.add(checkpoint_at(second * kSecondNs));
  struct Case {
    std::uint64_t time_ns;
    std::uint64_t found_ns;
  };
  for (const auto& c :
       {Case{0, 0}, Case{25 * kSecondNs - 1, 0}, Case{25 * kSecondNs, 25 * kSecondNs},
        Case{49 * kSecondNs, 25 * kSecondNs}, Case{3600 * kSecondNs, 50 * kSecondNs}}) {
    auto found = index.latest_at(c.time_ns);
    ASSERT_NE(found, nullptr) << c.time_ns;
    EXPECT_EQ(found->position_ns(), c.found_ns) << c.time_ns;
  }
}

TEST(ReplayIndex, BeyondItsBoundEveryOtherCheckpointGoesAndTheSpacingDoubles) {
  app::ReplayIndex index(50, std::make_shared<app::HistoryKeeper>());
  // A reading that could take one every second, over as long as 4.5 times
  // the bound at the first spacing: thinned three times.
  const std::uint64_t first_spacing_s = app::ReplayIndex::kFirstSpacingNs / kSecondNs;
  const std::uint64_t seconds = first_spacing_s * app::ReplayIndex::kMostCheckpoints * 9 / 2;
  for (std::uint64_t second = 0; second < seconds; ++second)
    if (index.wants_checkpoint_at(second * kSecondNs))
      index.add(checkpoint_at(second * kSecondNs));
  EXPECT_LE(index.checkpoint_count(), app::ReplayIndex::kMostCheckpoints);
  EXPECT_GT(index.checkpoint_count(), app::ReplayIndex::kMostCheckpoints / 2);
  // Evenly spread from the first to the newest: every time lies less than
  // the spacing after the checkpoint found for it.
  EXPECT_EQ(index.latest_at(0)->position_ns(), 0u);
  const std::uint64_t spacing_ns = 8 * app::ReplayIndex::kFirstSpacingNs;
  for (std::uint64_t t = 0; t < seconds * kSecondNs; t += kSecondNs / 2) {
    auto found = index.latest_at(t);
    ASSERT_NE(found, nullptr);
    ASSERT_LE(found->position_ns(), t);
    ASSERT_LT(t - found->position_ns(), spacing_ns) << t;
  }
}

}  // namespace
}  // namespace depthpane::testing
