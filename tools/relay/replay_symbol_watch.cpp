/*
 * A background thread rescans the text frames the relay has observed whenever their total changes,
 * and warns once per foreign symbol. That thread alone uses the counter and the set of warned
 * symbols; the destructor raises an atomic flag and joins.
 */
#include "relay/replay_symbol_watch.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "runtime/log.hpp"

namespace depthpane::relay {
namespace {

// How long the watch sleeps on a quiet relay before it looks whether it is
// being stopped.
constexpr std::chrono::milliseconds kStopCheck{200};

std::size_t text_count(const RelayObservation& seen) {
  std::size_t count = 0;
  for (const auto* connections : {&seen.l2, &seen.luld, &seen.quic})
    for (const auto& connection : *connections)
      count += connection.texts.size();
  return count;
}

}  // namespace

// thread_ is the last member declared, so run() starts only after the members it reads are
// initialised.
ReplaySymbolWatch::ReplaySymbolWatch(const RelayServer& server, std::string recorded_symbol)
    : server_(server), recorded_symbol_(std::move(recorded_symbol)), thread_([this] { run(); }) {}

ReplaySymbolWatch::~ReplaySymbolWatch() {
  stopping_ = true;
  thread_.join();
}

void ReplaySymbolWatch::run() {
  while (!stopping_) {
    const bool changed = server_.wait_until(
        [this](const RelayObservation& seen) { return text_count(seen) != texts_checked_; },
        kStopCheck);
    if (changed)
      check(server_.observe());
  }
  // Subscribes that came in since the last look are not left unchecked.
  check(server_.observe());
}

void ReplaySymbolWatch::check(const RelayObservation& seen) {
  // Counted from the same observation that is scanned below, so a text arriving meanwhile still
  // changes the total and triggers another look.
  texts_checked_ = text_count(seen);
  for (const auto* connections : {&seen.l2, &seen.luld, &seen.quic}) {
    for (const auto& connection : *connections) {
      for (const auto& text : connection.texts) {
        auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        // json is not const, so a missing member reads as null here and the text is skipped.
        if (!json.is_object() || json["action"] != "subscribe" || !json["symbol"].is_string())
          continue;
        const auto symbol = json["symbol"].get<std::string>();
        if (symbol != recorded_symbol_ && warned_.insert(symbol).second)
          log::relay()->warn("replaying the recording of {} to a subscriber of {}",
                             recorded_symbol_, symbol);
      }
    }
  }
}

}  // namespace depthpane::relay
