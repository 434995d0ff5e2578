#include "relay/market.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

namespace depthpane::relay {
namespace {

constexpr std::array<std::string_view, 9> kExchanges{"",    "NSDQ", "ARCA", "EDGX", "BATS",
                                                     "IEX", "NYSE", "MEMX", "BYX"};

// Chances per step of the live market; at a few hundred messages a second
// this gives a couple of trade bursts a second and a status note every ten
// seconds or so.
constexpr double kStatusChance = 0.0003;
constexpr double kBurstChance = 0.007;
constexpr std::int64_t kMinPrints = 2;
constexpr std::int64_t kMaxPrints = 6;
// How hard the price leans back toward the reference: at 1% away, three
// moves in four go back.
constexpr double kLean = 25.0;
// Every cent is quoted this many levels deep, so that the inside moves a
// cent at a time.
constexpr int kSolidLevels = 10;
constexpr double kLoneCancelChance = 0.35;
// How readily a side quotes a level beyond its deepest one when it has its
// fewest levels, and cancels at its deepest one when it has its most: the
// number of levels wanders between the two.
constexpr double kDeepestQuoteChance = 0.03;
constexpr double kShedChance = 0.05;

// The mean lot count of a new row at this many levels from the touch.
double typical_lots(int depth_index) {
  return 2.0 + 0.5 * static_cast<double>(depth_index);
}

// Where a side stands between its fewest and most levels, 0 to 1.
double fullness(int levels) {
  return static_cast<double>(levels - SyntheticMarket::kMinLevels) /
         static_cast<double>(SyntheticMarket::kMaxLevels - SyntheticMarket::kMinLevels);
}

std::uint64_t mix(std::uint64_t seed, std::string_view symbol, std::uint64_t purpose) {
  return hash_text(symbol) ^ (seed * 0x9e3779b97f4a7c15ULL) ^ (purpose * 0xd1b54a32d192ed03ULL);
}

// Shared by the book and the LULD band, so that the band sits around the
// price the book trades at.
Ticks reference_for(std::uint64_t seed, std::string_view symbol) {
  Random random(mix(seed, symbol, 1));
  return random.between(2000, 40000);
}

struct KnownCompany {
  std::string_view symbol;
  CompanyInfo info;
};

const std::array<KnownCompany, 6>& known_companies() {
  static const std::array<KnownCompany, 6> table{{
      {"AAPL", {"Apple Inc", "Technology", "Computers"}},
      {"MSFT", {"Microsoft Corp", "Technology", "Software"}},
      {"NVDA", {"NVIDIA Corp", "Technology", "Semiconductors"}},
      {"TSLA", {"Tesla Inc", "Consumer, Cyclical", "Auto Manufacturers"}},
      {"AMZN", {"Amazon.com Inc", "Communications", "Internet"}},
      {"SPY", {"SPDR S&P 500 ETF Trust", "Funds", "Equity Fund"}},
  }};
  return table;
}

}  // namespace

std::string_view exchange_name(std::uint8_t exchange) {
  return exchange < kExchanges.size() ? kExchanges[exchange] : std::string_view{};
}

SyntheticMarket::SyntheticMarket(std::uint64_t seed, std::string symbol)
    : symbol_(std::move(symbol)),
      random_(mix(seed, symbol_, 2)),
      reference_(reference_for(seed, symbol_)) {
  bids_.bid = true;
  asks_.bid = false;
  const Ticks best_bid = reference_ - random_.between(0, 1);
  const Ticks best_ask = best_bid + (random_.chance(0.8) ? 1 : 2);
  for (Side* s : {&bids_, &asks_}) {
    const int levels = static_cast<int>(random_.between(kMinLevels + 5, kMaxLevels - 4));
    Ticks price = s->bid ? best_bid : best_ask;
    for (int i = 0; i < levels; ++i) {
      insert_level(*s, i, price);
      const double roll = random_.unit();
      const int rows = roll < 0.1 ? 1 : roll < 0.4 ? 2 : roll < 0.75 ? 3 : 4;
      for (int r = 1; r < rows; ++r)
        add_row(*s, i);
      // Every cent is quoted near the touch; further out a cent is skipped
      // now and then.
      const Ticks step = i >= kSolidLevels && random_.chance(0.15) ? 2 : 1;
      price += s->bid ? -step : step;
    }
  }
  total_volume_ = static_cast<double>(random_.between(2000, 50000) * 100);
  vwap_ = to_price(reference_ + random_.between(-20, 20));
}

CompanyInfo SyntheticMarket::company() const {
  for (const auto& known : known_companies())
    if (known.symbol == symbol_)
      return known.info;
  static constexpr std::array<std::string_view, 4> industries{"Financial", "Industrial",
                                                              "Consumer, Non-cyclical", "Energy"};
  static constexpr std::array<std::string_view, 4> categories{"Banks", "Machinery", "Retail",
                                                              "Oil&Gas"};
  const auto pick = hash_text(symbol_);
  return {fmt::format("{} Holdings Inc", symbol_), std::string(industries[pick % 4]),
          std::string(categories[(pick >> 8) % 4])};
}

Ticks SyntheticMarket::best_bid() const {
  return bids_.levels[0].price;
}

Ticks SyntheticMarket::best_ask() const {
  return asks_.levels[0].price;
}

std::vector<DepthChange> SyntheticMarket::snapshot() const {
  std::vector<DepthChange> rows;
  for (const Side* s : {&bids_, &asks_})
    for (int l = 0; l < s->count; ++l) {
      const Level& level = s->levels[l];
      for (int r = 0; r < level.count; ++r) {
        const Row& row = level.rows[r];
        rows.push_back(
            {row.position, DepthOp::insert, s->bid, level.price, row.size, row.exchange});
      }
    }
  return rows;
}

void SyntheticMarket::next(std::vector<MarketEvent>& out) {
  const double roll = random_.unit();
  if (roll < kStatusChance) {
    out.emplace_back(StatusNote{"Market depth updates flowing"});
    return;
  }
  if (roll < kStatusChance + kBurstChance) {
    trade_burst(out);
    return;
  }
  out.emplace_back(next_depth());
}

DepthChange SyntheticMarket::next_depth() {
  DepthChange change;
  // A wide spread draws quotes inside it quickly, as on a real book.
  const Ticks spread = best_ask() - best_bid();
  if (spread >= 2 && random_.chance(0.3 * static_cast<double>(spread - 1)) && try_improve(change))
    return change;
  const double roll = random_.unit();
  if (roll < 0.2 && try_add(change))
    return change;
  if (roll >= 0.2 && roll < 0.4 && try_remove(change))
    return change;
  return change_size();
}

std::int32_t SyntheticMarket::Positions::take() {
  for (int word = 0; word < kWords; ++word) {
    const int bit = std::countr_one(used_[word]);
    if (bit < 64) {
      used_[word] |= std::uint64_t{1} << bit;
      return word * 64 + bit;
    }
  }
  // A side holds at most kMaxLevels * kMaxRowsPerLevel rows, so a position
  // is always free.
  std::abort();
}

void SyntheticMarket::Positions::release(std::int32_t position) {
  used_[position / 64] &= ~(std::uint64_t{1} << (position % 64));
}

bool SyntheticMarket::mid_should_rise() {
  const double mid = static_cast<double>(best_bid() + best_ask()) / 2.0;
  const double deviation =
      (mid - static_cast<double>(reference_)) / static_cast<double>(reference_);
  return random_.chance(std::clamp(0.5 - deviation * kLean, 0.1, 0.9));
}

int SyntheticMarket::pick_level(const Side& s) {
  // Most of the activity is at the first few levels and it thins out with
  // depth: a uniform draw to the fourth power puts three picks in five on the
  // first five of 36 levels and one in seven beyond the twentieth. One draw
  // and no branch, since the firehose picks levels millions of times a
  // second.
  const double u = random_.unit();
  const double skewed = (u * u) * (u * u);
  return static_cast<int>(skewed * static_cast<double>(s.count));
}

std::uint8_t SyntheticMarket::pick_exchange(const Level& level) {
  // A venue quotes a level once. At most three of the nine are taken, so a
  // free one comes within a few draws.
  auto quoting = [&](std::uint8_t exchange) {
    for (int r = 0; r < level.count; ++r)
      if (level.rows[r].exchange == exchange)
        return true;
    return false;
  };
  for (;;) {
    const auto candidate = static_cast<std::uint8_t>(
        random_.chance(0.08) ? 0 : random_.between(1, kExchanges.size() - 1));
    if (!quoting(candidate))
      return candidate;
  }
}

std::int64_t SyntheticMarket::pick_size(int depth_index) {
  // Lot counts from one to three times the level's usual one, small ones
  // the most frequent (a squared uniform draw), and now and then a block.
  const double u = random_.unit();
  auto lots = 1 + static_cast<std::int64_t>(3.0 * typical_lots(depth_index) * u * u);
  if (random_.chance(0.03))
    lots *= random_.between(5, 10);
  return 100 * lots;
}

DepthChange SyntheticMarket::add_row(Side& s, int level_index) {
  Level& level = s.levels[level_index];
  Row& row = level.rows[level.count];
  row.exchange = pick_exchange(level);
  ++level.count;
  row.size = pick_size(level_index);
  row.position = s.positions.take();
  return {row.position, DepthOp::insert, s.bid, level.price, row.size, row.exchange};
}

DepthChange SyntheticMarket::insert_level(Side& s, int level_index, Ticks price) {
  std::move_backward(s.levels.begin() + level_index, s.levels.begin() + s.count,
                     s.levels.begin() + s.count + 1);
  s.levels[level_index] = Level{price, {}, 0};
  ++s.count;
  return add_row(s, level_index);
}

DepthChange SyntheticMarket::insert_deepest(Side& s) {
  const Ticks outward = s.bid ? -1 : 1;
  const Ticks gap = random_.chance(0.15) ? 2 : 1;
  return insert_level(s, s.count, s.levels[s.count - 1].price + outward * gap);
}

DepthChange SyntheticMarket::remove_row(Side& s, int level_index, int row_index) {
  Level& level = s.levels[level_index];
  const Row row = level.rows[row_index];
  s.positions.release(row.position);
  std::move(level.rows.begin() + row_index + 1, level.rows.begin() + level.count,
            level.rows.begin() + row_index);
  --level.count;
  const DepthChange change{row.position, DepthOp::remove, s.bid,
                           level.price,  row.size,        row.exchange};
  if (level.count == 0) {
    std::move(s.levels.begin() + level_index + 1, s.levels.begin() + s.count,
              s.levels.begin() + level_index);
    --s.count;
  }
  return change;
}

DepthChange SyntheticMarket::change_size() {
  Side& s = side(random_.chance(0.5));
  const int l = pick_level(s);
  Level& level = s.levels[l];
  Row& row = level.rows[random_.below(static_cast<std::uint64_t>(level.count))];
  // Steps in proportion to the size, leaning back toward the usual size of
  // the level so that sizes neither grow nor shrink for good.
  const std::int64_t lots = row.size / 100;
  const std::int64_t step = 100 * random_.between(1, std::max<std::int64_t>(1, lots / 3));
  const bool shrink =
      random_.chance(static_cast<double>(lots) > 1.5 * typical_lots(l) ? 0.65 : 0.4);
  const std::int64_t smaller = std::max<std::int64_t>(100, row.size - step);
  row.size = shrink && row.size > 100 ? smaller : row.size + step;
  return {row.position, DepthOp::update, s.bid, level.price, row.size, row.exchange};
}

bool SyntheticMarket::try_add(DepthChange& out) {
  Side& s = side(random_.chance(0.5));
  if (s.count < kMaxLevels) {
    // A thinner side quotes new levels beyond its deepest one more readily; a
    // hole next to a level near the touch fills.
    if (random_.chance(kDeepestQuoteChance * (1.0 - fullness(s.count)))) {
      out = insert_deepest(s);
      return true;
    }
    const int l = pick_level(s);
    if (l + 1 < s.count && std::abs(s.levels[l + 1].price - s.levels[l].price) > 1 &&
        random_.chance(0.6)) {
      out = insert_level(s, l + 1, s.levels[l].price + (s.bid ? -1 : 1));
      return true;
    }
  }
  // Venues join the thinner levels more readily.
  int l = pick_level(s);
  if (s.levels[l].count >= 3)
    l = pick_level(s);
  if (s.levels[l].count >= kMaxRowsPerLevel)
    return false;
  out = add_row(s, l);
  return true;
}

bool SyntheticMarket::try_remove(DepthChange& out) {
  Side& s = side(random_.chance(0.5));
  // Cancels come mostly from near the touch; a fuller side sheds its far
  // levels more.
  const int l = random_.chance(kShedChance * fullness(s.count)) ? s.count - 1 : pick_level(s);
  const Level& level = s.levels[l];
  if (level.count == 1) {
    // The last quote of a level lingers, never leaves a side thinner than
    // kMinLevels, and never leaves a hole near the touch.
    if (s.count <= kMinLevels || (l > 0 && l < kSolidLevels) || !random_.chance(kLoneCancelChance))
      return false;
    // Emptying the touch moves the inside: only by a cent, and only the way
    // the price is leaning.
    if (l == 0 &&
        (std::abs(s.levels[1].price - s.levels[0].price) > 1 || mid_should_rise() == s.bid))
      return false;
  }
  out = remove_row(s, l, static_cast<int>(random_.below(static_cast<std::uint64_t>(level.count))));
  return true;
}

bool SyntheticMarket::try_improve(DepthChange& out) {
  if (best_ask() - best_bid() < 2)
    return false;
  const bool up = mid_should_rise();
  Side& s = side(up);
  if (s.count >= kMaxLevels) {
    // Make room: the far end of the side gives way first.
    out = remove_row(s, s.count - 1, s.levels[s.count - 1].count - 1);
    return true;
  }
  out = insert_level(s, 0, up ? best_bid() + 1 : best_ask() - 1);
  return true;
}

void SyntheticMarket::trade_burst(std::vector<MarketEvent>& out) {
  // One aggressive order: a buyer lifts the offer, a seller hits the bid,
  // print after print at whatever the touch is by then.
  const bool buy = mid_should_rise();
  Side& s = side(!buy);
  const auto prints = random_.between(kMinPrints, kMaxPrints);
  for (std::int64_t p = 0; p < prints; ++p) {
    Level& touch = s.levels[0];
    const int r = static_cast<int>(random_.below(static_cast<std::uint64_t>(touch.count)));
    Row& row = touch.rows[r];
    const Ticks price = touch.price;
    const std::int64_t lots = random_.chance(0.45) ? 1 : random_.between(2, 5);
    const std::int64_t size = random_.chance(0.15) ? row.size : std::min(row.size, 100 * lots);
    out.emplace_back(TradePrint{price, size, row.exchange});
    if (size < row.size) {
      row.size -= size;
      out.emplace_back(
          DepthChange{row.position, DepthOp::update, s.bid, price, row.size, row.exchange});
    } else {
      // The side never gets thinner than kMinLevels, not even for a moment.
      if (touch.count == 1 && s.count <= kMinLevels)
        out.emplace_back(insert_deepest(s));
      out.emplace_back(remove_row(s, 0, r));
    }
    const double previous = total_volume_;
    total_volume_ += static_cast<double>(size);
    vwap_ = (vwap_ * previous + to_price(price) * static_cast<double>(size)) / total_volume_;
    out.emplace_back(VolumeUpdate{total_volume_, vwap_});
  }
}

LuldBand::LuldBand(std::uint64_t seed, const std::string& symbol)
    : random_(mix(seed, symbol, 3)), anchor_(reference_for(seed, symbol)), reference_(anchor_) {}

void LuldBand::advance() {
  Ticks step = random_.between(-3, 3);
  if (std::abs(reference_ + step - anchor_) * 100 > anchor_)
    step = reference_ > anchor_ ? -1 : 1;
  reference_ += step;
}

double LuldBand::limit_up() const {
  const double percent = anchor_ >= 300 ? 0.05 : 0.10;
  return std::round(static_cast<double>(reference_) * (1.0 + percent)) / 100.0;
}

double LuldBand::limit_down() const {
  const double percent = anchor_ >= 300 ? 0.05 : 0.10;
  return std::round(static_cast<double>(reference_) * (1.0 - percent)) / 100.0;
}

}  // namespace depthpane::relay
