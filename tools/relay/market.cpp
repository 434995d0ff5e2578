#include "relay/market.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cmath>

namespace depthpane::relay {
namespace {

constexpr std::array<std::string_view, 9> kExchanges{"",    "NSDQ", "ARCA", "EDGX", "BATS",
                                                     "IEX", "NYSE", "MEMX", "BYX"};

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
  const Ticks best_ask = best_bid + random_.between(1, 3);
  for (Side* s : {&bids_, &asks_}) {
    const int levels = static_cast<int>(random_.between(7, 9));
    Ticks price = s->bid ? best_bid : best_ask;
    for (int i = 0; i < levels; ++i) {
      insert_level(*s, i, price);
      const auto extra_rows = random_.between(0, kMaxRowsPerLevel - 1);
      for (int r = 0; r < extra_rows; ++r)
        add_row(*s, i);
      const Ticks step = random_.chance(0.2) ? 2 : 1;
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
  if (roll < 0.002) {
    out.emplace_back(StatusNote{"Market depth updates flowing"});
    return;
  }
  if (roll < 0.14) {
    trade(out);
    return;
  }
  out.emplace_back(next_depth());
}

DepthChange SyntheticMarket::next_depth() {
  DepthChange change;
  // A wide spread draws quotes inside it quickly, as on a real book.
  const Ticks spread = best_ask() - best_bid();
  if (spread >= 2 && random_.chance(0.15 * static_cast<double>(spread - 1)) && try_improve(change))
    return change;
  const double roll = random_.unit();
  if (roll < 0.14 && try_improve(change))
    return change;
  if (roll >= 0.14 && roll < 0.30 && try_add(change))
    return change;
  if (roll >= 0.30 && roll < 0.44 && try_remove(change))
    return change;
  return change_size();
}

bool SyntheticMarket::mid_should_rise() {
  const double mid = static_cast<double>(best_bid() + best_ask()) / 2.0;
  const double deviation =
      (mid - static_cast<double>(reference_)) / static_cast<double>(reference_);
  return random_.chance(std::clamp(0.5 - deviation * 25.0, 0.15, 0.85));
}

int SyntheticMarket::pick_level(const Side& s) {
  const auto a = random_.below(static_cast<std::uint64_t>(s.count));
  const auto b = random_.below(static_cast<std::uint64_t>(s.count));
  return static_cast<int>(std::min(a, b));
}

std::uint8_t SyntheticMarket::pick_exchange(const Level& level) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const auto candidate = static_cast<std::uint8_t>(
        random_.chance(0.08) ? 0 : random_.between(1, kExchanges.size() - 1));
    bool taken = false;
    for (int r = 0; r < level.count; ++r)
      taken = taken || level.rows[r].exchange == candidate;
    if (!taken)
      return candidate;
  }
  return static_cast<std::uint8_t>(random_.between(1, kExchanges.size() - 1));
}

std::int64_t SyntheticMarket::pick_size(int depth_index) {
  return 100 * random_.between(1, 4 + 2 * depth_index);
}

std::int32_t SyntheticMarket::take_position(Side& s) {
  const int position = std::countr_one(s.used_positions);
  s.used_positions |= std::uint64_t{1} << position;
  return position;
}

DepthChange SyntheticMarket::add_row(Side& s, int level_index) {
  Level& level = s.levels[level_index];
  Row& row = level.rows[level.count++];
  row.exchange = pick_exchange(level);
  row.size = pick_size(level_index);
  row.position = take_position(s);
  return {row.position, DepthOp::insert, s.bid, level.price, row.size, row.exchange};
}

DepthChange SyntheticMarket::insert_level(Side& s, int level_index, Ticks price) {
  std::move_backward(s.levels.begin() + level_index, s.levels.begin() + s.count,
                     s.levels.begin() + s.count + 1);
  s.levels[level_index] = Level{price, {}, 0};
  ++s.count;
  return add_row(s, level_index);
}

DepthChange SyntheticMarket::remove_row(Side& s, int level_index, int row_index) {
  Level& level = s.levels[level_index];
  const Row row = level.rows[row_index];
  s.used_positions &= ~(std::uint64_t{1} << row.position);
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
  Row& row = s.levels[l].rows[random_.below(static_cast<std::uint64_t>(s.levels[l].count))];
  std::int64_t size = row.size + 100 * random_.between(-3, 4);
  if (size == row.size)
    size += 100;
  row.size = std::max<std::int64_t>(100, size);
  return {row.position, DepthOp::update, s.bid, s.levels[l].price, row.size, row.exchange};
}

bool SyntheticMarket::try_add(DepthChange& out) {
  Side& s = side(random_.chance(0.5));
  const int l = pick_level(s);
  const Ticks outward = s.bid ? -1 : 1;
  if (s.count < kMaxLevels) {
    // Fill a hole next to a level near the touch, or now and then quote a
    // new level beyond the deepest one.
    if (l + 1 < s.count && std::abs(s.levels[l + 1].price - s.levels[l].price) > 1 &&
        random_.chance(0.6)) {
      out = insert_level(s, l + 1, s.levels[l].price + outward);
      return true;
    }
    if (random_.chance(0.1)) {
      out = insert_level(s, s.count, s.levels[s.count - 1].price + outward * random_.between(1, 2));
      return true;
    }
  }
  if (s.levels[l].count >= kMaxRowsPerLevel)
    return false;
  out = add_row(s, l);
  return true;
}

bool SyntheticMarket::try_remove(DepthChange& out) {
  Side& s = side(random_.chance(0.5));
  // Cancels come from anywhere; a full side sheds its far levels first.
  auto any_level = [&] {
    return static_cast<int>(random_.below(static_cast<std::uint64_t>(s.count)));
  };
  const int l = s.count > kMaxLevels - 2 ? std::max(any_level(), any_level()) : any_level();
  if (s.levels[l].count == 1) {
    if (s.count <= kMinLevels)
      return false;
    // Emptying the touch moves the inside; only let it go the way the price
    // is leaning.
    if (l == 0 && mid_should_rise() == s.bid)
      return false;
  }
  out = remove_row(s, l,
                   static_cast<int>(random_.below(static_cast<std::uint64_t>(s.levels[l].count))));
  return true;
}

bool SyntheticMarket::try_improve(DepthChange& out) {
  if (best_ask() - best_bid() < 2)
    return false;
  const bool up = mid_should_rise();
  Side& s = side(up);
  if (s.count >= kMaxLevels) {
    // Make room: the far end of the side gives way first.
    Level& deepest = s.levels[s.count - 1];
    out = remove_row(s, s.count - 1, deepest.count - 1);
    return true;
  }
  out = insert_level(s, 0, up ? best_bid() + 1 : best_ask() - 1);
  return true;
}

void SyntheticMarket::trade(std::vector<MarketEvent>& out) {
  const bool buy = mid_should_rise();
  Side& s = side(!buy);  // a buyer lifts the offer, a seller hits the bid
  Level& touch = s.levels[0];
  const int r = static_cast<int>(random_.below(static_cast<std::uint64_t>(touch.count)));
  Row& row = touch.rows[r];
  const Ticks price = touch.price;
  const std::int64_t size =
      random_.chance(0.3) ? row.size : std::min(row.size, 100 * random_.between(1, 5));
  out.emplace_back(TradePrint{price, size, row.exchange});
  if (size < row.size) {
    row.size -= size;
    out.emplace_back(
        DepthChange{row.position, DepthOp::update, s.bid, price, row.size, row.exchange});
  } else {
    out.emplace_back(remove_row(s, 0, r));
    if (s.count < kMinLevels) {
      const Ticks deepest = s.levels[s.count - 1].price;
      out.emplace_back(insert_level(s, s.count, s.bid ? deepest - 1 : deepest + 1));
    }
  }
  const double previous = total_volume_;
  total_volume_ += static_cast<double>(size);
  vwap_ = (vwap_ * previous + to_price(price) * static_cast<double>(size)) / total_volume_;
  out.emplace_back(VolumeUpdate{total_volume_, vwap_});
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
