#pragma once

// What the relay does on one connection, whatever its transport: the
// connection's script or the default steps, the synthetic market, the LULD
// bands and the firehose. The transport (link.hpp) carries what the driver
// queues and reports what the client sends. Internal to the relay.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relay/link.hpp"
#include "relay/market.hpp"
#include "relay/relay_shared.hpp"

namespace depthpane::relay {

class Driver {
 public:
  // `executor` is the connection's strand; `link` outlives the driver's run.
  Driver(std::shared_ptr<RelayShared> shared, Link& link,
         const boost::asio::any_io_executor& executor);

  // Runs the connection's script, or the default steps, once it has its
  // number; leaves the connection open and quiet when the steps run out.
  boost::asio::awaitable<void> run(ConnectionRecorder recorder);

  // From the transport: a subscribe request, a pong, or anything else the
  // driver may be waiting for (room to queue, the end of the connection).
  void on_subscribe(std::string symbol);
  void on_pong();
  void notify();

  // Waits until notify() or the deadline. For the transport, too, while the
  // driver is not running.
  boost::asio::awaitable<void> wait_event(std::chrono::steady_clock::time_point deadline);

  const std::string& where() const { return where_; }

 private:
  struct OpeningSnapshot {};
  struct OpeningCompany {};
  using L2Item = std::variant<MarketEvent, OpeningSnapshot, OpeningCompany>;

  const std::vector<Step>& script();
  boost::asio::awaitable<void> run_steps(const std::vector<Step>& steps);
  boost::asio::awaitable<void> execute(const Step& step);
  boost::asio::awaitable<void> send_scripted(const step::Send& send);
  boost::asio::awaitable<void> send_bytes(const step::SendBinary& send);
  boost::asio::awaitable<void> silent();

  boost::asio::awaitable<void> take_subscribe();
  void open_market();
  void send_item(const L2Item& item);
  void encode_event(std::string& out, const MarketEvent& event);
  void ping_when_due(std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::time_point& next_ping);
  std::chrono::steady_clock::time_point next_ping_after(
      std::chrono::steady_clock::time_point now) const;
  boost::asio::awaitable<void> run_l2_market(std::optional<std::uint64_t> budget);
  void send_band();
  boost::asio::awaitable<void> run_luld_market(std::optional<std::uint64_t> budget);
  boost::asio::awaitable<void> run_firehose(const step::Firehose& firehose);
  boost::asio::awaitable<void> run_replay(const step::Replay& replay);

  void binary_sent(std::uint64_t count, bool firehose = false);
  boost::asio::awaitable<void> wait_for_room(std::size_t limit);
  bool finished() const { return link_.finished(); }

  std::shared_ptr<RelayShared> shared_;
  const RelayOptions& options_;
  Link& link_;
  boost::asio::steady_timer timer_;
  ConnectionRecorder recorder_;
  std::string where_ = "connection";
  std::vector<Step> default_steps_;

  std::deque<std::string> pending_subscribes_;
  std::size_t pending_pongs_ = 0;
  std::string symbol_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t messages_sent_ = 0;
  std::uint64_t bands_sent_ = 0;
  std::optional<std::uint64_t> close_after_;
  std::optional<SyntheticMarket> market_;
  std::deque<L2Item> pending_;
  std::optional<LuldBand> band_;
};

}  // namespace depthpane::relay
