/*
 * Feeds series of sequence numbers to SequenceCheck and compares the gaps that observe returns
 * with the expected ones. The table gives each series a new checker, while the last test keeps one
 * checker across a reset.
 */
#include "feed/sequence_check.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace depthpane::feed {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct Case {
  const char* name;
  std::vector<std::uint64_t> seqs;
  // Each gap holds the count of missing numbers, the reference and the number that arrived: 9
  // after 6 gives {2, 6, 9}, as 7 and 8 are missing.
  std::vector<SequenceGap> gaps;
};

class SequenceCheckCases : public ::testing::TestWithParam<Case> {};

TEST_P(SequenceCheckCases, ReportsExactlyTheGaps) {
  SequenceCheck check;
  std::vector<SequenceGap> gaps;
  for (auto seq : GetParam().seqs)
    if (auto gap = check.observe(seq))
      gaps.push_back(*gap);
  EXPECT_EQ(gaps, GetParam().gaps);
}

// The generator turns the case names into test names, so they must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, SequenceCheckCases,
    ::testing::Values(Case{"consecutive", {1, 2, 3, 4}, {}}, Case{"gap", {5, 6, 9}, {{2, 6, 9}}},
                      Case{"two_gaps", {1, 3, 10}, {{1, 1, 3}, {6, 3, 10}}},
                      Case{"repeat_and_regression_move_the_reference", {7, 7, 3, 4}, {}},
                      Case{"regression_then_gap_from_the_new_reference", {10, 3, 6}, {{2, 3, 6}}},
                      Case{"zero_clears_the_reference", {5, 0, 9, 10}, {}},
                      Case{"first_number_is_never_a_gap", {1000}, {}},
                      Case{"largest_number_accepted", {1, kMax}, {{kMax - 2, 1, kMax}}},
                      // A reference at the very top must not wrap into a gap for what follows.
                      Case{"after_the_largest_number", {kMax, 5, 6}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SequenceCheck, ResetForgetsTheReference) {
  SequenceCheck check;
  EXPECT_FALSE(check.observe(40));
  // Without this, 100 would be compared with 40 and reported as a gap.
  check.reset();
  EXPECT_FALSE(check.observe(100)) << "the first message after a reconnection is never a gap";
  EXPECT_EQ(check.observe(103), (SequenceGap{2, 100, 103}));
}

}  // namespace
}  // namespace depthpane::feed
