// The JSON text of a depth-update, as the core writes it ten times a second:
// a ladder of `depth` levels a side, three exchanges a level.
#include <benchmark/benchmark.h>

#include <string>

#include "page_protocol/emit.hpp"
#include "page_protocol/payloads.hpp"

namespace {

using namespace depthpane;

// Builds one depth-update from fixed arithmetic and times only its conversion to text, at 15 and
// 50 levels a side. With nothing random in the input, runs at the same depth convert the same
// values.
constexpr const char* kExchanges[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX"};

std::vector<book::AggregatedLevel> side(int depth, double best, double step) {
  std::vector<book::AggregatedLevel> levels;
  for (int i = 0; i < depth; ++i) {
    book::AggregatedLevel level;
    level.price = best + step * i;
    for (int e = 0; e < 3; ++e) {
      // Sizes run from 100 to 1700: level 2 gets 1500, 100 and 400, a total of 2000.
      const std::int64_t size = 100 * (1 + (i * 7 + e * 3) % 17);
      // Three neighbours in the list, wrapping at its end, so a level never repeats an exchange;
      // the 6 must match the list's length.
      level.exchanges.emplace_back(kExchanges[(i + e) % 6], size);
      level.total_size += size;
    }
    levels.push_back(std::move(level));
  }
  return levels;
}

app::DepthUpdatePayload payload(int depth) {
  return {.bids = side(depth, 237.25, -0.01),
          .asks = side(depth, 237.26, 0.01),
          .spread = 0.01,
          .best_bid = 237.25,
          .best_ask = 237.26,
          .update_count = 1852,
          .pressure = 0.92,
          .pressure_z = 0.05,
          .cumulative_delta = 0.3,
          .upticks = 3,
          .downticks = 3,
          .total_volume = 4.9e6,
          .vwap = 237.22};
}

void BM_DepthUpdateText(benchmark::State& state) {
  const auto update = payload(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = app::event_text(update);
    bytes += text.size();
    // Keeps the compiler from dropping the text as unused.
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DepthUpdateText)->Arg(15)->Arg(50);

}  // namespace

BENCHMARK_MAIN();
