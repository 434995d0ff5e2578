/*
 * Builds a two-step script, wait for the subscribe and then replay, for connection 0 of each
 * served endpoint; replay_steps supplies the steps.
 */
#include "relay/replay_scenario.hpp"

#include <memory>
#include <vector>

namespace depthpane::relay {
namespace {

std::vector<Step> replay_steps(std::shared_ptr<const ReplayFeed> feed) {
  return {step::AwaitSubscribe{}, step::Replay{std::move(feed)}};
}

}  // namespace

Scenario replay_scenario(const std::filesystem::path& file, ReplayPace pace, bool with_quic) {
  Scenario scenario;
  // Every later connection runs the same script as the first.
  scenario.unscripted = Unscripted::last;
  // The QUIC and L2 scripts share this one feed, while the LULD script gets a feed of its own
  // source.
  const auto l2 = std::make_shared<const ReplayFeed>(file, record::Source::l2, pace);
  if (with_quic)
    scenario.on(0, replay_steps(l2), Endpoint::quic);
  scenario.on(0, replay_steps(l2), Endpoint::l2);
  scenario.on(0, replay_steps(std::make_shared<const ReplayFeed>(file, record::Source::luld, pace)),
              Endpoint::luld);
  return scenario;
}

}  // namespace depthpane::relay
