#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/replay_decoder.hpp"
#include "feed/dispatch.hpp"
#include "record/format.hpp"

namespace depthpane::app {

// Applies a recording's messages (decoded by a ReplayDecoder) to the state
// one at a time, in the recording's order, with what the live tasks do with
// each event; and publishes at the ticks of the recording's own
// clock, every publication interval from its start, instead of the wall
// clock's. A tick publishes what came before its time, so the book, the
// statistics (which count publications) and the history at a time of the
// recording come out the same however that time was reached.
// Not thread-safe: one task drives it.
class ReplayPipeline final : private feed::EventSink {
 public:
  // The publication interval, on the recording's clock.
  static constexpr std::uint64_t kTickNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kPublishInterval).count();

  ReplayPipeline(std::shared_ptr<AppState> state, record::FileHeader header);

  // Back to the recording's start: an empty book, fresh statistics and
  // history, no volume, band or company information.
  void restart();

  // Publishes the tick that falls before the message's time, then applies it.
  void apply(ReplayMessage&& message);

  // While one lives, the book stays locked from one depth event to the next
  // (a lock each was a tenth of the applying's time), and is let go at a
  // tick, a mark or a restore, and when the run ends. Meanwhile only the
  // pipeline may lock the book: a run spans a loop of apply() calls, never
  // a suspension point.
  class Run {
   public:
    explicit Run(ReplayPipeline& pipeline) : pipeline_(pipeline) { pipeline_.in_run_ = true; }
    ~Run() {
      pipeline_.in_run_ = false;
      pipeline_.let_go_of_book();
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

   private:
    ReplayPipeline& pipeline_;
  };

  // Moves the position to `time_ns` (recording time), publishing the tick
  // due by then if one is: time passes without messages too.
  void advance_to(std::uint64_t time_ns);

  // The recording time reached.
  std::uint64_t position_ns() const { return position_ns_; }

  // Everything the messages so far made, to come back to after a seek.
  // Taken only where the history can come back to (none elsewhere).
  struct Mark {
    book::OrderBook book;
    book::BookStats stats;
    double total_volume = 0;
    double vwap = 0;
    std::optional<CompanyInfoPayload> company_info;
    std::optional<LuldUpdatePayload> band;
    HistoryKeeper::Mark history;
    std::uint64_t position_ns = 0;
    std::uint64_t next_tick_ns = 0;
    bool book_changed = false;
  };
  std::optional<Mark> mark();
  // Puts the state as it was at a mark that another pipeline over the same
  // recording took, its history copied from `history` (that pipeline's), and
  // sends the band and company information then in force; false, with nothing changed, when
  // `history` no longer keeps what the mark needs.
  bool restore(const Mark& mark, HistoryKeeper& history);

 private:
  void depth(feed::DepthEvent event) override;
  void trade(feed::TradeEvent event) override;
  void rt_volume(feed::RtVolumeEvent event) override;
  void contract_info(feed::ContractInfoEvent event) override;

  void apply_band(const LuldUpdatePayload& band);
  void let_go_of_book() { book_.reset(); }
  void move_to(std::uint64_t time_ns);

  std::shared_ptr<AppState> state_;
  const record::FileHeader header_;
  std::uint64_t position_ns_ = 0;
  // The position as the history stamps it (ms since the Unix epoch).
  std::shared_ptr<std::atomic<std::int64_t>> clock_ms_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::uint64_t next_tick_ns_ = 0;
  bool book_changed_ = false;
  std::optional<LuldUpdatePayload> band_;  // the last one sent
  bool in_run_ = false;
  std::optional<Guarded<book::OrderBook>::Access> book_;  // held within a run
};

}  // namespace depthpane::app
