/*
 * Plays the synthetic market's streams into client-side books and checks that these stay equal to
 * the market's own snapshot. StrictBook takes the changes directly and asserts what each one
 * claims, while ViewerBook takes them through MessagePack and back, so that the encoders are
 * tested along with the market. A book has to be given the snapshot before any later change, since
 * changes refer to positions it already holds. play_live also gathers figures over many markets,
 * which are then held to broad limits. The remaining tests pin repeatability, company data, the
 * LULD band and the encoded messages themselves.
 */
#include "relay/market.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "relay/encode.hpp"

namespace depthpane::relay {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;

// from_msgpack throws on malformed bytes and on bytes left over after the value, so either one
// fails the test that decodes them.
Json decode(const std::string& bytes) {
  return Json::from_msgpack(bytes);
}

constexpr std::size_t kMinLevels = SyntheticMarket::kMinLevels;
constexpr std::size_t kMaxLevels = SyntheticMarket::kMaxLevels;
constexpr std::size_t kMaxRowsPerLevel = SyntheticMarket::kMaxRowsPerLevel;

// Markets of several symbols and seeds, cheap and dear ones among them.
std::vector<std::pair<std::uint64_t, std::string>> markets(int count) {
  // Seeds run from 1 and the symbols repeat after six, so 24 markets are four different seeds for
  // each symbol and no pair occurs twice.
  static const std::array<std::string, 6> symbols{"AAPL", "ABAT", "MSFT", "QQQ", "TSLA", "ZZZQ"};
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (int i = 0; i < count; ++i)
    out.emplace_back(static_cast<std::uint64_t>(i + 1), symbols[static_cast<std::size_t>(i) % 6]);
  return out;
}

// The book a client builds from the market's depth changes, rows keyed by
// position, with the checks that the changes mean what the client takes them
// for: an insert lands on a free position, an update or a delete on a held
// one, a row keeps its price and venue, a venue quotes a level once. Levels
// are kept by price alongside, so that the per-message checks stay cheap.
class StrictBook {
 public:
  struct Row {
    Ticks price = 0;
    std::int64_t size = 0;
    std::uint8_t exchange = 0;
    bool operator==(const Row&) const = default;
    // Lets a failed comparison of two books print its rows in readable form.
    friend std::ostream& operator<<(std::ostream& out, const Row& row) {
      return out << row.size << " at " << row.price << " on " << exchange_name(row.exchange);
    }
  };
  using Rows = std::map<std::int32_t, Row>;

  // A failed ASSERT returns from this function only. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE, or they would go on with a book that missed a change.
  void apply(const DepthChange& change) {
    Rows& rows = change.bid ? bids_ : asks_;
    auto& levels = change.bid ? bid_levels_ : ask_levels_;
    const auto found = rows.find(change.position);
    switch (change.operation) {
      case DepthOp::insert:
        ASSERT_EQ(found, rows.end()) << "insert at occupied position " << change.position;
        ASSERT_GE(change.position, 0);
        ASSERT_LT(change.position, static_cast<std::int32_t>(kMaxLevels * kMaxRowsPerLevel));
        // The index creates the level when this is its first row. The insertion reports false if
        // the venue already quotes this price.
        ASSERT_TRUE(levels[change.price].insert(change.exchange).second)
            << "one venue twice at " << change.price;
        rows[change.position] = {change.price, change.size, change.exchange};
        break;
      case DepthOp::update:
        ASSERT_NE(found, rows.end()) << "update of empty position " << change.position;
        ASSERT_EQ(found->second.price, change.price) << "a row never changes price";
        ASSERT_EQ(found->second.exchange, change.exchange) << "a row never changes venue";
        found->second.size = change.size;
        break;
      case DepthOp::remove: {
        ASSERT_NE(found, rows.end()) << "delete of empty position " << change.position;
        // The level is found by the price of the row that is held, not by the one in the message,
        // so the two views of the book stay in step.
        auto level = levels.find(found->second.price);
        level->second.erase(found->second.exchange);
        // An empty level must not stay behind: the best prices and the level counts are read from
        // the keys of this map.
        if (level->second.empty())
          levels.erase(level);
        rows.erase(found);
        break;
      }
    }
    // This holds for deletes as well, which carry a size too and not zero.
    ASSERT_GT(change.size, 0);
    ASSERT_EQ(change.size % 100, 0) << "round lots";
  }

  // What must hold between any two messages once the snapshot is in.
  void check(const LuldBand& band) const {
    // The counts come first, because the best prices below are read from the ends of these maps
    // and need a level to be there.
    for (const auto* levels : {&bid_levels_, &ask_levels_}) {
      ASSERT_GE(levels->size(), kMinLevels);
      ASSERT_LE(levels->size(), kMaxLevels);
      for (const auto& [price, venues] : *levels)
        ASSERT_LE(venues.size(), kMaxRowsPerLevel);
    }
    ASSERT_LT(best_bid(), best_ask()) << "crossed or locked book";
    // The lowest bid and the highest ask are the outermost prices, so testing these two covers the
    // rows between them.
    ASSERT_GT(to_price(bid_levels_.begin()->first), band.limit_down()) << "below the LULD band";
    ASSERT_LT(to_price(ask_levels_.rbegin()->first), band.limit_up()) << "above the LULD band";
  }

  // The map is sorted by rising price, so the best bid is its last key and the best ask its first.
  // Both calls need a side that is not empty.
  Ticks best_bid() const { return bid_levels_.rbegin()->first; }
  Ticks best_ask() const { return ask_levels_.begin()->first; }
  const Rows& rows(bool bid) const { return bid ? bids_ : asks_; }

  // Venues per level, from the touch outward.
  std::vector<std::size_t> venues_per_level(bool bid) const {
    std::vector<std::size_t> out;
    const auto& levels = bid ? bid_levels_ : ask_levels_;
    for (const auto& [price, venues] : levels)
      out.push_back(venues.size());
    // Bids were collected from the lowest price up, which is from the far end towards the touch.
    if (bid)
      std::reverse(out.begin(), out.end());
    return out;
  }

  // How many levels lie between the touch and this price.
  std::size_t depth_of(bool bid, Ticks price) const {
    const auto& levels = bid ? bid_levels_ : ask_levels_;
    // Counts the levels strictly better than the price, which need not be in the book itself, as
    // after a delete. With bids at 100, 101 and 102, the price 101 has a depth of 1.
    return bid ? static_cast<std::size_t>(std::distance(levels.upper_bound(price), levels.end()))
               : static_cast<std::size_t>(std::distance(levels.begin(), levels.lower_bound(price)));
  }

 private:
  Rows bids_;
  Rows asks_;
  std::map<Ticks, std::set<std::uint8_t>> bid_levels_;
  std::map<Ticks, std::set<std::uint8_t>> ask_levels_;
};

// The market's own book, from its snapshot.
StrictBook::Rows market_rows(const SyntheticMarket& market, bool bid) {
  // Keyed by position, so the order of the rows in the snapshot does not matter, while a row held
  // at another position does count as a difference.
  StrictBook::Rows rows;
  for (const auto& row : market.snapshot())
    if (row.bid == bid)
      rows[row.position] = {row.price, row.size, row.exchange};
  return rows;
}

void expect_same_book(const StrictBook& book, const SyntheticMarket& market) {
  for (const bool bid : {true, false})
    ASSERT_EQ(book.rows(bid), market_rows(market, bid)) << (bid ? "bids" : "asks");
}

// The band the LULD endpoint serves alongside; the relay moves it every few
// seconds, about once per this many market steps.
constexpr int kStepsPerBand = 1500;

std::string encoded(const MarketEvent& event) {
  std::string out;
  // The sequence number, symbol and time are fixed, so two results differ only where the events
  // do. The last branch takes whatever alternative remains and compiles only if that has a
  // message.
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, DepthChange>)
          encode_depth(out, 1, "X", e);
        else if constexpr (std::is_same_v<T, TradePrint>)
          encode_trade(out, 1, "X", e, "");
        else if constexpr (std::is_same_v<T, VolumeUpdate>)
          encode_rt_volume(out, 1, "X", e);
        else
          encode_depth_status(out, 1, "X", e.message);
      },
      event);
  return out;
}

// What a stream of many markets looked like.
struct StreamShape {
  std::size_t steps = 0, inside_moves = 0;
  std::size_t inserts = 0, updates = 0, removes = 0, notes = 0;
  std::size_t updates_near_touch = 0;  // within the first five levels
  std::size_t bursts = 0, prints = 0;
  // Starts far above the number of prints allowed in a burst, so that the first burst replaces it.
  std::size_t min_prints = 1000, max_prints = 0;
  std::size_t levels_seen = 0, levels_with_several_venues = 0;
  double size_near = 0, size_far = 0;  // summed over rows in levels 0-4 and 20 on
  std::size_t rows_near = 0, rows_far = 0;
  std::set<std::uint8_t> venues;

  void sample(const StrictBook& book) {
    for (const bool bid : {true, false}) {
      for (const auto count : book.venues_per_level(bid)) {
        ++levels_seen;
        // The comparison adds 0 or 1.
        levels_with_several_venues += count >= 2;
      }
      for (const auto& [position, row] : book.rows(bid)) {
        const auto depth = book.depth_of(bid, row.price);
        // Levels 5 to 19 go into neither sum, which keeps a clear distance between the near and
        // the far group.
        if (depth < 5) {
          size_near += static_cast<double>(row.size);
          ++rows_near;
        } else if (depth >= 20) {
          size_far += static_cast<double>(row.size);
          ++rows_far;
        }
      }
    }
  }
};

// Plays one market's live stream into a strict book for `steps` steps,
// checking every message on the way; adds what it saw to `shape`.
void play_live(std::uint64_t seed, const std::string& symbol, int steps, StreamShape& shape) {
  SCOPED_TRACE(testing::Message() << "seed " << seed << " " << symbol);
  SyntheticMarket market(seed, symbol);
  // Built from the same seed and symbol as the market, since the band has to lie around the same
  // reference price.
  LuldBand band(seed, symbol);
  StrictBook book;
  for (const auto& row : market.snapshot())
    ASSERT_NO_FATAL_FAILURE(book.apply(row));
  // The book is checked only now, because it has too few levels while the snapshot is still going
  // in.
  ASSERT_NO_FATAL_FAILURE(book.check(band));

  // The market may start with volume already traded, so its own total is the base to which the
  // prints are added.
  double volume = market.volume().total_volume;
  Ticks best_bid = book.best_bid(), best_ask = book.best_ask();
  std::vector<MarketEvent> events;
  for (int step = 0; step < steps; ++step) {
    // This is true at step 0 as well: the book has to fit the band both as it was built and after
    // its first move.
    if (step % kStepsPerBand == 0)
      band.advance();
    // Without this the events of earlier steps could be applied a second time.
    events.clear();
    market.next(events);
    std::size_t prints = 0;
    // A trade comes in a fixed order: the print, then the change it makes to the book, then the
    // volume update. These two variables follow one trade through it, and the next print may come
    // only after the volume update has cleared the first.
    std::optional<TradePrint> print;  // the latest, until its volume update
    bool print_took = false;          // the latest print's own book change came
    for (const auto& event : events) {
      // Taken before the event is applied, since a print is judged by the touch it met and a
      // change by how far it moved the touch.
      const Ticks bid_before = book.best_bid(), ask_before = book.best_ask();
      if (const auto* trade = std::get_if<TradePrint>(&event)) {
        ASSERT_FALSE(print.has_value()) << "a print without its volume update at step " << step;
        ASSERT_TRUE(trade->price == bid_before || trade->price == ask_before)
            << "a print away from the touch at step " << step;
        ASSERT_GT(trade->size, 0);
        print = *trade;
        print_took = false;
        ++prints;
      } else if (const auto* change = std::get_if<DepthChange>(&event)) {
        ASSERT_NO_FATAL_FAILURE(book.apply(*change)) << "at step " << step;
        ASSERT_NO_FATAL_FAILURE(book.check(band)) << "at step " << step;
        // While a print is open, a change at its price has to come from the venue it named.
        // Changes at other prices may come in between and do not count as the print's own.
        if (print && change->price == print->price) {
          ASSERT_EQ(change->exchange, print->exchange) << "a print takes from its own row";
          print_took = true;
        }
        // Only changes before the first print of the step are held to this. A trade may empty the
        // best level, and the next one can be more than a cent away.
        if (prints == 0) {
          // Outside trades the inside moves a cent at a time.
          ASSERT_LE(std::abs(book.best_bid() - bid_before), 1) << "at step " << step;
          ASSERT_LE(std::abs(book.best_ask() - ask_before), 1) << "at step " << step;
        }
        shape.venues.insert(change->exchange);
        shape.inserts += change->operation == DepthOp::insert;
        shape.removes += change->operation == DepthOp::remove;
        if (change->operation == DepthOp::update) {
          ++shape.updates;
          // The depth is measured after the change was applied. An update moves no level, so the
          // result is the same as before it.
          shape.updates_near_touch += book.depth_of(change->bid, change->price) < 5;
        }
      } else if (const auto* v = std::get_if<VolumeUpdate>(&event)) {
        ASSERT_TRUE(print.has_value()) << "volume moves only with a trade";
        ASSERT_TRUE(print_took) << "the volume update follows the print's book change";
        // The test keeps its own sum of the print sizes and compares it with the market's total,
        // so a trade that was left out or counted twice shows at the next update.
        volume += static_cast<double>(print->size);
        ASSERT_DOUBLE_EQ(v->total_volume, volume);
        ASSERT_GT(v->vwap, 0.0);
        print.reset();
      } else {
        ++shape.notes;
      }
    }
    // A trade has to be complete within its step; print is a local variable of the loop and would
    // otherwise be lost unnoticed.
    ASSERT_FALSE(print.has_value()) << "a print without its volume update at step " << step;
    // A burst is a step with at least one print, so steps without trades do not pull the minimum
    // down to zero.
    if (prints > 0) {
      ++shape.bursts;
      shape.prints += prints;
      shape.min_prints = std::min(shape.min_prints, prints);
      shape.max_prints = std::max(shape.max_prints, prints);
    }
    // Compares the ends of two steps in a row. A touch that moves and comes back within one step
    // counts as unmoved, and moves on both sides in one step count once.
    shape.inside_moves += book.best_bid() != best_bid || book.best_ask() != best_ask;
    best_bid = book.best_bid();
    best_ask = book.best_ask();
    ++shape.steps;
    // The full comparison rebuilds both sides from a snapshot, which is too slow for every step.
    // Over 25000 steps it runs 50 times, the first time at step 0, and once more after the loop.
    if (step % 500 == 0) {
      shape.sample(book);
      ASSERT_NO_FATAL_FAILURE(expect_same_book(book, market)) << "at step " << step;
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_same_book(book, market));
}

TEST(SyntheticMarket, LiveStreamsKeepTheClientsBookEqualToTheMarketsAndBelievable) {
  StreamShape shape;
  for (const auto& [seed, symbol] : markets(24))
    ASSERT_NO_FATAL_FAILURE(play_live(seed, symbol, 25000, shape));

  // Now and then: every few hundred steps, a couple of times a second at the
  // default rate.
  const auto moves_per_step =
      static_cast<double>(shape.inside_moves) / static_cast<double>(shape.steps);
  // The limits stand for one move in 500 steps and one in 50. Over the 600000 steps played here,
  // that is between 1200 and 12000 moves.
  EXPECT_GT(moves_per_step, 0.002);
  EXPECT_LT(moves_per_step, 0.02);

  const auto depth = static_cast<double>(shape.inserts + shape.updates + shape.removes);
  // Measured against depth changes alone; trades, volume updates and notes are not in the divisor.
  EXPECT_GT(static_cast<double>(shape.updates) / depth, 0.5) << "mostly size updates";
  EXPECT_GT(static_cast<double>(shape.updates_near_touch) / static_cast<double>(shape.updates), 0.5)
      << "updates land mostly near the touch";
  EXPECT_GT(static_cast<double>(shape.inserts) / depth, 0.1);
  EXPECT_GT(static_cast<double>(shape.removes) / depth, 0.1);
  EXPECT_GT(shape.notes, 0u);

  EXPECT_GT(shape.bursts, 1000u);
  // The minimum and maximum hold for single bursts, the average below for them together: a stream
  // of nothing but twos would pass these two lines and fail there.
  EXPECT_GE(shape.min_prints, 2u) << "trades come in bursts";
  EXPECT_LE(shape.max_prints, 6u);
  EXPECT_GT(static_cast<double>(shape.prints) / static_cast<double>(shape.bursts), 3.0);

  EXPECT_GT(static_cast<double>(shape.levels_with_several_venues) /
                static_cast<double>(shape.levels_seen),
            0.6)
      << "most levels are quoted by several venues";
  // Compares the mean size per row, not the sums, since the two groups do not have the same number
  // of rows.
  EXPECT_GT(shape.size_far / static_cast<double>(shape.rows_far),
            2.0 * shape.size_near / static_cast<double>(shape.rows_near))
      << "sizes grow away from the touch";
  // Exchange 0 is the one with the empty name, and it is counted here along with the eight named
  // ones.
  EXPECT_EQ(shape.venues.size(), 9u) << "eight venues and rows without one";
}

TEST(SyntheticMarket, TheCheapestMarketStaysInsideItsLuldBandForHours) {
  // The band is a few percent wide; the cheaper the stock, the fewer cents
  // that leaves the book to wander. A million steps is about an hour at the
  // default rate.
  std::pair<std::uint64_t, std::string> cheapest;
  // Starts at the largest value, so the first market is always taken. Only the reference prices
  // are compared here; no stream is played until the cheapest is known.
  Ticks lowest = std::numeric_limits<Ticks>::max();
  for (const auto& market : markets(300)) {
    const Ticks reference = SyntheticMarket(market.first, market.second).reference_price();
    if (reference < lowest) {
      lowest = reference;
      cheapest = market;
    }
  }
  // Prices are in cents. Should no market be this cheap, the long run below would no longer try
  // the narrow band it is meant for, so the test stops here.
  ASSERT_LT(lowest, 2500) << "some market trades below $25";
  StreamShape shape;
  // The band moves 667 times in this run, at step 0 and then every 1500 steps. The figures in
  // shape are not looked at; the checks inside play_live are the test.
  ASSERT_NO_FATAL_FAILURE(play_live(cheapest.first, cheapest.second, 1'000'000, shape));
}

TEST(SyntheticMarket, DepthOnlyStreamsKeepTheClientsBookEqualToTheMarkets) {
  for (const auto& [seed, symbol] : markets(12)) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " " << symbol);
    SyntheticMarket market(seed, symbol);
    // The band is never advanced here, so the book has to stay within its first limits for all
    // 40000 steps.
    const LuldBand band(seed, symbol);
    StrictBook book;
    for (const auto& row : market.snapshot())
      ASSERT_NO_FATAL_FAILURE(book.apply(row));
    for (int step = 0; step < 40000; ++step) {
      // One change per call and no prints, so the book has to be valid after each single change,
      // without a trade to explain a gap.
      ASSERT_NO_FATAL_FAILURE(book.apply(market.next_depth())) << "at step " << step;
      ASSERT_NO_FATAL_FAILURE(book.check(band)) << "at step " << step;
    }
    ASSERT_NO_FATAL_FAILURE(expect_same_book(book, market));
  }
}

// The viewer's side of the wire: messages decoded from MessagePack, rows
// stored by position the way the client's book stores them (an insert or
// update with size 0 removes, an insert at a held position replaces), then
// aggregated by price as the ladder shows them: price key round(price *
// 10000), one entry per row.
class ViewerBook {
 public:
  // Messages of other types leave the book alone. A snapshot is written over the rows that are
  // held and does not clear them first, which is enough here, where it arrives once and into an
  // empty book.
  void apply(const Json& message) {
    if (message["type"] == "snapshot") {
      for (const char* list : {"bids", "asks"})
        for (const auto& entry : message[list])
          store(entry, 0);
    } else if (message["type"] == "depth") {
      store(message, message["operation"].get<int>());
    }
  }

  struct Level {
    std::int64_t total_size = 0;
    // A multiset keeps one entry per row, so two rows of the same venue at one price, or two
    // without a venue, do not merge into one.
    std::multiset<std::string> exchanges;
    bool operator==(const Level&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Level& level) {
      out << level.total_size << " from";
      for (const auto& exchange : level.exchanges)
        out << " '" << exchange << "'";
      return out;
    }
  };
  std::map<std::int64_t, Level> aggregated(bool bid) const {
    std::map<std::int64_t, Level> levels;
    for (const auto& [position, row] : bid ? bids_ : asks_) {
      // Rounding to an integer key brings rows of one price together in spite of binary fractions:
      // 101.25 becomes 1012500.
      Level& level = levels[std::llround(row.price * 10000.0)];
      level.total_size += row.size;
      level.exchanges.insert(row.exchange);
    }
    return levels;
  }

 private:
  struct Row {
    double price = 0;
    std::int64_t size = 0;
    std::string exchange;
  };
  void store(const Json& row, int operation) {
    auto& side = row["side"] == "bid" ? bids_ : asks_;
    const auto position = row["position"].get<std::int32_t>();
    const auto size = row["size"].get<std::int64_t>();
    // Operation 2 is a delete. Insert and update both end in the assignment below, whether or not
    // the position was held, so this book forgives what StrictBook would reject.
    if (operation == 2 || size == 0)
      side.erase(position);
    else
      side[position] = {row["price"].get<double>(), size, row["exchange"].get<std::string>()};
  }
  std::map<std::int32_t, Row> bids_;
  std::map<std::int32_t, Row> asks_;
};

std::map<std::int64_t, ViewerBook::Level> market_levels(const SyntheticMarket& market, bool bid) {
  std::map<std::int64_t, ViewerBook::Level> levels;
  for (const auto& row : market.snapshot()) {
    if (row.bid != bid)
      continue;
    // A price in cents times 100 gives the key the viewer reaches from the decoded double: 10125
    // becomes 1012500.
    auto& level = levels[row.price * 100];
    level.total_size += row.size;
    level.exchanges.insert(std::string(exchange_name(row.exchange)));
  }
  return levels;
}

TEST(SyntheticMarket, TheViewersLadderHoldsAtLeast25LevelsASideOfSeveralVenues) {
  for (const auto& [seed, symbol] : markets(24)) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << " " << symbol);
    SyntheticMarket market(seed, symbol);
    ViewerBook book;
    std::string bytes;
    encode_snapshot(bytes, 1, symbol, market.snapshot());
    book.apply(decode(bytes));
    std::vector<MarketEvent> events;
    for (int step = 0; step < 2000; ++step) {
      events.clear();
      market.next(events);
      // The seq is 1 in each of these messages, which does no harm because this book does not look
      // at it.
      for (const auto& event : events)
        book.apply(decode(encoded(event)));
    }
    for (const bool bid : {true, false}) {
      const auto levels = book.aggregated(bid);
      ASSERT_EQ(levels, market_levels(market, bid)) << (bid ? "bids" : "asks");
      EXPECT_GE(levels.size(), kMinLevels);
      EXPECT_LE(levels.size(), kMaxLevels);
      std::size_t several = 0;
      for (const auto& [key, level] : levels)
        several += level.exchanges.size() >= 2;
      // Doubling the count avoids a division: with 25 levels, at least 13 need two rows or more.
      EXPECT_GT(several * 2, levels.size()) << "most levels show several venues";
    }
  }
}

TEST(SyntheticMarket, SameSeedAndSymbolGiveTheSameStream) {
  // Compares encoded bytes, so a difference in any encoded field shows, in the snapshot as well as
  // in the 2000 steps after it.
  auto stream = [](std::uint64_t seed, const std::string& symbol) {
    SyntheticMarket market(seed, symbol);
    std::vector<std::string> out;
    for (const auto& row : market.snapshot())
      out.push_back(encoded(row));
    std::vector<MarketEvent> events;
    for (int i = 0; i < 2000; ++i)
      market.next(events);
    for (const auto& e : events)
      out.push_back(encoded(e));
    return out;
  };
  EXPECT_EQ(stream(1, "AAPL"), stream(1, "AAPL"));
  // Changing the seed alone or the symbol alone has to change the stream, so both must feed the
  // generator.
  EXPECT_NE(stream(1, "AAPL"), stream(2, "AAPL"));
  EXPECT_NE(stream(1, "AAPL"), stream(1, "MSFT"));
}

TEST(SyntheticMarket, CompanyInfoAndLuldBandAroundTheReference) {
  EXPECT_EQ(SyntheticMarket(1, "AAPL").company().long_name, "Apple Inc");
  const auto other = SyntheticMarket(1, "ZZZQ").company();
  // A symbol with no entry of its own gets a name made from the symbol; its industry and category
  // only have to be filled in.
  EXPECT_EQ(other.long_name, "ZZZQ Holdings Inc");
  EXPECT_FALSE(other.industry.empty());
  EXPECT_FALSE(other.category.empty());

  for (const std::string symbol : {"AAPL", "MSFT", "TSLA", "QQQ"}) {
    SyntheticMarket market(5, symbol);
    LuldBand band(5, symbol);
    const double reference = to_price(market.reference_price());
    for (int i = 0; i < 1000; ++i) {
      // The limits stay more than 3% away from the reference on both sides, through the moves of
      // the band. They need not be symmetric: the two distances may differ by up to 3% of the
      // reference. For a reference of 100, limits of 95 and 106 pass, with distances of 5 and 6.
      ASSERT_LT(band.limit_down(), reference * 0.97) << symbol;
      ASSERT_GT(band.limit_up(), reference * 1.03) << symbol;
      ASSERT_NEAR(band.limit_up() - reference, reference - band.limit_down(), reference * 0.03);
      band.advance();
    }
    EXPECT_EQ(band.indicator(), "A");
  }
}

TEST(Encode, MarketMessagesCarrySeqTypeAndTheirFields) {
  std::string out;
  // The values in braces are position, operation, side, price in cents, size and exchange; false
  // stands for the ask side. Comparing decoded objects ignores the order of the members, so this
  // test does not fix it.
  encode_depth(out, 42, "AAPL", {3, DepthOp::remove, false, 10125, 300, 1});
  EXPECT_EQ(decode(out), Json::parse(R"({"seq":42,"type":"depth","symbol":"AAPL","position":3,
      "operation":2,"side":"ask","price":101.25,"size":300,"exchange":"NSDQ"})"));

  out.clear();
  // Exchange 0 is written as an empty string and not left out, so the member is there for the
  // client to read.
  encode_trade(out, 43, "AAPL", {10125, 200, 0}, "09:30:01");
  EXPECT_EQ(decode(out), Json::parse(R"({"seq":43,"type":"trade","symbol":"AAPL",
      "time":"09:30:01","price":101.25,"size":200,"exchange":""})"));

  out.clear();
  encode_rt_volume(out, 44, "AAPL", {1234500.0, 101.5});
  // The total is passed as a double and expected as an integer. That works because the JSON
  // library compares numbers by value across the two kinds.
  EXPECT_EQ(decode(out), Json::parse(R"({"seq":44,"type":"rt_volume","symbol":"AAPL",
      "total_volume":1234500,"vwap":101.5})"));

  out.clear();
  encode_contract_info(out, 45, "AAPL", {"Apple Inc", "Technology", "Computers"});
  EXPECT_EQ(decode(out), Json::parse(R"({"seq":45,"type":"contract_info","symbol":"AAPL",
      "long_name":"Apple Inc","industry":"Technology","category":"Computers"})"));

  out.clear();
  // The side flag decides the list a row goes into, and its position is carried over unchanged:
  // the only ask keeps position 1 and is not numbered anew from 0. The operation is not part of an
  // entry.
  encode_snapshot(
      out, 46, "AAPL",
      {{0, DepthOp::insert, true, 10100, 500, 2}, {1, DepthOp::insert, false, 10102, 100, 0}});
  EXPECT_EQ(decode(out), Json::parse(R"({"seq":46,"type":"snapshot","symbol":"AAPL",
      "bids":[{"position":0,"side":"bid","price":101.0,"size":500,"exchange":"ARCA"}],
      "asks":[{"position":1,"side":"ask","price":101.02,"size":100,"exchange":""}]})"));

  out.clear();
  encode_depth_status(out, 47, "AAPL", "ok");
  EXPECT_EQ(decode(out),
            Json::parse(R"({"seq":47,"type":"depth_status","symbol":"AAPL","message":"ok"})"));
}

TEST(Encode, ScriptedObjectsKeepOrderAndUseTheSmallestIntegerFormats) {
  using OJson = nlohmann::ordered_json;
  std::string out;
  // The ordered JSON type keeps the members as written, so the bytes can be compared one by one.
  // The object has eight members and no seq, so the 7 is put in front as a ninth.
  encode_json_message(
      out,
      OJson::parse(
          R"({"type":0,"size":100.0,"n":-1,"big":18446744073709551615,"s":"é","nil":null,"t":true,"arr":[1,2]})"),
      7);
  // The literals are split before "big" and "arr" because b and a are hex digits and would be
  // drawn into the escape. The s suffix covers the joined literal and keeps its zero bytes.
  const std::string expected =
      "\x89"s                                         // map of 9: seq first
      "\xa3seq\x07"                                   // automatic seq as positive fixint
      "\xa4type\x00"                                  // fixint 0
      "\xa4size\xcb\x40\x59\x00\x00\x00\x00\x00\x00"  // float 64, not an integer
      "\xa1n\xff"                                     // negative fixint
      "\xa3"
      "big\xcf\xff\xff\xff\xff\xff\xff\xff\xff"  // uint 64
      "\xa1s\xa2\xc3\xa9"
      "\xa3nil\xc0"
      "\xa1t\xc3"
      "\xa3"
      "arr\x92\x01\x02";
  EXPECT_EQ(out, std::string(expected.data(), expected.size()));

  out.clear();
  // An object with a seq of its own keeps it, in its own place and even when negative; the 7 goes
  // unused. 0xfb is -5 in a single byte.
  encode_json_message(out, OJson::parse(R"({"type":"trade","seq":-5})"), 7);
  EXPECT_EQ(out, "\x82\xa4type\xa5trade\xa3seq\xfb"s);  // as written

  out.clear();
  encode_json_message(out, OJson::parse(R"([1,"a"])"), 7);
  // The four bytes are an array of two, the integer 1, a string of length one and its letter.
  EXPECT_EQ(out, std::string("\x92\x01\xa1"
                             "a",
                             4));  // not an object: no seq
}

TEST(Encode, LuldBandText) {
  // Compared as text and not as parsed JSON, so the order of the members and the way the numbers
  // are written count as well.
  EXPECT_EQ(
      luld_band_text("AAPL", 105.25, 95.5, "A"),
      R"({"type":"Luld","data":{"symbol":"AAPL","limit_up":105.25,"limit_down":95.5,"indicator":"A"}})");
}

}  // namespace
}  // namespace depthpane::relay
