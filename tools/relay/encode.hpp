#pragma once

// The L2 wire format: one MessagePack map per message with `seq`, `type` and
// the kind's fields side by side. Every function appends to `out`.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "relay/market.hpp"

namespace depthpane::relay {

void encode_depth(std::string& out, std::uint64_t seq, std::string_view symbol,
                  const DepthChange& change);
void encode_trade(std::string& out, std::uint64_t seq, std::string_view symbol,
                  const TradePrint& trade, std::string_view time);
void encode_rt_volume(std::string& out, std::uint64_t seq, std::string_view symbol,
                      const VolumeUpdate& volume);
void encode_contract_info(std::string& out, std::uint64_t seq, std::string_view symbol,
                          const CompanyInfo& company);
void encode_snapshot(std::string& out, std::uint64_t seq, std::string_view symbol,
                     const std::vector<DepthChange>& rows);
void encode_depth_status(std::string& out, std::uint64_t seq, std::string_view symbol,
                         std::string_view message);
// One event of the live market; a trade is stamped with `trade_time`.
void encode_market_event(std::string& out, std::uint64_t seq, std::string_view symbol,
                         const MarketEvent& event, std::string_view trade_time);

// A scripted message: the JSON object as a MessagePack map, members in
// order, integers in their smallest format. Without a "seq" member
// `automatic_seq` is put first.
void encode_json_message(std::string& out, const nlohmann::ordered_json& message,
                         std::uint64_t automatic_seq);

// The LULD band update, as JSON text.
std::string luld_band_text(std::string_view symbol, double limit_up, double limit_down,
                           std::string_view indicator);

}  // namespace depthpane::relay
